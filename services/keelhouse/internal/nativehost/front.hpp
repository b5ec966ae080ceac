#pragma once
// The front listener: the installation's one public address. It serves the OAuth helper page,
// stamps the client's address on each request, refuses internal and forbidden account routes,
// gates media connections on tidewire, and passes everything else by reverse proxy to the
// documents server, tidewire or the API.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/base/result.hpp"
#include "libs/net/http.hpp"

namespace qor::net {
class Server;
}

namespace keelhouse::nativehost {

// Filled once every child is ready.
struct frontTargets {
  std::string media_origin;  // "http://127.0.0.1:%d" of each child
  std::string documents_origin;
  std::string tidewire_origin;
  std::string api_origin;
  std::string collaboration_secret;  // installationSecrets::collaboration
};

// Both empty: plain HTTP.
struct frontTLS {
  std::string cert_file, key_file;
};

// The header the front listener owns: the TCP peer's host, whatever the client sent.
inline constexpr std::string_view kClientIPHeader = "X-QOR-Client-IP";

// The router's state; nothing in it changes after start. The handlers are shared by every
// request and must be thread-safe.
struct frontRouter {
  qor::net::Handler media;
  qor::net::Handler documents;
  qor::net::Handler tidewire;
  qor::net::Handler api;
  std::string tidewire_origin;
  std::string collaboration_secret;
};

// The four reverse proxies to the targets' origins. Invalid argument for an origin that is
// not "http://host:port" without a path.
qor::Result<frontRouter> NewFrontRouter(const frontTargets& targets);

// Answers one request by the front's rules, in order: helper page, client address header,
// internal paths, account methods, media gate, documents, tidewire, the product document,
// the API. Prefixes are compared on the decoded path. Blocks while a target or tidewire's
// media gate answers; thread-safe.
qor::net::Response routeFront(const frontRouter& router, qor::net::Request& request);

class frontListener {
 public:
  // Binds `listen` (host:port, IPv6 in brackets) without serving; connections that arrive
  // meanwhile wait in the backlog. Errors: the server's bind errors.
  static qor::Result<std::unique_ptr<frontListener>> Bind(std::string_view listen, frontTLS tls);
  ~frontListener();
  frontListener(const frontListener&) = delete;
  frontListener& operator=(const frontListener&) = delete;

  // The bound host:port (port 0 resolved).
  std::string Address() const;

  // Builds the four proxies and serves with routeFront until Shutdown (`serveFront`). Blocks;
  // run it on its own thread. OK after an orderly shutdown (also when Shutdown came first),
  // else the serving error (for example an unreadable certificate or key file).
  qor::Status Serve(frontTargets targets);

  // Closes the listening socket and idle connections and waits up to `timeout` for requests
  // in progress; upgraded connections are not waited for. Safe before Serve, twice, and from
  // any thread but the server's own. Errors: deadline exceeded when requests had to be cut.
  qor::Status Shutdown(std::chrono::nanoseconds timeout);

 private:
  frontListener() = default;

  frontTLS tls_;
  std::unique_ptr<qor::net::Server> server_;
  std::shared_ptr<const frontRouter> router_;  // set once before the server starts

  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace keelhouse::nativehost
