// tidewire's computer host sockets: the frames a registered host sends, one a line, through the
// real relay on loopback, with a ticket inspection that accepts "host" (and "other-host", a
// host ticket of another user) and "op", an operator of the same computer. Odd first byte: an
// operator's call is pending on the host while the frames go, and "$ID" in them is its id.
// Properties: the host is greeted with "ready" whatever follows; a call answered 200 carries
// exactly the result of a "result" frame the host sent for its id, and otherwise ends in one of
// the relay's own refusals; once the host leaves, nothing stays pending and its computer is
// reported disconnected exactly once.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "fuzz/check.hpp"
#include "fuzz/lines.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/net/server.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/internal/computer_relay/computers.hpp"
#include "services/tidewire/internal/grants/grants.hpp"

namespace relay = tidewire::computer_relay;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxFrames = 32;

class Inspector final : public relay::ComputerIntrospector {
 public:
  qor::Result<relay::ComputerClaims> InspectComputer(const qor::Ctx&, std::string_view token,
                                                     std::string_view action) const override {
    if (action == "disconnect") ++disconnects;
    relay::ComputerClaims c;
    c.workspace_id = "ws1";
    c.computer_id = "comp1";
    c.user_id = "user-1";
    c.generation = 1;
    c.kind = "host";
    c.expires = 1900000000;
    if (token == "op") {
      c.kind = "operator";
    } else if (token == "other-host") {
      c.user_id = "user-2";
    } else if (token != "host") {
      return qor::Fail(qor::ErrorKind::kForbidden, "ticket refused");
    }
    return c;
  }
  mutable std::atomic<int> disconnects{0};
};

class NoMedia final : public tidewire::grants::MediaControl {
 public:
  qor::Status RemoveParticipant(const qor::Ctx&, std::string_view,
                                std::string_view) const override {
    return qor::Ok();
  }
};

// What the relay reads of a host frame, decoded the way it decodes one.
struct Frame {
  std::string type;
  std::string id;
  qor::json::Raw result;
};

void DecodeJson(qor::json::ObjectReader& o, Frame& f) {
  o.Field("type", f.type);
  o.Field("id", f.id);
  o.Field("result", f.result);
}

struct World {
  Inspector inspector;
  NoMedia media;
  std::unique_ptr<tidewire::grants::VoiceGrantIssuer> voice;
  std::unique_ptr<relay::computerRelay> computers;
  std::unique_ptr<qor::net::Server> server;
  std::unique_ptr<qor::net::WsClient> client;
};
World* world = nullptr;

qor::net::Response Serve(qor::net::Request& req) {
  auto admitted = world->computers->admitHost(req);
  if (auto* refused = std::get_if<relay::computerAnswer>(&admitted)) {
    return qor::net::Response::Text(refused->status, refused->detail);
  }
  return world->computers->acceptHost(req, std::get<relay::hostAdmission>(std::move(admitted)));
}

std::string Replace(std::string_view line, std::string_view id) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = line.find("$ID", at);
    out.append(line.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(id);
    at = hit + 3;
  }
}

template <class Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  auto voice = tidewire::grants::NewVoiceGrantIssuer(
      "APIfuzz", "fuzz-media-secret-0123456789abcdef", "ws://127.0.0.1:7880", 120s);
  if (!voice) std::abort();
  world->voice = std::make_unique<tidewire::grants::VoiceGrantIssuer>(std::move(*voice));
  relay::computerTimings timings;
  timings.host_silence = 500ms;
  timings.invoke = 200ms;
  timings.disconnect = 500ms;
  timings.cancel = 200ms;
  world->computers = std::make_unique<relay::computerRelay>(
      world->inspector, *world->voice, world->media, std::vector<std::string>{},
      qor::DefaultClock(), timings);
  qor::net::ServerOptions options;
  options.worker_threads = 2;
  auto listening = qor::net::Server::Listen(std::move(options), Serve);
  if (!listening) std::abort();
  world->server = std::move(*listening);
  world->server->Start();
  world->client = std::make_unique<qor::net::WsClient>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool call = (data[0] & 1) != 0;
  std::string_view rest = qor::fuzz::Bytes(data + 1, size - 1);
  const int disconnects = world->inspector.disconnects.load();

  qor::net::WsConnectOptions options;
  options.subprotocols = {std::string(relay::kHostSubprotocol), "computer-token.host"};
  auto host =
      world->client->Connect(qor::Ctx::Background(),
                             "ws://" + world->server->address() + "/v1/computers/host/ws", options);
  QOR_FUZZ_CHECK(host.has_value());
  auto ready = (*host)->Receive(5s);
  QOR_FUZZ_CHECK(ready.has_value() && qor::text::TrimSpace(ready->data) ==
                                          R"({"type":"ready","protocol":"client-capabilities/2"})");

  std::future<relay::computerAnswer> answer;
  std::string id = "none";
  if (call) {
    // The relay registers the socket on its own task; the call may race it, so retry the
    // disconnected answer a few times.
    answer = std::async(std::launch::async, [] {
      relay::computerAnswer a;
      for (int i = 0; i < 500; ++i) {
        a = world->computers->invoke(qor::Ctx::Background(),
                                     {.token = "op", .tool = "shell", .args = {}});
        if (a.detail != "Computer disconnected") break;
        std::this_thread::sleep_for(10ms);
      }
      return a;
    });
    auto frame = (*host)->Receive(5s);
    QOR_FUZZ_CHECK(frame.has_value());
    Frame sent;
    QOR_FUZZ_CHECK(qor::json::Decode(frame->data, sent, tidewire::kLenientDecode));
    QOR_FUZZ_CHECK(sent.type == "call" && sent.id.starts_with("computer_call_"));
    id = sent.id;
  }

  std::set<std::string> results;  // what the host answered for the call
  for (std::size_t n = 0; n < kMaxFrames && !rest.empty(); ++n) {
    std::string text = Replace(qor::fuzz::TakeLine(rest), id);
    Frame frame;
    if (qor::json::Decode(text, frame, tidewire::kLenientDecode) && frame.type == "result" &&
        frame.id == id) {
      results.insert(frame.result.text);
    }
    if (!(*host)->Send(std::move(text))) break;
  }

  if (call) {
    relay::computerAnswer a = answer.get();
    if (a.status == 200) {
      QOR_FUZZ_CHECK(results.contains(a.body));
    } else {
      QOR_FUZZ_CHECK(a.status == 409 || a.status == 502 || a.status == 504);
    }
  }
  (*host)->Close(1000, "done");
  QOR_FUZZ_CHECK(WaitFor([&] { return world->inspector.disconnects.load() == disconnects + 1; }));
  QOR_FUZZ_CHECK(world->computers->pendingRequests() == 0);
  std::this_thread::sleep_for(5ms);
  QOR_FUZZ_CHECK(world->inspector.disconnects.load() == disconnects + 1);
  return 0;
}
