/*
 * Writes compact JSON text into a caller-owned string. AppendQuoted escapes strings, AppendDouble
 * lays out the shortest round-trip digits of a double, and Writer's methods append tokens while
 * need_comma_ and after_key_ track punctuation between them. Key writes its own comma, while the
 * Begin and value methods call BeforeValue first. A non-finite double or a malformed raw text is
 * written as null, and only the first such error is kept for status(). EncodeValue walks a Value
 * tree with an explicit stack, optionally taking object members in sorted name order.
 */
#include "libs/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/base/strcat.hpp"
#include "libs/json/internal/document.hpp"
#include "libs/json/internal/utf8.hpp"
#include "libs/json/value.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::json {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// 0: copy as is; 1: needs an escape; 2: < > & (escaped only with HTML escaping);
// 3: start of a multi-byte sequence.
struct ByteClasses {
  unsigned char c[256];
  // c() zero-initialises every entry, so each byte not set below is class 0 and is copied as is.
  constexpr ByteClasses() : c() {
    for (int i = 0; i < 0x20; ++i) c[i] = 1;
    c[int('"')] = 1;
    c[int('\\')] = 1;
    c[int('<')] = 2;
    c[int('>')] = 2;
    c[int('&')] = 2;
    for (int i = 0x80; i < 0x100; ++i) c[i] = 3;
  }
};
constexpr ByteClasses kClasses;

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, HtmlEscaping html) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const bool escape_html = html == HtmlEscaping::kEscape;
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Bytes that need no escape are copied in runs: before writing an escape, the pending bytes
  // s[run, i) are appended.
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const unsigned char cls = kClasses.c[c];
    if (cls == 0 || (cls == 2 && !escape_html)) {
      ++i;
      continue;
    }
    if (cls == 3) {
      std::size_t len = internal::Utf8SequenceLength(s + i, n - i);
      if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        out.append(text.data() + run, i - run);
        out += "\\u202";
        out.push_back(kHex[s[i + 2] & 0xF]);
        i += 3;
        run = i;
        continue;
      }
      if (len > 0) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::string Quote(std::string_view s, HtmlEscaping html) {
  std::string out;
  AppendQuoted(out, s, html);
  return out;
}

// Returns false and appends nothing for NaN and infinities, leaving the fallback to the caller:
// Value::Double fails and Writer::Double writes null.
bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // Shortest round-trip digits come from scientific form; plain decimal is laid out from
  // them, because to_chars' fixed form writes the exact binary value of large numbers.
  char buf[40];
  // Without a precision, scientific form yields the shortest round-trip digits with one digit
  // before the point; 1234.5 becomes "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  int exp10 = 0;
  // The exponent's '+' is skipped because from_chars accepts no plus sign; a '-' is kept and
  // parsed.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  std::string_view mantissa = sci.substr(0, e_pos);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    // digits holds the significant digits without the point; for "1.2345e+03" that is 12345, with
    // n 5 and exp10 3.
    if (c != '.') digits[n++] = c;
  }
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // d[.ddd]e±XX with at least two exponent digits, except that negative exponents drop
    // the leading zero ("1e-7", "1e+21").
    if (negative) out.push_back('-');
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int abs_exp = exp10 < 0 ? -exp10 : exp10;
    if (abs_exp < 10 && exp10 >= 0) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, abs_exp);
    out.append(eb, er.ptr);
    return true;
  }
  if (negative) out.push_back('-');
  // Both 0 and -0 reach here; -0 is written as "-0" because negative comes from the sign in the
  // to_chars text.
  if (a == 0) {
    out.push_back('0');
    return true;
  }
  if (exp10 >= 0) {
    const std::size_t int_len = std::size_t(exp10) + 1;
    // With digits 12345 and exp10 3, the integer part has 4 digits, giving "1234.5"; digits 12
    // with exp10 3 are padded to "1200".
    if (n <= int_len) {
      out.append(digits, n);
      out.append(int_len - n, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, n - int_len);
    }
  } else {
    out += "0.";
    // A negative exp10 means a is below 1: digits 15 with exp10 -3 give "0.", two zeros, then
    // "15", which is 0.0015.
    out.append(std::size_t(-exp10 - 1), '0');
    out.append(digits, n);
  }
  return true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // A fresh container has no entry yet, so the first Key or value inside it writes no comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Closing a container sets need_comma_ so that a following sibling is preceded by a comma.
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  AppendQuoted(out_, name, html_);
  out_.push_back(':');
  // after_key_ is left set for BeforeValue, which the member's value calls next.
  after_key_ = true;
  need_comma_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, html_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    // The output stays well-formed JSON, with null in place of the number; the error is visible
    // only through status().
    out_ += "null";
    Record(std::isnan(v) ? "json: unsupported value: NaN" : "json: unsupported value: infinity");
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Time(qor::Time t) {
  BeforeValue();
  out_.push_back('"');
  timefmt::AppendRFC3339Nano(out_, t);
  out_.push_back('"');
  return *this;
}

Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  // Empty raw text means absent and is written as null without recording an error.
  if (json_text.empty()) {
    out_ += "null";
    return *this;
  }
  internal::Document doc;
  // The text is fully parsed before anything is copied, so a malformed raw value never reaches
  // out_; repeated names are tolerated through kLastWins.
  Status st = doc.Parse(json_text, RepeatedMembers::kLastWins, kDefaultMaxDepth);
  if (st && !doc.OnlySpaceAfterValue()) st = Fail(ErrTrailingData);
  if (!st) {
    out_ += "null";
    Record(StrCat("json: invalid raw value: ", st.error().Message()));
    return *this;
  }
  internal::AppendCompact(out_, json_text, html_ == HtmlEscaping::kEscape);
  return *this;
}

