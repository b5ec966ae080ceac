/*
 * Tests both HTTP control clients against an in-process HTTP server that replies as each case sets
 * and records every request. Removal runs on a fixed clock, so the verified admin-token claims are
 * compared byte for byte. Each case checks that exactly one POST went out with the expected
 * target, body and headers, and invalid identifiers are checked to send nothing. A last test pins
 * each factory error message.
 */
#include "services/tidewire/internal/grants/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/testkit/standin_http.hpp"

namespace tidewire::grants {
namespace {

using qor::testkit::StandinReply;
using std::chrono::seconds;

// 32 bytes, the minimum the signer accepts; 31 fails in NewControls.Checks.
const std::string kSecret(32, 's');
const std::string kControlToken(40, 'c');
// A fixed time gives known stamps: iat 1800000000, nbf 1799999995, exp 1800000060.
const qor::Time kControlT{seconds(1800000000)};

// Success when error is null, else exactly that message.
void ExpectOutcome(const qor::Status& got, const char* error) {
  if (error == nullptr) {
    EXPECT_TRUE(got) << got.error().Message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), error);
  }
}

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() : clock_(kControlT) {}
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  qor::FakeClock clock_;
  qor::testkit::StandinHttp standin_;
};

TEST_F(ControlTest, RemoveParticipant) {
  // The configured path and query are dropped.
  auto control = NewHTTPLiveKitControl(standin_.base_url() + "/prefix?x=1", "APIkey1", kSecret,
                                       nullptr, clock_)
                     .value();
  struct Case {
    const char* name;
    StandinReply reply;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"200", StandinReply::Text(200, "{}"), nullptr},
      {"404 counts as gone", StandinReply::Text(404, "not found"), nullptr},
      {"302 not followed", StandinReply::Redirect(302, "/elsewhere"),
       "LiveKit remove participant returned 302"},
      {"500", StandinReply::Text(500, "boom"), "LiveKit remove participant returned 500"},
      {"oversized reply decided by status", StandinReply::Oversized(1 << 20), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = standin_.request_count();
    // Each case replaces the reply before calling, so cases do not depend on each other's replies.
    standin_.SetDefaultReply(c.reply);
    qor::Status got = control->RemoveParticipant(qor::Ctx::Background(), "room1", "ident1");
    ExpectOutcome(got, c.error);
    ASSERT_EQ(standin_.request_count(), before + 1);
    const auto req = standin_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/twirp/livekit.RoomService/RemoveParticipant");
    EXPECT_EQ(req.body, R"({"identity":"ident1","room":"room1"})");
    EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/json");
    const std::string auth(req.Header("Authorization").value_or(""));
    ASSERT_TRUE(auth.starts_with("Bearer "));
    // substr(7) drops "Bearer "; a signer over the same secret checks the signature and returns
    // the claims JSON.
    auto claims = newTokenSigner(kSecret).value().VerifiedClaimsJSON(auth.substr(7));
    ASSERT_TRUE(claims);
    EXPECT_EQ(*claims,
              R"({"iss":"APIkey1","sub":"tidewire","jti":"admin_room1_ident1","iat":1800000000,)"
              R"("iat_ns":0,"authz_at_ns":0,"nbf":1799999995,"exp":1800000060,)"
              R"("video":{"roomAdmin":true,"room":"room1","canPublish":false,)"
              R"("canSubscribe":false,"canPublishData":false},"attributes":null})");
  }
  const std::size_t before = standin_.request_count();
  // The dot makes the room invalid, and the unchanged request count shows nothing was sent.
  EXPECT_EQ(control->RemoveParticipant(qor::Ctx::Background(), "room.1", "ident1")
                .error()
                .Message(),
            "LiveKit room or identity is invalid");
  EXPECT_EQ(standin_.request_count(), before);
}

TEST_F(ControlTest, DisconnectGrant) {
  auto control =
      NewHTTPDocumentControl(standin_.base_url() + "/prefix/", " " + kControlToken).value();
  struct Case {
    const char* name;
    StandinReply reply;
    const char* error;
  };
  const Case cases[] = {
      {"200", StandinReply::Text(200, "{}"), nullptr},
      {"204", StandinReply::Text(204, ""), nullptr},
      {"404 is a failure", StandinReply::Text(404, "nope"), "Hocuspocus disconnect returned 404"},
      {"302 not followed", StandinReply::Redirect(302, "/x"),
       "Hocuspocus disconnect returned 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = standin_.request_count();
    standin_.SetDefaultReply(c.reply);
    qor::Status got = control->DisconnectGrant(qor::Ctx::Background(), "dgr_abc");
    ExpectOutcome(got, c.error);
    ASSERT_EQ(standin_.request_count(), before + 1);
    const auto req = standin_.requests().back();
    EXPECT_EQ(req.target, "/internal/disconnect");
    EXPECT_EQ(req.body, R"({"grantId":"dgr_abc"})");
    // The configured token, untrimmed (the stand-in trims the header value it records).
    EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer  " + kControlToken);
  }
  const std::size_t before = standin_.request_count();
  EXPECT_EQ(control->DisconnectGrant(qor::Ctx::Background(), "dgr/abc").error().Message(),
            "document grant id is invalid");
  EXPECT_EQ(standin_.request_count(), before);
}

TEST(NewControls, Checks) {
  // Each call trips one check: a non-loopback host, a 31-byte secret, a dotted API key, a token of
  // only space and tab, and an ftp scheme. The URL errors carry each factory's own label.
  EXPECT_EQ(NewHTTPLiveKitControl("http://example.com", "APIkey1", kSecret).error().Message(),
            "LiveKit control URL must use loopback or Kubernetes service DNS");
  EXPECT_EQ(NewHTTPLiveKitControl("http://127.0.0.1:7880", "APIkey1", std::string(31, 's'))
                .error()
                .Message(),
            "signing key must contain at least 32 bytes");
  EXPECT_EQ(NewHTTPLiveKitControl("http://127.0.0.1:7880", "API.key", kSecret).error().Message(),
            "LiveKit API key is invalid");
  EXPECT_EQ(NewHTTPDocumentControl("http://127.0.0.1:1", " \t").error().Message(),
            "Hocuspocus control token is required");
  EXPECT_EQ(NewHTTPDocumentControl("ftp://127.0.0.1:1", "tok").error().Message(),
            "Hocuspocus control URL is unsafe");
}

}  // namespace
}  // namespace tidewire::grants
