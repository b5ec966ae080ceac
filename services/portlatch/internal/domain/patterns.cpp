/*
 * Checks identifier strings against whole-value RE2 patterns, validates scope lists and tests JSON
 * text for well-formedness. The eight patterns live in one `Patterns` object built on the first
 * call to `P()` and shared read-only afterwards. Each `Valid*` function matches its value against
 * one pattern through `FullMatch`. `ValidProviderScopes` and `GrantsScopes` build on the scope
 * pattern and on exact string comparison. `ValidJSON` relies on the qor JSON parser.
 */
#include "services/portlatch/internal/domain/patterns.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "libs/json/value.hpp"
#include "services/portlatch/internal/domain/anchored.hpp"

namespace portlatch::domain {
namespace {

// RE2 objects are immutable and thread-safe after construction. A pattern that does not
// compile is a programming error and stops the program.
struct Patterns {
  // The leading class takes one character and the `{0,127}` repeat allows up to 127 more, so
  // accepted lengths run from 1 to 128. An empty value never matches, and neither does ".a", since
  // the first character has to be alphanumeric.
  RE2 resource_id{"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"};
  RE2 session_id{"^[A-Za-z0-9][A-Za-z0-9._:@-]{0,127}$"};
  RE2 provider{"^[a-z0-9][a-z0-9_-]{0,63}$"};
  RE2 provider_scope{"^[A-Za-z0-9][A-Za-z0-9._:/-]{0,255}$"};
  RE2 header{"^[A-Za-z0-9][A-Za-z0-9-]{0,63}$"};
  RE2 scheme{"^[A-Za-z][A-Za-z0-9._-]{0,31}$"};
  RE2 compliance_event_id{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"};
  RE2 webhook_uuid{"^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};

  // The check runs inside the constructor, so a pattern that does not compile aborts on the first
  // call to `P()`, before any value is matched.
  Patterns() {
    RequireCompiled({&resource_id, &session_id, &provider, &provider_scope, &header, &scheme,
                     &compliance_event_id, &webhook_uuid});
  }
};

const Patterns& P() {
  // A function-local static is initialised once, even when several threads call at the same time,
  // so every caller shares the same compiled patterns.
  static const Patterns patterns;
  return patterns;
}

bool Full(const RE2& re, std::string_view s) { return FullMatch(re, s); }

}  // namespace

void RequireCompiled(std::initializer_list<const re2::RE2*> patterns) {
  for (const RE2* re : patterns) {
    if (!re->ok()) std::abort();
  }
}

bool FullMatch(const re2::RE2& re, std::string_view s) {
  // The piece is built from data and size rather than a terminated C string, so an embedded NUL
  // byte counts as a character and makes the match fail. FullMatch requires the whole text to
  // match, not just part of it.
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool ValidResourceID(std::string_view value) { return Full(P().resource_id, value); }
bool ValidSessionID(std::string_view value) { return Full(P().session_id, value); }
bool ValidProviderKey(std::string_view value) { return Full(P().provider, value); }
bool ValidProviderScope(std::string_view value) { return Full(P().provider_scope, value); }
bool ValidCredentialHeader(std::string_view value) { return Full(P().header, value); }
bool ValidCredentialScheme(std::string_view value) { return Full(P().scheme, value); }
bool ValidShopifyComplianceEventID(std::string_view value) {
  return Full(P().compliance_event_id, value);
}
bool ValidShopifyWebhookUUID(std::string_view value) { return Full(P().webhook_uuid, value); }

bool ValidProviderScopes(const std::vector<std::string>& scopes) {
  // Lists with more than 256 entries are rejected before any pattern matching is done.
  if (scopes.size() > 256) return false;
  // The views point into the caller's strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const std::string& scope : scopes) {
    // `insert(...).second` is false when the scope was already seen, so the second copy of a
    // repeated scope makes the list invalid.
    if (!ValidProviderScope(scope) || !seen.insert(scope).second) return false;
  }
  return true;
}

bool GrantsScopes(const std::vector<std::string>& granted,
                  const std::vector<std::string>& required) {
  // Repeated granted scopes collapse into one set entry. Each required entry is looked up
  // separately, so repeated required scopes simply pass the same check twice.
  const std::set<std::string_view> have(granted.begin(), granted.end());
  for (const std::string& scope : required) {
    if (!have.contains(scope)) return false;
  }
  return true;
}

bool ValidJSON(std::string_view text) {
  qor::json::DecodeOptions options;
  // With `kLastWins`, a repeated member name does not make the text invalid; only whether parsing
  // succeeds matters.
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  return qor::json::Parse(text, options).has_value();
}

}  // namespace portlatch::domain
