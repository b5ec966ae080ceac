#include "services/keelhouse/internal/claudesubproxy/client.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"

#include "tools/standins/subproxy/testing.hpp"

namespace keelhouse::claudesubproxy {
namespace {

using namespace std::chrono_literals;
using qor::subproxy::Shape;
using qor::subproxy::testing::SubproxyServer;

constexpr const char* kAdminKey = "admin-key-0123456789";
constexpr const char* kAPIKey = "inference-key-0123456789";

qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(10s); }

class ClaudeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.Start()); }

  std::unique_ptr<Client> Make(std::string origin, std::string admin = kAdminKey) {
    auto c = New(origin, kAPIKey, std::move(admin));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // The one recorded request's member.
  std::string Last(std::string_view member) {
    qor::json::Value all = proxy_.Requests();
    if (all.elements().empty()) return "<none>";
    const qor::json::Value* v = all.elements().back().Find(member);
    return v != nullptr ? v->string_value() : "<absent>";
  }

  SubproxyServer proxy_{Shape::kClaude, kAdminKey, kAPIKey};
};

TEST_F(ClaudeClientTest, Origins) {
  struct Case {
    const char* name;
    std::string origin;
    const char* error;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"trailing slashes", " " + proxy_.origin() + "/// ", nullptr},
      {"a path", proxy_.origin() + "/proxy", "claude sub-proxy origin must not carry a path"},
      {"ftp", "ftp://" + proxy_.address(), "claude sub-proxy origin must be http(s)"},
      {"user information", "http://u:p@" + proxy_.address(),
       "claude sub-proxy origin must be a bare http(s) origin"},
      {"a query", proxy_.origin() + "?x=1", "claude sub-proxy origin must be a bare http(s) origin"},
      {"a fragment", proxy_.origin() + "#f", "claude sub-proxy origin must be a bare http(s) origin"},
      {"no host", "http://", "claude sub-proxy origin must be a bare http(s) origin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = New(c.origin, kAPIKey, kAdminKey);
    if (c.error != nullptr) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->ProviderBaseURL(), proxy_.origin() + "/v1");
    EXPECT_EQ((*client)->APIKey(), kAPIKey);
    ASSERT_TRUE((*client)->Diagnostics(Ctx()));
    EXPECT_EQ(Last("target"), "/admin/diagnostics");
    EXPECT_EQ(Last("authorization"), qor::StrCat("Bearer ", kAdminKey));
  }
}

TEST_F(ClaudeClientTest, StatusesAndBodies) {
  auto client = Make(proxy_.origin());
  ASSERT_TRUE(client);

  ASSERT_EQ(proxy_.Script(R"({"faults":[{"path":"/admin/oauth/start","status":302}]})"), 204);
  auto redirected = client->OAuthStart(Ctx());
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().Is(ErrUpstream));
  EXPECT_FALSE(redirected.error().Is(ErrUnauthorized));
  EXPECT_EQ(redirected.error().Message(), "claude sub-proxy request failed: status 302");
  EXPECT_EQ(proxy_.Requests().elements().size(), 1u);  // not followed

  ASSERT_EQ(proxy_.Script(R"({"faults":[{"path":"/v1/models","status":403}]})"), 204);
  auto refused = client->ModelDetails(Ctx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrUnauthorized));
  EXPECT_TRUE(refused.error().Is(ErrUpstream));
  EXPECT_EQ(refused.error().Message(),
            "claude sub-proxy request failed: claude sub-proxy rejected the credential: "
            "status 403");
  EXPECT_EQ(Last("authorization"), qor::StrCat("Bearer ", kAPIKey));

  ASSERT_EQ(proxy_.Script(R"({"faults":[{"path":"/admin/oauth/complete","empty":true}]})"), 204);
  auto zero = client->OAuthComplete(Ctx(), "st", "code");
  ASSERT_TRUE(zero) << zero.error().Message();
  EXPECT_EQ(zero->id, "");
  EXPECT_EQ(zero->name, "");
  EXPECT_EQ(zero->expires_at_ms, 0);
  EXPECT_EQ(Last("body"), R"({"state":"st","code":"code"})");

  ASSERT_EQ(
      proxy_.Script(R"({"faults":[{"path":"/admin/oauth/complete","oversized":1100000}]})"), 204);
  auto large = client->OAuthComplete(Ctx(), "st", "code");
  ASSERT_FALSE(large);
  EXPECT_FALSE(large.error().Is(ErrUpstream));
  EXPECT_TRUE(large.error().Message().starts_with("claude sub-proxy response: "))
      << large.error().Message();

  auto account = client->OAuthComplete(Ctx(), "st", "ann");
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->name, "ann@example.com");

  ASSERT_EQ(proxy_.Script(R"({"faults":[{"path":"/admin/diagnostics","status":503}]})"), 204);
  auto down = client->Diagnostics(Ctx());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "claude sub-proxy request failed: status 503");

  proxy_.Stop();
  auto unreachable = client->Diagnostics(Ctx());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Is(ErrUpstream));
  EXPECT_FALSE(unreachable.error().Is(ErrUnauthorized));
  EXPECT_TRUE(unreachable.error().Message().starts_with("claude sub-proxy request failed: "));
}

TEST_F(ClaudeClientTest, ModelsAndDiagnostics) {
  auto client = Make(proxy_.origin());
  ASSERT_TRUE(client);
  ASSERT_EQ(proxy_.Script(R"({"models":[{"id":""},{"id":"m1","capabilities":[],"extra":1},
      {"id":"m2","input_modalities":["text"]}]})"), 204);
  auto details = client->ModelDetails(Ctx());
  ASSERT_TRUE(details) << details.error().Message();
  ASSERT_EQ(details->size(), 2u);
  EXPECT_EQ((*details)[0].id, "m1");
  ASSERT_TRUE((*details)[0].capabilities.has_value());
  EXPECT_TRUE((*details)[0].capabilities->empty());
  EXPECT_FALSE((*details)[0].input_modalities.has_value());
  EXPECT_FALSE((*details)[1].capabilities.has_value());
  EXPECT_EQ(client->Models(Ctx()).value(), (std::vector<std::string>{"m1", "m2"}));

  ASSERT_EQ(proxy_.Script(R"({"models":[]})"), 204);
  auto none = client->Models(Ctx());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_EQ(proxy_.Script(R"({"omit_accounts":true})"), 204);
  auto diagnostics = client->Diagnostics(Ctx());
  ASSERT_TRUE(diagnostics) << diagnostics.error().Message();
  EXPECT_TRUE(diagnostics->accounts.empty());
  std::string encoded;
  qor::json::Writer w(encoded);
  WriteJson(w, *diagnostics);
  EXPECT_EQ(encoded,
            R"({"status":"ok","transport":"oauth","cc_version":"2.1.0","accounts":[]})");
}

TEST_F(ClaudeClientTest, AccountsAndKeys) {
  auto client = Make(proxy_.origin());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->DeleteAccount(Ctx(), "a/b c"));
  EXPECT_EQ(Last("method"), "DELETE");
  EXPECT_EQ(Last("target"), "/admin/accounts/a%2Fb%20c");

  // Without an admin key the admin paths carry no credential at all.
  auto keyless = Make(proxy_.origin(), "");
  ASSERT_TRUE(keyless);
  auto start = keyless->OAuthStart(Ctx());
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Is(ErrUnauthorized));
  EXPECT_EQ(Last("target"), "/admin/oauth/start");
  EXPECT_EQ(Last("authorization"), "");
  EXPECT_EQ(Last("body"), "{}");
}

}  // namespace
}  // namespace keelhouse::claudesubproxy
