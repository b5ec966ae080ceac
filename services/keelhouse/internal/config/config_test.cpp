#include "services/keelhouse/internal/config/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace keelhouse::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

const std::string kKey32a(32, 'a');
const std::string kKey32b(32, 'b');
const std::string kKey32c(32, 'c');

// A development environment: only the database is required.
Vars Dev(Vars extra = {}) {
  Vars v = {{"DATABASE_URL", "postgres://qor:pw@127.0.0.1:5432/qor"}};
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

// A production environment that passes every check.
Vars Prod(Vars extra = {}) {
  Vars v = {
      {"QOR_ENV", "production"},
      {"DATABASE_URL", "postgres://qor:pw@db.internal:5432/qor"},
      {"WS_TICKET_SIGNING_KEY", kKey32a},
      {"HARROW_TOKEN_KEY", kKey32b},
      {"CLIENT_CAPABILITY_TOKEN_KEY", kKey32c},
      {"PORTLATCH_SERVICE_TOKEN_FILE", "/run/keys/connector"},
      {"TIDEWIRE_SERVICE_TOKEN_FILE", "/run/keys/collaboration"},
      {"RESEND_API_KEY", "re_0123456789abcdef"},
      {"EGRESS_PROXY_URL", "http://egress.internal:3128"},
      {"FILE_STORAGE_ENDPOINT", "https://s3.internal"},
      {"FILE_STORAGE_ACCESS_KEY_FILE", "/run/keys/s3-access"},
      {"FILE_STORAGE_SECRET_KEY_FILE", "/run/keys/s3-secret"},
  };
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

// What the single-machine supervisor passes to its API child.
Vars Native() {
  const std::string origin = "http://127.0.0.1:7440";
  std::string redirects = "{";
  bool first = true;
  for (const char* p :
       {"clickup", "github", "gmail", "google_ads", "google_analytics", "google_drive",
        "higgsfield", "meta_ads", "postiz", "shopify", "slack_import"}) {
    if (!first) redirects += ",";
    first = false;
    redirects += std::string("\"") + p + "\":\"" + origin + "/api/v1/oauth/" + p + "/callback\"";
  }
  redirects += "}";
  return {
      {"QOR_NATIVE_SERVER", "true"},
      {"QOR_ENV", "development"},
      {"QOR_LOCAL_DEVELOPMENT", "true"},
      {"HTTP_ADDR", "127.0.0.1:7441"},
      {"DATABASE_URL", "postgres://qor:pw@127.0.0.1:7442/qor?sslmode=disable"},
      {"KRATOS_PUBLIC_URL", "http://127.0.0.1:7441"},
      {"ALLOWED_ORIGINS", "qor-app://renderer," + origin},
      {"APP_PUBLIC_URL", origin},
      {"WS_TICKET_SIGNING_KEY", kKey32a},
      {"CLIENT_CAPABILITY_TOKEN_KEY", kKey32c},
      {"HARROW_TOKEN_KEY", kKey32b},
      {"WORKSPACE_NAMESPACE_PREFIX", "qor-ws-"},
      {"PORTLATCH_SERVICE_TOKEN_FILE", "/data/keys/connector"},
      {"PORTLATCH_INTERNAL_URL", "http://127.0.0.1:7443"},
      {"TIDEWIRE_SERVICE_TOKEN_FILE", "/data/keys/collaboration"},
      {"TIDEWIRE_INTERNAL_URL", "http://127.0.0.1:7444"},
      {"DOCUMENT_COLLABORATION_PUBLIC_URL", "ws://127.0.0.1:7440/documents"},
      {"CONNECTOR_CREDENTIAL_KEYS_FILE", "/data/keys/connector.json"},
      {"OAUTH_PROVIDERS_FILE", "/data/oauth-providers.json"},
      {"OAUTH_RETURN_URLS", "qor://connectors,qor://integrations"},
      {"OAUTH_PROVIDER_REDIRECTS_JSON", redirects},
      {"MAINTENANCE_SCHEDULER_TICK", "5s"},
  };
}

Vars With(Vars base, Vars extra) {
  for (auto& [k, val] : extra) base[k] = val;
  return base;
}

std::vector<std::string> Violations(const Loaded& loaded) {
  std::vector<std::string> out;
  if (loaded.status) return out;
  const std::string msg = loaded.status.error().Message();
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = msg.find('\n', start);
    out.push_back(msg.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Loaded LoadVars(Vars vars) { return Load(qor::config::Env::FromMap(std::move(vars))); }

const std::vector<std::string> kStrictMissing = {
    "WS_TICKET_SIGNING_KEY must be at least 32 bytes",
    "HARROW_TOKEN_KEY must be at least 32 bytes",
    "CLIENT_CAPABILITY_TOKEN_KEY must be at least 32 bytes",
    "PORTLATCH_SERVICE_TOKEN_FILE or a 32+ byte PORTLATCH_SERVICE_TOKEN is required",
    "TIDEWIRE_SERVICE_TOKEN_FILE or a 32+ byte TIDEWIRE_SERVICE_TOKEN is required",
    "RESEND_API_KEY is required in staging and production",
    "EGRESS_PROXY_URL is required in staging and production",
    "FILE_STORAGE_ENDPOINT is required in staging and production",
};

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Load, Violations) {
  struct Case {
    const char* name;
    Vars vars;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"development with only the database", Dev(), {}},
      {"the supervisor's environment", Native(), {}},
      {"valid production", Prod(), {}},
      {"nothing set", {}, {"DATABASE_URL is required"}},
      {"production checks reported together in order",
       {{"QOR_ENV", "production"}},
       Cat({"DATABASE_URL is required"}, kStrictMissing)},
      {"staging is strict", Dev({{"QOR_ENV", "staging"}}), kStrictMissing},
      {"prod is strict", Dev({{"QOR_ENV", "prod"}}), kStrictMissing},
      {"Development in another case is strict", Dev({{"QOR_ENV", "Development"}}), kStrictMissing},
      {"test is relaxed", Dev({{"QOR_ENV", "test"}}), {}},
      {"yes for local development refused and counted as off",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "yes"}}),
       {"QOR_LOCAL_DEVELOPMENT must be true or false"}},
      {"strict booleans in their order",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "TRUE"},
            {"FILE_STORAGE_ALLOW_PRIVATE_ENDPOINT", "1"},
            {"FILE_STORAGE_ALLOW_INSECURE_HTTP", "yes"}}),
       {"FILE_STORAGE_ALLOW_PRIVATE_ENDPOINT must be true or false",
        "FILE_STORAGE_ALLOW_INSECURE_HTTP must be true or false",
        "QOR_LOCAL_DEVELOPMENT must be true or false"}},
      {"local development needs a local app origin",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "true"}}),
       {"QOR_LOCAL_DEVELOPMENT requires an HTTP .localhost or loopback APP_PUBLIC_URL"}},
      {"local development with a .localhost app origin",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "true"}, {"APP_PUBLIC_URL", "http://qor.localhost:3000"}}),
       {}},
      {"local shopify redirect needs a matching local allowed origin",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "true"},
            {"APP_PUBLIC_URL", "http://127.0.0.1:7440"},
            {"OAUTH_PROVIDER_REDIRECTS_JSON",
             R"({"shopify":"http://127.0.0.1:7440/api/v1/oauth/shopify/callback"})"}}),
       {"Shopify OAuth redirect must use the exact HTTPS web-app origin and "
        "/api/v1/oauth/shopify/callback path"}},
      {"plain http app origin off loopback",
       Dev({{"QOR_LOCAL_DEVELOPMENT", "true"}, {"APP_PUBLIC_URL", "http://example.com"}}),
       {"APP_PUBLIC_URL must be an HTTPS origin",
        "QOR_LOCAL_DEVELOPMENT requires an HTTP .localhost or loopback APP_PUBLIC_URL"}},
      {"http app origin without local development",
       Dev({{"APP_PUBLIC_URL", "http://127.0.0.1:7440"}}),
       {"APP_PUBLIC_URL must be an HTTPS origin"}},
      {"malformed integer falls back, negative is refused",
       Dev({{"MAX_MEMBERS_PER_WORKSPACE", "-1"},
            {"MAX_OWNED_WORKSPACES", "0"},
            {"MAX_CONNECTIONS_PER_CATEGORY", "x"}}),
       {"quota values must be positive"}},
      {"malformed port falls back", Dev({{"HARROW_PORT", "abc"}}), {}},
      {"port out of range",
       Dev({{"HARROW_PORT", "65536"}}),
       {"HARROW_PORT must be between 1 and 65535"}},
      {"both portlatch token forms",
       Dev({{"PORTLATCH_SERVICE_TOKEN_FILE", "/k/p"}, {"PORTLATCH_SERVICE_TOKEN", "tok"}}),
       {"set only one of PORTLATCH_SERVICE_TOKEN_FILE or PORTLATCH_SERVICE_TOKEN"}},
      {"both tidewire token forms",
       Dev({{"TIDEWIRE_SERVICE_TOKEN_FILE", "/k/t"}, {"TIDEWIRE_SERVICE_TOKEN", "tok"}}),
       {"set only one of TIDEWIRE_SERVICE_TOKEN_FILE or TIDEWIRE_SERVICE_TOKEN"}},
      {"same service token for both",
       Dev({{"PORTLATCH_SERVICE_TOKEN", "same"}, {"TIDEWIRE_SERVICE_TOKEN", "same"}}),
       {"tidewire service token must be distinct"}},
      {"same service token file for both",
       Dev({{"PORTLATCH_SERVICE_TOKEN_FILE", "/k/s"}, {"TIDEWIRE_SERVICE_TOKEN_FILE", "/k/s"}}),
       {"tidewire service token file must be distinct"}},
      {"short production tokens given directly",
       Prod({{"PORTLATCH_SERVICE_TOKEN_FILE", ""},
             {"PORTLATCH_SERVICE_TOKEN", "short"},
             {"TIDEWIRE_SERVICE_TOKEN_FILE", ""},
             {"TIDEWIRE_SERVICE_TOKEN", kKey32a}}),
       {"PORTLATCH_SERVICE_TOKEN_FILE or a 32+ byte PORTLATCH_SERVICE_TOKEN is required"}},
      {"capability key equal to the ticket key",
       Dev({{"WS_TICKET_SIGNING_KEY", kKey32a}, {"CLIENT_CAPABILITY_TOKEN_KEY", kKey32a}}),
       {"CLIENT_CAPABILITY_TOKEN_KEY must be distinct from websocket and Harrow token keys"}},
      {"capability key equal to the Harrow key",
       Dev({{"HARROW_TOKEN_KEY", kKey32b}, {"CLIENT_CAPABILITY_TOKEN_KEY", kKey32b}}),
       {"CLIENT_CAPABILITY_TOKEN_KEY must be distinct from websocket and Harrow token keys"}},
      {"capability key compared after trimming",
       Dev({{"WS_TICKET_SIGNING_KEY", kKey32a}, {"CLIENT_CAPABILITY_TOKEN_KEY", " " + kKey32a}}),
       {"CLIENT_CAPABILITY_TOKEN_KEY must be distinct from websocket and Harrow token keys"}},
      {"short keys pass in development",
       Dev({{"WS_TICKET_SIGNING_KEY", std::string(31, 'a')}, {"WS_TICKET_TTL", "2m"}}),
       {}},
      {"resend key without prefix in production",
       Prod({{"RESEND_API_KEY", "xx_0123456789abcdef"}}),
       {"RESEND_API_KEY is required in staging and production"}},
      {"resend key too short in production",
       Prod({{"RESEND_API_KEY", "re_0123456789ab"}}),
       {"RESEND_API_KEY is required in staging and production"}},
      {"allowed origin with trailing slash kept, with a path refused",
       Dev({{"ALLOWED_ORIGINS",
             "https://app.qor.example/,https://b.example/x,qor-app://renderer"}}),
       {"invalid allowed origin \"https://b.example/x\""}},
      {"allowed origin without scheme",
       Dev({{"ALLOWED_ORIGINS", "app.qor.example,https://app.qor.example"}}),
       {"invalid allowed origin \"app.qor.example\""}},
      {"redirect map that is not an object of strings",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON", "{\"github\": 1}"}}),
       {"invalid OAuth provider redirect for \"\""}},
      {"redirect map that is not JSON",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON", "nope"}}),
       {"invalid OAuth provider redirect for \"\""}},
      {"redirect entries refused one by one",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON",
             R"({"github":"http://example.com/cb","gmail":"https://x.example/cb#f"})"}}),
       {"invalid OAuth provider redirect for \"github\"",
        "invalid OAuth provider redirect for \"gmail\""}},
      {"shopify redirect on a path other than the callback",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON",
             R"({"shopify":"https://app.qor.example/api/v1/oauth/shopify/cb"})"}}),
       {"Shopify OAuth redirect must use the exact HTTPS web-app origin and "
        "/api/v1/oauth/shopify/callback path"}},
      {"shopify redirect to a host that is no allowed origin",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON",
             R"({"shopify":"https://evil.example/api/v1/oauth/shopify/callback"})"}}),
       {"Shopify OAuth redirect must use the exact HTTPS web-app origin and "
        "/api/v1/oauth/shopify/callback path"}},
      {"return URLs",
       Dev({{"OAUTH_RETURN_URLS", "https://a.example/x?y=1,qor://c,ftp://f.example,https://h#f"}}),
       {"invalid OAuth return URL \"ftp://f.example\"",
        "invalid OAuth return URL \"https://h#f\""}},
      {"gmail topic",
       Dev({{"GMAIL_PUBSUB_TOPIC", "projects/ab/topics/t"}}),
       {"GMAIL_PUBSUB_TOPIC must be a fully-qualified Google Pub/Sub topic"}},
      {"gmail topic that fits",
       Dev({{"GMAIL_PUBSUB_TOPIC", "projects/my-project-1/topics/qor.mail"}}),
       {}},
      {"service origins",
       Dev({{"PORTLATCH_INTERNAL_URL", "http://portlatch:8081/api"},
            {"TIDEWIRE_INTERNAL_URL", "ws://tidewire:8082"}}),
       {"PORTLATCH_INTERNAL_URL must be an HTTP(S) service origin",
        "TIDEWIRE_INTERNAL_URL must be an HTTP(S) service origin"}},
      {"documents path only for the native server",
       Dev({{"DOCUMENT_COLLABORATION_PUBLIC_URL", "wss://docs.example/documents"}}),
       {"DOCUMENT_COLLABORATION_PUBLIC_URL must be an HTTPS or WSS origin"}},
      {"documents path with the native server",
       Dev({{"DOCUMENT_COLLABORATION_PUBLIC_URL", "wss://docs.example/documents"},
            {"QOR_NATIVE_SERVER", "true"}}),
       {}},
      {"native server flag is not trimmed",
       Dev({{"DOCUMENT_COLLABORATION_PUBLIC_URL", "wss://docs.example/documents"},
            {"QOR_NATIVE_SERVER", " true"}}),
       {"DOCUMENT_COLLABORATION_PUBLIC_URL must be an HTTPS or WSS origin"}},
      {"ws documents origin needs local development",
       Dev({{"DOCUMENT_COLLABORATION_PUBLIC_URL", "ws://localhost:1234"}}),
       {"DOCUMENT_COLLABORATION_PUBLIC_URL must be an HTTPS or WSS origin"}},
      {"ws documents origins in local development",
       With(Native(), {{"DOCUMENT_COLLABORATION_PUBLIC_URL", "ws://docs.localhost"}}),
       {}},
      {"ws documents origin on loopback v6",
       With(Native(), {{"DOCUMENT_COLLABORATION_PUBLIC_URL", "ws://[::1]:9"}}),
       {}},
      {"ws documents origin off the machine",
       With(Native(), {{"DOCUMENT_COLLABORATION_PUBLIC_URL", "ws://example.com"}}),
       {"DOCUMENT_COLLABORATION_PUBLIC_URL must be an HTTPS or WSS origin"}},
      {"file storage with endpoint",
       Dev({{"FILE_STORAGE_ENDPOINT", "https://s3.example/bucket"},
            {"FILE_STORAGE_ACCESS_KEY_FILE", "keys/a"},
            {"FILE_STORAGE_SESSION_TOKEN_FILE", "keys/t"}}),
       {"FILE_STORAGE_ENDPOINT must be an HTTP(S) service origin",
        "FILE_STORAGE_ACCESS_KEY_FILE and FILE_STORAGE_SECRET_KEY_FILE are required when file "
        "storage is enabled",
        "file storage credential paths must be absolute",
        "file storage credential paths must be absolute"}},
      {"insecure object store in production",
       Prod({{"FILE_STORAGE_ENDPOINT", "http://object-store.qor-system.svc.cluster.local"},
             {"FILE_STORAGE_ALLOW_INSECURE_HTTP", "true"}}),
       {"FILE_STORAGE_ALLOW_INSECURE_HTTP is forbidden outside development and test"}},
      {"insecure object store in development",
       Dev({{"FILE_STORAGE_ENDPOINT", "http://object-store.qor-system.svc.cluster.local"},
            {"FILE_STORAGE_ACCESS_KEY_FILE", "/a"},
            {"FILE_STORAGE_SECRET_KEY_FILE", "/s"},
            {"FILE_STORAGE_ALLOW_INSECURE_HTTP", "true"}}),
       {}},
      {"public endpoint other than the local app origin",
       With(Native(), {{"FILE_STORAGE_ENDPOINT", "https://s3.example"},
                       {"FILE_STORAGE_ACCESS_KEY_FILE", "/a"},
                       {"FILE_STORAGE_SECRET_KEY_FILE", "/s"},
                       {"FILE_STORAGE_PUBLIC_ENDPOINT", "http://127.0.0.1:9999"}}),
       {"FILE_STORAGE_PUBLIC_ENDPOINT is permitted only as the exact local app origin"}},
      {"public endpoint equal to the local app origin",
       With(Native(), {{"FILE_STORAGE_ENDPOINT", "https://s3.example"},
                       {"FILE_STORAGE_ACCESS_KEY_FILE", "/a"},
                       {"FILE_STORAGE_SECRET_KEY_FILE", "/s"},
                       {"FILE_STORAGE_PUBLIC_ENDPOINT", "http://127.0.0.1:7440/"}}),
       {}},
      {"maximum size at the limit", Dev({{"FILE_STORAGE_MAXIMUM_SIZE_BYTES", "104857600"}}), {}},
      {"maximum size one over",
       Dev({{"FILE_STORAGE_MAXIMUM_SIZE_BYTES", "104857601"}}),
       {"FILE_STORAGE_MAXIMUM_SIZE_BYTES must be between 1 and 104857600"}},
      {"intent lifetime 15m", Dev({{"FILE_STORAGE_INTENT_TTL", "15m"}}), {}},
      {"intent lifetime 16m",
       Dev({{"FILE_STORAGE_INTENT_TTL", "16m"}}),
       {"FILE_STORAGE_INTENT_TTL must be at most 15 minutes"}},
      {"content types empty after splitting",
       Dev({{"FILE_STORAGE_ALLOWED_CONTENT_TYPES", " , ,"}}),
       {"FILE_STORAGE_ALLOWED_CONTENT_TYPES must not be empty"}},
      {"scheduler tick 4s",
       Dev({{"MAINTENANCE_SCHEDULER_TICK", "4s"}}),
       {"maintenance scheduler interval is invalid"}},
      {"scheduler tick 15m", Dev({{"MAINTENANCE_SCHEDULER_TICK", "15m"}}), {}},
      {"scheduler tick 16m",
       Dev({{"MAINTENANCE_SCHEDULER_TICK", "16m"}}),
       {"maintenance scheduler interval is invalid"}},
      {"capability ttl over a minute",
       Dev({{"CLIENT_CAPABILITY_TOKEN_TTL", "61s"}}),
       {"CLIENT_CAPABILITY_TOKEN_TTL must be at most one minute"}},
      {"service account with colon",
       Dev({{"WORKSPACE_RUNTIME_SERVICE_ACCOUNT", "a:b"}}),
       {"WORKSPACE_RUNTIME_SERVICE_ACCOUNT is invalid"}},
      {"namespace prefix of 27",
       Dev({{"WORKSPACE_NAMESPACE_PREFIX", std::string(26, 'q') + "-"}}),
       {}},
      {"namespace prefix of 28",
       Dev({{"WORKSPACE_NAMESPACE_PREFIX", std::string(27, 'q') + "-"}}),
       {"WORKSPACE_NAMESPACE_PREFIX must end in '-' and produce a valid namespace with a "
        "workspace UUID"}},
      {"namespace prefix without dash",
       Dev({{"WORKSPACE_NAMESPACE_PREFIX", "qor-ws"}}),
       {"WORKSPACE_NAMESPACE_PREFIX must end in '-' and produce a valid namespace with a "
        "workspace UUID"}},
      {"namespace prefix in upper case passes here",
       Dev({{"WORKSPACE_NAMESPACE_PREFIX", "QOR-"}}),
       {}},
      {"admin identities",
       Dev({{"PLATFORM_ADMIN_IDENTITY_IDS",
             "0E8A3C1D-1111-4222-8333-444455556666, 00000000-0000-0000-0000-000000000000,"
             "not-a-uuid,0e8a3c1d-1111-4222-8333-444455556666"}}),
       {"invalid PLATFORM_ADMIN_IDENTITY_IDS entry \"00000000-0000-0000-0000-000000000000\"",
        "invalid PLATFORM_ADMIN_IDENTITY_IDS entry \"not-a-uuid\"",
        "duplicate PLATFORM_ADMIN_IDENTITY_IDS entry \"0e8a3c1d-1111-4222-8333-444455556666\""}},
      {"invalid admin identity listed twice adds both",
       Dev({{"PLATFORM_ADMIN_IDENTITY_IDS", "x,x"}}),
       {"invalid PLATFORM_ADMIN_IDENTITY_IDS entry \"x\"",
        "invalid PLATFORM_ADMIN_IDENTITY_IDS entry \"x\"",
        "duplicate PLATFORM_ADMIN_IDENTITY_IDS entry \"x\""}},
      {"runtime capacity reported once",
       Dev({{"RUNTIME_CAPACITY_LIMIT", "0"}, {"RUNTIME_STORAGE_HIGH_WATER_PERCENT", "101"}}),
       {"runtime capacity configuration is invalid"}},
      {"subscription proxy without binding or keys",
       Dev({{"CLAUDE_SUB_PROXY_URL", "https://claude-proxy.example/v1"}}),
       {"subscription proxies require SUBSCRIPTION_PROXY_WORKSPACE_ID and "
        "SUBSCRIPTION_PROXY_AGENT_ID for their exclusive agent binding",
        "CLAUDE_SUB_PROXY_ADMIN_API_KEY must be set and distinct from the inference key",
        "CLAUDE_SUB_PROXY_URL must be a bare http(s) service origin",
        "CLAUDE_SUB_PROXY_API_KEY is required when CLAUDE_SUB_PROXY_URL is set"}},
      {"subscription proxy with an upper-case workspace id",
       Dev({{"CODEX_SUB_PROXY_URL", "https://codex-proxy.example"},
            {"CODEX_SUB_PROXY_API_KEY", "k"},
            {"CODEX_SUB_PROXY_ADMIN_API_KEY", "k"},
            {"SUBSCRIPTION_PROXY_WORKSPACE_ID", "0E8A3C1D-1111-4222-8333-444455556666"},
            {"SUBSCRIPTION_PROXY_AGENT_ID", "agt_main"}}),
       {"subscription proxies require SUBSCRIPTION_PROXY_WORKSPACE_ID and "
        "SUBSCRIPTION_PROXY_AGENT_ID for their exclusive agent binding",
        "CODEX_SUB_PROXY_ADMIN_API_KEY must be set and distinct from the inference key"}},
      {"subscription proxy complete",
       Dev({{"CODEX_SUB_PROXY_URL", "https://codex-proxy.example"},
            {"CODEX_SUB_PROXY_API_KEY", "k"},
            {"CODEX_SUB_PROXY_ADMIN_API_KEY", "admin"},
            {"SUBSCRIPTION_PROXY_WORKSPACE_ID", "0e8a3c1d-1111-4222-8333-444455556666"},
            {"SUBSCRIPTION_PROXY_AGENT_ID", "agt-main"}}),
       {}},
      {"kratos URL that is no request URI",
       Dev({{"KRATOS_PUBLIC_URL", "kratos.local"}}),
       {"KRATOS_PUBLIC_URL: parse \"kratos.local\": invalid URI for request"}},
      {"kratos URL as an absolute path", Dev({{"KRATOS_PUBLIC_URL", "/identity"}}), {}},
      // A password in a printed URL is masked.
      {"masked allowed origin",
       Dev({{"ALLOWED_ORIGINS", "https://app.qor.example,https://ann:hunter2@h.example/p"}}),
       {"invalid allowed origin \"https://ann:xxxxx@h.example/p\""}},
      {"masked return URL",
       Dev({{"OAUTH_RETURN_URLS", "http://ann:hunter2@evil.example/x"}}),
       {"invalid OAuth return URL \"http://ann:xxxxx@evil.example/x\""}},
      {"masked unparsable allowed origin",
       Dev({{"ALLOWED_ORIGINS", "https://app.qor.example,https://ann:hunter2@h .example"}}),
       {"invalid allowed origin \"https://ann:xxxxx@h .example\""}},
      {"masked kratos URL",
       Dev({{"KRATOS_PUBLIC_URL", "kratos://ann:hunter2@h x"}}),
       {"KRATOS_PUBLIC_URL: parse \"kratos://ann:xxxxx@h x\": invalid URI for request"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Loaded loaded = LoadVars(c.vars);
    EXPECT_EQ(Violations(loaded), c.want);
    if (!loaded.status) {
      EXPECT_EQ(loaded.status.error().Message().find("hunter2"), std::string::npos);
      EXPECT_TRUE(loaded.status.error().Is(qor::ErrorKind::kInvalidArgument));
    }
  }
}

