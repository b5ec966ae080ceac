/*
 * Holds the validation rules for upload intents and their surroundings: scope ids, UUIDs, intent
 * and storage keys, idempotency keys, file names, checksums, purposes, bucket names and ETags. It
 * also turns media types into one canonical spelling. The regular expressions are compiled once as
 * function statics and reused across calls. NormalizeContentType parses the type and its
 * parameters, folds RFC 2231 pieces through StitchContinuations, and re-emits them with
 * AppendParam. CanonicalContentType accepts only input that already equals that output.
 */
#include "services/keelhouse/internal/filestorage/rules.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <map>
#include <optional>

#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"

namespace keelhouse::filestorage {
namespace {

// One leading alphanumeric plus 1 to 255 more characters, so ids run from 2 to 256 characters.
const RE2& ScopeIDPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_-]{1,255}$");
  return re;
}

// Hyphenated UUID shape in either letter case. The version digit must be 1 to 8 and the variant
// digit 8, 9, a or b.
const RE2& DatabaseUUIDPattern() {
  static const RE2 re(
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$");
  return re;
}

bool OpaqueChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Media-type grammar (RFC 2045 tokens and quoted strings).
bool TSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Printable ASCII other than space, excluding the tspecials.
bool TokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !TSpecial(c);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// Takes the longest run of token characters. When v does not start with one, it returns an empty
// view and leaves v as it was.
std::string_view ConsumeToken(std::string_view& v) {
  std::size_t i = 0;
  while (i < v.size() && TokenChar(v[i])) ++i;
  std::string_view token = v.substr(0, i);
  v.remove_prefix(i);
  return token;
}

// A token or a quoted string; false (v unchanged) when neither is there.
bool ConsumeValue(std::string_view& v, std::string& out) {
  out.clear();
  if (v.empty()) return false;
  if (v[0] != '"') {
    std::string_view rest = v;
    std::string_view token = ConsumeToken(rest);
    if (token.empty()) return false;
    out.assign(token);
    v = rest;
    return true;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // A backslash is treated as an escape only before a tspecial; otherwise it is kept as a
    // literal character. Since '"' and '\\' are tspecials, values written by AppendParam parse
    // back unchanged.
    if (c == '\\' && i + 1 < v.size() && TSpecial(v[i + 1])) {
      out.push_back(v[i + 1]);
      ++i;
      continue;
    }
    // A bare CR or LF inside quotes fails the whole value.
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;  // no closing quote
}

// True for any code point outside printable ASCII other than tab. The loop advances one byte when
// DecodeRune reports size zero, so it always makes progress.
bool NeedsEncoding(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto r = qor::text::DecodeRune(s.substr(i));
    char32_t cp = r.cp;
    if ((cp < U' ' || cp > U'~') && cp != U'\t') return true;
    i += r.size > 0 ? r.size : 1;
  }
  return false;
}

// A value is written in one of three forms. Example: "a b" becomes `; filename="a b"`, "ab"
// becomes `; filename=ab`, and UTF-8 "é" becomes `; filename*=utf-8''%C3%A9`.
void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  out += "; ";
  out += name;
  if (NeedsEncoding(value)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "*=utf-8''";
    for (char ch : value) {
      auto u = static_cast<unsigned char>(ch);
      // '*', '\'' and '%' are escaped as well, because they carry meaning inside an extended
      // value.
      if (u <= ' ' || u >= 0x7f || ch == '*' || ch == '\'' || ch == '%' || TSpecial(ch)) {
        out.push_back('%');
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0f]);
      } else {
        out.push_back(ch);
      }
    }
    return;
  }
  out.push_back('=');
  if (IsToken(value)) {
    out += value;
    return;
  }
  out.push_back('"');
  for (char ch : value) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