Writer& Writer::Raw(const json::Raw& raw) { return Raw(std::string_view(raw.text)); }

Writer& Writer::Encoded(std::string_view json_text) {
  BeforeValue();
  // Unlike Raw, the text is appended without being parsed or compacted, so the caller must supply
  // valid compact JSON.
  out_ += json_text;
  return *this;
}

Writer& Writer::Value(const json::Value& v) { return EncodeValue(v, false); }
Writer& Writer::SortedValue(const json::Value& v) { return EncodeValue(v, true); }

Writer& Writer::EncodeValue(const json::Value& root, bool sorted) {
  // Iterative, so a deeply nested value cannot exhaust the stack.
  struct Frame {
    const json::Value* v;
    std::size_t next;
    // Filled only when sorted; it holds pointers into the object's members, which stay valid while
    // the Value is unchanged.
    std::vector<const json::Value::Member*> order;  // sorted member order
  };
  std::vector<Frame> stack;
  auto open = [&](const json::Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        Null();
        return;
      case Kind::kBool:
        Bool(v.bool_value());
        return;
      case Kind::kNumber:
        // Numbers are written as their kept text, without reformatting.
        BeforeValue();
        out_ += v.number_text();
        return;
      case Kind::kString:
        String(v.string_value());
        return;
      case Kind::kArray:
        BeginArray();
        stack.push_back(Frame{&v, 0, {}});
        return;
      case Kind::kObject: {
        BeginObject();
        Frame f{&v, 0, {}};
        if (sorted) {
          f.order.reserve(v.members().size());
          for (const auto& m : v.members()) f.order.push_back(&m);
          // stable_sort keeps repeated names in source order, so under kLastWins the last
          // occurrence is also written last.
          std::stable_sort(f.order.begin(), f.order.end(),
                           [](const auto* a, const auto* b) { return a->name < b->name; });
        }
        stack.push_back(std::move(f));
        return;
      }
    }
  };
  open(root);
  while (!stack.empty()) {
    // The top frame is looked up again on each pass because open() may push a frame and reallocate
    // the stack.
    Frame& f = stack.back();
    if (f.v->is_array()) {
      const auto& elements = f.v->elements();
      if (f.next == elements.size()) {
        stack.pop_back();
        EndArray();
        continue;
      }
      open(elements[f.next++]);  // may grow the stack: f is not used after this
      continue;
    }
    const auto& members = f.v->members();
    if (f.next == members.size()) {
      stack.pop_back();
      EndObject();
      continue;
    }
    // When sorting, the frame's order vector chooses the member; otherwise members are taken in
    // stored order.
    const json::Value::Member& m = sorted ? *f.order[f.next] : members[f.next];
    ++f.next;
    Key(m.name);
    open(m.value);
  }
  return *this;
}

void Writer::Record(std::string message) {
  // Only the first error is kept; later ones are dropped.
  if (error_.empty()) error_ = std::move(message);
}

Status Writer::status() const {
  // Invalid argument with the first recorded message, or Ok when nothing was recorded.
  if (error_.empty()) return Ok();
  return Fail(ErrorKind::kInvalidArgument, error_);
}

}  // namespace qor::json
