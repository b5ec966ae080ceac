#pragma once
// Strict decoding of one JSON text into records, with the rules of DecodeOptions.
//
//   struct Req { std::string name; std::optional<std::string> slug; int64_t version = 0; };
//   Req r;
//   Status s = json::DecodeObject(body, json::DecodeOptions{}, [&](json::ObjectReader& o) {
//     o.Field("name", r.name);
//     o.Field("slug", r.slug);
//     o.Field("version", r.version);
//     o.Object("settings", [&](json::ObjectReader& s) { s.Field("theme", r.theme); });
//   });
//
// A record declares its members by reading them; members it never reads are unknown. Values
// are stored as each Field call runs. A JSON null leaves a plain field unchanged, resets an
// optional, clears a vector and stays "null" in a Raw. Wrong types, integers with a
// fraction or exponent and out-of-range numbers are refused. When several things are wrong,
// the error reported is the one earliest in the text. All errors are invalid argument;
// trailing data is ErrTrailingData. Decoding blocks only on the CPU; each call is
// independent and thread-safe. Element and ObjectReader refer into the call's parsed text
// and are valid only during the callback that receives them.
//
// A record type can be decoded with Field, in vectors, maps and optionals, and by Decode when
// a function `void DecodeJson(json::ObjectReader&, T&)` is found by argument-dependent
// lookup. Any other type gets a `void DecodeInto(json::Element, T&)` overload beside it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/json/internal/function_ref.hpp"
#include "libs/json/options.hpp"
#include "libs/json/value.hpp"

namespace qor::json {

class ObjectReader;

namespace internal {
struct DecodeState;
// One step of the path named in messages: a member name or an array index.
struct PathSegment {
  const PathSegment* parent;
  std::string_view name;
  std::size_t index;
  bool is_index;
};
}  // namespace internal

// One value of the text being decoded.
class Element {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }

  // The decoded text of a string, the source text of a number; empty for other kinds.
  std::string_view text() const;
  // The value's source text without insignificant white space, number text unchanged.
  std::string CompactText() const;
  Value ToValue() const;
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const;

  // Typed reads. On another kind (null included) or a number out of range they record the
  // error for this element and return false.
  bool ReadString(std::string& out) const;
  bool ReadBool(bool& out) const;
  bool ReadInt(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type) const;
  bool ReadUint(std::uint64_t& out, std::uint64_t max, std::string_view type) const;
  bool ReadDouble(double& out) const;

  // Arrays: fn for each element in order. Objects: fn for each member in order. Nothing for
  // other kinds (check kind() first).
  void ForEachElement(internal::FunctionRef<void(Element)> fn) const;
  void ForEachMember(internal::FunctionRef<void(std::string_view, Element)> fn) const;
  // Reads this object as a record: fn, then the unknown-member rule. Null: nothing happens.
  // Another kind: a type error.
  void ReadRecord(internal::FunctionRef<void(ObjectReader&)> fn) const;
  // Reads this array of objects: fn for each element (an empty record for a null element).
  // Null: nothing. Another kind, or an element that is not an object: a type error.
  void ReadRecords(internal::FunctionRef<void(ObjectReader&)> fn) const;

  // Records `json: cannot decode <kind> into field "<path>" of type <type>`.
  void TypeError(std::string_view type) const;
  // Records `json: <message> for field "<path>"` (a caller-defined decoding failure).
  void Fail(std::string_view message) const;

 private:
  friend class ObjectReader;
  friend struct internal::DecodeState;
  Element(internal::DecodeState* st, std::uint32_t idx, const internal::PathSegment* path)
      : st_(st), idx_(idx), path_(path) {}
  internal::DecodeState* st_;
  std::uint32_t idx_;
  const internal::PathSegment* path_;
};

// The members of one object being read as a record.
class ObjectReader {
 public:
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Whether a member with this name is present (null counts as present). Does not declare it.
  bool Has(std::string_view name) const;
  // Whether the member is present and null.
  bool IsNull(std::string_view name) const;

  // Declares `name` and decodes its member, when present, into out.
  template <class T>
  void Field(std::string_view name, T& out);
  // Declares `name` as a nested record read by fn(ObjectReader&).
  template <class F>
  void Object(std::string_view name, F&& fn) {
    Each(name, [&](Element e) { e.ReadRecord(fn); });
  }
  // Declares `name` as an array of records; fn(ObjectReader&) runs once per element.
  template <class F>
  void Objects(std::string_view name, F&& fn) {
    Each(name, [&](Element e) { e.ReadRecords(fn); });
  }
  // Declares `name` without decoding it.
  void Ignore(std::string_view name) {
    Each(name, [](Element) {});
  }
  // Declares `name` and calls fn for its member(s), in text order (several only under
  // RepeatedMembers::kLastWins or case-insensitive names).
  void Each(std::string_view name, internal::FunctionRef<void(Element)> fn);

