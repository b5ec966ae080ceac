/*
 * Exercises the OAuth catalog through real files in a temporary directory: lookup and decoding
 * limits, credential scheme presence, per-entry rules, endpoint addresses, secret files and shop
 * domains. The fixture creates a fresh directory and a padded secret file for each test. Table
 * cases rewrite catalog.json in that directory case by case and compare error texts, with an empty
 * text meaning success. Entry-rule cases go through provider, which folds every rule failure into
 * one text, while OwnTexts calls the validator directly to see its own messages.
 */
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/base/strcat.hpp"

namespace keelhouse::operations {
namespace {

// mkdtemp replaces the XXXXXX in tmpl in place, so returning tmpl gives the created directory.
// QOR_TEST_TMPDIR overrides /tmp.
std::string TempDir() {
  std::string tmpl = qor::StrCat(std::getenv("QOR_TEST_TMPDIR") ? std::getenv("QOR_TEST_TMPDIR")
                                                                  : "/tmp",
                                 "/oauth-catalog-XXXXXX");
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return tmpl;
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = qor::StrCat(dir, "/", name);
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the path is returned. trunc lets cases reuse a name.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// An empty string stands for success, so tables can list "" as the expected outcome.
std::string OAuthCatalogErrorText(const Status& st) { return st ? "" : st.error().Message(); }
template <class T>
std::string OAuthCatalogErrorText(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The smallest entry that passes. "github" has no provider-specific rules, and token_encoding and
// callback_verification are set because neither has an empty option.
constexpr const char* kGeneric =
    R"({"provider":"github","category":"files","client_id":"id","token_encoding":"form",)"
    R"("callback_verification":"none","authorization_url":"https://auth.example/authorize",)"
    R"("token_url":"https://auth.example/token"})";

// Sets every protocol flag that the shopify branch of ProviderRules demands, so cases vary only
// the scope lists and the secret file. The "{tenant}" endpoints are not checked by provider.
std::string Shopify(const std::string& defaults, const std::string& financials,
                    const std::string& blocked, const std::string& secret_file) {
  return qor::StrCat(
      R"({"provider":"shopify","category":"commerce","client_id":"shop-client",)",
      R"("client_secret_file":")", secret_file, R"(","managed_install":true,)",
      R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
      R"("token_encoding":"form","authorization_url":"https://{tenant}/admin/oauth/authorize",)",
      R"("token_url":"https://{tenant}/admin/oauth/access_token","default_scopes":)", defaults,
      R"(,"optional_scope_groups":{"financials":)", financials, R"(},"blocked_scopes":)", blocked,
      "}");
}

std::string Doc(const std::string& entries) { return qor::StrCat(R"({"providers":[)", entries, "]}"); }

class OAuthCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    // The padding around the value exercises trimming in readOAuthSecret.
    secret_ = WriteFile(dir_, "secret", "  s3cret \n");
  }
  // Always the same name, truncated on each write, so each case replaces the previous catalog.
  std::string Catalog(const std::string& text) { return WriteFile(dir_, "catalog.json", text); }
  std::string dir_;
  std::string secret_;
};

TEST_F(OAuthCatalogTest, LookupTable) {
  struct Case {
    const char* name;
    std::string document;  // empty: no file
    const char* provider;
    const char* category;
    const char* error;  // empty: found
  };
  const std::string generic = kGeneric;
  const std::string dup_other_category = R"({"provider":"github","category":"ads","client_id":"x"})";
  const std::string drive =
      R"({"provider":"google_drive","category":"files","client_id":"d","token_encoding":"form",)"
      R"("callback_verification":"none","use_pkce":true,"include_authorization_redirect_uri":true})";
  // Sized so that Doc(generic) plus pad is exactly 1048576 bytes, the catalog cap. Trailing spaces
  // are JSON white space, so the document still decodes.
  const std::string pad = std::string(1048576 - Doc(generic).size(), ' ');
  // "one byte more" expects "unreadable" because oversize is not an open failure. "duplicate key
  // fails other lookups" shows the check spans the whole array. "another invalid entry does no
  // harm" shows that only the selected entry is validated.
  const Case cases[] = {
      {"empty providers", R"({"providers":[]})", "github", "files",
       "OAuth provider is not configured"},
      {"null providers", R"({"providers":null})", "github", "files",
       "OAuth provider is not configured"},
      {"absent file", "", "github", "files", "OAuth provider catalog is unavailable"},
      {"found", Doc(generic), "github", "files", ""},
      {"exactly one mebibyte", Doc(generic) + pad, "github", "files", ""},
      {"one byte more", Doc(generic) + pad + " ", "github", "files",
       "OAuth provider catalog is unreadable"},
      {"trailing data", Doc(generic) + " {}", "github", "files",
       "OAuth provider catalog is invalid"},
      {"wrong type", R"({"providers":[{"provider":"github","use_pkce":"yes"}]})", "github", "files",
       "OAuth provider catalog is invalid"},
      {"duplicate key fails its own lookup", Doc(generic + "," + dup_other_category), "github",
       "files", "OAuth provider catalog contains duplicates"},
      {"duplicate key fails other lookups", Doc(drive + "," + generic + "," + dup_other_category),
       "google_drive", "files", "OAuth provider catalog contains duplicates"},
      {"category mismatch", Doc(generic), "github", "ads", "OAuth provider is not configured"},
      {"provider key is exact", Doc(generic), "GitHub", "files",
       "OAuth provider is not configured"},
      {"blank client id",
       Doc(R"({"provider":"github","category":"files","client_id":"  ","token_encoding":"form","callback_verification":"none"})"),
       "github", "files", "OAuth client id is unavailable"},
      {"a broken rule reads as the client id",
       Doc(R"({"provider":"github","category":"files","client_id":"x","token_encoding":"xml","callback_verification":"none"})"),
       "github", "files", "OAuth client id is unavailable"},
      {"another invalid entry does no harm",
       Doc(generic + R"(,{"provider":"postiz","category":"social","client_id":""})"), "github",
       "files", ""},
      {"letter-case variants and unknown keys",
       Doc(R"({"PROVIDER":"github","Category":"files","client_id":"id","token_encoding":"form",)"
           R"("callback_verification":"none","comment":"ignored"})"),
       "github", "files", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty document means no file is written and a path that does not exist is used instead.
    const std::string path =
        c.document.empty() ? qor::StrCat(dir_, "/missing.json") : Catalog(c.document);
    EXPECT_EQ(OAuthCatalogErrorText(provider(path, c.provider, c.category)), c.error);
  }
}

TEST_F(OAuthCatalogTest, CredentialSchemePresence) {
  struct Case {
    const char* name;
    const char* member;
    std::optional<std::string> want;
  };
  // Absent and null members both give nullopt, while an empty string counts as present.
  const Case cases[] = {
      {"absent", "", std::nullopt},
      {"null", R"(,"credential_scheme":null)", std::nullopt},
      {"empty is present", R"(,"credential_scheme":"")", std::string()},
      {"verbatim", R"(,"credential_scheme":"token")", std::string("token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string entry = kGeneric;
    // Inserts the member before kGeneric's closing brace. The "absent" case inserts nothing.
    entry.insert(entry.size() - 1, c.member);
    auto found = provider(Catalog(Doc(entry)), "github", "files");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->credential_scheme, c.want);
  }
}

TEST_F(OAuthCatalogTest, EntryRules) {
  struct Case {
    const char* name;
    std::string entry;
    const char* error;
  };
  const std::string base = kGeneric;
  // Appends members, with a leading comma, just before the entry's closing brace.
  auto with = [&](const std::string& members) {
    std::string e = base;
    e.insert(e.size() - 1, "," + members);
    return e;
  };
  // Points at the fixture's secret file, which the rules only require to be named, not read.
  const std::string secret = qor::StrCat(R"("client_secret_file":")", secret_, R"(")");
  // Each expected text names the rule the case breaks. The loop itself only checks that provider
  // fails, because provider reports every such failure as "OAuth client id is unavailable".
  const Case cases[] = {
      {"revocation encoding without address", with(R"("revocation_encoding":"form")"),
       "OAuth revocation configuration is incomplete"},
      {"revocation style without address", with(R"("revocation_auth_style":"none")"),
       "OAuth revocation configuration is incomplete"},
      {"revocation without style",
       with(R"("revocation_url":"https://auth.example/revoke","revocation_encoding":"form")"),
       "OAuth revocation authentication style is invalid"},
      {"revocation without encoding",
       with(R"("revocation_url":"https://auth.example/revoke","revocation_auth_style":"none")"),
       "OAuth revocation encoding is invalid"},
      {"revocation secret needed",
       with(R"("revocation_url":"https://auth.example/revoke","revocation_auth_style":"client_secret_post","revocation_encoding":"form")"),
       "OAuth revocation client secret is unavailable"},
      {"revocation complete",
       with(R"("revocation_url":"https://auth.example/revoke","revocation_auth_style":"client_secret_basic","revocation_encoding":"json",)" +
            secret),
       ""},
      {"tenant in revocation refused for others",
       with(R"("revocation_url":"https://{tenant}/revoke","revocation_auth_style":"none","revocation_encoding":"form")"),
       "OAuth revocation endpoint URL is invalid"},
      {"auth style", with(R"("auth_style":"private_key_jwt")"),
       "OAuth client authentication style is invalid"},
      {"callback verification",
       R"({"provider":"github","category":"files","client_id":"x","token_encoding":"form"})",
       "OAuth callback verification is invalid"},
      {"credential header case", with(R"("credential_header":"authorization")"),
       "OAuth credential header is invalid"},
      {"credential scheme of 33 bytes", with(R"("credential_scheme":"123456789012345678901234567890123")"),
       "OAuth credential scheme is invalid"},
      {"credential scheme with a line break", with(R"("credential_scheme":"a\nb")"),
       "OAuth credential scheme is invalid"},
      {"response mapping", with(R"("response_mapping":{"access_token":"1token"})"),
       "OAuth response mapping is invalid"},
      {"shopify catalog", Shopify(R"(["read_products","read_orders"])", R"(["write_orders"])",
                                  R"(["write_themes"])", secret_),
       ""},
      {"shopify tenant in revocation",
       [&] {
         // A Shopify entry with a "{tenant}" revocation address, which passes because the check
         // substitutes the sample shop domain.
         std::string e = Shopify(R"(["read_orders"])", R"(["write_orders"])",
                                 R"(["write_themes"])", secret_);
         e.insert(e.size() - 1, R"(,"revocation_url":"https://{tenant}/revoke","revocation_auth_style":"none","revocation_encoding":"form")");
         return e;
       }(),
       ""},
      {"write scope in shopify defaults",
       Shopify(R"(["read_products","write_orders"])", R"(["read_all"])", R"(["write_themes"])",
               secret_),
       "Shopify first-review required scopes must remain read-only"},
      {"write_themes not blocked",
       Shopify(R"(["read_products"])", R"(["write_orders"])", R"(["write_products"])", secret_),
       "Shopify write_themes must remain blocked"},
      {"write_themes declared",
       Shopify(R"(["read_products"])", R"(["write_themes"])", R"(["write_themes"])", secret_),
       "Shopify write_themes is unavailable pending Asset API exemption"},
      {"group repeats a default",
       Shopify(R"(["read_products"])", R"(["read_products"])", R"(["write_themes"])", secret_),
       "Shopify OAuth scope catalog contains duplicates"},
      {"blocked scope declared",
       Shopify(R"(["read_products"])", R"(["write_orders"])", R"(["write_themes","write_orders"])",
               secret_),
       "Shopify blocked scope is also declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oauthProviderConfig entry;
    {
      // The provider key and category are picked by whether the entry text mentions "shopify";
      // Shopify entries are filed under "commerce".
      auto found = provider(Catalog(Doc(c.entry)), c.entry.find("shopify") != std::string::npos
                                                       ? "shopify"
                                                       : "github",
                            c.entry.find("shopify") != std::string::npos ? "commerce" : "files");
      if (std::string(c.error).empty()) {
        EXPECT_TRUE(found) << found.error().Message();
        continue;
      }
      EXPECT_EQ(OAuthCatalogErrorText(found), "OAuth client id is unavailable");
    }
  }
}

// The validator's own texts, which the lookup folds into one.
TEST(OAuthCatalogValidate, OwnTexts) {
  // The minimum a generic entry needs to pass the validator.
  oauthProviderConfig e;
  e.provider = "github";
  e.client_id = "x";
  e.token_encoding = "form";
  e.callback_verification = "none";
  EXPECT_EQ(OAuthCatalogErrorText(validateOAuthProvider(e)), "");
  e.revocation_encoding = "form";
  EXPECT_EQ(OAuthCatalogErrorText(validateOAuthProvider(e)),
            "OAuth revocation configuration is incomplete");
  e.revocation_encoding.clear();
  // Switching to shopify without managed_install or HMAC verification fails the first shopify
  // check in ProviderRules.
  e.provider = "shopify";
  EXPECT_EQ(OAuthCatalogErrorText(validateOAuthProvider(e)),
            "Shopify OAuth protocol configuration is invalid");
}

TEST(OAuthCatalogEndpoint, Table) {
  struct Case {
    const char* name;
    const char* address;
    const char* provider;
    const char* tenant;
    const char* error;
  };
  // localhost.example passes because host names are never resolved. The upper-case scheme is
  // expected to be accepted as https.
  const Case cases[] = {
      {"host name", "https://auth.example/token?x=1", "github", "", ""},
      {"host resolving to a private address is not resolved", "https://localhost.example/t",
       "github", "", ""},
      {"upper-case scheme", "HTTPS://auth.example/t", "github", "", ""},
      {"ipv4 loopback", "https://127.0.0.1/t", "github", "",
       "OAuth endpoint cannot use a private address"},
      {"ipv6 loopback", "https://[::1]:8443/t", "github", "",
       "OAuth endpoint cannot use a private address"},
      {"ten network", "https://10.1.2.3/t", "github", "",
       "OAuth endpoint cannot use a private address"},
      {"link local", "https://169.254.169.254/t", "github", "",
       "OAuth endpoint cannot use a private address"},
      {"unspecified", "https://0.0.0.0/t", "github", "",
       "OAuth endpoint cannot use a private address"},
      {"public literal", "https://8.8.8.8/t", "github", "", ""},
      {"http", "http://auth.example/t", "github", "", "OAuth endpoint URL is invalid"},
      {"user information", "https://user:pw@auth.example/t", "github", "",
       "OAuth endpoint URL is invalid"},
      {"fragment", "https://auth.example/t#frag", "github", "", "OAuth endpoint URL is invalid"},
      {"relative", "/token", "github", "", "OAuth endpoint URL is invalid"},
      {"tenant for shopify", "https://{tenant}/admin", "shopify", "cool-store.myshopify.com", ""},
      {"tenant for others", "https://{tenant}/admin", "github", "cool-store.myshopify.com",
       "OAuth tenant is invalid"},
      {"invalid tenant", "https://{tenant}/admin", "shopify", "Cool.myshopify.com",
       "OAuth tenant is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OAuthCatalogErrorText(controlledOAuthURL(c.address, c.provider, c.tenant)), c.error);
  }
  // Every occurrence of the placeholder is replaced, not just the first.
  EXPECT_EQ(*controlledOAuthURL("https://{tenant}/a/{tenant}", "shopify", "s.myshopify.com"),
            "https://s.myshopify.com/a/s.myshopify.com");
}

TEST_F(OAuthCatalogTest, SecretFiles) {
  struct Case {
    const char* name;
    std::string path;
    const char* error;
    const char* want;
  };
  const std::string two_lines = WriteFile(dir_, "two", "one\ntwo\n");
  const std::string blank = WriteFile(dir_, "blank", " \n ");
  // One byte over the 65536-byte secret cap.
  const std::string big = WriteFile(dir_, "big", std::string(65537, 'x'));
  // Exactly at the cap, which must still be read.
  const std::string limit = WriteFile(dir_, "limit", std::string(65536, 'y'));
  // The dot-dot case points back into the same directory, yet fails because the path is not clean.
  // Over-cap files read as "unavailable", not "invalid".
  const Case cases[] = {
      {"trimmed single line", secret_, "", "s3cret"},
      {"relative path", "secret", "OAuth client secret path must be absolute", ""},
      {"dot-dot element", qor::StrCat(dir_, "/../", dir_.substr(dir_.rfind('/') + 1), "/secret"),
       "OAuth client secret path must be absolute", ""},
      {"double separator", qor::StrCat(dir_, "//secret"), "OAuth client secret path must be absolute",
       ""},
      {"missing", qor::StrCat(dir_, "/none"), "OAuth client secret is unavailable", ""},
      {"over 64 KiB", big, "OAuth client secret is unavailable", ""},
      {"exactly 64 KiB", limit, "", nullptr},
      {"two lines", two_lines, "OAuth client secret is invalid", ""},
      {"blank", blank, "OAuth client secret is invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readOAuthSecret(c.path);
    EXPECT_EQ(OAuthCatalogErrorText(read), c.error);
    // A null want skips the value comparison for the 65536-byte file.
    if (read && c.want != nullptr) {
      EXPECT_EQ(*read, c.want);
    }
  }
}

TEST(OAuthCatalogShop, Domains) {
  // The longest allowed label; adding one more letter makes 64 and fails.
  const std::string label63(63, 'a');
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"cool-store.myshopify.com", true},
      {label63 + ".myshopify.com", true},
      {label63 + "a.myshopify.com", false},
      {"-cool.myshopify.com", false},
      {"cool-.myshopify.com", false},
      {"Cool.myshopify.com", false},
      {"a.b.myshopify.com", false},
      {".myshopify.com", false},
      {"cool.example.com", false},
      {" cool.myshopify.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validShopifyTenant(c.value), c.valid);
  }
}

}  // namespace
}  // namespace keelhouse::operations
