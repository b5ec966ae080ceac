#pragma once
// A dynamic JSON value that keeps number text exactly and object members in source order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/options.hpp"

namespace qor::json {

class Value;
namespace internal {
class Document;
Value ToValue(const Document& doc, std::uint32_t idx);
}  // namespace internal

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// Name of a kind as messages print it: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

// Compact JSON source text kept undecoded. Empty means "absent" and is written as null, so
// absent, null and a value stay three different cases.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool IsNull() const { return text == "null"; }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A value owns its whole tree; copying copies the tree. Copying, comparing and destroying a
// deeply nested value do not recurse. Not thread-safe for concurrent mutation.
class Value {
 public:
  struct Member;
  using Elements = std::vector<Value>;
  using Members = std::vector<Member>;

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  static Value Null();
  static Value Bool(bool b);
  static Value Int(std::int64_t v);
  static Value Uint(std::uint64_t v);
  // Invalid argument for NaN and infinities.
  static Result<Value> Double(double v);
  // Number text kept as given; invalid argument unless it is one JSON number.
  static Result<Value> Number(std::string_view text);
  static Value String(std::string s);
  static Value Array(Elements elements = {});
  // No default argument: Member is incomplete here, and Clang instantiates one at once.
  static Value Object();
  static Value Object(Members members);

  Kind kind() const { return Kind(storage_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors for the held kind; calling one for another kind is a programming error
  // (std::bad_variant_access).
  bool bool_value() const { return std::get<bool>(storage_); }
  const std::string& number_text() const { return std::get<NumberText>(storage_).text; }
  const std::string& string_value() const { return std::get<std::string>(storage_); }
  const Elements& elements() const { return std::get<Elements>(storage_); }
  Elements& elements() { return std::get<Elements>(storage_); }
  const Members& members() const { return std::get<Members>(storage_); }
  Members& members() { return std::get<Members>(storage_); }

  // Numbers only. Invalid argument for another kind, for a number with a fraction or an
  // exponent ("1.5", "1e3"), and for one out of range.
  Result<std::int64_t> AsInt64() const;
  Result<std::uint64_t> AsUint64() const;
  // Invalid argument for another kind or a number too large for a double.
  Result<double> AsDouble() const;

  // Objects: the value of the last member with that exact name, or null when absent or when
  // this is not an object.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // Appends a member (objects) or an element (arrays); a programming error otherwise.
  Value& Add(std::string name, Value v);
  Value& Push(Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend Value internal::ToValue(const internal::Document& doc, std::uint32_t idx);
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Elements, Members> storage_;
};

struct Value::Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::Null() { return Value(); }

enum class MemberOrder : std::uint8_t { kStored, kSorted };

struct EncodeOptions {
  MemberOrder member_order = MemberOrder::kStored;  // kSorted: ascending byte order
  HtmlEscaping html = HtmlEscaping::kEscape;
};

// Compact JSON text of v. Numbers are written as their kept text.
std::string Encode(const Value& v, const EncodeOptions& options = {});

// Parses one JSON value. Only the repeated-member, trailing-data and depth options apply:
// with RepeatedMembers::kLastWins every member is kept in source order (Find returns the
// last one). Strings are decoded with invalid UTF-8 and lone surrogates as U+FFFD.
// Invalid argument on malformed input.
Result<Value> Parse(std::string_view text, const DecodeOptions& options = {});

// The first value of a text and the offset just past it; what follows is left unread (the
// trailing-data option does not apply). For readers that must look at a second value.
struct ParsedFirst {
  Value value;
  std::size_t end = 0;
};
Result<ParsedFirst> ParseFirst(std::string_view text, const DecodeOptions& options = {});

}  // namespace qor::json
