/*
 * Turns environment variables into a Config and checks the result. Read fills every field, using
 * built-in defaults for unset variables. Check then runs its numbered rule groups, adding one
 * message for each broken rule. Load calls Read and then Check, and because the collector uses the
 * collect-all policy, the status lists every violation rather than only the first. The URL rules
 * live in Rules and depend only on whether local development is on. Any environment other than
 * development or test counts as strict, which adds key, token, email, proxy and storage
 * requirements.
 */
#include "services/keelhouse/internal/config/config.hpp"

#include <re2/re2.h>

#include <set>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/config/url.hpp"

namespace keelhouse::config {
namespace {

using qor::Nanos;
using qor::StrCat;
using qor::config::Env;
using qor::config::Trim;
using namespace std::chrono_literals;

constexpr std::string_view kKratosDefault =
    "http://kratos-public.qor-system.svc.cluster.local:4433";
constexpr std::string_view kPortlatchDefault = "http://portlatch.qor-system.svc.cluster.local:8081";
constexpr std::string_view kTidewireDefault = "http://tidewire.qor-system.svc.cluster.local:8082";
constexpr std::string_view kKubernetesHostDefault = "kubernetes.default.svc";
constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";
constexpr std::string_view kContentTypesDefault =
    "application/pdf,text/plain,text/csv,application/json,image/png,image/jpeg,audio/mp4,"
    "audio/webm,video/mp4,video/webm,video/quicktime,application/octet-stream";
constexpr std::string_view kShopifyCallbackPath = "/api/v1/oauth/shopify/callback";
// This value matches the identity pattern, so rule 30 must refuse it separately.
constexpr std::string_view kAllZeroUUID = "00000000-0000-0000-0000-000000000000";

// The three patterns, compiled once.
const RE2& IdentityUUIDPattern() {
  // Only lowercase hex passes. For that reason Read lowercases PLATFORM_ADMIN_IDENTITY_IDS before
  // splitting it.
  static const RE2 re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return re;
}
const RE2& SubscriptionAgentPattern() {
  // An id is "agt", then "-" or "_", then 1 to 58 further characters. For example, "agt-a" passes
  // and "agt-" fails.
  static const RE2 re("^agt[-_][a-z0-9_-]{1,58}$");
  return re;
}
const RE2& GmailPubSubTopicPattern() {
  static const RE2 re(
      "^projects/[a-z][a-z0-9-]{4,61}[a-z0-9]/topics/[A-Za-z][A-Za-z0-9._~+%-]{2,254}$");
  return re;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

// Lists: split at ",", items trimmed, empty ones dropped, one trailing "/" removed.
std::vector<std::string> SplitCSV(std::string_view value) {
  std::vector<std::string> items = qor::config::SplitList(value);
  for (std::string& item : items) {
    if (item.ends_with('/')) item.pop_back();
  }
  return items;
}

std::map<std::string, std::string> DefaultRedirects() {
  std::map<std::string, std::string> m;
  // Unlike the other providers, this default uses the web-app origin. CommerceRedirect later
  // requires that origin to appear among the allowed origins.
  m["shopify"] = StrCat(kWebAppOrigin, kShopifyCallbackPath);
  for (std::string_view p :
       {"google_drive", "github", "slack_import", "gmail", "postiz", "meta_ads", "google_analytics",
        "google_ads", "higgsfield", "clickup"}) {
    // For example, "github" gets kAPIOrigin followed by "/api/v1/oauth/github/callback".
    m[std::string(p)] = StrCat(kAPIOrigin, "/api/v1/oauth/", p, "/callback");
  }
  return m;
}

// A JSON object of strings; a value that does not decode leaves one empty entry, which the
// provider redirect rule then refuses.
std::map<std::string, std::string> StringMap(std::string_view value) {
  // An unset or empty variable gives the defaults. An explicit "{}" decodes to an empty map, which
  // configures no redirects at all.
  if (value.empty()) return DefaultRedirects();
  std::map<std::string, std::string> m;
  qor::json::DecodeOptions options;
  // With {"a":"x","a":"y"}, provider "a" maps to "y".
  options.repeated_members = qor::json::RepeatedMembers::kLastWins;
  if (qor::Status s = qor::json::Decode(value, m, options); !s) return {{"", ""}};
  return m;
}

bool NoUserQueryFragment(const URL& u) {
  return !u.has_userinfo && u.query.empty() && u.fragment.empty();
}

bool PathEmptyOrRoot(const URL& u) { return u.path.empty() || u.path == "/"; }

// Checks against one configuration: whether local development is on.
class Rules {
 public:
  explicit Rules(bool local_development) : local_(local_development) {}

  bool LocalHTTPOrigin(std::string_view value) const {
    // This returns false whenever local development is off. As a result, every http fallback in
    // the other rules applies only to local hosts in local development.
    if (!local_) return false;
    auto u = ParseURL(value);
    return u && u->scheme == "http" && IsLocalDevelopmentHost(u->hostname);
  }

  static bool ServiceOrigin(std::string_view value) {
    auto u = ParseURL(value);
    return u && !u->hostname.empty() && NoUserQueryFragment(*u) &&
           (u->scheme == "http" || u->scheme == "https") && PathEmptyOrRoot(*u);
  }

  bool AppOrigin(std::string_view value) const {
    auto u = ParseURL(value);
    // The scheme must be https, or http on a local development host.
    return u && (u->scheme == "https" || LocalHTTPOrigin(value)) && !u->host.empty() &&
           NoUserQueryFragment(*u);
  }

  bool DocumentsOrigin(std::string_view value, bool native_server) const {
    auto u = ParseURL(value);
    if (!u || u->hostname.empty() || !NoUserQueryFragment(*u)) return false;
    // wss and https are accepted for any host. ws is accepted only on a local development host
    // with local development on.
    const bool scheme_ok = u->scheme == "wss" || u->scheme == "https" ||
                           (local_ && u->scheme == "ws" && IsLocalDevelopmentHost(u->hostname));
    // The "/documents" path is accepted only when QOR_NATIVE_SERVER is exactly "true".
    const bool path_ok = PathEmptyOrRoot(*u) || (native_server && u->path == "/documents");
    return scheme_ok && path_ok;
  }

  bool ReturnURL(std::string_view value) const {
    auto u = ParseURL(value);
    return u && !u->scheme.empty() && !u->host.empty() && !u->has_userinfo && u->fragment.empty() &&
           (u->scheme == "https" || u->scheme == "qor" || LocalHTTPOrigin(value));
  }

  bool ProviderRedirect(std::string_view provider, std::string_view value) const {
    // The empty provider key that StringMap leaves for undecodable JSON is refused here.
    if (provider.empty()) return false;
    auto u = ParseURL(value);
    return u && (u->scheme == "https" || LocalHTTPOrigin(value)) && !u->host.empty() &&
           !u->has_userinfo && u->fragment.empty();
  }

  bool CommerceRedirect(std::string_view value, const std::vector<std::string>& origins) const {
    auto u = ParseURL(value);
    // The path must equal the callback path exactly, with no trailing slash and no extra segments.
    if (!u || u->path != kShopifyCallbackPath) return false;
    for (const std::string& origin : origins) {
      auto o = ParseURL(origin);
      if (!o || !(o->scheme == "https" || LocalHTTPOrigin(origin))) continue;
      if (o->scheme == u->scheme && o->host == u->host) return true;
    }
    return false;
  }

  // The exact local app origin: what FILE_STORAGE_PUBLIC_ENDPOINT may be.
  bool ExactLocalAppOrigin(std::string_view value, std::string_view app_url) const {
    auto u = ParseURL(value);
    auto app = ParseURL(app_url);
    // Both URLs must parse. The value must be a bare local http origin with the same scheme and
    // host as APP_PUBLIC_URL.
    return u && app && LocalHTTPOrigin(value) && PathEmptyOrRoot(*u) && NoUserQueryFragment(*u) &&
           u->scheme == app->scheme && u->host == app->host;
  }

 private:
  bool local_;
};

std::string Quoted(std::string_view s) {
  std::string out;
  qor::text::AppendQuoted(out, s);
  return out;
}

void Read(const Env& env, Config& c) {
  auto text = [&](std::string_view name, std::string_view def = {}) {
    return env.GetOr(name, def);
  };
  auto duration = [&](std::string_view name, Nanos def) {
    return qor::config::PositiveDurationOrDefault(env, name, def);
  };
  auto integer = [&](std::string_view name, std::int64_t def) {
    return qor::config::IntOrDefault(env, name, def);
  };
  // A bad strict boolean counts as its default here; check 21 reports it.
  auto boolean = [&](std::string_view name) {
    // An unset variable, and any value other than a valid strict boolean, yields false.
    return qor::config::StrictBool(env, name, false).value_or(false);
  };

  c.environment = text("QOR_ENV", "development");
  c.local_development = boolean("QOR_LOCAL_DEVELOPMENT");
  c.http_addr = text("HTTP_ADDR", ":8080");
  c.database_url = text("DATABASE_URL");
  c.kratos_public_url = text("KRATOS_PUBLIC_URL", kKratosDefault);
  c.allowed_origins =
      SplitCSV(text("ALLOWED_ORIGINS", StrCat(kWebAppOrigin, ",qor-app://renderer")));
  c.shutdown_timeout = duration("SHUTDOWN_TIMEOUT", 15s);
  c.read_header_timeout = duration("READ_HEADER_TIMEOUT", 5s);
  c.request_timeout = duration("REQUEST_TIMEOUT", 30s);
  c.database_timeout = duration("DATABASE_TIMEOUT", 5s);
  c.invitation_ttl = duration("INVITATION_TTL", 168h);
  c.device_code_ttl = duration("DEVICE_CODE_TTL", 5min);
  c.access_token_ttl = duration("ACCESS_TOKEN_TTL", 15min);
  c.refresh_token_ttl = duration("REFRESH_TOKEN_TTL", 720h);
  c.ws_ticket_ttl = duration("WS_TICKET_TTL", 30s);
  c.ws_ticket_signing_key = text("WS_TICKET_SIGNING_KEY");
  c.client_capability_token_ttl = duration("CLIENT_CAPABILITY_TOKEN_TTL", 30s);
  c.client_capability_token_key = text("CLIENT_CAPABILITY_TOKEN_KEY");
  c.harrow_token_key = text("HARROW_TOKEN_KEY");
  c.harrow_port = integer("HARROW_PORT", 9229);
  c.max_owned_workspaces = integer("MAX_OWNED_WORKSPACES", 3);
  c.max_members = integer("MAX_MEMBERS_PER_WORKSPACE", 20);
  c.max_connections = integer("MAX_CONNECTIONS_PER_CATEGORY", 25);
  c.connector_service_token_file = text("PORTLATCH_SERVICE_TOKEN_FILE");
  c.connector_service_token = text("PORTLATCH_SERVICE_TOKEN");
  c.portlatch_url = text("PORTLATCH_INTERNAL_URL", kPortlatchDefault);
  c.collaboration_service_token_file = text("TIDEWIRE_SERVICE_TOKEN_FILE");
  c.collaboration_service_token = text("TIDEWIRE_SERVICE_TOKEN");
  c.tidewire_url = text("TIDEWIRE_INTERNAL_URL", kTidewireDefault);
  c.document_collaboration_url = text("DOCUMENT_COLLABORATION_PUBLIC_URL", kDocumentsOrigin);
  c.file_storage_endpoint = text("FILE_STORAGE_ENDPOINT");
  c.file_storage_public_endpoint = text("FILE_STORAGE_PUBLIC_ENDPOINT");
  c.file_storage_bucket = text("FILE_STORAGE_BUCKET", "qor-files");
  c.file_storage_region = text("FILE_STORAGE_REGION", "eu-south-1");
  c.file_storage_access_key_file = text("FILE_STORAGE_ACCESS_KEY_FILE");
  c.file_storage_secret_key_file = text("FILE_STORAGE_SECRET_KEY_FILE");
  c.file_storage_session_token_file = text("FILE_STORAGE_SESSION_TOKEN_FILE");
  c.file_storage_allow_private = boolean("FILE_STORAGE_ALLOW_PRIVATE_ENDPOINT");
  c.file_storage_allow_insecure_http = boolean("FILE_STORAGE_ALLOW_INSECURE_HTTP");
  c.file_storage_maximum_size_bytes = integer("FILE_STORAGE_MAXIMUM_SIZE_BYTES", 10485760);
  c.file_storage_intent_ttl = duration("FILE_STORAGE_INTENT_TTL", 10min);
  c.file_storage_content_types =
      SplitCSV(text("FILE_STORAGE_ALLOWED_CONTENT_TYPES", kContentTypesDefault));
  c.connector_credential_keys_file =
      text("CONNECTOR_CREDENTIAL_KEYS_FILE", "/etc/qor/keys/connector-credential-keys.json");
  c.outreach_blind_index_key_file =
      text("OUTREACH_BLIND_INDEX_KEY_FILE", "/var/run/secrets/qor/outreach/blind-index-key");
  c.oauth_providers_file = text("OAUTH_PROVIDERS_FILE", "/etc/qor/connectors/oauth-providers.json");
  c.oauth_return_urls = SplitCSV(
      text("OAUTH_RETURN_URLS", StrCat(kWebAppOrigin, "/connectors,", kWebAppOrigin,
                                       "/integrations,qor://connectors,qor://integrations")));
  c.oauth_provider_redirects = StringMap(text("OAUTH_PROVIDER_REDIRECTS_JSON"));
  c.gmail_pubsub_topic = text("GMAIL_PUBSUB_TOPIC");
  c.workspace_runtime_service_account = text("WORKSPACE_RUNTIME_SERVICE_ACCOUNT", "qor-harrow");
  c.workspace_namespace_prefix = text("WORKSPACE_NAMESPACE_PREFIX", "qor-ws-");
  c.kubernetes_api_url = text("KUBERNETES_API_URL");
  // One trailing slash is dropped first. A value of just "/" therefore also ends up empty and
  // falls through to the default below.
  if (c.kubernetes_api_url.ends_with('/')) c.kubernetes_api_url.pop_back();
  if (c.kubernetes_api_url.empty()) {
    c.kubernetes_api_url =
        StrCat("https://", text("KUBERNETES_SERVICE_HOST", kKubernetesHostDefault), ":",
               text("KUBERNETES_SERVICE_PORT_HTTPS", "443"));
  }
  c.kubernetes_ca_file = text("KUBERNETES_CA_FILE", StrCat(kServiceAccountDir, "/ca.crt"));
  c.kubernetes_bearer_token_file =
      text("KUBERNETES_BEARER_TOKEN_FILE", StrCat(kServiceAccountDir, "/token"));
  c.resend_api_key = text("RESEND_API_KEY");
  c.invitation_from = text("INVITATION_FROM", kDefaultInvitationFrom);
  c.app_public_url = text("APP_PUBLIC_URL", kWebAppOrigin);
  c.egress_proxy_url = text("EGRESS_PROXY_URL");
  c.maintenance_scheduler_tick = duration("MAINTENANCE_SCHEDULER_TICK", 1min);
  // The ids are lowercased before splitting, so uppercase UUIDs pass the lowercase-only pattern in
  // rule 30.
  c.platform_admin_identity_ids = SplitCSV(qor::text::ToLower(text("PLATFORM_ADMIN_IDENTITY_IDS")));
  c.runtime_capacity_limit = integer("RUNTIME_CAPACITY_LIMIT", 16);
  c.runtime_storage_pool_gib = integer("RUNTIME_STORAGE_POOL_GIB", 500);
  c.runtime_storage_high_water = integer("RUNTIME_STORAGE_HIGH_WATER_PERCENT", 80);
  c.claude_sub_proxy_url = text("CLAUDE_SUB_PROXY_URL");
  c.claude_sub_proxy_api_key = text("CLAUDE_SUB_PROXY_API_KEY");
  c.claude_sub_proxy_admin_api_key = text("CLAUDE_SUB_PROXY_ADMIN_API_KEY");
  c.codex_sub_proxy_url = text("CODEX_SUB_PROXY_URL");
  c.codex_sub_proxy_api_key = text("CODEX_SUB_PROXY_API_KEY");
  c.codex_sub_proxy_admin_api_key = text("CODEX_SUB_PROXY_ADMIN_API_KEY");
  c.subscription_proxy_workspace_id = text("SUBSCRIPTION_PROXY_WORKSPACE_ID");
  c.subscription_proxy_agent_id = text("SUBSCRIPTION_PROXY_AGENT_ID");
  // The value must match "true" exactly, with no trimming. Any other value, including "TRUE",
  // gives false, and no rule reports it.
  c.subscription_proxy_workspace_shared =
      env.Get("SUBSCRIPTION_PROXY_WORKSPACE_SHARED", Trim::kNone) == "true";
}

void Check(const Env& env, const Config& c, qor::config::Violations& v) {
  const Rules rules(c.local_development);
  // For example, "Development" is not relaxed, so it gets the strict rules.
  const bool strict = !IsRelaxedEnvironment(c.environment);
  const bool native_server = env.Get("QOR_NATIVE_SERVER", Trim::kNone) == "true";

  // 1-3
  v.AddIf(c.database_url.empty(), "DATABASE_URL is required");
  // The parser's own message follows the variable name.
  if (auto u = ParseRequestURI(c.kratos_public_url); !u) {
    v.Add(StrCat("KRATOS_PUBLIC_URL: ", u.error().Message()));
  }
  v.AddIf(c.harrow_port < 1 || c.harrow_port > 65535, "HARROW_PORT must be between 1 and 65535");

  // 4-8
  for (const std::string& origin : c.allowed_origins) {
    auto u = ParseURL(origin);
    if (!u || u->scheme.empty() || u->host.empty() || !u->path.empty()) {
      v.Add(StrCat("invalid allowed origin ", Quoted(RedactURL(origin))));
    }
  }
  for (const std::string& url : c.oauth_return_urls) {
    if (!rules.ReturnURL(url)) {
      v.Add(StrCat("invalid OAuth return URL ", Quoted(RedactURL(url))));
    }
  }
  for (const auto& [provider, url] : c.oauth_provider_redirects) {
    if (!rules.ProviderRedirect(provider, url)) {
      v.Add(StrCat("invalid OAuth provider redirect for ", Quoted(provider)));
    }
  }
  v.AddIf(
      !c.gmail_pubsub_topic.empty() && !Matches(GmailPubSubTopicPattern(), c.gmail_pubsub_topic),
      "GMAIL_PUBSUB_TOPIC must be a fully-qualified Google Pub/Sub topic");
  // This rule runs only when a "shopify" entry exists. An explicit redirect map that omits it
  // skips the check.
  if (auto it = c.oauth_provider_redirects.find("shopify");
      it != c.oauth_provider_redirects.end() &&
      !rules.CommerceRedirect(it->second, c.allowed_origins)) {
    v.Add(
        "Shopify OAuth redirect must use the exact HTTPS web-app origin and "
        "/api/v1/oauth/shopify/callback path");
  }

  // 9: staging and production only
  if (strict) {
    // All three keys need at least 32 bytes, but only in strict environments. Relaxed ones accept
    // even empty keys.
    v.AddIf(c.ws_ticket_signing_key.size() < 32, "WS_TICKET_SIGNING_KEY must be at least 32 bytes");
    v.AddIf(c.harrow_token_key.size() < 32, "HARROW_TOKEN_KEY must be at least 32 bytes");
    v.AddIf(c.client_capability_token_key.size() < 32,
            "CLIENT_CAPABILITY_TOKEN_KEY must be at least 32 bytes");
    // Either a token file path or an inline token of at least 32 bytes satisfies this. A file path
    // of any length counts.
    v.AddIf(c.connector_service_token_file.empty() && c.connector_service_token.size() < 32,
            "PORTLATCH_SERVICE_TOKEN_FILE or a 32+ byte PORTLATCH_SERVICE_TOKEN is required");
    v.AddIf(c.collaboration_service_token_file.empty() && c.collaboration_service_token.size() < 32,
            "TIDEWIRE_SERVICE_TOKEN_FILE or a 32+ byte TIDEWIRE_SERVICE_TOKEN is required");
    // The email key rule is skipped when local development is on, even in a strict environment.
    v.AddIf(!c.local_development &&
                (!c.resend_api_key.starts_with(kResendKeyPrefix) || c.resend_api_key.size() < 16),
            "RESEND_API_KEY is required in staging and production");
    v.AddIf(c.egress_proxy_url.empty(), "EGRESS_PROXY_URL is required in staging and production");
  }

  // 10-16
  v.AddIf(!rules.AppOrigin(c.app_public_url), "APP_PUBLIC_URL must be an HTTPS origin");
  v.AddIf(c.local_development && !rules.LocalHTTPOrigin(c.app_public_url),
          "QOR_LOCAL_DEVELOPMENT requires an HTTP .localhost or loopback APP_PUBLIC_URL");
  v.AddIf(!c.connector_service_token_file.empty() && !c.connector_service_token.empty(),
          "set only one of PORTLATCH_SERVICE_TOKEN_FILE or PORTLATCH_SERVICE_TOKEN");
  v.AddIf(!c.collaboration_service_token_file.empty() && !c.collaboration_service_token.empty(),
          "set only one of TIDEWIRE_SERVICE_TOKEN_FILE or TIDEWIRE_SERVICE_TOKEN");
  v.AddIf(!Rules::ServiceOrigin(c.portlatch_url),
          "PORTLATCH_INTERNAL_URL must be an HTTP(S) service origin");
  v.AddIf(!Rules::ServiceOrigin(c.tidewire_url),
          "TIDEWIRE_INTERNAL_URL must be an HTTP(S) service origin");
  v.AddIf(!rules.DocumentsOrigin(c.document_collaboration_url, native_server),
          "DOCUMENT_COLLABORATION_PUBLIC_URL must be an HTTPS or WSS origin");

  // 17
  if (!c.file_storage_endpoint.empty()) {
    v.AddIf(!Rules::ServiceOrigin(c.file_storage_endpoint),
            "FILE_STORAGE_ENDPOINT must be an HTTP(S) service origin");
    v.AddIf(c.file_storage_access_key_file.empty() || c.file_storage_secret_key_file.empty(),
            "FILE_STORAGE_ACCESS_KEY_FILE and FILE_STORAGE_SECRET_KEY_FILE are required when file "
            "storage is enabled");
    for (const std::string* path :
         {&c.file_storage_access_key_file, &c.file_storage_secret_key_file,
          &c.file_storage_session_token_file}) {
      // The session token path is optional, but any path that is given must start with "/".
      v.AddIf(!path->empty() && !path->starts_with('/'),
              "file storage credential paths must be absolute");
    }
    // In relaxed environments insecure HTTP is never checked.
    if (strict && c.file_storage_allow_insecure_http) {
      auto u = ParseURL(c.file_storage_endpoint);
      const bool in_cluster_http = c.local_development && u && u->scheme == "http" &&
                                   qor::text::EqualFoldAscii(u->hostname, kObjectStoreHost);
      v.AddIf(!in_cluster_http,
              "FILE_STORAGE_ALLOW_INSECURE_HTTP is forbidden outside development and test");
    }
    // A public endpoint is accepted only when it equals the local app origin. Any other value,
    // including an https one, is refused.
    v.AddIf(!c.file_storage_public_endpoint.empty() &&
                !rules.ExactLocalAppOrigin(c.file_storage_public_endpoint, c.app_public_url),
            "FILE_STORAGE_PUBLIC_ENDPOINT is permitted only as the exact local app origin");
  } else if (strict) {
    v.Add("FILE_STORAGE_ENDPOINT is required in staging and production");
  }

  // 18-21
  v.AddIf(c.file_storage_maximum_size_bytes < 1 || c.file_storage_maximum_size_bytes > 104857600,
          "FILE_STORAGE_MAXIMUM_SIZE_BYTES must be between 1 and 104857600");
  v.AddIf(c.file_storage_intent_ttl > 15min, "FILE_STORAGE_INTENT_TTL must be at most 15 minutes");
  v.AddIf(c.file_storage_content_types.empty(),
          "FILE_STORAGE_ALLOWED_CONTENT_TYPES must not be empty");
  for (std::string_view name : {"FILE_STORAGE_ALLOW_PRIVATE_ENDPOINT",
                                "FILE_STORAGE_ALLOW_INSECURE_HTTP", "QOR_LOCAL_DEVELOPMENT"}) {
    // The raw values are read again because Read turned bad ones into false. An empty value is
    // accepted, but "TRUE" or "yes" is reported.
    const std::string value = env.Get(name);
    v.AddIf(!value.empty() && value != "true" && value != "false",
            StrCat(name, " must be true or false"));
  }

  // 22-29
  v.AddIf(!c.collaboration_service_token.empty() &&
              c.collaboration_service_token == c.connector_service_token,
          "tidewire service token must be distinct");
  v.AddIf(!c.collaboration_service_token_file.empty() &&
              c.collaboration_service_token_file == c.connector_service_token_file,
          "tidewire service token file must be distinct");
  v.AddIf(c.workspace_runtime_service_account.find(':') != std::string::npos,
          "WORKSPACE_RUNTIME_SERVICE_ACCOUNT is invalid");
  // The prefix plus a 36-character suffix must fit in 63 characters. "qor-ws-" gives 7 + 36 = 43,
  // which passes, while a 28-character prefix gives 64, which fails.
  v.AddIf(
      !c.workspace_namespace_prefix.ends_with('-') || c.workspace_namespace_prefix.size() + 36 > 63,
      "WORKSPACE_NAMESPACE_PREFIX must end in '-' and produce a valid namespace with a "
      "workspace UUID");
  v.AddIf(c.max_owned_workspaces < 1 || c.max_members < 1 || c.max_connections < 1,
          "quota values must be positive");
  // The limit is at most one minute, and the default is 30 s.
  v.AddIf(c.client_capability_token_ttl > 1min,
          "CLIENT_CAPABILITY_TOKEN_TTL must be at most one minute");
  // An empty capability key skips the check, so it is never compared with two empty keys.
  v.AddIf(!c.client_capability_token_key.empty() &&
              (c.client_capability_token_key == c.ws_ticket_signing_key ||
               c.client_capability_token_key == c.harrow_token_key),
          "CLIENT_CAPABILITY_TOKEN_KEY must be distinct from websocket and Harrow token keys");
  // The tick must lie between 5 s and 15 minutes, both inclusive.
  v.AddIf(c.maintenance_scheduler_tick < 5s || c.maintenance_scheduler_tick > 15min,
          "maintenance scheduler interval is invalid");

  // 30
  std::set<std::string_view> seen;
  // The views in seen point into the config's own list, which stays unchanged for the whole loop.
  // One entry can add both messages, and each repeat after the first adds another duplicate
  // message: ["a","a","a"] gives two.
  for (const std::string& id : c.platform_admin_identity_ids) {
    v.AddIf(!Matches(IdentityUUIDPattern(), id) || id == kAllZeroUUID,
            StrCat("invalid PLATFORM_ADMIN_IDENTITY_IDS entry ", Quoted(id)));
    v.AddIf(!seen.insert(id).second,
            StrCat("duplicate PLATFORM_ADMIN_IDENTITY_IDS entry ", Quoted(id)));
  }

  // 31
  v.AddIf(c.runtime_capacity_limit < 1 || c.runtime_storage_pool_gib < 1 ||
              c.runtime_storage_high_water < 1 || c.runtime_storage_high_water > 100,
          "runtime capacity configuration is invalid");

  // 32-34
  if (!c.claude_sub_proxy_url.empty() || !c.codex_sub_proxy_url.empty()) {
    // Read does not lowercase this workspace id, so an uppercase UUID fails here.
    v.AddIf(!Matches(IdentityUUIDPattern(), c.subscription_proxy_workspace_id) ||
                !Matches(SubscriptionAgentPattern(), c.subscription_proxy_agent_id),
            "subscription proxies require SUBSCRIPTION_PROXY_WORKSPACE_ID and "
            "SUBSCRIPTION_PROXY_AGENT_ID for their exclusive agent binding");
    // The members are references into c, which outlives the loop.
    struct Proxy {
      std::string_view name;
      const std::string& url;
      const std::string& key;
      const std::string& admin_key;
    };
    for (const Proxy& p : {Proxy{"CLAUDE", c.claude_sub_proxy_url, c.claude_sub_proxy_api_key,
                                 c.claude_sub_proxy_admin_api_key},
                           Proxy{"CODEX", c.codex_sub_proxy_url, c.codex_sub_proxy_api_key,
                                 c.codex_sub_proxy_admin_api_key}}) {
      // An admin key equal to the inference key is refused, the same as a missing one.
      v.AddIf(!p.url.empty() && (p.admin_key.empty() || p.admin_key == p.key),
              StrCat(p.name,
                     "_SUB_PROXY_ADMIN_API_KEY must be set and distinct from the inference key"));
    }
  }
  if (!c.claude_sub_proxy_url.empty()) {
    v.AddIf(!Rules::ServiceOrigin(c.claude_sub_proxy_url),
            "CLAUDE_SUB_PROXY_URL must be a bare http(s) service origin");
    v.AddIf(c.claude_sub_proxy_api_key.empty(),
            "CLAUDE_SUB_PROXY_API_KEY is required when CLAUDE_SUB_PROXY_URL is set");
  }
  if (!c.codex_sub_proxy_url.empty()) {
    v.AddIf(!Rules::ServiceOrigin(c.codex_sub_proxy_url),
            "CODEX_SUB_PROXY_URL must be a bare http(s) service origin");
    v.AddIf(c.codex_sub_proxy_api_key.empty(),
            "CODEX_SUB_PROXY_API_KEY is required when CODEX_SUB_PROXY_URL is set");
  }
}

}  // namespace

// Only these exact lowercase names are relaxed.
bool IsRelaxedEnvironment(std::string_view environment) {
  return environment == "development" || environment == "test";
}

Loaded Load(const Env& env) {
  Loaded out;
  // The config is filled even when checks fail, so callers must test status before using it.
  Read(env, out.config);
  qor::config::Violations violations(qor::config::Policy::kCollectAll);
  Check(env, out.config, violations);
  out.status = violations.status();
  return out;
}

}  // namespace keelhouse::config
