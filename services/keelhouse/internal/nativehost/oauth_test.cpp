/*
 * Tests the two OAuth helpers. The redirect map must be identical for an origin with zero, one or
 * two trailing slashes. nativeShopifySecretFile is run against a config file rewritten for each
 * case in a temporary directory, checking the returned path or the exact error text. A final check
 * covers the read error for a missing config.
 */
#include "services/keelhouse/internal/nativehost/oauth.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/keelhouse/internal/nativehost/test_support.hpp"

namespace keelhouse::nativehost {
namespace {

using testing::TempDir;
using testing::WriteAll;

TEST(NativeOAuthRedirectsTest, SortedCallbacksWithoutDoubleSlash) {
  // Keys appear in ascending order, not in the order of the provider list.
  const std::string want =
      "{\"clickup\":\"https://qor.example.test/api/v1/oauth/clickup/callback\","
      "\"github\":\"https://qor.example.test/api/v1/oauth/github/callback\","
      "\"gmail\":\"https://qor.example.test/api/v1/oauth/gmail/callback\","
      "\"google_ads\":\"https://qor.example.test/api/v1/oauth/google_ads/callback\","
      "\"google_analytics\":\"https://qor.example.test/api/v1/oauth/google_analytics/callback\","
      "\"google_drive\":\"https://qor.example.test/api/v1/oauth/google_drive/callback\","
      "\"higgsfield\":\"https://qor.example.test/api/v1/oauth/higgsfield/callback\","
      "\"meta_ads\":\"https://qor.example.test/api/v1/oauth/meta_ads/callback\","
      "\"postiz\":\"https://qor.example.test/api/v1/oauth/postiz/callback\","
      "\"shopify\":\"https://qor.example.test/api/v1/oauth/shopify/callback\","
      "\"slack_import\":\"https://qor.example.test/api/v1/oauth/slack_import/callback\"}";
  EXPECT_EQ(nativeOAuthRedirects("https://qor.example.test/"), want);
  EXPECT_EQ(nativeOAuthRedirects("https://qor.example.test//"), want);
  EXPECT_EQ(nativeOAuthRedirects("https://qor.example.test"), want);
}

TEST(NativeShopifySecretFileTest, Cases) {
  TempDir dir;
  // The space in the name checks that the path is used as written.
  const std::string secret = dir / "shopify secret";
  const std::string other = dir / "other";
  WriteAll(secret, "s");
  WriteAll(other, "o");
  // A directory, for the case where the named path exists but is not a regular file.
  std::filesystem::create_directory(dir / "folder");
  // Never created: the fallback is returned without any existence check.
  const std::string fallback = dir / "keys-shopify";
  const std::string kAbsolute =
      "Shopify requires an absolute client_secret_file in local OAuth configuration";
  const std::string kUnavailable = "Shopify client secret file is unavailable";
  // Each entry carries an extra client_id member, which decoding must ignore.
  auto entry = [](const std::string& provider, const std::string& file) {
    return "{\"provider\":\"" + provider + "\",\"client_secret_file\":\"" + file +
           "\",\"client_id\":\"x\"}";
  };
  struct Case {
    const char* name;
    std::string config;
    std::string want;  // the path, or the error text
    bool ok;
  };
  // In this source "\\t" and "\\n" become the JSON escapes for tab and newline, so the first case
  // tests trimming of decoded whitespace. In "first entry counts" the later relative shopify path
  // is never checked.
  const Case cases[] = {
      {"trimmed absolute path",
       "{\"providers\":[" + entry("shopify", " \\t" + secret + " \\n") + "]}", secret, true},
      {"relative path", "{\"providers\":[" + entry("shopify", "keys/shopify") + "]}", kAbsolute,
       false},
      {"blank path", "{\"providers\":[" + entry("shopify", "  ") + "]}", kAbsolute, false},
      {"missing file", "{\"providers\":[" + entry("shopify", dir / "none") + "]}", kUnavailable,
       false},
      {"a directory", "{\"providers\":[" + entry("shopify", dir / "folder") + "]}", kUnavailable,
       false},
      {"first entry counts",
       "{\"providers\":[" + entry("github", "rel") + "," + entry("shopify", other) + "," +
           entry("shopify", "rel") + "]}",
       other, true},
      {"no shopify entry", "{\"providers\":[" + entry("Shopify", other) + "]}", fallback, true},
      {"the created file", "{\"providers\":[]}", fallback, true},
      {"unknown members", "{\"version\":2,\"providers\":[]}", fallback, true},
      {"bad JSON", "{\"providers\":", "invalid local OAuth provider configuration", false},
      {"wrong type", "{\"providers\":{}}", "invalid local OAuth provider configuration", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same config file is overwritten for each case.
    WriteAll(dir / "oauth-providers.json", c.config);
    auto got = nativeShopifySecretFile(dir / "oauth-providers.json", fallback);
    testing::ExpectOutcome(got, c.ok, c.want);
  }
  // A missing config file reports the read error unchanged, not the invalid-configuration message.
  auto missing = nativeShopifySecretFile(dir / "absent.json", fallback);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "absent.json") + ": no such file or directory");
}

}  // namespace
}  // namespace keelhouse::nativehost
