#pragma once
// The platform reads: the Vantro and LedgerWhale manifests and their extra checks (arguments
// filled from the connection, the API key's form, Vantro's live key-context check).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/portlatch/internal/providers/body.hpp"
#include "services/portlatch/internal/providers/manifest.hpp"

namespace portlatch::providers {

// The key prefixes of the two services.
inline constexpr std::string_view kVantroKeyPrefix = "vnt_";
inline constexpr std::string_view kLedgerWhaleSecretKeyPrefix = "lw_";
inline constexpr std::string_view kLedgerWhaleAdminKeyPrefix = "lw_admin_";

inline constexpr std::string_view kPlatformUUIDPattern =
    "^[A-Fa-f0-9]{8}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{12}$";
inline constexpr std::string_view kPlatformCustomerIDPattern =
    "^[A-Za-z0-9_:@+~-][A-Za-z0-9._:@+~-]{0,255}$";

// The compact context request; its length counts toward every Vantro call.
inline constexpr std::string_view kVantroContextRequest =
    R"({"jsonrpc":"2.0","id":"qor-vantro-context","method":"tools/call","params":{"name":"mcp_context","arguments":{}}})";
inline constexpr std::int64_t kVantroContextMaxBytes = 65536;

Manifest vantroManifest();
Manifest ledgerwhaleManifest();

// properties: name -> raw JSON schema; connection_id and provider always replace their own.
std::string platformReadSchema(std::string_view provider,
                               const std::map<std::string, std::string>& properties,
                               const std::vector<std::string>& required);

// Checks a platform read's arguments and sets the path's scope id from connectionConfig.
qor::Status validatePlatformArguments(ArgumentMap& arguments, std::string_view connectionConfig,
                                      const OperationManifest& operation);
// ErrProviderPermission unless authorization carries a key of the provider's form.
qor::Status validatePlatformCredential(std::string_view provider, std::string_view authorization);
// A Vantro organization, app or thread id.
bool validPlatformUUID(std::string_view value);
// Whether raw is a context answer for organizationID without app, channel or unknown scope
// restrictions.
bool validVantroContext(std::string_view raw, std::string_view organizationID);

}  // namespace portlatch::providers