std::string_view TrimLeft(std::string_view s) { return qor::text::TrimLeftSpace(s); }

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A "%" needs two more characters after it. For example, "a%4" fails here.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexNibble(s[i + 1]);
    int lo = HexNibble(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// An extended value "charset'language'escaped" in us-ascii or utf-8.
std::optional<std::string> DecodeExtendedValue(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = qor::text::ToLowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentUnescape(v.substr(second + 1));
}

// Folds RFC 2231 parameters ("name*" extended, "name*0", "name*1*", ...) into plain ones.
void StitchContinuations(std::map<std::string, std::map<std::string, std::string>>& pieces,
                         std::map<std::string, std::string>& params) {
  // An extended "name*" value takes precedence, and when it fails to decode the parameter is
  // dropped entirely. Numbered pieces are joined from 0 upward and stop at the first missing
  // number. Only piece 0 carries a charset prefix; pieces that fail to decode are skipped.
  // Example: title*0="a" and title*1*=%41 give "aA". The result overwrites any plain parameter of
  // the same name.
  for (auto& [name, parts] : pieces) {
    if (auto it = parts.find(name + "*"); it != parts.end()) {
      if (auto decoded = DecodeExtendedValue(it->second)) params[name] = *decoded;
      continue;
    }
    std::string value;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        valid = true;
        value += it->second;
        continue;
      }
      auto it = parts.find(simple + "*");
      if (it == parts.end()) break;
      valid = true;
      auto decoded = n == 0 ? DecodeExtendedValue(it->second) : PercentUnescape(it->second);
      if (decoded) value += *decoded;
    }
    if (valid) params[name] = value;
  }
}

}  // namespace

bool ScopeIDMatches(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), ScopeIDPattern());
}

bool DatabaseUUIDMatches(std::string_view id) {
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), DatabaseUUIDPattern());
}

bool ValidScope(const Scope& scope) {
  return ScopeIDMatches(scope.workspace_id) &&
         (scope.project_id.empty() || ScopeIDMatches(scope.project_id));
}

// The id must be 24 to 128 characters from the opaque set.
bool ValidOpaqueID(std::string_view id) {
  if (id.size() < 24 || id.size() > 128) return false;
  for (char c : id) {
    if (!OpaqueChar(c)) return false;
  }
  return true;
}

// With the "upl_" prefix, a valid intent id is 28 to 132 characters long.
bool ValidIntentID(std::string_view id) {
  return id.starts_with("upl_") && ValidOpaqueID(id.substr(4));
}

// The shape is "objects/XY/<opaque id starting with XY>". A missing slash (npos) or one at any
// other place fails the check at "slash != 2".
bool ValidStorageKey(std::string_view key) {
  if (!key.starts_with("objects/")) return false;
  key.remove_prefix(8);
  auto slash = key.find('/');
  if (slash != 2) return false;
  std::string_view prefix = key.substr(0, 2);
  std::string_view object_id = key.substr(3);
  if (!OpaqueChar(prefix[0]) || !OpaqueChar(prefix[1])) return false;
  return ValidOpaqueID(object_id) && object_id.starts_with(prefix);
}

// The key must be 16 to 200 printable ASCII characters, space excluded.
bool ValidIdempotencyKey(std::string_view key) {
  if (key.size() < 16 || key.size() > 200) return false;
  for (char c : key) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

// The rules are applied to the name with surrounding space trimmed. Length is counted in code
// points, not bytes.
bool ValidFileName(std::string_view name) {
  name = qor::text::TrimSpace(name);
  if (name.empty() || qor::text::CountRunes(name) > 255) return false;
  if (name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos) return false;
  return !qor::text::ContainsControl(name);
}

// The type and subtype are lowercased and each must be a single token. Parameter names are
// lowercased while values keep their case. Example: `Text/Plain; Charset=utf-8` becomes
// `text/plain; charset=utf-8`.
qor::Result<std::string> NormalizeContentType(std::string_view content_type) {
  std::string_view v = qor::text::TrimSpace(content_type);
  std::string_view base = v.substr(0, v.find(';'));
  std::string media = qor::text::ToLowerAscii(qor::text::TrimSpace(base));
  {
    std::string_view rest = media;
    std::string_view major = ConsumeToken(rest);
    if (major.empty() || !rest.starts_with('/')) return qor::Fail(ErrInvalidRequest);
    rest.remove_prefix(1);
    std::string_view minor = ConsumeToken(rest);
    if (minor.empty() || !rest.empty()) return qor::Fail(ErrInvalidRequest);
  }
  std::map<std::string, std::string> params;
  std::map<std::string, std::map<std::string, std::string>> pieces;  // by name before "*"
  // base was cut from the trimmed text, so v now starts at the first ';' or is empty.
  v.remove_prefix(base.size());
  while (true) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // One "; name=value"; a lone trailing semicolon is ignored.
    std::string_view rest = v;
    bool ok = false;
    std::string name;
    std::string value;
    if (rest.starts_with(';')) {
      rest = TrimLeft(rest.substr(1));
      name = qor::text::ToLowerAscii(ConsumeToken(rest));
      if (!name.empty()) {
        rest = TrimLeft(rest);
        if (rest.starts_with('=')) {
          rest = TrimLeft(rest.substr(1));
          ok = ConsumeValue(rest, value);
        }
      }
    }
    if (!ok) {
      // Only a lone trailing ";" ends the loop quietly. Any other malformed segment rejects the
      // whole type.
      if (qor::text::TrimSpace(v) == ";") break;
      return qor::Fail(ErrInvalidRequest);
    }
    // Names containing '*' are grouped under the part before the '*' and keyed by their full name
    // (for example "title*0"), ready for StitchContinuations.
    auto& target = name.find('*') == std::string::npos ? params : pieces[name.substr(0, name.find('*'))];
    // A repeated name is refused unless it repeats the same value.
    if (auto [it, fresh] = target.emplace(name, value); !fresh && it->second != value) {
      return qor::Fail(ErrInvalidRequest);
    }
    v = rest;
  }
  StitchContinuations(pieces, params);
  std::string out = media;
  // std::map iterates in name order, so parameters always come out sorted by name.
  for (const auto& [name, value] : params) AppendParam(out, name, value);
  return out;
}

