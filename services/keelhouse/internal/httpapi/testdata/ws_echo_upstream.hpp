#pragma once
// tidewire's side of a WebSocket pass-through in tests: accepts every upgrade with the first
// or the last offered subprotocol, echoes text messages as "echo:" + text, answers with a
// cookie the proxy must not pass back, and records what each upgrade carried.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/net/server.hpp"
#include "libs/net/websocket.hpp"

namespace keelhouse::httpapi::testdata {

class WsEchoUpstream {
 public:
  enum class Pick { kFirst, kLast };

  ~WsEchoUpstream() { Stop(); }

  // Listens on loopback; the origin to hand the proxy.
  std::string Start(Pick pick) {
    auto listener =
        qor::net::Server::Listen(qor::net::ServerOptions{}, [this, pick](qor::net::Request& req) {
          {
            std::lock_guard lock(mu_);
            ++upgrades_;
            target_ = req.target;
            headers_ = req.headers;
          }
          qor::net::WsAcceptOptions accept;
          accept.select_subprotocol = [pick](const std::vector<std::string>& offered) {
            if (offered.empty()) return std::optional<std::string>();
            return std::optional<std::string>(pick == Pick::kFirst ? offered.front()
                                                                   : offered.back());
          };
          qor::net::Response res = qor::net::AcceptWebSocket(
              req, accept, [this](std::shared_ptr<qor::net::WebSocket> ws) {
                std::lock_guard lock(mu_);
                sockets_.push_back(ws);
                std::weak_ptr<qor::net::WebSocket> weak = ws;
                ws->Start({.on_message =
                               [weak](qor::net::WsMessage m) {
                                 if (auto s = weak.lock()) s->Send("echo:" + m.data);
                               },
                           .on_close = {}});
              });
          res.headers.Add("Set-Cookie", "tw=1");
          return res;
        });
    EXPECT_TRUE(listener);
    if (!listener) return "http://127.0.0.1:1";
    server_ = std::move(*listener);
    server_->Start();
    return "http://" + server_->address();
  }

  // Drops the sockets and stops listening. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      sockets_.clear();
    }
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  std::string address() const { return server_ ? server_->address() : ""; }
  int upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  // The last upgrade's request target and header fields.
  std::string target() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  qor::net::Headers headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::unique_ptr<qor::net::Server> server_;
  mutable std::mutex mu_;
  int upgrades_ = 0;                                           // guarded by mu_
  std::string target_;                                         // guarded by mu_
  qor::net::Headers headers_;                                  // guarded by mu_
  std::vector<std::shared_ptr<qor::net::WebSocket>> sockets_;  // guarded by mu_
};

}  // namespace keelhouse::httpapi::testdata
