/*
 * Runs a Standin inside the test process behind a loopback net::Server on a port the system picks.
 * Helpers drive its /_control routes through an HTTP client. Start must succeed before Script or
 * Requests, since client_ is created only there. Stop shuts the listener but keeps standin_ and
 * its scripted state.
 */
#pragma once
// The subscription proxy stand-in served in-process on a loopback port for tests, with its
// control routes at hand.

#include <chrono>
#include <memory>
#include <string>

#include "libs/json/value.hpp"
#include "libs/net/client.hpp"
#include "libs/net/server.hpp"
#include "tools/standins/subproxy/subproxy.hpp"

namespace qor::subproxy::testing {

class SubproxyServer {
 public:
  SubproxyServer(Shape shape, std::string admin_key, std::string api_key)
      : standin_(shape, std::move(admin_key), std::move(api_key)) {}
  ~SubproxyServer() { Stop(); }

  bool Start() {
    net::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.worker_threads = 2;
    // The handler captures this. The destructor calls Stop before any member is destroyed, so the
    // server is down before standin_ goes.
    auto server =
        net::Server::Listen(options, [this](net::Request& req) { return standin_.Serve(req); });
    if (!server) return false;
    server_ = std::move(*server);
    server_->Start();
    client_ = net::Client::Create({}).value();
    return true;
  }
  // Stops listening: the proxy is then down.
  void Stop() {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
  }

  std::string origin() const { return "http://" + address(); }
  std::string address() const { return server_ ? server_->address() : address_; }

  // POST /_control/script; the status.
  int Script(const std::string& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = origin() + "/_control/script";
    req.body = body;
    auto resp = client_->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
    // 0 means no HTTP response arrived, as happens once the server is stopped.
    return resp ? resp->status() : 0;
  }
  // The recorded requests, an array.
  json::Value Requests() {
    net::ClientRequest req;
    req.url = origin() + "/_control/requests";
    auto resp = client_->Do(Ctx::Background().WithTimeout(std::chrono::seconds(5)), req);
    // A failed request and an unparsable body both give an empty array, so an empty result can
    // also mean failure.
    auto v = resp ? json::Parse(resp->body) : Result<json::Value>(json::Value::Array());
    return v ? *v : json::Value::Array();
  }

 private:
  Standin standin_;
  std::string address_;
  std::unique_ptr<net::Server> server_;
  std::unique_ptr<net::Client> client_;
};

}  // namespace qor::subproxy::testing
