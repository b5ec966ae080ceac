#pragma once
// The anchored identifier patterns of the provider contract. Each matches the whole value;
// a trailing line break never matches. Compiled once on first use, then shared read-only.

#include <string>
#include <string_view>
#include <vector>

namespace portlatch::domain {

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$": connections, workspaces, jobs, installations, error
// codes and operation names.
bool ValidResourceID(std::string_view value);
// "^[A-Za-z0-9][A-Za-z0-9._:@-]{0,127}$": agent session identifiers.
bool ValidSessionID(std::string_view value);
// "^[a-z0-9][a-z0-9_-]{0,63}$": provider keys such as "shopify".
bool ValidProviderKey(std::string_view value);
// "^[A-Za-z0-9][A-Za-z0-9._:/-]{0,255}$": one provider scope.
bool ValidProviderScope(std::string_view value);
// "^[A-Za-z0-9][A-Za-z0-9-]{0,63}$": the header that carries a credential.
bool ValidCredentialHeader(std::string_view value);
// "^[A-Za-z][A-Za-z0-9._-]{0,31}$": the scheme written before a secret.
bool ValidCredentialScheme(std::string_view value);
// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$": commerce compliance event identifiers.
bool ValidShopifyComplianceEventID(std::string_view value);
// Lower-case UUID text of versions 1 to 8 with the standard variant.
bool ValidShopifyWebhookUUID(std::string_view value);

// At most 256 entries, each a valid provider scope, none twice (exact comparison). An empty
// list is valid.
bool ValidProviderScopes(const std::vector<std::string>& scopes);
// True when every entry of required occurs in granted (exact); true when required is empty.
bool GrantsScopes(const std::vector<std::string>& granted,
                  const std::vector<std::string>& required);

// Whether text is exactly one JSON value (white space around it allowed; an empty text is
// not). Repeated member names are accepted, as any JSON reader of the peers would.
bool ValidJSON(std::string_view text);

}  // namespace portlatch::domain