// For example, "image/png" passes, while "image/PNG" and "image/png;" fail because normalizing
// changes them.
bool CanonicalContentType(std::string_view content_type) {
  auto normalized = NormalizeContentType(content_type);
  return normalized && *normalized == content_type;
}

// Exactly 64 hexadecimal digits in either case.
bool ValidChecksum(std::string_view checksum) {
  if (checksum.size() != 64) return false;
  for (char c : checksum) {
    if (!HexDigit(c)) return false;
  }
  return true;
}

// Same as ValidChecksum, but uppercase digits are refused.
bool ValidLowerHex64(std::string_view text) {
  if (!ValidChecksum(text)) return false;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') return false;
  }
  return true;
}

bool ValidPurpose(std::string_view purpose) {
  return purpose.empty() || purpose == kPurposeWorkspaceLogo || purpose == kPurposeProjectLogo ||
         purpose == kPurposeAgentLogo;
}

// The project-logo purpose requires a project id, and the other logo purposes require none. The
// content type must be exactly image/png or image/jpeg, so any parameter fails. The size must be
// between 1 and kLogoMaximumBytes.
bool PurposeAllows(std::string_view purpose, std::string_view project_id,
                   std::string_view content_type, std::int64_t size_bytes) {
  if (purpose.empty()) return true;
  if (!ValidPurpose(purpose)) return false;
  bool wants_project = purpose == kPurposeProjectLogo;
  if (wants_project == project_id.empty()) return false;
  if (content_type != "image/png" && content_type != "image/jpeg") return false;
  return size_bytes >= 1 && size_bytes <= kLogoMaximumBytes;
}

// The name must be 3 to 63 characters of lowercase letters, digits, dots and hyphens, with no dot
// or hyphen at either end and no "..", ".-" or "-.". A dotted IPv4 address is refused through
// inet_pton.
bool ValidBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  auto edge = [](char c) { return c == '.' || c == '-'; };
  if (edge(bucket.front()) || edge(bucket.back())) return false;
  for (std::string_view bad : {"..", ".-", "-."}) {
    if (bucket.find(bad) != std::string_view::npos) return false;
  }
  std::string text(bucket);
  unsigned char addr[16];
  return inet_pton(AF_INET, text.c_str(), addr) != 1;
}

// Trims space, then removes every leading and trailing quote. For example, `  "abc"  ` becomes
// `abc`.
std::string CleanETag(std::string_view etag) {
  etag = qor::text::TrimSpace(etag);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

// Every intent field must be equal, verified_at must be nonzero, and the ETag must be nonempty
// once cleaned.
bool VerifiedMatchesIntent(const VerifiedObject& v, const UploadIntent& intent) {
  return v.purpose == intent.purpose && v.intent_id == intent.id &&
         v.workspace_id == intent.scope.workspace_id && v.project_id == intent.scope.project_id &&
         v.storage_key == intent.object_key && v.file_name == intent.file_name &&
         v.content_type == intent.content_type && v.size_bytes == intent.size_bytes &&
         v.checksum_sha256 == intent.checksum_sha256 && v.verified_at != qor::Time{} &&
         !CleanETag(v.etag).empty();
}

}  // namespace keelhouse::filestorage
