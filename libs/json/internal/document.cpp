/*
 * Parses one JSON value into the Document's flat node tape using an explicit stack, and supplies
 * helpers that quote bytes and names for error messages, convert number text and strip white space
 * from JSON text. Document::Parse resets the document and runs a Parser, which appends a node for
 * each value and each object key in pre-order, with each key node placed directly before its
 * value. Scalars point into the source where possible, while strings with escapes or invalid UTF-8
 * are decoded into Document::buffer_. Containers get their end offset and next index when their
 * closing bracket is read, and under kRefuse their duplicate keys are checked at that same moment.
 */
#include "libs/json/internal/document.hpp"

#include <algorithm>
#include <charconv>

#include "libs/base/strcat.hpp"
#include "libs/json/internal/utf8.hpp"

namespace qor::json::internal {
namespace {

constexpr const char* kHex = "0123456789abcdef";

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Returns -1 for any non-hex byte so callers can tell a bad digit from a zero.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Wraps the byte in single quotes and escapes it when it would not print: 0x1B gives '\x1b', 0xE9
// gives 'é' as UTF-8, and a single quote gives '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  switch (c) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      // Control bytes without a named escape, and DEL, become two hex digits.
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c < 0x80) {
        out.push_back(char(c));
      } else if (c < 0xA0 || c == 0xAD) {
        // The byte is shown as the Latin-1 character it would be; these are not printable.
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        // Bytes from 0xA0 upward are printable Latin-1 characters, so they are written as their
        // UTF-8 encoding.
        Utf8Append(out, char32_t(c));
      }
  }
  out.push_back('\'');
  return out;
}

// Wraps s in double quotes. Complete UTF-8 sequences are copied whole, and a byte that starts no
// valid sequence, such as 0xFF, becomes \xff, so the message stays valid text.
std::string QuoteForMessage(std::string_view s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else if (c < 0x80) {
      out.push_back(char(c));
      ++i;
    } else if (std::size_t len = Utf8SequenceLength(p + i, n - i); len > 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

// An iterative parser: nesting depth costs heap, never stack.
class Parser {
 public:
  // doc.source_ must already be set, because the byte pointer and length are taken from it here.
  Parser(Document& doc, RepeatedMembers repeated, std::size_t max_depth)
      : doc_(doc),
        s_(reinterpret_cast<const unsigned char*>(doc.source_.data())),
        n_(doc.source_.size()),
        repeated_(repeated),
        max_depth_(max_depth) {}

  Status Run();

 private:
  struct Frame {
    std::uint32_t node;
    std::uint32_t key_base;  // first entry of keys_ that belongs to this object
    bool is_object;
  };

  void SkipSpace() {
    while (p_ < n_ && IsSpace(s_[p_])) ++p_;
  }
  static std::unexpected<Error> Eof() {
    return Fail(ErrorKind::kInvalidArgument, "unexpected end of JSON input");
  }
  static std::unexpected<Error> Bad(unsigned char c, std::string_view context) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("invalid character ", QuoteChar(c), " ", context));
  }
  // Records the current offset as the value's start, so callers must call this with p_ on the
  // value's first byte (for a key, its opening quote).
  std::uint32_t NewNode(NodeKind kind) {
    Node n;
    n.kind = kind;
    n.begin = std::uint32_t(p_);
    doc_.nodes_.push_back(n);
    return std::uint32_t(doc_.nodes_.size() - 1);
  }
  // A scalar has no children, so its subtree ends at the next index.
  void FinishScalar(std::uint32_t idx) {
    Node& n = doc_.nodes_[idx];
    n.end = std::uint32_t(p_);
    n.next = idx + 1;
  }

  Status ParseString(std::uint32_t idx);
  Status ParseNumber(std::uint32_t idx);
  Status ParseLiteral(std::string_view word, std::string_view context);
  Status ParseKey();
  Status OpenContainer(bool is_object);
  Status CloseContainer();
  Status CheckRepeated(const Frame& f);

  Document& doc_;
  const unsigned char* s_;
  std::size_t n_;
  // Read position in s_; each parse step leaves it just past what it consumed.
  std::size_t p_ = 0;
  RepeatedMembers repeated_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::vector<std::uint32_t> keys_;  // key nodes of the open objects
};

