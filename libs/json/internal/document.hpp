#pragma once
// The parsed form of one JSON text: a flat pre-order tape of nodes that refer back to the
// source, so decoding into records copies each string once and keeps number text exactly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/json/options.hpp"

namespace qor::json {
class Value;
}  // namespace qor::json

namespace qor::json::internal {

enum class NodeKind : std::uint8_t { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

struct Node {
  NodeKind kind = NodeKind::kNull;
  bool text_in_buffer = false;  // decoded string text lives in Document::buffer
  bool claimed = false;         // object keys: a declared field took this member
  std::uint32_t begin = 0;      // source span of the value (keys: of the quoted name)
  std::uint32_t end = 0;
  std::uint32_t text_off = 0;  // strings: decoded text; numbers: their source text
  std::uint32_t text_len = 0;
  std::uint32_t next = 0;   // index one past this node's subtree
  std::uint32_t count = 0;  // arrays: elements; objects: members
};

// Object members are laid out as a key node (kind kString) followed by the value's subtree.
class Document {
 public:
  // Parses the first value of `text`, which must outlive the document. Syntax errors,
  // nesting deeper than max_depth and (under RepeatedMembers::kRefuse) a repeated member
  // are invalid argument. Anything after the first value is left for the caller.
  Status Parse(std::string_view text, RepeatedMembers repeated, std::size_t max_depth);

  // Offset just past the first value.
  std::size_t value_end() const { return value_end_; }
  // True when only white space follows the first value.
  bool OnlySpaceAfterValue() const;

  std::string_view source() const { return source_; }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  Node& node(std::uint32_t i) { return nodes_[i]; }
  std::string_view Text(const Node& n) const {
    const char* base = n.text_in_buffer ? buffer_.data() : source_.data();
    return std::string_view(base + n.text_off, n.text_len);
  }
  std::string_view Span(const Node& n) const { return source_.substr(n.begin, n.end - n.begin); }

 private:
  friend class Parser;
  std::string_view source_;
  std::vector<Node> nodes_;
  std::string buffer_;
  std::size_t value_end_ = 0;
};

// Appends `text` (valid JSON) without insignificant white space. With escape_html, < > &
// and U+2028/U+2029 inside strings become \u escapes.
void AppendCompact(std::string& out, std::string_view text, bool escape_html);

// The subtree at node idx as an owned value (iterative).
Value ToValue(const Document& doc, std::uint32_t idx);

// Number text (valid JSON) to a value of the type. Integers refuse a fraction or an
// exponent; all refuse values out of range. A double too small to represent reads as zero.
bool ParseInt64(std::string_view text, std::int64_t& out);
bool ParseUint64(std::string_view text, std::uint64_t& out);
bool ParseDouble(std::string_view text, double& out);

// 'x': how one byte is quoted in syntax errors.
std::string QuoteChar(unsigned char c);
// "name" for messages: quotes, backslashes, control and invalid bytes escaped.
std::string QuoteForMessage(std::string_view s);

}  // namespace qor::json::internal
