#include "tools/standins/qor-rtc/rtc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/proc/proc.hpp"
#include "tools/standins/qor-rtc/testing.hpp"

namespace qor::rtc {
namespace {

using std::chrono::seconds;

// One secret serves both the fixtures' key map and Jwt's default, so default tokens verify under
// "qor_key1".
const std::string kSecret(40, 'k');
// Fixed instant that the FakeClock and the verification cases use as now.
const Time kNow{seconds(1800000000)};

// The signing input is the two encoded parts joined by a dot; the header parameter lets cases
// change alg and typ.
std::string Jwt(std::string_view claims, std::string_view secret = kSecret,
                std::string_view header = R"({"alg":"HS256","typ":"JWT"})") {
  const std::string signing = crypto::Base64UrlRaw(header) + "." + crypto::Base64UrlRaw(claims);
  return signing + "." + crypto::Base64UrlRaw(crypto::HmacSha256(secret, signing));
}

// Defaults give nbf 5 s before kNow and exp 60 s after it, so an untouched token verifies; iss
// picks the key.
std::string Claims(std::string_view video, std::int64_t nbf = 1800000000 - 5,
                   std::int64_t exp = 1800000060, std::string_view iss = "qor_key1") {
  return R"({"iss":")" + std::string(iss) + R"(","sub":"ident1","nbf":)" + std::to_string(nbf) +
         R"(,"exp":)" + std::to_string(exp) + R"(,"video":)" + std::string(video) + "}";
}

// kAdminVideo has no roomJoin, so Join refuses it; kJoinVideo has no roomAdmin, so removal refuses
// it.
const std::string kAdminVideo = R"({"roomAdmin":true,"room":"room1"})";
const std::string kJoinVideo = R"({"roomJoin":true,"room":"room1"})";

// Only the accepted case checks values (port 7880, key "qor_k"). Each refused case checks the
// message of the first check that fails; a missing port and a port of 65536 share one message.
TEST(ParseConfig, Cases) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"as the supervisor writes it",
       R"({"bind_addresses":["127.0.0.1"],"keys":{"qor_k":"s"},"logging":{"level":"warn"},)"
       R"("port":7880,"rtc":{"udp_port":7442}})",
       nullptr},
      {"not JSON", "bind_addresses: [127.0.0.1]", "configuration is not a JSON object"},
      {"no address", R"({"bind_addresses":[],"keys":{"k":"s"},"port":1})",
       "bind_addresses must list at least one address"},
      {"port too large", R"({"bind_addresses":["127.0.0.1"],"keys":{"k":"s"},"port":65536})",
       "port must be an integer from 0 to 65535"},
      {"port missing", R"({"bind_addresses":["127.0.0.1"],"keys":{"k":"s"}})",
       "port must be an integer from 0 to 65535"},
      {"no keys", R"({"bind_addresses":["127.0.0.1"],"keys":{},"port":1})",
       "keys must name at least one API key"},
      {"empty secret", R"({"bind_addresses":["127.0.0.1"],"keys":{"k":""},"port":1})",
       "keys must map API key names to secrets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseConfig(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->port, 7880);
      EXPECT_EQ(got->keys.at("qor_k"), "s");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// "at its exp second" uses exp equal to kNow, which counts as expired. "before its nbf" sets nbf
// one second after kNow. "alg none" is refused at the header, before any key lookup.
TEST(VerifyToken, Cases) {
  const std::map<std::string, std::string> keys = {{"qor_key1", kSecret}};
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // nullptr: verified
  };
  const Case cases[] = {
      {"valid", Jwt(Claims(kAdminVideo)), nullptr},
      {"header without typ", Jwt(Claims(kAdminVideo), kSecret, R"({"alg":"HS256"})"), nullptr},
      {"other secret", Jwt(Claims(kAdminVideo), std::string(40, 'x')),
       "token signature is invalid"},
      {"unknown key", Jwt(Claims(kAdminVideo, 1800000000 - 5, 1800000060, "other")),
       "token issuer is unknown"},
      {"at its exp second", Jwt(Claims(kAdminVideo, 1799999990, 1800000000)),
       "token has expired"},
      {"before its nbf", Jwt(Claims(kAdminVideo, 1800000001)), "token is not valid yet"},
      {"alg none", Jwt(Claims(kAdminVideo), kSecret, R"({"alg":"none"})"),
       "token is not signed with HS256"},
      {"two parts", "abc.def", "token is not a JWT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyToken(c.token, keys, kNow);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->room_admin);
      EXPECT_EQ(got->room, "room1");
      EXPECT_EQ(got->subject, "ident1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// clock_ is declared before rtc_, so it outlives the Rtc that keeps a pointer to it. TearDown
// shuts the server down before resetting rtc_, so no handler runs against a freed Rtc.
class RtcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.bind_addresses = {"127.0.0.1"};
    config.keys = {{"qor_key1", kSecret}};
    rtc_ = std::make_unique<Rtc>(config, clock_);
    auto server = net::Server::Listen({}, [this](net::Request& req) { return rtc_->Serve(req); });
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    server_->Start();
    client_ = net::Client::Create({}).value();
  }
  void TearDown() override {
    (void)server_->Shutdown(seconds(5));
    rtc_.reset();
  }

  net::ClientResponse Remove(const std::string& token, std::string_view body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + server_->address() + "/twirp/livekit.RoomService/RemoveParticipant";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = body;
    return client_->Do(Ctx::Background(), req).value();
  }
  // The token goes into the query unescaped; base64url characters and dots need no escaping there.
  Result<std::shared_ptr<net::WebSocket>> Join(const std::string& token) {
    return ws_.Connect(Ctx::Background(), "ws://" + server_->address() + "/rtc?access_token=" + token);
  }

  FakeClock clock_{kNow};
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<net::Client> client_;
  net::WsClient ws_;
};

// The participant is added in the upgrade callback, which can finish after Connect returns, so the
// test polls up to 200 × 5 ms before asserting one.
TEST_F(RtcServerTest, JoinAndRemove) {
  auto joined = Join(Jwt(Claims(kJoinVideo)));
  ASSERT_TRUE(joined) << joined.error().Message();
  for (int i = 0; i < 200 && rtc_->Participants("room1", "ident1") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rtc_->Participants("room1", "ident1"), 1u);

  struct Case {
    const char* name;
    std::string token;
    std::string body;
    int status;
  };
  // Token problems give 401 and lookups that find nothing give 404. The "unknown room" token
  // administers room9, so it passes the admin check and fails on the registry lookup.
  const Case refusals[] = {
      {"join token is no admin token", Jwt(Claims(kJoinVideo)),
       R"({"room":"room1","identity":"ident1"})", 401},
      {"admin of another room", Jwt(Claims(R"({"roomAdmin":true,"room":"room2"})")),
       R"({"room":"room1","identity":"ident1"})", 401},
      {"expired admin token", Jwt(Claims(kAdminVideo, 1799999000, 1800000000)),
       R"({"room":"room1","identity":"ident1"})", 401},
      {"unknown participant", Jwt(Claims(kAdminVideo)), R"({"room":"room1","identity":"x"})",
       404},
      {"unknown room", Jwt(Claims(R"({"roomAdmin":true,"room":"room9"})")),
       R"({"room":"room9","identity":"ident1"})", 404},
  };
  // After each refusal the participant must still be counted, since a refusal changes no registry
  // state.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Remove(c.token, c.body).head.status, c.status);
    EXPECT_EQ(rtc_->Participants("room1", "ident1"), 1u);
  }

  // Members are in a different order than in the refusals; the body is parsed as JSON, so the
  // order does not matter.
  auto removed = Remove(Jwt(Claims(kAdminVideo)), R"({"identity":"ident1","room":"room1"})");
  EXPECT_EQ(removed.head.status, 200);
  // Receive returns false once the server's close arrives.
  EXPECT_FALSE((*joined)->Receive(seconds(5)));  // reads up to the server's close
  auto closed = (*joined)->close_info();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, net::kWsNormalClosure);
  // Zero right away, because the removed flag is set before the 200 is sent, even if Leave has not
  // yet run.
  EXPECT_EQ(rtc_->Participants("room1", "ident1"), 0u);
  // Gone: the room is unknown now.
  EXPECT_EQ(Remove(Jwt(Claims(kAdminVideo)), R"({"identity":"ident1","room":"room1"})").head.status,
            404);

  // The join was served first and recorded as 101; the last record is the repeated removal, with
  // its body as sent.
  const auto served = rtc_->served();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.front().path, "/rtc");
  EXPECT_EQ(served.front().status, 101);
  EXPECT_EQ(served.back().status, 404);
  EXPECT_EQ(served.back().body, R"({"identity":"ident1","room":"room1"})");
}

