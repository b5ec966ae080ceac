#pragma once
// Test support for the server's tests: the Server behind a real loopback HTTP listener, and
// a client that posts to it as keelhouse does.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "services/tidewire/internal/server/server.hpp"

namespace tidewire::server::testing {

inline const std::string kInternalToken = "internal-service-token-0123456789abcdef";
inline const std::string kTicketKey(32, 'k');
inline const std::string kDocumentKey(32, 'd');
inline const std::string kLiveKitKey = "qor_livekit";
inline const std::string kLiveKitSecret(32, 's');
inline const std::string kLiveKitPublicURL = "ws://127.0.0.1:7880";

struct Reply {
  int status = 0;
  std::string body;
  qor::net::HeaderFields headers;

  std::string Header(std::string_view name) const {
    return std::string(qor::net::FindHeader(headers, name).value_or(""));
  }
};

// Serves one Server on 127.0.0.1 with a free port, with the body limits the server chooses.
class Loopback {
 public:
  // workers: the handlers that may block at once (a pending computer call holds one).
  explicit Loopback(const Server& server, int workers = 4) {
    qor::net::ServerOptions options;
    options.worker_threads = workers;
    options.body_limit_for = [&server](const qor::net::Request& req) {
      return server.BodyLimitFor(req);
    };
    auto listening = qor::net::Server::Listen(
        std::move(options), [&server](qor::net::Request& req) { return server.ServeHTTP(req); });
    EXPECT_TRUE(listening) << listening.error().Message();
    if (!listening) return;
    http_ = std::move(*listening);
    http_->Start();
    auto client = qor::net::Client::Create(qor::net::ClientOptions{});
    EXPECT_TRUE(client) << client.error().Message();
    if (client) client_ = std::move(*client);
  }
  ~Loopback() {
    if (http_) (void)http_->Shutdown(std::chrono::seconds(2));
  }

  // authorization: the Authorization value to send; none sends no such header.
  Reply Send(std::string method, std::string_view target, std::string body,
             std::optional<std::string> authorization = "Bearer " + kInternalToken) const {
    qor::net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://" + http_->address() + std::string(target);
    if (authorization) req.headers.push_back({"Authorization", *authorization});
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    auto res = client_->Do(qor::Ctx::Background().WithTimeout(std::chrono::seconds(20)), req);
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return Reply{};
    return Reply{res->status(), res->body, res->head.headers};
  }
  // "127.0.0.1:port".
  const std::string& address() const { return http_->address(); }

  Reply Post(std::string_view target, std::string body) const {
    return Send("POST", target, std::move(body));
  }

 private:
  std::unique_ptr<qor::net::Server> http_;
  std::unique_ptr<qor::net::Client> client_;
};

// The problem body the server writes for status, code and detail.
inline std::string ProblemBody(int status, std::string_view code, std::string_view detail) {
  return "{\"code\":\"" + std::string(code) + "\",\"detail\":\"" + std::string(detail) +
         "\",\"status\":" + std::to_string(status) + ",\"type\":\"https://qor.app/problems/" +
         std::string(code) + "\"}\n";
}

}  // namespace tidewire::server::testing