// First scans for a closing quote with no escapes and only valid UTF-8; in that case the node
// points straight into the source. Otherwise it copies the scanned prefix into doc_.buffer_ and
// decodes the rest there.
Status Parser::ParseString(std::uint32_t idx) {
  ++p_;  // opening quote
  const std::size_t start = p_;
  Node* node = &doc_.nodes_[idx];
  // Fast path: the text can be used straight from the source.
  for (;;) {
    if (p_ == n_) return Eof();
    unsigned char c = s_[p_];
    if (c == '"') {
      node->text_off = std::uint32_t(start);
      node->text_len = std::uint32_t(p_ - start);
      ++p_;
      FinishScalar(idx);
      return Ok();
    }
    // Escapes and invalid UTF-8 need decoded text, so the fast path stops with p_ on that byte.
    if (c == '\\') break;
    if (c < 0x20) return Bad(c, "in string literal");
    if (c < 0x80) {
      ++p_;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s_ + p_, n_ - p_);
    if (len == 0) break;
    p_ += len;
  }
  std::string& buf = doc_.buffer_;
  const std::size_t off = buf.size();
  // The prefix start..p_ holds only plain bytes and valid sequences, so it is copied unchanged.
  buf.append(reinterpret_cast<const char*>(s_ + start), p_ - start);
  auto read_u4 = [&](std::size_t at) -> int {  // value of "\uXXXX" at `at`, or -1
    // Bounds are checked first, so a truncated escape yields -1 instead of reading past the end.
    if (at + 6 > n_ || s_[at] != '\\' || s_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      int h = HexValue(s_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  for (;;) {
    if (p_ == n_) return Eof();
    unsigned char c = s_[p_];
    if (c == '"') {
      ++p_;
      break;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == n_) return Eof();
      unsigned char e = s_[p_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          buf.push_back(char(e));
          ++p_;
          break;
        case 'b':
          buf.push_back('\b');
          ++p_;
          break;
        case 'f':
          buf.push_back('\f');
          ++p_;
          break;
        case 'n':
          buf.push_back('\n');
          ++p_;
          break;
        case 'r':
          buf.push_back('\r');
          ++p_;
          break;
        case 't':
          buf.push_back('\t');
          ++p_;
          break;
        case 'u': {
          ++p_;
          char32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == n_) return Eof();
            int h = HexValue(s_[p_]);
            if (h < 0) return Bad(s_[p_], "in \\u hexadecimal character escape");
            cp = cp * 16 + char32_t(h);
            ++p_;
          }
          if (cp >= 0xD800 && cp < 0xE000) {
            // A pair is consumed only when both halves fit; anything else is U+FFFD and the
            // following escape is read on its own.
            int lo = read_u4(p_);
            // A low surrogate on its own, or a high one not followed by a low escape, fails this
            // test.
            if (cp < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          }
          Utf8Append(buf, cp);
          break;
        }
        default:
          return Bad(e, "in string escape code");
      }
      continue;
    }
    // Raw control bytes must be escaped inside JSON strings.
    if (c < 0x20) return Bad(c, "in string literal");
    if (c < 0x80) {
      // Copy the run of plain bytes up to the next quote, escape or special byte at once:
      // a string of escaped JSON is mostly such runs.
      std::size_t end = p_ + 1;
      while (end < n_) {
        unsigned char d = s_[end];
        if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
        ++end;
      }
      buf.append(reinterpret_cast<const char*>(s_ + p_), end - p_);
      p_ = end;
      continue;
    }
    std::size_t len = Utf8SequenceLength(s_ + p_, n_ - p_);
    // Each byte that starts no valid sequence becomes U+FFFD (EF BF BD), and the scan resumes at
    // the next byte.
    if (len == 0) {
      buf.append("\xEF\xBF\xBD");
      ++p_;
    } else {
      buf.append(reinterpret_cast<const char*>(s_ + p_), len);
      p_ += len;
    }
  }
  node = &doc_.nodes_[idx];
  node->text_in_buffer = true;
  node->text_off = std::uint32_t(off);
  node->text_len = std::uint32_t(buf.size() - off);
  FinishScalar(idx);
  return Ok();
}

// Consumes the longest prefix that matches JSON number syntax and keeps its exact source text. A
// leading zero ends the integer part, so "0123" reads as 0 and the caller reports or leaves the
// '1'.
Status Parser::ParseNumber(std::uint32_t idx) {
  const std::size_t start = p_;
  auto digits = [&]() -> Status {  // one or more
    if (p_ == n_) return Eof();
    if (!IsDigit(s_[p_])) return Bad(s_[p_], "in numeric literal");
    while (p_ < n_ && IsDigit(s_[p_])) ++p_;
    return Ok();
  };
  // Run calls this only at '-' or a digit, so s_[p_] is in range.
  if (s_[p_] == '-') ++p_;
  if (p_ < n_ && s_[p_] == '0') {
    ++p_;
  } else if (Status st = digits(); !st) {
    return st;
  }
  if (p_ < n_ && s_[p_] == '.') {
    ++p_;
    if (Status st = digits(); !st) return st;
  }
  if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
    ++p_;
    if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (Status st = digits(); !st) return st;
  }
  Node& node = doc_.nodes_[idx];
  node.text_off = std::uint32_t(start);
  node.text_len = std::uint32_t(p_ - start);
  FinishScalar(idx);
  return Ok();
}