TEST(Load, DefaultsWithOnlyTheDatabase) {
  const Loaded loaded = LoadVars(Dev());
  ASSERT_TRUE(loaded.status) << loaded.status.error().Message();
  const Config& c = loaded.config;
  EXPECT_EQ(c.environment, "development");
  EXPECT_FALSE(c.local_development);
  EXPECT_EQ(c.http_addr, ":8080");
  EXPECT_EQ(c.allowed_origins,
            (std::vector<std::string>{"https://app.qor.example", "qor-app://renderer"}));
  EXPECT_EQ(c.shutdown_timeout, 15s);
  EXPECT_EQ(c.read_header_timeout, 5s);
  EXPECT_EQ(c.request_timeout, 30s);
  EXPECT_EQ(c.database_timeout, 5s);
  EXPECT_EQ(c.invitation_ttl, 168h);
  EXPECT_EQ(c.device_code_ttl, 5min);
  EXPECT_EQ(c.access_token_ttl, 15min);
  EXPECT_EQ(c.refresh_token_ttl, 720h);
  EXPECT_EQ(c.ws_ticket_ttl, 30s);
  EXPECT_EQ(c.client_capability_token_ttl, 30s);
  EXPECT_EQ(c.harrow_port, 9229);
  EXPECT_EQ(c.max_owned_workspaces, 3);
  EXPECT_EQ(c.max_members, 20);
  EXPECT_EQ(c.max_connections, 25);
  EXPECT_EQ(c.maintenance_scheduler_tick, 1min);
  EXPECT_EQ(c.runtime_capacity_limit, 16);
  EXPECT_EQ(c.runtime_storage_pool_gib, 500);
  EXPECT_EQ(c.runtime_storage_high_water, 80);
  EXPECT_EQ(c.file_storage_bucket, "qor-files");
  EXPECT_EQ(c.file_storage_region, "eu-south-1");
  EXPECT_EQ(c.file_storage_maximum_size_bytes, 10485760);
  EXPECT_EQ(c.file_storage_intent_ttl, 10min);
  EXPECT_EQ(c.file_storage_content_types.size(), 12u);
  EXPECT_EQ(c.workspace_runtime_service_account, "qor-harrow");
  EXPECT_EQ(c.workspace_namespace_prefix, "qor-ws-");
  EXPECT_EQ(c.oauth_return_urls,
            (std::vector<std::string>{"https://app.qor.example/connectors",
                                      "https://app.qor.example/integrations", "qor://connectors",
                                      "qor://integrations"}));
  ASSERT_EQ(c.oauth_provider_redirects.size(), 11u);
  EXPECT_EQ(c.oauth_provider_redirects.at("shopify"),
            "https://app.qor.example/api/v1/oauth/shopify/callback");
  EXPECT_EQ(c.oauth_provider_redirects.at("clickup"),
            "https://api.qor.example/api/v1/oauth/clickup/callback");
  EXPECT_EQ(c.kubernetes_api_url, "https://kubernetes.default.svc:443");
  EXPECT_EQ(c.invitation_from, kDefaultInvitationFrom);
  EXPECT_EQ(c.app_public_url, kWebAppOrigin);
  EXPECT_TRUE(c.egress_proxy_url.empty());
  EXPECT_TRUE(c.resend_api_key.empty());
}

