#pragma once
// The three anchored identifier patterns of tidewire. Each is compiled once, on first use, and
// only read afterwards, so every function here is safe from any number of threads. Matching
// is RE2's whole-text match: case-sensitive ASCII, and a trailing line feed never matches.

#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace tidewire {

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$: the ordinary identifiers (users, workspaces, scopes,
// generations, lease owners, grant ids).
const re2::RE2& identifierRE();
// ^[A-Za-z0-9][A-Za-z0-9_/-]{0,255}$: aggregate ids of collaboration events.
const re2::RE2& aggregateIDRE();
// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$: client-capability and computer identifiers.
const re2::RE2& capabilityIDRE();

// Whole-text matches of the patterns above; nothing is trimmed.
bool MatchIdentifier(std::string_view s);
bool MatchAggregateID(std::string_view s);
bool MatchCapabilityID(std::string_view s);

// True when the text is an identifier (identifierRE, whole text, untrimmed).
bool validIdentifier(std::string_view s);
// True when the text, trimmed of surrounding white space, matches capabilityIDRE.
bool validCapabilityID(std::string_view s);
// True when the text is 1 to 128 bytes, neither begins nor ends with "." and every piece
// between dots is an identifier.
bool validDottedName(std::string_view s);

}  // namespace tidewire