 private:
  friend class Element;
  friend struct internal::DecodeState;
  ObjectReader(internal::DecodeState* st, std::uint32_t node, const internal::PathSegment* path)
      : st_(st), node_(node), path_(path) {}
  bool Matches(std::string_view key, std::string_view name) const;
  std::uint32_t FindLast(std::string_view name) const;
  void Finish();

  internal::DecodeState* st_;
  std::uint32_t node_;  // the object's tape index, or none for an empty record
  const internal::PathSegment* path_;
};

// Decoders for the supported field types.
void DecodeInto(Element e, std::string& out);
void DecodeInto(Element e, bool& out);
void DecodeInto(Element e, double& out);
// An RFC 3339 string (any offset, up to nine fraction digits).
void DecodeInto(Element e, qor::Time& out);
void DecodeInto(Element e, Value& out);
// Any value, kept as compact source text; null is kept as "null".
void DecodeInto(Element e, Raw& out);

namespace internal {
template <class T>
// Text characters are not numbers; signed and unsigned char are (int8_t, uint8_t).
concept Character = std::same_as<T, char> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t> || std::same_as<T, wchar_t>;
template <class T>
concept Record = requires(ObjectReader& o, T& t) {
  DecodeJson(o, t);
};

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

enum class RootTarget : std::uint8_t { kAny, kRecord };
Status DecodeRoot(std::string_view text, const DecodeOptions& options, RootTarget target,
                  FunctionRef<void(Element)> fn);
}  // namespace internal

template <std::signed_integral T>
requires(!internal::Character<T>) void DecodeInto(Element e, T& out) {
  if (e.is_null()) return;
  std::int64_t v = 0;
  if (e.ReadInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                internal::IntTypeName<T>())) {
    out = static_cast<T>(v);
  }
}

template <std::unsigned_integral T>
requires(!internal::Character<T> && !std::same_as<T, bool>) void DecodeInto(Element e, T& out) {
  if (e.is_null()) return;
  std::uint64_t v = 0;
  if (e.ReadUint(v, std::numeric_limits<T>::max(), internal::IntTypeName<T>())) {
    out = static_cast<T>(v);
  }
}

template <class T>
void DecodeInto(Element e, std::optional<T>& out) {
  if (e.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  DecodeInto(e, *out);
}

template <class T>
void DecodeInto(Element e, std::vector<T>& out) {
  if (e.is_null()) {
    out.clear();
    return;
  }
  if (e.kind() != Kind::kArray) {
    e.TypeError("array");
    return;
  }
  out.clear();
  out.reserve(e.size());
  e.ForEachElement([&](Element item) {
    T value{};
    DecodeInto(item, value);
    out.push_back(std::move(value));
  });
}

// Entries are added to what the map already holds; a later repeated key replaces the value.
template <class T, class Compare>
void DecodeInto(Element e, std::map<std::string, T, Compare>& out) {
  if (e.is_null()) {
    out.clear();
    return;
  }
  if (e.kind() != Kind::kObject) {
    e.TypeError("object");
    return;
  }
  e.ForEachMember([&](std::string_view key, Element item) {
    T value{};
    DecodeInto(item, value);
    out.insert_or_assign(std::string(key), std::move(value));
  });
}

template <internal::Record T>
void DecodeInto(Element e, T& out) {
  e.ReadRecord([&](ObjectReader& o) { DecodeJson(o, out); });
}

template <class T>
void ObjectReader::Field(std::string_view name, T& out) {
  Each(name, [&](Element e) { DecodeInto(e, out); });
}

// Decodes a text holding one object; fn declares and reads its members. A top-level null is
// refused or, with TopLevelNull::kEmptyRecord, read as an object without members.
Status DecodeObject(std::string_view text, const DecodeOptions& options,
                    internal::FunctionRef<void(ObjectReader&)> fn);
// Decodes a text holding one array; fn runs for each element. A top-level null is an empty
// array.
Status DecodeArray(std::string_view text, const DecodeOptions& options,
                   internal::FunctionRef<void(Element)> fn);
// Decodes a text into any supported type: a record (DecodeJson), a vector, a map, a Value...
template <class T>
Status Decode(std::string_view text, T& out, const DecodeOptions& options = {}) {
  return internal::DecodeRoot(
      text, options,
      internal::Record<T> ? internal::RootTarget::kRecord : internal::RootTarget::kAny,
      [&](Element e) { DecodeInto(e, out); });
}

}  // namespace qor::json