TEST(Load, ParsedValues) {
  struct Case {
    const char* name;
    Vars vars;
    std::function<void(const Config&)> check;
  };
  const Case kCases[] = {
      {"unparsable duration", Dev({{"SHUTDOWN_TIMEOUT", "abc"}}),
       [](const Config& c) { EXPECT_EQ(c.shutdown_timeout, 15s); }},
      {"zero duration", Dev({{"SHUTDOWN_TIMEOUT", "0s"}}),
       [](const Config& c) { EXPECT_EQ(c.shutdown_timeout, 15s); }},
      {"negative duration", Dev({{"REQUEST_TIMEOUT", "-5s"}}),
       [](const Config& c) { EXPECT_EQ(c.request_timeout, 30s); }},
      {"compound duration", Dev({{"SHUTDOWN_TIMEOUT", " 1m30s "}}),
       [](const Config& c) { EXPECT_EQ(c.shutdown_timeout, 90s); }},
      {"unparsable integer", Dev({{"MAX_MEMBERS_PER_WORKSPACE", "x"}}),
       [](const Config& c) { EXPECT_EQ(c.max_members, 20); }},
      {"negative integer kept", Dev({{"MAX_MEMBERS_PER_WORKSPACE", "-1"}}),
       [](const Config& c) { EXPECT_EQ(c.max_members, -1); }},
      {"ticket ttl over a minute kept for start-up to refuse", Dev({{"WS_TICKET_TTL", "2m"}}),
       [](const Config& c) { EXPECT_EQ(c.ws_ticket_ttl, 2min); }},
      {"bad local development counts as off", Dev({{"QOR_LOCAL_DEVELOPMENT", "yes"}}),
       [](const Config& c) { EXPECT_FALSE(c.local_development); }},
      {"local development trimmed", Dev({{"QOR_LOCAL_DEVELOPMENT", " true "}}),
       [](const Config& c) { EXPECT_TRUE(c.local_development); }},
      {"shared flag with a leading space", Dev({{"SUBSCRIPTION_PROXY_WORKSPACE_SHARED", " true"}}),
       [](const Config& c) { EXPECT_FALSE(c.subscription_proxy_workspace_shared); }},
      {"shared flag exactly true", Dev({{"SUBSCRIPTION_PROXY_WORKSPACE_SHARED", "true"}}),
       [](const Config& c) { EXPECT_TRUE(c.subscription_proxy_workspace_shared); }},
      {"lists trimmed, emptied and one slash removed",
       Dev({{"ALLOWED_ORIGINS", " https://a.example// , ,qor-app://renderer/"}}),
       [](const Config& c) {
         EXPECT_EQ(c.allowed_origins,
                   (std::vector<std::string>{"https://a.example/", "qor-app://renderer"}));
       }},
      {"admin identities lower-cased",
       Dev({{"PLATFORM_ADMIN_IDENTITY_IDS", "0E8A3C1D-1111-4222-8333-444455556666"}}),
       [](const Config& c) {
         EXPECT_EQ(c.platform_admin_identity_ids,
                   std::vector<std::string>{"0e8a3c1d-1111-4222-8333-444455556666"});
       }},
      {"keys are the trimmed bytes", Dev({{"HARROW_TOKEN_KEY", "  k\xc3\xa9y  "}}),
       [](const Config& c) { EXPECT_EQ(c.harrow_token_key, "k\xc3\xa9y"); }},
      {"kubernetes URL with one slash removed", Dev({{"KUBERNETES_API_URL", "https://k8s:6443/"}}),
       [](const Config& c) { EXPECT_EQ(c.kubernetes_api_url, "https://k8s:6443"); }},
      {"kubernetes URL built from host and port",
       Dev({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT_HTTPS", "6444"}}),
       [](const Config& c) { EXPECT_EQ(c.kubernetes_api_url, "https://10.0.0.1:6444"); }},
      {"redirect map that does not decode", Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON", "[1]"}}),
       [](const Config& c) {
         EXPECT_EQ(c.oauth_provider_redirects, (std::map<std::string, std::string>{{"", ""}}));
       }},
      {"redirect map given",
       Dev({{"OAUTH_PROVIDER_REDIRECTS_JSON", R"({"github":"https://x/cb"})"}}),
       [](const Config& c) {
         EXPECT_EQ(c.oauth_provider_redirects,
                   (std::map<std::string, std::string>{{"github", "https://x/cb"}}));
       }},
      {"record filled although invalid",
       {{"QOR_ENV", "production"}, {"HTTP_ADDR", ":9"}},
       [](const Config& c) {
         EXPECT_EQ(c.environment, "production");
         EXPECT_EQ(c.http_addr, ":9");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.check(LoadVars(c.vars).config);
  }
}

}  // namespace
}  // namespace keelhouse::config
