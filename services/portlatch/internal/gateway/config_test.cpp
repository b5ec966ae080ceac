/*
 * Checks ConfigFromEnv against a table of environment maps, then checks parsed field values and
 * isLocalWebhookHost directly. Each row either fails with an exact error message or is accepted
 * with an expected stored webhook origin. Most rows start from Base, which sets only the four
 * required variables, and overlay one or two variables with With. That way each row differs from a
 * valid configuration only in the setting it tests, and the expected message is the first
 * violation that setting causes.
 */
#include "services/portlatch/internal/gateway/config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace portlatch::gateway {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

Vars Base() {
  return {{"QOR_KEELHOUSE_URL", "http://127.0.0.1:8080"},
          {"QOR_SERVICE_TOKEN_FILE", "/run/qor/token"},
          {"SHOPIFY_CLIENT_SECRET_FILE", "/run/qor/shopify"},
          {"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://hooks.example.com/"}};
}

// Takes the base by value and overwrites or adds each changed variable, so every call to Base()
// starts from the same four settings.
Vars With(Vars v, const Vars& changes) {
  for (const auto& [k, val] : changes) v[k] = val;
  return v;
}

// One table row. A null error means the environment must be accepted, and webhook_url is then the
// exact stored origin; otherwise webhook_url is unused and the error message must match exactly.
struct Case {
  const char* name;
  Vars vars;
  const char* error;        // nullptr: accepted
  const char* webhook_url;  // when accepted
};

