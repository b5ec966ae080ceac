/*
 * Checks strings against a fixed set of regular expressions and finds mention references in text.
 * It also strips secret-looking keys from JSON connector config, validates trimmed single-line and
 * multiline text against a code-point limit, and normalizes identifier lists. All regexes live in
 * one Patterns table, built on the first call to P() and shared read-only afterwards. Every Match
 * function anchors the whole input. Secret scrubbing walks a JSON value recursively and reports
 * whether it dropped anything.
 */
#include "services/keelhouse/internal/collaboration/patterns.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <utility>

#include "libs/text/text.hpp"
#include "libs/text/utf8.hpp"

namespace keelhouse::collaboration {
namespace {

// Compiled on first use; RE2 objects are immutable and thread-safe after construction. A
// pattern that does not compile is a programming error and stops the program.
struct Patterns {
  // A lower-case letter or digit followed by up to 62 letters, digits or hyphens: 1 to 63
  // characters.
  RE2 slug{"^[a-z0-9][a-z0-9-]{0,62}$"};
  RE2 automation_id{"^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$"};
  RE2 automation_digest{"^[0-9a-f]{64}$"};
  RE2 connector_audit_identifier{"^[a-z][a-z0-9_.:-]{0,127}$"};
  RE2 connector_audit_hash{"^[0-9a-f]{64}$"};
  RE2 connector_provider{"^[a-z0-9][a-z0-9_-]{0,63}$"};
  RE2 task_assignee{
      "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"};
  RE2 avatar_user_id{
      "^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$"};
  RE2 avatar_version{"^[a-f0-9]{64}$"};
  // Matches "@[label](qor:kind/target)" or the same with "#". The label is 1 to 120 characters
  // with no brackets or newline, group 1 is the lower-case kind, and group 2 is a target of up to
  // 512 characters with no ")" or whitespace.
  RE2 mention_reference{R"([@#]\[[^\[\]\n]{1,120}\]\(qor:([a-z]+)/([^)\s]{1,512})\))"};

