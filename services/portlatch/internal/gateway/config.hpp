#pragma once
// The tool service's settings, read once from the environment at start-up.

#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/config/config.hpp"

namespace portlatch::gateway {

struct Config {
  std::string ListenAddress;                    // CONNECTOR_LISTEN_ADDR, default ":8081"
  std::string KeelhouseURL;                     // QOR_KEELHOUSE_URL, as given
  std::string ServiceTokenFile;                 // QOR_SERVICE_TOKEN_FILE, as given
  std::string ShopifyClientSecretFile;          // SHOPIFY_CLIENT_SECRET_FILE
  std::string ShopifyPreviousClientSecretFile;  // SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE
  std::string WebhookPublicBaseURL;             // QOR_WEBHOOK_PUBLIC_BASE_URL, normalised
  std::string HiggsfieldSnapshotFile;           // HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE
  std::string HiggsfieldSnapshotSHA;            // HIGGSFIELD_MCP_TOOL_SNAPSHOT_SHA256
  bool EnableShopifyThemeWrites = false;        // SHOPIFY_THEME_WRITES_ENABLED
  bool EnableShopifyPersistentAgent = false;    // QOR_ENABLE_SHOPIFY_PERSISTENT_AGENT
  bool EnableMetaAdsDirect = false;             // QOR_ENABLE_META_ADS_DIRECT
  bool EnableGoogleAdsDirect = false;           // QOR_ENABLE_GOOGLE_ADS_DIRECT
  bool LocalDevelopment = false;                // QOR_LOCAL_DEVELOPMENT
  bool NativeInstallation = false;              // QOR_NATIVE_INSTALLATION
};

// Reads and checks the settings; the first violation is the error (plain text, kind invalid
// argument), and nothing else is returned then.
qor::Result<Config> ConfigFromEnv(const qor::config::Env& env);

// The webhook origin of the single-machine installation: https with any host and port, or
// http on a local host when local development is on; stored without trailing "/".
qor::Result<std::string> nativeWebhookOrigin(std::string_view text, bool local_development);
// The webhook origin reachable from the internet: https on port 443 and a public host name
// or global address, or local http in local development; stored without trailing "/".
qor::Result<std::string> publicWebhookOrigin(std::string_view text, bool local_development);
// "localhost", a name under ".localhost" or a loopback literal (trimmed, one trailing "."
// dropped, any letter case).
bool isLocalWebhookHost(std::string_view host);

// Starts with "/" and equals its lexically cleaned form: no empty, "." or ".." element and
// no trailing "/".
bool IsAbsoluteCleanPath(std::string_view path);

}  // namespace portlatch::gateway
