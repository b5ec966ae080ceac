// HTTPLiveKitControl against the media server's stand-in (the qor-rtc program), with a
// participant joined by a voice token of VoiceGrantIssuer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "services/tidewire/internal/grants/control.hpp"
#include "services/tidewire/internal/grants/grants.hpp"
#include "tools/standins/qor-rtc/testing.hpp"

namespace tidewire::grants {
namespace {

using std::chrono::seconds;

// The key qor-rtc is started with; both the voice issuer and the admin-token signer use it.
const std::string kKey = "qor_mediakey1";
// 40 bytes, above the 32-byte minimum newTokenSigner enforces.
const std::string kControlRtcSecret(40, 'm');

std::string TempDir() {
  const char* base = std::getenv("QOR_TEST_TMPDIR");
  // mkdtemp replaces the six X characters in place, giving a fresh directory per fixture.
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/rtcXXXXXX";
  return ::mkdtemp(tmpl.data());
}

// A media client in the room: joined with the token, and known to be registered once the
// server has answered a ping (the server reads only after registering it).
struct Participant {
  // Shared with the close callback, which may run after this is gone.
  std::shared_ptr<std::promise<qor::net::WsCloseInfo>> closed =
      std::make_shared<std::promise<qor::net::WsCloseInfo>>();
  // Taken once here, because a promise's future can be retrieved only once.
  std::future<qor::net::WsCloseInfo> on_close = closed->get_future();
  std::shared_ptr<qor::net::WebSocket> socket;

  bool Join(qor::net::WsClient& client, const std::string& url) {
    auto ws = client.Connect(qor::Ctx::Background(), url);
    if (!ws) return false;
    socket = *ws;
    socket->Start({.on_message = [](qor::net::WsMessage) {},
                   .on_close = [closed = closed](const qor::net::WsCloseInfo& c) {
                     closed->set_value(c);
                   }});
    std::promise<bool> pong;
    // Join waits for the pong before returning, since the callback writes to this stack-local
    // promise.
    socket->Ping(seconds(5), [&pong](bool ok) { pong.set_value(ok); });
    return pong.get_future().get();
  }
};

class RtcControlTest : public ::testing::Test {
 protected:
  RtcControlTest() : rtc_(QOR_RTC_BIN, TempDir()) {}
  void SetUp() override {
    // Registers the key and secret pair, so tokens signed with kControlRtcSecret are accepted and
    // others answered 401.
    ASSERT_TRUE(rtc_.Start({{kKey, kControlRtcSecret}}));
    client_ = qor::net::Client::Create({}).value();
  }

  // What qor-rtc recorded, oldest first.
  qor::json::Value Served() {
    qor::net::ClientRequest req;
    req.url = rtc_.origin() + "/standin/requests";
    auto res = client_->Do(qor::Ctx::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    // On a failed request, the failure is recorded and a default Value is returned.
    return res ? qor::json::Parse(res->body).value() : qor::json::Value();
  }

  qor::rtc::testing::RtcProcess rtc_;
  std::unique_ptr<qor::net::Client> client_;
  qor::net::WsClient ws_;
};

TEST_F(RtcControlTest, RemoveParticipant) {
  // The public URL only has to pass ValidPublicURL; the participant joins through
  // rtc_.ws_origin(). The TTL of 120 s is within the five-minute cap.
  auto issuer =
      NewVoiceGrantIssuer(kKey, kControlRtcSecret, "ws://127.0.0.1:1", seconds(120)).value();
  const Scope scope{.workspace_id = "ws1", .project_id = "prj1", .channel_id = "chn1"};
  auto voice = issuer.Issue(Principal{.user_id = "user-1", .identity_id = ""}, scope, "gen_7",
                            qor::Time(seconds(1800000000)));
  ASSERT_TRUE(voice) << voice.error().Message();
  // Room and identity come from the issued claims, so removal targets exactly the joined
  // participant.
  const std::string room = voice->claims.video.room;
  const std::string identity = voice->claims.subject;
  Participant participant;
  ASSERT_TRUE(participant.Join(ws_, rtc_.ws_origin() + "/rtc?access_token=" + voice->token));

  // The configured path and query are dropped.
  auto control =
      NewHTTPLiveKitControl(rtc_.origin() + "/prefix?x=1", kKey, kControlRtcSecret).value();
  // Constructs fine because only the secret's length is checked locally; qor-rtc rejects its
  // tokens with 401.
  auto other_secret =
      NewHTTPLiveKitControl(rtc_.origin(), kKey, std::string(40, 'x')).value();
  struct Case {
    const char* name;
    const HTTPLiveKitControl* control;
    std::string room;
    const char* error;  // nullptr: success
    int served_status;  // what qor-rtc answered; 0: nothing sent
  };
  // Order matters. The 401 case runs while the participant is still present, "removed" then drops
  // it, and the last case gets 404 because it is already gone.
  const Case cases[] = {
      {"another secret", other_secret.get(), room, "LiveKit remove participant returned 401", 401},
      {"malformed room", control.get(), "room.1", "LiveKit room or identity is invalid", 0},
      {"removed", control.get(), room, nullptr, 200},
      {"already gone counts as done", control.get(), room, nullptr, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after each call shows whether exactly one request, or none, reached
    // qor-rtc.
    const std::size_t before = Served().elements().size();
    qor::Status got = c.control->RemoveParticipant(qor::Ctx::Background(), c.room, identity);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
    const qor::json::Value served = Served();
    if (c.served_status == 0) {
      EXPECT_EQ(served.elements().size(), before);
      continue;
    }
    ASSERT_EQ(served.elements().size(), before + 1);
    const qor::json::Value& r = served.elements().back();
    EXPECT_EQ(r.Find("path")->string_value(), "/twirp/livekit.RoomService/RemoveParticipant");
    EXPECT_EQ(r.Find("status")->AsInt64().value(), c.served_status);
    EXPECT_EQ(r.Find("body")->string_value(),
              R"({"identity":")" + identity + R"(","room":")" + room + R"("})");
    // Claims are compared only for requests that qor-rtc accepted.
    if (c.served_status == 401) continue;
    const qor::json::Value& claims = *r.Find("claims");
    // The real clock signs here, so nbf and exp are checked relative to the recorded iat: iat - 5
    // and iat + 60.
    const std::int64_t iat = claims.Find("iat")->AsInt64().value();
    EXPECT_EQ(qor::json::Encode(claims),
              R"({"iss":")" + kKey + R"(","sub":"tidewire","jti":"admin_)" + room + "_" +
                  identity + R"(","iat":)" + std::to_string(iat) +
                  R"(,"iat_ns":0,"authz_at_ns":0,"nbf":)" + std::to_string(iat - 5) +
                  R"(,"exp":)" + std::to_string(iat + 60) + R"(,"video":{"roomAdmin":true,)" +
                  R"("room":")" + room +
                  R"(","canPublish":false,"canSubscribe":false,"canPublishData":false},)" +
                  R"("attributes":null})");
  }
  // The 200 case removed the participant, so its socket must close with a normal closure within
  // five seconds.
  ASSERT_EQ(participant.on_close.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(participant.on_close.get().code, qor::net::kWsNormalClosure);
}

}  // namespace
}  // namespace tidewire::grants