  Patterns() {
    for (const RE2* re : {&slug, &automation_id, &automation_digest, &connector_audit_identifier,
                          &connector_audit_hash, &connector_provider, &task_assignee,
                          &avatar_user_id, &avatar_version, &mention_reference}) {
      if (!re->ok()) std::abort();
    }
  }
};

const Patterns& P() {
  // A function-local static is initialized once, even with concurrent first callers. Every later
  // call returns the same table.
  static const Patterns patterns;
  return patterns;
}

bool Full(const RE2& re, std::string_view s) {
  // FullMatch requires the whole string to match, not a substring.
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

constexpr std::array<std::string_view, 6> kSecretParts = {
    "token", "secret", "password", "credential", "apikey", "privatekey"};
constexpr std::array<std::string_view, 6> kSecretNames = {
    "auth", "bearer", "cookie", "session", "authheader", "authorization"};

// Copies in to out, dropping every object member whose key SecretKey flags, at any depth and
// inside arrays too. Kept members stay in their order. removed is only ever set to true, so it
// reports a drop anywhere in the tree.
void Scrub(const qor::json::Value& in, qor::json::Value& out, bool& removed) {
  if (in.is_object()) {
    qor::json::Value::Members members;
    members.reserve(in.members().size());
    for (const auto& m : in.members()) {
      if (SecretKey(m.name)) {
        removed = true;
        continue;
      }
      qor::json::Value v;
      Scrub(m.value, v, removed);
      members.push_back({m.name, std::move(v)});
    }
    out = qor::json::Value::Object(std::move(members));
  } else if (in.is_array()) {
    qor::json::Value::Elements elements;
    elements.reserve(in.elements().size());
    for (const auto& e : in.elements()) {
      qor::json::Value v;
      Scrub(e, v, removed);
      elements.push_back(std::move(v));
    }
    out = qor::json::Value::Array(std::move(elements));
  } else {
    out = in;
  }
}

}  // namespace

bool MatchSlug(std::string_view s) { return Full(P().slug, s); }
bool MatchAutomationID(std::string_view s) { return Full(P().automation_id, s); }
bool MatchAutomationDigest(std::string_view s) { return Full(P().automation_digest, s); }
bool MatchConnectorAuditIdentifier(std::string_view s) {
  return Full(P().connector_audit_identifier, s);
}
bool MatchConnectorAuditHash(std::string_view s) { return Full(P().connector_audit_hash, s); }
bool MatchConnectorProvider(std::string_view s) { return Full(P().connector_provider, s); }
bool MatchTaskAssignee(std::string_view s) { return Full(P().task_assignee, s); }
bool MatchAvatarUserID(std::string_view s) { return Full(P().avatar_user_id, s); }
bool MatchAvatarVersion(std::string_view s) { return Full(P().avatar_version, s); }

// Scans left to right and resumes after each match, so matches never overlap. Each regex match has
// a non-empty length, so the loop always advances.
std::vector<MentionReference> FindMentionReferences(std::string_view body) {
  std::vector<MentionReference> out;
  const re2::StringPiece input(body.data(), body.size());
  re2::StringPiece groups[3];
  size_t at = 0;
  while (at < input.size() &&
         P().mention_reference.Match(input, at, input.size(), RE2::UNANCHORED, groups, 3)) {
    // The offset is in bytes from the start of body. The kind (group 1), target (group 2) and
    // whole match are copied out.
    const size_t offset = static_cast<size_t>(groups[0].data() - input.data());
    out.push_back({std::string(groups[1].data(), groups[1].size()),
                   std::string(groups[2].data(), groups[2].size()),
                   std::string(groups[0].data(), groups[0].size()), offset});
    at = offset + groups[0].size();
  }
  return out;
}

// Removes "_" and "-", then lower-cases. A key is secret if it contains any part (for example
// "API_Key" becomes "apikey") or equals a name exactly ("Auth-Header" becomes "authheader").
// "author" passes: it contains no part and only equals no name.
bool SecretKey(std::string_view key) {
  std::string normal;
  for (char c : qor::text::TrimSpace(key)) {
    if (c == '_' || c == '-') continue;
    normal.push_back(c);
  }
  // Unicode lower-casing, so that for instance KELVIN SIGN spells the k of "token".
  normal = qor::text::ToLower(normal);
  for (std::string_view part : kSecretParts) {
    if (normal.find(part) != std::string::npos) return true;
  }
  return std::find(kSecretNames.begin(), kSecretNames.end(), normal) != kSecretNames.end();
}

Scrubbed ScrubSecrets(const qor::json::Value& value) {
  Scrubbed out;
  Scrub(value, out.value, out.removed);
  return out;
}

SafeConfig SafeConnectorConfig(std::string_view raw_json) {
  // Empty input counts as an empty object with nothing removed.
  if (raw_json.empty()) return {"{}", false};
  auto parsed = qor::json::Parse(raw_json);
  // Unparseable input is replaced by "{}" and reported as removed, so none of its text is
  // returned.
  if (!parsed) return {"{}", true};
  Scrubbed s = ScrubSecrets(*parsed);
  return {qor::json::Encode(s.value), s.removed};
}

// Length and control checks apply to the trimmed text. Blank text or a negative max is invalid.
// For example, "  ab  " with max 2 passes.
bool ValidText(std::string_view value, int max) {
  std::string_view trimmed = qor::text::TrimSpace(value);
  if (trimmed.empty() || max < 0) return false;
  if (qor::text::CountRunes(trimmed) > static_cast<std::size_t>(max)) return false;
  return !qor::text::ContainsControl(trimmed);
}

bool ValidMultilineText(std::string_view value, int max) {
  std::string_view trimmed = qor::text::TrimSpace(value);
  if (trimmed.empty() || max < 0) return false;
  if (qor::text::CountRunes(trimmed) > static_cast<std::size_t>(max)) return false;
  // Walks rune by rune. Newline, carriage return and tab are allowed here, and only valid runes
  // are checked for being control characters.
  for (std::size_t i = 0; i < trimmed.size();) {
    const qor::text::Rune r = qor::text::DecodeRune(trimmed.substr(i));
    const bool line_break = r.cp == '\n' || r.cp == '\r' || r.cp == '\t';
    if (r.valid && qor::text::IsControl(r.cp) && !line_break) return false;
    i += r.size;
  }
  return true;
}

// Trims each id, drops blanks and duplicates, and returns them in byte order. For example, {" b",
// "a", "b", ""} becomes {"a", "b"}.
std::vector<std::string> NormalizedIdentifiers(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    std::string_view trimmed = qor::text::TrimSpace(id);
    if (!trimmed.empty()) seen.emplace(trimmed);
  }
  return std::vector<std::string>(seen.begin(), seen.end());
}

}  // namespace keelhouse::collaboration
