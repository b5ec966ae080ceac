#pragma once
// The shared vocabulary of the collaboration package: the anchored identifier patterns, the
// test for secret-named keys in user-supplied JSON and the scrubbing built on it, and the
// text rules of names and id lists. The patterns are compiled once on first use and only
// read afterwards; every function here is pure and safe from any number of threads.

#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.hpp"

namespace keelhouse::collaboration {

// Whole-text matches (RE2 semantics) of the package's patterns:
// ^[a-z0-9][a-z0-9-]{0,62}$: project and screen slugs, screen page ids, data keys.
bool MatchSlug(std::string_view s);
// ^[A-Za-z0-9][A-Za-z0-9_.:@-]{0,127}$: agent, automation, agent event and delivery ids.
bool MatchAutomationID(std::string_view s);
// ^[0-9a-f]{64}$: automation definition digests.
bool MatchAutomationDigest(std::string_view s);
// ^[a-z][a-z0-9_.:-]{0,127}$: provider and operation names of connector audit records.
bool MatchConnectorAuditIdentifier(std::string_view s);
// ^[0-9a-f]{64}$: hashes of connector audit records.
bool MatchConnectorAuditHash(std::string_view s);
// ^[a-z0-9][a-z0-9_-]{0,63}$: provider keys of connector installations.
bool MatchConnectorProvider(std::string_view s);
// UUID text in either letter case: work item assignees.
bool MatchTaskAssignee(std::string_view s);
// UUID text in either letter case: user ids of avatar requests.
bool MatchAvatarUserID(std::string_view s);
// ^[a-f0-9]{64}$: avatar versions.
bool MatchAvatarVersion(std::string_view s);

// One reference found in a message body: "@" or "#", a bracketed label of 1 to 120
// characters, then "(qor:<kind>/<id>)".
struct MentionReference {
  std::string kind;   // lower-case letters
  std::string id;     // 1 to 512 characters, no ")" and no white space
  std::string token;  // the whole reference as written
  size_t offset = 0;  // where token starts in the body, in bytes
};
// Every non-overlapping reference in body, left to right (searched, not anchored).
std::vector<MentionReference> FindMentionReferences(std::string_view body);

// True when the key is secret-named: trimmed, with "_" and "-" removed and lower-cased, it
// contains token, secret, password, credential, apikey or privatekey, or equals auth,
// bearer, cookie, session, authheader or authorization.
bool SecretKey(std::string_view key);

struct Scrubbed {
  qor::json::Value value;
  bool removed = false;  // some secret-named member was dropped, at any depth
};
// A copy of value without the object members whose keys are secret-named, at every depth;
// everything else keeps its place. Never fails.
Scrubbed ScrubSecrets(const qor::json::Value& value);

struct SafeConfig {
  std::string json;      // compact JSON text
  bool changed = false;  // scrubbing removed something, or the input was unreadable
};
// The scrubbed form of a connector installation's configuration. Empty input gives "{}"
// unchanged; input that is not one JSON value gives "{}" changed. Never fails.
SafeConfig SafeConnectorConfig(std::string_view raw_json);

// True when value, trimmed of surrounding white space, is not empty, has at most max code
// points and holds no character from U+0000 to U+001F or U+007F to U+009F.
bool ValidText(std::string_view value, int max);

// ValidText, except that line feed, carriage return and tab are admitted: the rule of the
// answers agents write, which span lines.
bool ValidMultilineText(std::string_view value, int max);

// The ids trimmed of surrounding white space, empty ones and repeats (after trimming)
// dropped, sorted ascending by bytes. The input is not changed.
std::vector<std::string> NormalizedIdentifiers(const std::vector<std::string>& ids);

}  // namespace keelhouse::collaboration