// Run has already matched the first letter, so the comparison starts at word[1]. Bytes after the
// word are not checked here, so "truex" fails later as a bad byte after a value.
Status Parser::ParseLiteral(std::string_view word, std::string_view context) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p_ == n_) return Eof();
    if (s_[p_] != static_cast<unsigned char>(word[i])) {
      return Bad(s_[p_], StrCat(context, " (expecting '", word[i], "')"));
    }
    ++p_;
  }
  return Ok();
}

// Parses a key as a string node, counts it as a member of the innermost object and consumes the
// colon, leaving p_ where the member's value may start after white space.
Status Parser::ParseKey() {
  // At '"'.
  std::uint32_t idx = NewNode(NodeKind::kString);
  if (Status st = ParseString(idx); !st) return st;
  // Keys are collected only when repeats must be refused, since CheckRepeated is their only
  // reader.
  if (repeated_ == RepeatedMembers::kRefuse) keys_.push_back(idx);
  ++doc_.nodes_[stack_.back().node].count;
  SkipSpace();
  if (p_ == n_) return Eof();
  if (s_[p_] != ':') return Bad(s_[p_], "after object key");
  ++p_;
  return Ok();
}

Status Parser::OpenContainer(bool is_object) {
  // Depth is the number of open containers, so max_depth 0 refuses any array or object and 1
  // allows one level.
  if (stack_.size() >= max_depth_) {
    return Fail(ErrorKind::kInvalidArgument, "json: exceeded max nesting depth");
  }
  std::uint32_t idx = NewNode(is_object ? NodeKind::kObject : NodeKind::kArray);
  stack_.push_back(Frame{idx, std::uint32_t(keys_.size()), is_object});
  ++p_;
  return Ok();
}

// Up to 16 keys are compared pairwise. Larger sets are stable-sorted by text, which keeps equal
// names in source order, and the smallest node index equal to its predecessor is taken. Both ways
// report the earliest repeat in the text: keys a, b, a, b report the third key.
Status Parser::CheckRepeated(const Frame& f) {
  const std::size_t count = keys_.size() - f.key_base;
  if (count < 2) return Ok();
  auto text = [&](std::uint32_t k) { return doc_.Text(doc_.nodes_[k]); };
  auto repeated = [&](std::uint32_t k) {
    return Fail(ErrorKind::kInvalidArgument,
                StrCat("json: duplicate field ", QuoteForMessage(text(k))));
  };
  const std::uint32_t* first = keys_.data() + f.key_base;
  if (count <= 16) {
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (text(first[i]) == text(first[j])) return repeated(first[i]);
      }
    }
    return Ok();
  }
  // Larger objects: sort by name; report the repeat that comes first in the text.
  std::vector<std::uint32_t> sorted(first, first + count);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
  std::uint32_t found = kNoNode;
  for (std::size_t i = 1; i < count; ++i) {
    if (text(sorted[i]) == text(sorted[i - 1]) && sorted[i] < found) found = sorted[i];
  }
  if (found != kNoNode) return repeated(found);
  return Ok();
}

