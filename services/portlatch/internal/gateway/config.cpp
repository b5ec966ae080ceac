/*
 * Builds the gateway Config from environment variables and validates it before use. Boolean flags
 * go through LenientBool, and string settings are read directly. Required settings and secret-file
 * paths are checked, and the webhook base URL is reduced to a normalised origin.
 * NativeInstallation selects the native check, which accepts any HTTPS host. Otherwise the public
 * check also rejects ports other than 443, internal-looking names and non-public IP literals. In
 * both checks, local development only permits plain HTTP for localhost or loopback hosts.
 */
#include "services/portlatch/internal/gateway/config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/net/ip.hpp"
#include "libs/text/text.hpp"

namespace portlatch::gateway {
namespace {

using qor::ErrorKind;
using qor::Fail;
using qor::config::Env;
using qor::config::Trim;

constexpr std::string_view kDefaultListenAddress = ":8081";
constexpr const char* kNativeOriginError =
    "native webhook origin requires HTTPS, or explicit loopback HTTP";
constexpr const char* kPublicOriginError =
    "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin";
constexpr const char* kPublicHostError = "QOR_WEBHOOK_PUBLIC_BASE_URL must use a public host";
constexpr const char* kPrivateAddressError =
    "QOR_WEBHOOK_PUBLIC_BASE_URL cannot use a private address";

std::unexpected<qor::Error> ConfigInvalid(std::string text) {
  return Fail(ErrorKind::kInvalidArgument, std::move(text));
}

// Example: "Example.COM." becomes "example.com"; only one trailing dot is removed.
std::string NormaliseHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return qor::text::ToLowerAscii(host);
}

struct OriginParts {
  boost::urls::url url;
  std::string scheme;    // lower case
  std::string hostname;  // without brackets, as written
};

// The common shape of a webhook origin: a host, no user information, a path that is empty
// or "/", no query and no fragment.
std::optional<OriginParts> ParseOrigin(std::string_view text) {
  // Text that does not parse as a full URI with a scheme is rejected.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  OriginParts out{boost::urls::url(*parsed), qor::text::ToLowerAscii(std::string_view(parsed->scheme())),
                  std::string(parsed->encoded_host_address())};
  const std::string_view path = parsed->encoded_path();
  if (out.hostname.empty() || parsed->has_userinfo() || (path != "" && path != "/") ||
      parsed->has_query() || parsed->has_fragment()) {
    return std::nullopt;
  }
  // Writes the lower-cased scheme back, so the returned origin text uses it.
  out.url.set_scheme(out.scheme);
  return out;
}

std::string WithoutTrailingSlashes(const boost::urls::url& u) {
  std::string s(u.buffer());
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

// Example: "/run/secret" and "/" pass, while "/run//secret", "/run/./secret", "/run/../secret",
// "/run/secret/" and "run/secret" fail.
bool IsAbsoluteCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  if (path.ends_with('/')) return false;
  std::size_t start = 1;
  // The <= lets the last element, which ends at path.size(), be checked; start then becomes
  // size()+1 and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isLocalWebhookHost(std::string_view host) {
  const std::string name = NormaliseHost(qor::text::TrimSpace(host));
  // Accepts "localhost", any name ending in ".localhost", and loopback IP literals such as
  // 127.0.0.1.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  auto address = qor::net::ParseIP(name);
  return address && qor::net::IsLoopback(*address);
}

qor::Result<std::string> nativeWebhookOrigin(std::string_view text, bool local_development) {
  auto origin = ParseOrigin(text);
  if (!origin) return ConfigInvalid(kNativeOriginError);
  const bool local_http =
      origin->scheme == "http" && local_development && isLocalWebhookHost(origin->hostname);
  // HTTP is accepted only when local development is set and the host is local; any other non-HTTPS
  // scheme fails.
  if (origin->scheme != "https" && !local_http) return ConfigInvalid(kNativeOriginError);
  return WithoutTrailingSlashes(origin->url);
}

qor::Result<std::string> publicWebhookOrigin(std::string_view text, bool local_development) {
  auto origin = ParseOrigin(text);
  if (!origin) return ConfigInvalid(kPublicOriginError);
  const bool local_http =
      local_development && origin->scheme == "http" && isLocalWebhookHost(origin->hostname);
  if (origin->scheme != "https" && !local_http) return ConfigInvalid(kPublicOriginError);
  // Local HTTP origins skip the port, host and address checks below.
  if (local_http) return WithoutTrailingSlashes(origin->url);
  if (origin->url.has_port() && origin->url.port() != "443")
    return ConfigInvalid(kPublicOriginError);

  const std::string host = NormaliseHost(origin->hostname);
  // Example: "hooks" (no dot) and "hooks.svc" fail here.
  if (host == "localhost" || host.find('.') == std::string::npos || host.ends_with(".local") ||
      host.ends_with(".localhost") || host.ends_with(".internal") || host.ends_with(".svc")) {
    return ConfigInvalid(kPublicHostError);
  }
  if (auto address = qor::net::ParseIP(host);
      address && (!qor::net::IsGlobalUnicast(*address) || qor::net::IsPrivate(*address))) {
    return ConfigInvalid(kPrivateAddressError);
  }
  return WithoutTrailingSlashes(origin->url);
}