TEST(ConfigFromEnv, Table) {
  // Several rows depend on trimming: " /run/qor/shopify " as the previous secret file equals the
  // current one once trimmed, so it is rejected as not distinct, and " TRUE " reads as true. Ports
  // are judged by mode: a public origin on 8443 fails, an explicit :443 is kept exactly as
  // written, and a native installation accepts https on any port of a private address.
  const Case cases[] = {
      {"nothing set", {},
       "keelhouse URL, service token file, Shopify client secret file, and public webhook base "
       "URL are required",
       nullptr},
      {"yes is no boolean", With(Base(), {{"QOR_NATIVE_INSTALLATION", "yes"}}),
       "QOR_NATIVE_INSTALLATION must be true or false", nullptr},
      {"relative secret path", With(Base(), {{"SHOPIFY_CLIENT_SECRET_FILE", "run/shopify"}}),
       "SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path", nullptr},
      {"trailing slash", With(Base(), {{"SHOPIFY_CLIENT_SECRET_FILE", "/run/shopify/"}}),
       "SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path", nullptr},
      {"dot dot", With(Base(), {{"SHOPIFY_CLIENT_SECRET_FILE", "/a/../b"}}),
       "SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path", nullptr},
      {"double slash", With(Base(), {{"SHOPIFY_CLIENT_SECRET_FILE", "/a//b"}}),
       "SHOPIFY_CLIENT_SECRET_FILE must be an absolute clean path", nullptr},
      {"previous not clean", With(Base(), {{"SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE", "/a/./b"}}),
       "SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE must be an absolute clean path", nullptr},
      {"same secret files",
       With(Base(), {{"SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE", " /run/qor/shopify "}}),
       "Shopify current and previous client secret files must be distinct", nullptr},
      {"higgsfield file alone", With(Base(), {{"HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE", "/h.json"}}),
       "Higgsfield MCP snapshot file and SHA-256 must be configured together", nullptr},
      {"higgsfield sha alone", With(Base(), {{"HIGGSFIELD_MCP_TOOL_SNAPSHOT_SHA256", "abc"}}),
       "Higgsfield MCP snapshot file and SHA-256 must be configured together", nullptr},
      {"higgsfield relative",
       With(Base(), {{"HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE", "h.json"},
                     {"HIGGSFIELD_MCP_TOOL_SNAPSHOT_SHA256", "abc"}}),
       "HIGGSFIELD_MCP_TOOL_SNAPSHOT_FILE must be an absolute clean path", nullptr},
      {"public origin stored without slash", Base(), nullptr, "https://hooks.example.com"},
      {"native local http",
       With(Base(), {{"QOR_NATIVE_INSTALLATION", " TRUE "}, {"QOR_LOCAL_DEVELOPMENT", "true"},
                     {"QOR_WEBHOOK_PUBLIC_BASE_URL", "http://127.0.0.1:9000/"}}),
       nullptr, "http://127.0.0.1:9000"},
      {"native http without local development",
       With(Base(), {{"QOR_NATIVE_INSTALLATION", "true"},
                     {"QOR_WEBHOOK_PUBLIC_BASE_URL", "http://127.0.0.1:9000/"}}),
       "native webhook origin requires HTTPS, or explicit loopback HTTP", nullptr},
      {"native https private address",
       With(Base(), {{"QOR_NATIVE_INSTALLATION", "true"},
                     {"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://10.1.2.3:9443"}}),
       nullptr, "https://10.1.2.3:9443"},
      {"native with path",
       With(Base(), {{"QOR_NATIVE_INSTALLATION", "true"},
                     {"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://10.1.2.3/hooks"}}),
       "native webhook origin requires HTTPS, or explicit loopback HTTP", nullptr},
      {"public on 8443", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://h.example.com:8443"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin", nullptr},
      {"public on 443 kept",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://H.Example.com:443/"}}), nullptr,
       "https://H.Example.com:443"},
      {"public without dot", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://hooks"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must use a public host", nullptr},
      {"public localhost", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://localhost"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must use a public host", nullptr},
      {"public internal",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://hooks.corp.internal"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must use a public host", nullptr},
      {"public cluster name",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://a.ns.svc.cluster.local."}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must use a public host", nullptr},
      {"public private address", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://10.1.2.3"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL cannot use a private address", nullptr},
      {"public loopback address",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://127.0.0.1"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL cannot use a private address", nullptr},
      {"public global address",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://93.184.216.34/"}}), nullptr,
       "https://93.184.216.34"},
      {"public with path", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://h.example.com/x"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin", nullptr},
      {"public with query", With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://h.example.com/?"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin", nullptr},
      {"public user info",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "https://u@h.example.com"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin", nullptr},
      {"public local http in development",
       With(Base(), {{"QOR_LOCAL_DEVELOPMENT", "true"},
                     {"QOR_WEBHOOK_PUBLIC_BASE_URL", "http://app.localhost:3000/"}}),
       nullptr, "http://app.localhost:3000"},
      {"public http without development",
       With(Base(), {{"QOR_WEBHOOK_PUBLIC_BASE_URL", "http://app.localhost:3000/"}}),
       "QOR_WEBHOOK_PUBLIC_BASE_URL must be a public HTTPS origin", nullptr},
  };
  // Each row runs against a fresh Env built from its own map; SCOPED_TRACE attaches the row name
  // to any failure inside the loop body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ConfigFromEnv(qor::config::Env::FromMap(c.vars));
    if (c.error != nullptr) {
      // ASSERT returns from the test at the first row that was wrongly accepted, before
      // got.error() would be read from a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    // An unexpected rejection prints its message. Otherwise the stored origin must match exactly,
    // including host letter case and any explicit port.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->WebhookPublicBaseURL, c.webhook_url);
  }
}

// Booleans are read after trimming and without regard to case, ListenAddress falls back to ":8081"
// when unset, and secret file paths are trimmed while the keelhouse URL is kept as given.
TEST(ConfigFromEnv, Values) {
  auto got = ConfigFromEnv(qor::config::Env::FromMap(
      With(Base(), {{"QOR_NATIVE_INSTALLATION", " TRUE "},
                    {"SHOPIFY_THEME_WRITES_ENABLED", "False"},
                    {"QOR_KEELHOUSE_URL", " http://127.0.0.1:8080 "},
                    {"SHOPIFY_PREVIOUS_CLIENT_SECRET_FILE", " /run/qor/shopify-old "}})));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->NativeInstallation);
  EXPECT_FALSE(got->EnableShopifyThemeWrites);
  EXPECT_EQ(got->ListenAddress, ":8081");
  EXPECT_EQ(got->KeelhouseURL, " http://127.0.0.1:8080 ");  // not trimmed
  EXPECT_EQ(got->ShopifyPreviousClientSecretFile, "/run/qor/shopify-old");
}

TEST(IsLocalWebhookHost, Names) {
  EXPECT_TRUE(isLocalWebhookHost(" LOCALHOST. "));
  EXPECT_TRUE(isLocalWebhookHost("app.localhost"));
  EXPECT_TRUE(isLocalWebhookHost("127.0.0.2"));
  EXPECT_TRUE(isLocalWebhookHost("::1"));
  EXPECT_FALSE(isLocalWebhookHost("10.0.0.1"));
  EXPECT_FALSE(isLocalWebhookHost("example.com"));
}

}  // namespace
}  // namespace portlatch::gateway