// Called with p_ on '}' or ']'.
Status Parser::CloseContainer() {
  ++p_;
  Frame f = stack_.back();
  stack_.pop_back();
  Node& n = doc_.nodes_[f.node];
  n.end = std::uint32_t(p_);
  // Every node of the container's subtree is already on the tape, so the current size is one past
  // it.
  n.next = std::uint32_t(doc_.nodes_.size());
  if (f.is_object && repeated_ == RepeatedMembers::kRefuse) {
    if (Status st = CheckRepeated(f); !st) return st;
    // Removes this object's keys, so the enclosing object's keys stay contiguous from its own
    // key_base.
    keys_.resize(f.key_base);
  }
  return Ok();
}

// Alternates two phases. The outer loop parses the start of one value; once a value is complete,
// the inner loop reads commas and closing brackets until another value must begin or the outermost
// value has ended.
Status Parser::Run() {
  // Offsets are stored as uint32 and kNoNode is reserved, so inputs of that length or longer are
  // refused.
  if (n_ >= kNoNode) return Fail(ErrorKind::kInvalidArgument, "json: input too large");
  for (;;) {
    // A value starts here.
    SkipSpace();
    if (p_ == n_) return Eof();
    // Array elements are counted as each one starts; object members are counted in ParseKey
    // instead.
    if (!stack_.empty() && !stack_.back().is_object) {
      ++doc_.nodes_[stack_.back().node].count;
    }
    unsigned char c = s_[p_];
    switch (c) {
      case '{':
        if (Status st = OpenContainer(true); !st) return st;
        SkipSpace();
        if (p_ == n_) return Eof();
        if (s_[p_] == '}') {
          if (Status st = CloseContainer(); !st) return st;
          break;
        }
        if (s_[p_] != '"') return Bad(s_[p_], "looking for beginning of object key string");
        if (Status st = ParseKey(); !st) return st;
        // The key has been read, so the next pass parses its value.
        continue;
      case '[':
        if (Status st = OpenContainer(false); !st) return st;
        SkipSpace();
        if (p_ == n_) return Eof();
        if (s_[p_] == ']') {
          if (Status st = CloseContainer(); !st) return st;
          break;
        }
        // The array is not empty, so the next pass parses and counts its first element.
        continue;
      case '"': {
        std::uint32_t idx = NewNode(NodeKind::kString);
        if (Status st = ParseString(idx); !st) return st;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        NodeKind kind = c == 't' ? NodeKind::kTrue : c == 'f' ? NodeKind::kFalse : NodeKind::kNull;
        std::uint32_t idx = NewNode(kind);
        Status st = c == 't'   ? ParseLiteral("true", "in literal true")
                    : c == 'f' ? ParseLiteral("false", "in literal false")
                               : ParseLiteral("null", "in literal null");
        if (!st) return st;
        FinishScalar(idx);
        break;
      }
      default:
        if (c == '-' || IsDigit(c)) {
          std::uint32_t idx = NewNode(NodeKind::kNumber);
          if (Status st = ParseNumber(idx); !st) return st;
          break;
        }
        // Also reached after a trailing comma, as in [1,], where ']' is read as the start of a
        // value.
        return Bad(c, "looking for beginning of value");
    }
    // A value ended: continue the enclosing containers.
    for (;;) {
      if (stack_.empty()) {
        // Set before trailing white space is skipped; OnlySpaceAfterValue scans from here.
        doc_.value_end_ = p_;
        return Ok();
      }
      SkipSpace();
      if (p_ == n_) return Eof();
      c = s_[p_];
      if (stack_.back().is_object) {
        if (c == ',') {
          ++p_;
          SkipSpace();
          if (p_ == n_) return Eof();
          if (s_[p_] != '"') return Bad(s_[p_], "looking for beginning of object key string");
          if (Status st = ParseKey(); !st) return st;
          // A key has been read; leave to parse the member's value.
          break;
        }
        if (c == '}') {
          if (Status st = CloseContainer(); !st) return st;
          // A closed container is itself a finished value, so the enclosing container's separator
          // is read next.
          continue;
        }
        return Bad(c, "after object key:value pair");
      }
      if (c == ',') {
        ++p_;
        break;
      }
      if (c == ']') {
        if (Status st = CloseContainer(); !st) return st;
        continue;
      }
      return Bad(c, "after array element");
    }
  }
}

