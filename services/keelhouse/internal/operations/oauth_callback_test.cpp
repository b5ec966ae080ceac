/*
 * Tests the callback checks against fixed inputs. Table tests call the signed-parameter and
 * cancellation checks directly. A fixture writes a secret file and a two-provider catalog to a
 * temporary directory, so the exchanger's callback, cancellation, launch and install-URL calls run
 * against real files. All times are relative to the fixed kNow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace keelhouse::operations {
namespace {

using Params = std::map<std::string, std::vector<std::string>>;
using namespace std::chrono_literals;

// A whole second, so Stamp(0s) prints exactly 1800000000.
const qor::Time kNow = qor::Time(std::chrono::seconds(1'800'000'000));
constexpr const char* kShop = "cool-store.myshopify.com";
constexpr const char* kSecret = "hush";

// Empty on success, so a case expects success by giving an empty error string.
std::string OAuthCallbackErrorText(const Status& st) { return st ? "" : st.error().Message(); }
template <class T>
std::string OAuthCallbackErrorText(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// Signs params as the commerce platform does (everything but hmac and signature).
Params Signed(Params p, std::string_view secret = kSecret, bool upper = false) {
  // The MAC is the hex of HmacSha256 over the form encoding. Setting upper turns it to upper-case,
  // to show that decoding ignores case.
  Params body = p;
  body.erase("signature");
  std::string mac = qor::crypto::HexEncode(qor::crypto::HmacSha256(secret, FormEncode(body)));
  if (upper) {
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  p["hmac"] = {mac};
  return p;
}

// Prints kNow + offset in whole seconds since the epoch; for example, Stamp(-300s) is 1799999700.
std::string Stamp(qor::Nanos offset) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>((kNow + offset).time_since_epoch()).count());
}

TEST(ShopifySignedParameters, Table) {
  struct Case {
    const char* name;
    Params params;
    const char* error;
    // Shifts the verifier's now while Stamp stays anchored at kNow, to probe the half-second
    // edges.
    qor::Nanos now_after = 0s;  // now, after kNow (Stamp counts from kNow)
  };
  const Params base = {{"shop", {kShop}}, {"timestamp", {Stamp(0s)}}, {"code", {"c"}}};
  auto with = [&](std::string key, std::vector<std::string> values) {
    Params p = base;
    p[key] = std::move(values);
    return p;
  };
  // Drops the last hex digit; 63 digits cannot decode to 32 bytes, so the format check fails
  // before any comparison.
  Params short_mac = Signed(base);
  short_mac["hmac"].front().pop_back();
  // Added after signing; the verifier leaves signature out of the signed text, so this set still
  // verifies.
  Params signature_outside = Signed(base);
  signature_outside["signature"] = {"anything"};
  // Signed with extra=x and then changed to y, so only the MAC comparison can catch it.
  Params other_signed = Signed(with("extra", {"x"}));
  other_signed["extra"] = {"y"};
  // For 300.5 s in the past, now is kNow+0.5 s and earliest rounds up to 1799999701, so the stamp
  // 1799999700 falls one second short. For 299.5 s in the future, latest rounds down to
  // 1800000300, which the stamp kNow+300 s meets. Shop twice gives the shop check an empty value.
  const Case cases[] = {
      {"valid", Signed(base), ""},
      {"upper-case hex", Signed(base, kSecret, true), ""},
      {"300 s in the past", Signed(with("timestamp", {Stamp(-300s)})), ""},
      {"300 s in the future", Signed(with("timestamp", {Stamp(300s)})), ""},
      {"301 s in the past", Signed(with("timestamp", {Stamp(-301s)})),
       "Shopify signed timestamp is outside the allowed window"},
      {"301 s in the future", Signed(with("timestamp", {Stamp(301s)})),
       "Shopify signed timestamp is outside the allowed window"},
      {"300.5 s in the past", Signed(with("timestamp", {Stamp(-300s)})),
       "Shopify signed timestamp is outside the allowed window", 500ms},
      {"299.5 s in the past", Signed(with("timestamp", {Stamp(-299s)})), "", 500ms},
      {"299.5 s in the future", Signed(with("timestamp", {Stamp(300s)})), "", 500ms},
      {"300.5 s in the future", Signed(with("timestamp", {Stamp(301s)})),
       "Shopify signed timestamp is outside the allowed window", 500ms},
      {"signed timestamp with a plus", Signed(with("timestamp", {"+" + Stamp(0s)})), ""},
      {"timestamp not a number", Signed(with("timestamp", {"soon"})),
       "Shopify signed timestamp is invalid"},
      {"timestamp beyond 64 bits", Signed(with("timestamp", {"99999999999999999999"})),
       "Shopify signed timestamp is invalid"},
      {"63 hex digits", short_mac, "Shopify signed HMAC is invalid"},
      {"signature left out of the signed text", signature_outside, ""},
      {"any other parameter is signed", other_signed, "Shopify signed HMAC does not match"},
      {"wrong secret", Signed(base, "other"), "Shopify signed HMAC does not match"},
      {"upper-case shop", Signed(with("shop", {"Cool-store.myshopify.com"})),
       "Shopify signed shop is invalid"},
      {"shop twice", Signed(with("shop", {kShop, kShop})), "Shopify signed shop is invalid"},
      {"line break", Signed(with("x", {"a\nb"})), "Shopify signed parameters are invalid"},
  };
  // Each case runs with its name traced, and a success must return the shop as signed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shop = verifyShopifySignedParameters(c.params, kSecret, kNow + c.now_after);
    EXPECT_EQ(OAuthCallbackErrorText(shop), c.error);
    if (shop) {
      EXPECT_EQ(*shop, kShop);
    }
  }
}

// Covers the error-callback check on its own, without a catalog or a signature.
TEST(OAuthCancellation, Table) {
  struct Case {
    const char* name;
    OAuthCallback callback;
    const char* error;
    const char* code;
  };
  // Builds a callback whose read state token is qor_os_x and whose read code defaults to empty.
  auto cb = [](Params p, std::string code = "") {
    return OAuthCallback{"qor_os_x", std::move(code), "", std::move(p)};
  };
  Params many;
  // 63 generated names plus state and error make 65, one over the limit.
  for (int i = 0; i < 63; ++i) many[qor::StrCat("p", std::to_string(i))] = {"v"};
  many["state"] = {"qor_os_x"};
  many["error"] = {"access_denied"};  // 65 names
  // The last case pairs a 257-byte error with an empty code to show that the code check runs
  // first. A null expected code means the returned text is not compared.
  const Case cases[] = {
      {"valid", cb({{"state", {"qor_os_x"}}, {"error", {"access_denied"}}}), "", "access_denied"},
      {"65 names", cb(many), "OAuth parameters are invalid", ""},
      {"17 values",
       cb({{"state", {"qor_os_x"}}, {"error", {"e"}}, {"x", std::vector<std::string>(17, "v")}}),
       "OAuth parameters are invalid", ""},
      {"line break in a value", cb({{"state", {"qor_os_x"}}, {"error", {"e"}}, {"x", {"a\r"}}}),
       "OAuth parameters are invalid", ""},
      {"state differs", cb({{"state", {"qor_os_y"}}, {"error", {"e"}}}),
       "OAuth cancellation state is invalid", ""},
      {"state twice", cb({{"state", {"qor_os_x", "qor_os_x"}}, {"error", {"e"}}}),
       "OAuth cancellation state is invalid", ""},
      {"code in the record", cb({{"state", {"qor_os_x"}}, {"error", {"e"}}}, "c"),
       "OAuth cancellation code is invalid", ""},
      {"empty code parameter", cb({{"state", {"qor_os_x"}}, {"error", {"e"}}, {"code", {""}}}),
       "OAuth cancellation cannot include a code", ""},
      {"error of 256 bytes", cb({{"state", {"qor_os_x"}}, {"error", {std::string(256, 'e')}}}), "",
       nullptr},
      {"error of 257 bytes", cb({{"state", {"qor_os_x"}}, {"error", {std::string(257, 'e')}}}),
       "OAuth cancellation error is invalid", ""},
      {"error of 257 bytes beside an empty code",
       cb({{"state", {"qor_os_x"}}, {"error", {std::string(257, 'e')}}, {"code", {""}}}),
       "OAuth cancellation cannot include a code", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = oauthCancellationError(c.callback);
    EXPECT_EQ(OAuthCallbackErrorText(code), c.error);
    if (code && c.code != nullptr) {
      EXPECT_EQ(*code, c.code);
    }
  }
}

// Writes a secret file and a catalog with two entries. One entry skips callback verification; the
// commerce entry uses HMAC verification, with that file as its secret.
class OAuthCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a fresh directory under QOR_TEST_TMPDIR when it is set, else under /tmp.
    std::string tmpl = qor::StrCat(
        std::getenv("QOR_TEST_TMPDIR") ? std::getenv("QOR_TEST_TMPDIR") : "/tmp", "/cb-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string secret = dir_ + "/secret";
    // The secret is written with a trailing newline, yet signatures made with kSecret are still
    // expected to verify.
    std::ofstream(secret) << kSecret << "\n";
    const std::string catalog = dir_ + "/catalog.json";
    // The commerce client id contains a space, which the install URL test expects escaped as a
    // plus.
    std::ofstream(catalog) << qor::StrCat(
        R"({"providers":[{"provider":"github","category":"files","client_id":"gh",)",
        R"("token_encoding":"form","callback_verification":"none"},)",
        R"({"provider":"shopify","category":"commerce","client_id":"shop client",)",
        R"("client_secret_file":")", secret, R"(","managed_install":true,)",
        R"("include_authorization_redirect_uri":true,"callback_verification":"shopify_hmac",)",
        R"("token_encoding":"form","default_scopes":["read_orders"],)",
        R"("optional_scope_groups":{"financials":["write_orders"]},"blocked_scopes":["write_themes"]}]})");
    exchanger_.Path = catalog;
    github_.provider = "github";
    github_.category = "files";
    shopify_.provider = "shopify";
    shopify_.category = "commerce";
    shopify_.tenant = kShop;
  }
  std::string dir_;
  FileOAuthExchanger exchanger_;
  OAuthState github_;
  OAuthState shopify_;
  qor::Ctx ctx_ = qor::Ctx::Background();
};

// Plain-provider cases check only the state and code rules. Commerce cases also need a valid
// signature over a shop equal to the state's tenant.
TEST_F(OAuthCallbackTest, VerifyCallbackTable) {
  struct Case {
    const char* name;
    const OAuthState* state;
    OAuthCallback callback;
    const char* error;
  };
  const Params signed_ok = Signed({{"shop", {kShop}}, {"timestamp", {Stamp(0s)}},
                                   {"state", {"qor_os_x"}}, {"code", {"c"}}});
  // Correctly signed but for a shop other than the tenant, so only the tenant comparison refuses
  // it.
  const Params other_shop = Signed({{"shop", {"other.myshopify.com"}},
                                    {"timestamp", {Stamp(0s)}},
                                    {"state", {"qor_os_x"}},
                                    {"code", {"c"}}});
  // An upper-case shop fails inside the signed-parameter check, so its message differs from the
  // other-shop case.
  const Params upper_shop = Signed({{"shop", {"Cool-store.myshopify.com"}},
                                    {"timestamp", {Stamp(0s)}},
                                    {"state", {"qor_os_x"}},
                                    {"code", {"c"}}});
  // The code-too-long case uses 16385 bytes, one over kMaxCodeBytes. In the state-twice case,
  // Single returns empty, so the state no longer equals the token.
  const Case cases[] = {
      {"plain", &github_, {"qor_os_x", "c", "", {{"state", {"qor_os_x"}}, {"code", {"c"}}}}, ""},
      {"state twice", &github_,
       {"qor_os_x", "c", "", {{"state", {"qor_os_x", "qor_os_x"}}, {"code", {"c"}}}},
       "OAuth callback parameters are invalid"},
      {"code differs", &github_, {"qor_os_x", "c", "", {{"state", {"qor_os_x"}}, {"code", {"d"}}}},
       "OAuth callback parameters are invalid"},
      {"code too long", &github_,
       {"qor_os_x", std::string(16385, 'c'), "",
        {{"state", {"qor_os_x"}}, {"code", {std::string(16385, 'c')}}}},
       "OAuth callback parameters are invalid"},
      {"signed commerce callback", &shopify_, {"qor_os_x", "c", "", signed_ok}, ""},
      {"commerce callback for another shop", &shopify_, {"qor_os_x", "c", "", other_shop},
       "Shopify callback shop is invalid"},
      {"commerce shop differing in case", &shopify_, {"qor_os_x", "c", "", upper_shop},
       "Shopify signed shop is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OAuthCallbackErrorText(exchanger_.VerifyCallback(ctx_, *c.state, c.callback, kNow)),
              c.error);
  }
}

// A cancellation must carry state and error but no code, and it still needs the signed shop to
// equal the tenant.
TEST_F(OAuthCallbackTest, CancellationAndLaunch) {
  const Params cancel = Signed({{"shop", {kShop}},
                                {"timestamp", {Stamp(0s)}},
                                {"state", {"qor_os_x"}},
                                {"error", {"access_denied"}}});
  EXPECT_EQ(OAuthCallbackErrorText(
                exchanger_.VerifyCancellation(ctx_, shopify_, {"qor_os_x", "", "", cancel}, kNow)),
            "");
  // Same signed parameters but a different tenant, so the shop comparison fails.
  OAuthState elsewhere = shopify_;
  elsewhere.tenant = "other.myshopify.com";
  EXPECT_EQ(OAuthCallbackErrorText(
                exchanger_.VerifyCancellation(ctx_, elsewhere, {"qor_os_x", "", "", cancel}, kNow)),
            "Shopify cancellation shop is invalid");

  // An extra host parameter and an empty install intent token do not affect the launch check.
  const Params launch = Signed({{"shop", {kShop}}, {"timestamp", {Stamp(0s)}}, {"host", {"h"}}});
  auto shop = exchanger_.VerifyShopifyLaunch(ctx_, {launch, ""}, kNow);
  ASSERT_TRUE(shop) << shop.error().Message();
  EXPECT_EQ(*shop, kShop);
  // Re-signed after adding an empty code, so the refusal comes from the code and state rule, not
  // from the MAC.
  Params with_code = launch;
  with_code["code"] = {""};
  EXPECT_EQ(
      OAuthCallbackErrorText(exchanger_.VerifyShopifyLaunch(ctx_, {Signed(with_code), ""}, kNow)),
      "Shopify launch parameters are invalid");

  auto install = exchanger_.ShopifyInstallURL(ctx_);
  ASSERT_TRUE(install);
  EXPECT_EQ(*install, "https://admin.shopify.com/oauth/install?client_id=shop+client");
}

}  // namespace
}  // namespace keelhouse::operations
