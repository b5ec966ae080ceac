// WebSocket sessions after the opening handshake: frames, fragmentation, control frames,
// masking, close codes, the message limit and JSON mode, as raw bytes from a client on
// loopback once the handshake is answered. The first input byte picks plain or JSON mode and whether
// the server closes after the first message.
// Properties: the handshake always completes, whatever follows it, and once the client is
// gone its session ends and reports its close.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/check.hpp"
#include "fuzz/loopback.hpp"
#include "libs/net/http.hpp"
#include "libs/net/server.hpp"
#include "libs/net/websocket.hpp"

namespace {

std::unique_ptr<qor::net::Server> server;
std::atomic<int> opened{0};
std::atomic<int> closed{0};

qor::net::Response Accept(qor::net::Request& req) {
  qor::net::WsAcceptOptions options;
  options.session.read_limit = 1024;
  options.session.close_timeout = std::chrono::milliseconds(200);
  if (req.path.ends_with("/json")) options.session.read_mode = qor::net::WsReadMode::kJson;
  const bool close_after_first = req.path.starts_with("/close");
  return qor::net::AcceptWebSocket(req, std::move(options), [close_after_first](std::shared_ptr<qor::net::WebSocket> ws) {
    ++opened;
    std::weak_ptr<qor::net::WebSocket> weak = ws;
    ws->Start({.on_message =
                   [weak, close_after_first](qor::net::WsMessage m) {
                     auto s = weak.lock();
                     if (!s) return;
                     if (m.type == qor::net::WsMessageType::kText)
                       s->Send(std::move(m.data));
                     else
                       s->SendBinary(std::move(m.data));
                     if (close_after_first) s->Close(qor::net::kWsNormalClosure, "done");
                   },
               .on_close = [ws](const qor::net::WsCloseInfo&) mutable {
                 ws.reset();
                 ++closed;
               }});
  });
}

constexpr std::string_view kHandshake =
    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor::net::ServerOptions options;
  options.worker_threads = 2;
  auto listening = qor::net::Server::Listen(std::move(options), Accept);
  if (!listening) std::abort();
  server = std::move(*listening);
  server->Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string handshake = (data[0] & 2) ? "GET /close" : "GET /echo";
  handshake += (data[0] & 1) ? "/json" : "/any";
  handshake += kHandshake;
  const qor::fuzz::Reply reply =
      qor::fuzz::Exchange(server->port(), qor::fuzz::Bytes(data + 1, size - 1), handshake);
  QOR_FUZZ_CHECK(reply.reset || reply.bytes.starts_with("HTTP/1.1 101 "));
  // The peer has gone: its session must end and say so, or its resources stay held.
  for (int i = 0; i < 200 && closed.load() != opened.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  QOR_FUZZ_CHECK(closed.load() == opened.load());
  return 0;
}