// Clears the tape, buffer and end offset of any earlier parse, so one Document can be reused.
Status Document::Parse(std::string_view text, RepeatedMembers repeated, std::size_t max_depth) {
  source_ = text;
  nodes_.clear();
  buffer_.clear();
  value_end_ = 0;
  // Most bodies are small; a rough guess avoids most regrowth of the tape.
  nodes_.reserve(text.size() / 8 + 4);
  Parser parser(*this, repeated, max_depth);
  return parser.Run();
}

bool Document::OnlySpaceAfterValue() const {
  for (std::size_t i = value_end_; i < source_.size(); ++i) {
    if (!IsSpace(static_cast<unsigned char>(source_[i]))) return false;
  }
  return true;
}

// from_chars stops at '.' or 'e', so requiring it to consume all the text refuses "1.5" and "1e3".
// Overflow gives result_out_of_range and is refused as well.
bool ParseInt64(std::string_view text, std::int64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseUint64(std::string_view text, std::uint64_t& out) {
  // from_chars refuses any sign for unsigned types, "-0" included, which is what we want.
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseDouble(std::string_view text, double& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc()) return r.ptr == e;
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range is either overflow (refused) or underflow (zero). Find the decimal exponent
  // of the leading significant digit to tell them apart.
  const char* p = b;
  bool negative = *p == '-';
  if (negative) ++p;
  long long magnitude = 0;  // position of the first significant digit, relative to the point
  bool seen = false;
  // Counts digits from the first nonzero one, so "123e5" gives magnitude 3.
  for (; p < e && IsDigit(*p); ++p) {
    if (!seen && *p != '0') {
      seen = true;
      magnitude = 0;
    }
    if (seen) ++magnitude;
  }
  if (p < e && *p == '.') {
    ++p;
    long long zeros = 0;
    for (; p < e && IsDigit(*p); ++p) {
      if (!seen) {
        if (*p == '0') {
          ++zeros;
        } else {
          seen = true;
          // Zeros after the point make the magnitude negative, so "0.001" gives -2.
          magnitude = -zeros;
        }
      }
    }
  }
  long long exp = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '+' || *p == '-')) eneg = *p++ == '-';
    for (; p < e && IsDigit(*p); ++p) {
      // Caps the exponent so the accumulation cannot overflow; an exponent this large already
      // decides the test below.
      if (exp < 1000000000) exp = exp * 10 + (*p - '0');
    }
    if (eneg) exp = -exp;
  }
  // magnitude + exp is one more than the decimal exponent of the leading digit: "1e400" gives 401
  // and is refused, while "0.001e-400" gives -402 and reads as a signed zero.
  if (seen && magnitude + exp > 0) return false;  // overflow
  out = negative ? -0.0 : 0.0;
  return true;
}

// Copies text in runs while tracking whether the scan is inside a string. Outside strings, each
// white-space byte ends the current run and is skipped; inside strings, every byte is kept unless
// escape_html rewrites it.
void AppendCompact(std::string& out, std::string_view text, bool escape_html) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n);
  bool in_string = false;
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](std::size_t i) { out.append(text.data() + run, i - run); };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte never ends the string
      } else if (c == '"') {
        in_string = false;
      } else if (escape_html) {
        if (c == '<' || c == '>' || c == '&') {
          flush(i);
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          run = i + 1;
        } else if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] & ~1u) == 0xA8) {
          flush(i);
          out += "\\u202";
          out.push_back(kHex[s[i + 2] & 0xF]);
          i += 2;
          run = i + 1;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (IsSpace(c)) {
      flush(i);
      run = i + 1;
    }
  }
  // Copies the run still pending at the end.
  flush(n);
}

}  // namespace qor::json::internal
