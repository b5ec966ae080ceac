#pragma once
// The proxy between one agent runtime and portlatch: admits loopback callers and a fixed
// set of routes, adds the agent's workload token to forwarded calls, and streams replies
// back with the token redacted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "libs/net/client.hpp"
#include "libs/net/http.hpp"

namespace skiffmate {

using qor::Ctx;
using qor::Result;
using qor::Status;

inline constexpr std::string_view kProblemTypeBase = "https://qor.app/problems/";
inline constexpr std::int64_t kDefaultMaxBody = 10 << 20;
inline constexpr std::int64_t kMaxTokenBytes = 65536;

// Where the workload token comes from.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> ReadToken(const Ctx& ctx) = 0;
};

// Reads the token file afresh on every call, so a token rewritten by the launcher is used
// from the next request on. Thread-safe (keeps nothing between calls).
class ProjectedFileTokenSource final : public TokenSource {
 public:
  explicit ProjectedFileTokenSource(std::string path) : path_(std::move(path)) {}
  Result<std::string> ReadToken(const Ctx& ctx) override;

 private:
  std::string path_;
};

// The client towards portlatch; net::Client in production.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual Result<qor::net::ClientResponseHead> Stream(const Ctx& ctx,
                                                      const qor::net::ClientRequest& request,
                                                      const qor::net::Client::HeadFn& on_head,
                                                      const qor::net::Client::ChunkFn& on_chunk) = 0;
};

// Adapts a shared net::Client.
class ClientDoer final : public HTTPDoer {
 public:
  explicit ClientDoer(std::unique_ptr<qor::net::Client> client) : client_(std::move(client)) {}
  Result<qor::net::ClientResponseHead> Stream(const Ctx& ctx,
                                              const qor::net::ClientRequest& request,
                                              const qor::net::Client::HeadFn& on_head,
                                              const qor::net::Client::ChunkFn& on_chunk) override {
    return client_->Stream(ctx, request, on_head, on_chunk);
  }

 private:
  std::unique_ptr<qor::net::Client> client_;
};

struct ServerOptions {
  std::string portlatch_url;                // blank: none configured
  std::shared_ptr<TokenSource> tokens;      // required
  std::shared_ptr<HTTPDoer> http_client;    // optional: a client without timeouts
  std::shared_ptr<qor::log::Logger> logger; // optional: discards
  std::int64_t max_request = 0;             // <= 0: kDefaultMaxBody
};

// A parsed internal origin.
struct Origin {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as given
};

// Immutable after NewServer; ServeHTTP is safe to call concurrently.
class Server {
 public:
  static Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

  qor::net::Response ServeHTTP(qor::net::Request& req) const;

 private:
  Server() = default;
  qor::net::Response HandleHealth() const;
  qor::net::Response HandleReady(qor::net::Request& req) const;
  qor::net::Response HandleProxy(qor::net::Request& req) const;
  void LogFailure(std::string_view code) const;

  std::optional<Origin> connector_url_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<HTTPDoer> client_;
  std::shared_ptr<qor::log::Logger> logger_;
  std::int64_t max_body_ = kDefaultMaxBody;
};

// The shared-token gate in front of the server: the probe paths pass, every other request
// needs X-QOR-Sidecar-Token equal to token (constant-time).
qor::net::Handler TokenGate(std::string token, qor::net::Handler next);

// Errors carry the texts callers print.
Status ValidateLoopbackListenAddress(std::string_view address);
Result<Origin> ParseInternalServiceURL(std::string_view value, std::string_view label);
bool IsInternalServiceHost(std::string_view host);
bool RequestCameFromLoopback(std::string_view remote_addr);

// Exposed for tests: which methods a path allows, in table order; empty when the path is
// not one of the routes.
std::vector<std::string_view> AllowedMethods(std::string_view path);

// A problem response: {"code","detail","status","title","type"} and a line break.
qor::net::Response Problem(int status, std::string_view code, std::string_view detail);

}  // namespace skiffmate