// Each token is refused before the upgrade, so the handshake fails and the out-parameter carries
// the 401 status.
TEST_F(RtcServerTest, JoinRefused) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"admin token cannot join", Jwt(Claims(kAdminVideo))},
      {"other secret", Jwt(Claims(kJoinVideo), std::string(40, 'x'))},
      {"no room", Jwt(Claims(R"({"roomJoin":true})"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::WsHandshakeResponse response;
    auto joined = ws_.Connect(Ctx::Background(),
                              "ws://" + server_->address() + "/rtc?access_token=" + c.token, {},
                              &response);
    EXPECT_FALSE(joined);
    EXPECT_EQ(response.status, 401);
  }
}

// mkdtemp replaces XXXXXX in place; QOR_TEST_TMPDIR, when set, replaces /tmp as the base.
std::string TempDir() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/rtcXXXXXX";
  return ::mkdtemp(tmpl.data());
}

// The running program must answer 200 on "/". Started with no arguments, or with a config path
// that does not exist, it must exit with status 1.
TEST(RtcProgram, ServesWithItsConfigurationAndStopsWithoutOne) {
  testing::RtcProcess rtc(QOR_RTC_BIN, TempDir());
  ASSERT_TRUE(rtc.Start({{"qor_key1", kSecret}}));
  auto client = net::Client::Create({}).value();
  net::ClientRequest get;
  get.url = rtc.origin() + "/";
  auto root = client->Do(Ctx::Background(), get);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->head.status, 200);

  proc::Spawner spawner;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"no arguments", {}},
      {"missing file", {"--config", TempDir() + "/absent.yaml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Command command;
    command.path = QOR_RTC_BIN;
    command.args = c.args;
    auto child = spawner.Spawn(command);
    ASSERT_TRUE(child) << child.error().Message();
    auto status = (*child)->WaitExit(seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
  }
}

}  // namespace
}  // namespace qor::rtc