qor::Result<Config> ConfigFromEnv(const Env& env) {
  Config c;
  struct BoolSetting {
    const char* name;
    bool* out;
  };
  // The flags are parsed in order, and the first unparsable one fails the whole config.
  const BoolSetting booleans[] = {
      {"SHOPIFY_THEME_WRITES_ENABLED", &c.EnableShopifyThemeWrites},
      {"QOR_ENABLE_SHOPIFY_PERSISTENT_AGENT", &c.EnableShopifyPersistentAgent},
      {"QOR_ENABLE_META_ADS_DIRECT", &c.EnableMetaAdsDirect},
      {"QOR_ENABLE_GOOGLE_ADS_DIRECT", &c.EnableGoogleAdsDirect},
      {"QOR_LOCAL_DEVELOPMENT", &c.LocalDevelopment},
      {"QOR_NATIVE_INSTALLATION", &c.NativeInstallation},
  };
  for (const BoolSetting& b : booleans) {
    auto value = qor::config::LenientBool(env, b.name);
    if (!value) return Fail(value.error());
    *b.out = *value;
  }

  c.ListenAddress = env.Get("CONNECTOR_LISTEN_ADDR", Trim::kNone);
  // An unset or empty CONNECTOR_LISTEN_ADDR falls back to ":8081".
  if (c.ListenAddress.empty()) c.ListenAddress = std::string(kDefaultListenAddress);
  c.KeelhouseURL = env.Get("QOR_KEELHOUSE_URL", Trim::kNone);
  c.ServiceTokenFile = env.Get("QOR_SERVICE_TOKEN_FILE", Trim::kNone);
  c.ShopifyClientSecretFile = env.Get("SHOPIFY_CLIENT_SECRET_FILE");
  c.ShopifyPreviousClientSecretFile = env.Get("SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE");
  c.WebhookPublicBaseURL = env.Get("QOR_WEBHOOK_PUBLIC_BASE_URL");
  c.HiggsfieldSnapshotFile = env.Get("HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE");
  c.HiggsfieldSnapshotSHA = env.Get("HIGGSFIELD_MCP_TOOL_SNAPSHOT_SHA256");

  // These four must be non-empty. The previous Shopify secret file is optional, but when it is set
  // it must be a clean absolute path distinct from the current one.
  if (c.KeelhouseURL.empty() || c.ServiceTokenFile.empty() || c.ShopifyClientSecretFile.empty() ||
      c.WebhookPublicBaseURL.empty()) {
    return ConfigInvalid(
        "keelhouse URL, service token file, Shopify client secret file, and public webhook "
        "base URL are required");
  }
  if (!IsAbsoluteCleanPath(c.ShopifyClientSecretFile)) {
    return ConfigInvalid("SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path");
  }
  if (!c.ShopifyPreviousClientSecretFile.empty()) {
    if (!IsAbsoluteCleanPath(c.ShopifyPreviousClientSecretFile)) {
      return ConfigInvalid("SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE must be an absolute clean path");
    }
    if (c.ShopifyPreviousClientSecretFile == c.ShopifyClientSecretFile) {
      return ConfigInvalid("Shopify current and previous client secret files must be distinct");
    }
  }
  // The snapshot file and its SHA-256 must be set together or left empty together.
  if (c.HiggsfieldSnapshotFile.empty() != c.HiggsfieldSnapshotSHA.empty()) {
    return ConfigInvalid("Higgsfield MCP snapshot file and SHA-256 must be configured together");
  }
  if (!c.HiggsfieldSnapshotFile.empty() && !IsAbsoluteCleanPath(c.HiggsfieldSnapshotFile)) {
    return ConfigInvalid("HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE must be an absolute clean path");
  }
  auto origin = c.NativeInstallation
                    ? nativeWebhookOrigin(c.WebhookPublicBaseURL, c.LocalDevelopment)
                    : publicWebhookOrigin(c.WebhookPublicBaseURL, c.LocalDevelopment);
  if (!origin) return Fail(origin.error());
  // The stored base URL is the normalised origin, with a lower-case scheme and no trailing
  // slashes.
  c.WebhookPublicBaseURL = std::move(*origin);
  return c;
}

}  // namespace portlatch::gateway
