/*
 * Parses and formats MIME media-type header values such as "form-data; name=value", including RFC
 * 2045 tokens and quoted strings and RFC 2231 extended and continued parameters. Small helpers
 * classify token bytes, take a token or quoted value off the front of a string_view, and
 * percent-decode extended values. ParseMediaType walks the input left to right with these helpers.
 * It stores plain parameters at once and groups starred ones by base name, then joins them.
 * FormatMediaType goes the other way and picks a bare, quoted or utf-8 percent-encoded form for
 * each value.
 */
#include "services/portlatch/internal/providers/mime.hpp"

#include <algorithm>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/text/text.hpp"

namespace portlatch::providers {
namespace {

// RFC 2045 tspecials; a token may contain none of these, nor a space or control byte.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool TSpecial(char c) { return kTSpecials.find(c) != std::string_view::npos; }

bool TokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  // The unsigned cast makes bytes from 0x80 up compare as large values, so 0xC3 (195) fails b <
  // 0x7f and is never a token byte.
  return b > 0x20 && b < 0x7f && !TSpecial(c);
}

// An empty string is not a token, so an empty type, subtype or name is always rejected.
bool Token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), TokenChar); }

// CR and LF count as blanks, so a folded header line between parameters is skipped like spaces.
bool MimeBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimBlanksLeft(std::string_view s) {
  while (!s.empty() && MimeBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The leading token of s, which is advanced past it.
std::string_view ConsumeToken(std::string_view& s) {
  // If the first byte is not a token byte, n stays 0, s is left as it was and the empty result
  // tells the caller nothing was taken.
  std::size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string (escapes kept for tspecials only); nullopt when malformed.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  // The scan starts at index 1, past the opening quote; s is advanced only when the closing quote
  // is found.
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && TSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A raw CR or LF inside quotes makes the whole value malformed instead of being copied.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two more bytes must follow '%': in "ab%4", i is 2 and i + 2 equals the size 4, so decoding
    // fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%C3" gives 12 * 16 + 3 = 195, one raw byte, so multi-byte UTF-8 is rebuilt one
    // escape at a time.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded, for the charsets utf-8 and us-ascii.
std::optional<std::string> DecodeExtended(std::string_view s) {
  // The language between the two quotes is ignored: "utf-8''na%C3%AFve.txt" gives first 5 and
  // second 6, and only "na%C3%AFve.txt" is decoded.
  const std::size_t first = s.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = s.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = qor::text::ToLowerAscii(s.substr(0, first));
  // The charset is compared after lowercasing. Any other charset gives nullopt, and the parser
  // then drops that parameter without raising an error.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(s.substr(second + 1));
}

std::unexpected<qor::Error> MimeInvalid(std::string_view what) {
  return qor::Fail(qor::ErrorKind::kInvalidArgument, qor::StrCat("mime: ", what));
}

}  // namespace

qor::Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  // When there is no ';', semi is npos and substr takes the whole value as the type.
  const std::size_t semi = value.find(';');
  out.Type = qor::text::ToLowerAscii(qor::text::TrimSpace(value.substr(0, semi)));
  {
    std::string_view t = out.Type;
    if (ConsumeToken(t).empty()) return MimeInvalid("no media type");
    // A type with no slash, such as "form-data", is accepted; once a slash appears there must be
    // exactly one token on each side.
    if (!t.empty()) {
      if (t.front() != '/') return MimeInvalid("expected slash after first token");
      t.remove_prefix(1);
      if (ConsumeToken(t).empty()) return MimeInvalid("expected token after slash");
      if (!t.empty()) return MimeInvalid("unexpected content after media subtype");
    }
  }
  if (semi == std::string_view::npos) return out;

  // name -> value for plain names; base name -> (name with "*" parts -> raw value).
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // rest keeps the ';' itself, so the loop's first check finds a separator before every parameter.
  std::string_view rest = value.substr(semi);
  while (true) {
    rest = TrimBlanksLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return MimeInvalid("invalid media parameter");
    rest = TrimBlanksLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    // Names are lowercased before they are stored, so "a=1; A=2" is reported as a duplicate.
    const std::string name = qor::text::ToLowerAscii(ConsumeToken(rest));
    rest = TrimBlanksLeft(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return MimeInvalid("invalid media parameter");
    }
    rest = TrimBlanksLeft(rest.substr(1));
    std::optional<std::string> v = ConsumeValue(rest);
    if (!v) return MimeInvalid("invalid media parameter");
    // Everything before the first '*' is the base name, so "title*0" and "title*1*" both land in
    // pieces["title"].
    const std::size_t star = name.find('*');
    if (star == std::string::npos) {
      if (!out.Params.emplace(name, std::move(*v)).second) {
        return MimeInvalid("duplicate parameter name");
      }
      continue;
    }
    auto& parts = pieces[name.substr(0, star)];
    if (!parts.emplace(name, std::move(*v)).second) return MimeInvalid("duplicate parameter name");
  }
  // Assembled parameters go into Params after all plain ones, so a plain "title" together with
  // "title*" fails as a duplicate.
  for (const auto& [base, parts] : pieces) {
    std::string assembled;
    bool valid = false;
    // A single "base*" value wins over any numbered pieces. If its charset is not accepted, valid
    // stays false and the parameter is left out.
    if (auto single = parts.find(base + "*"); single != parts.end()) {
      if (auto decoded = DecodeExtended(single->second)) {
        assembled = std::move(*decoded);
        valid = true;
      }
    } else {
      // Pieces are joined from n = 0 upward and the loop stops at the first missing number, so
      // pieces after a gap are ignored. Trace for "title*0=\"a \"; title*1*=b%20c": n=0 adds "a ",
      // n=1 adds the decoded "b c", n=2 is missing, result "a b c".
      for (int n = 0;; ++n) {
        const std::string plain = qor::StrCat(base, "*", n);
        if (auto p = parts.find(plain); p != parts.end()) {
          assembled += p->second;
          valid = true;
          continue;
        }
        auto e = parts.find(plain + "*");
        if (e == parts.end()) break;
        valid = true;
        // Only piece 0 carries the charset'language' prefix. A piece that fails to decode is
        // skipped, but the parameter is still kept.
        auto decoded = n == 0 ? DecodeExtended(e->second) : PercentDecode(e->second);
        if (decoded) assembled += *decoded;
      }
    }
    if (valid && !out.Params.emplace(base, std::move(assembled)).second) {
      return MimeInvalid("duplicate parameter name");
    }
  }
  return out;
}

std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params) {
  std::string out;
  // With a slash, both sides must be tokens, so "text/pl ain" fails on the space and "a/b/c" fails
  // because '/' is a tspecial.
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!Token(type)) return "";
  } else if (!Token(type.substr(0, slash)) || !Token(type.substr(slash + 1))) {
    return "";
  }
  out = qor::text::ToLowerAscii(type);
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The std::map gives parameters in ascending name order; each name must be a token before it is
  // lowercased and written.
  for (const auto& [name, value] : params) {
    if (!Token(name)) return "";
    out += "; ";
    out += qor::text::ToLowerAscii(name);
    // Control bytes other than tab, DEL and bytes from 0x80 up force the RFC 2231 form; a value
    // whose only odd byte is a tab is quoted instead.
    const bool extended = std::any_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 || b > 0x7e) && c != '\t';
    });
    if (extended) {
      out += "*=utf-8''";
      for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Space, controls, high bytes, '*', quote, '%' and tspecials are escaped, so the output is
        // a token that ParseMediaType can read back. Example: "naïve 100%.txt" becomes
        // "na%C3%AFve%20100%25.txt".
        if (b <= 0x20 || b >= 0x7f || c == '*' || c == '\'' || c == '%' || TSpecial(c)) {
          out.push_back('%');
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0x0f]);
        } else {
          out.push_back(c);
        }
      }
      continue;
    }
    out.push_back('=');
    if (Token(value)) {
      out += value;
      continue;
    }
    // Only '"' and '\' are escaped inside quotes; both are tspecials, so ConsumeValue removes the
    // backslashes again.
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

}  // namespace portlatch::providers
