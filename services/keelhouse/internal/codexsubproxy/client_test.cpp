/*
 * Checks ParseLenientNumber against a table of texts. It then runs the codex client against a
 * local SubproxyServer in codex shape, which records each request and takes scripted faults and
 * payloads. The client tests cover the origin error texts, the fallback from an empty admin key to
 * the inference key, how a 401 maps to both sentinels, and the lenient decoding of quota values
 * followed by their re-encoding. Each test fixture starts its own server in SetUp.
 */
#include "services/keelhouse/internal/codexsubproxy/client.hpp"

#include <gtest/gtest.h>

#include "libs/base/strcat.hpp"

#include "tools/standins/subproxy/testing.hpp"

namespace keelhouse::codexsubproxy {
namespace {

using namespace std::chrono_literals;
using qor::subproxy::Shape;
using qor::subproxy::testing::SubproxyServer;

constexpr const char* kAdminKey = "admin-key-0123456789";
constexpr const char* kAPIKey = "inference-key-0123456789";

// Each call gets a fresh 10 s deadline, so a hung server fails the test instead of blocking it.
qor::Ctx Ctx() { return qor::Ctx::Background().WithTimeout(10s); }

TEST(CodexLenientNumber, Texts) {
  struct Case {
    const char* text;
    int64_t want;  // starting from 7
  };
  // Cases expecting 7 are texts the parser rejects: null, empty after trimming, not a number, or
  // out of range (1e30).
  const Case kCases[] = {
      {"42", 42},        {"\"42\"", 42}, {" \"12.9\" ", 12}, {"57.9", 57},  {"-3.7", -3},
      {"null", 7},       {"\"\"", 7},    {"", 7},            {"\"word\"", 7}, {"1e2", 100},
      {"1e30", 7},       {"\"\"\"5\"\"\"", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int64_t value = 7;
    ParseLenientNumber(c.text, value);
    EXPECT_EQ(value, c.want);
  }
}

class CodexClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.Start()); }
  std::string LastAuthorization() {
    qor::json::Value all = proxy_.Requests();
    return all.elements().empty() ? "<none>"
                                  : all.elements().back().Find("authorization")->string_value();
  }
  // The server is given the inference key in both key positions, so a client that sends the
  // inference key on /admin paths is accepted.
  SubproxyServer proxy_{Shape::kCodex, kAPIKey, kAPIKey};
};

TEST_F(CodexClientTest, OriginTextsNameCodex) {
  // Only http and https schemes are accepted, and the error text names codex.
  auto ftp = New("ftp://" + proxy_.address(), kAPIKey, kAdminKey);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "codex sub-proxy origin must be http(s)");
  // A trailing path on the origin is refused, even a short one such as "/x/".
  auto path = New(proxy_.origin() + "/x/", kAPIKey, kAdminKey);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "codex sub-proxy origin must not carry a path");
}

TEST_F(CodexClientTest, EmptyAdminKeyFallsBackToTheInferenceKey) {
  auto client = New(proxy_.origin(), kAPIKey, "");
  ASSERT_TRUE(client) << client.error().Message();
  auto start = (*client)->OAuthStart(Ctx());
  ASSERT_TRUE(start) << start.error().Message();
  // OAuthStart goes to an /admin path. With an empty admin key, the header checked below must
  // carry the inference key.
  EXPECT_EQ(start->redirect_uri, "http://localhost:1455/auth/callback");
  EXPECT_EQ(LastAuthorization(), qor::StrCat("Bearer ", kAPIKey));

  // Script answers 204 when it accepts a scenario. This fault makes /admin/oauth/start answer 401
  // on the next call.
  ASSERT_EQ(proxy_.Script(R"({"faults":[{"path":"/admin/oauth/start","status":401}]})"), 204);
  auto refused = (*client)->OAuthStart(Ctx());
  ASSERT_FALSE(refused);
  // A 401 matches ErrUnauthorized and also ErrUpstream, and the message chains the upstream text,
  // the credential text and the status.
  EXPECT_TRUE(refused.error().Is(ErrUnauthorized));
  EXPECT_TRUE(refused.error().Is(ErrUpstream));
  EXPECT_EQ(refused.error().Message(),
            "codex sub-proxy request failed: codex sub-proxy rejected the credential: status 401");
}

TEST_F(CodexClientTest, QuotaValuesDecodeLeniently) {
  auto client = New(proxy_.origin(), kAPIKey, kAPIKey);
  ASSERT_TRUE(client);
  // Quota values arrive as a number, a quoted number, a quoted decimal, null and an empty string,
  // to exercise each lenient path.
  ASSERT_EQ(proxy_.Script(R"({"accounts":[
      {"id":"a1","quota":{"primary_used_percent":42,"secondary_used_percent":"42"}},
      {"id":"a2","quota":{"plan":"plus","primary_used_percent":"12.9","secondary_used_percent":null}},
      {"id":"a3","quota":{"primary_used_percent":""},"limited_models_for_s":{"o3":60}}]})"),
            204);
  auto d = (*client)->Diagnostics(Ctx());
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->accounts.size(), 3u);
  // The script gives no version, so this value comes from the server itself.
  EXPECT_EQ(d->codex_cli_version, "0.9.0");
  const Quota& q1 = *d->accounts[0].quota;
  EXPECT_EQ(q1.primary_used_percent, 42);
  EXPECT_EQ(q1.secondary_used_percent, 42);
  const Quota& q2 = *d->accounts[1].quota;
  // "12.9" is truncated to 12, while null leaves the field without a value.
  EXPECT_EQ(q2.primary_used_percent, 12);
  EXPECT_FALSE(q2.secondary_used_percent.has_value());
  const Quota& q3 = *d->accounts[2].quota;
  // "" is present but does not parse, so it becomes 0. The absent secondary field stays nullopt.
  EXPECT_EQ(q3.primary_used_percent, 0);
  EXPECT_FALSE(q3.secondary_used_percent.has_value());

  std::string encoded;
  qor::json::Writer w(encoded);
  WriteJson(w, d->accounts[1]);
  // For a2, the empty plan, empty model map and nullopt secondary are all left out, but the
  // account's scalar fields are written even at their defaults.
  EXPECT_EQ(encoded,
            R"({"id":"a2","name":"","priority":0,"managed":false,"limited":false,)"
            R"("has_refresh_token":false,"expires_at_ms":0,)"
            R"("quota":{"plan":"plus","primary_used_percent":12}})");
  encoded.clear();
  qor::json::Writer w3(encoded);
  WriteJson(w3, d->accounts[2]);
  // limited_models_for_s is written before quota, and a present 0 percent is kept.
  EXPECT_NE(encoded.find(R"("limited_models_for_s":{"o3":60},"quota":{"primary_used_percent":0})"),
            std::string::npos)
      << encoded;
}

}  // namespace
}  // namespace keelhouse::codexsubproxy
