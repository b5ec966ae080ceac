#pragma once
// keelhouse's one client of tidewire, the realtime gateway: JSON posts to its internal
// routes under the shared service token, the check of the token tidewire presents on
// keelhouse's internal routes, the realtime WebSocket pass-through, and the delivery of
// realtime revocations (it is the revocation worker's notifier).
//
// Built once at start-up and never changed: every method may run on any number of request
// threads at once. Calls block on the network (worker threads only); the secret is read again
// on every use, so a rotated token file takes effect without a restart.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "services/keelhouse/internal/collaboration/revocation_worker.hpp"

namespace qor::config {
class SecretSource;
}
namespace qor::net {
class Client;
}

namespace keelhouse::httpapi {

// Tokens shorter than this never authenticate either direction.
inline constexpr std::size_t kMinTidewireTokenBytes = 32;
// Reply caps of ForwardJSON.
inline constexpr std::size_t kTidewireReplyLimit = 256 * 1024;
inline constexpr std::size_t kTidewireInvokeReplyLimit = 32 * 1024 * 1024;

// A reply of tidewire as it came: any status is a successful call.
struct TidewireReply {
  int status = 0;
  std::string content_type;  // may be empty
  std::string body;
};

class TidewireProxy final : public collaboration::RealtimeRevocationNotifier {
 public:
  ~TidewireProxy() override;
  TidewireProxy(const TidewireProxy&) = delete;
  TidewireProxy& operator=(const TidewireProxy&) = delete;

  // Whether the Authorization header value is "Bearer " and the service token (compared as
  // SHA-256 digests in constant time). False for a line break anywhere, a token or secret
  // under 32 bytes, or a secret that cannot be read.
  bool Authorized(const qor::Ctx& ctx, std::string_view authorization) const;

  // POSTs json_body to origin + path with the service token. Errors: "tidewire service token
  // is unavailable" (nothing sent), the client's transport error unchanged (8 s overall
  // limit, also bounded by ctx), "tidewire returned an invalid response" for a body over the
  // cap (32 MiB for "/internal/v1/computers/invoke", else 256 KiB) or unreadable.
  qor::Result<TidewireReply> ForwardJSON(const qor::Ctx& ctx, std::string_view path,
                                         std::string json_body) const;

  // POST /internal/v1/revocations. An empty generation sends nothing; a zero time fails with
  // "collaboration revocation is missing its commit timestamp"; a reply outside 2xx fails
  // with "collaboration revocation returned N"; ForwardJSON's errors unchanged.
  qor::Status RevokeRealtimeAccess(const qor::Ctx& ctx, const domain::Principal& actor,
                                   const collaboration::RealtimeRevocation& revocation) override;

  // Passes the request (a WebSocket upgrade) to tidewire's /v1/realtime/ws: no credentials or
  // client forwarding headers go on, Set-Cookie never comes back, and an unreachable
  // tidewire answers 503 "realtime-unavailable". The caller has checked the request.
  qor::net::Response PassThrough(qor::net::Request& req) const;
  // Passes a computer host's upgrade to tidewire's /v1/computers/host/ws without a query:
  // Authorization, Cookie and X-CSRF-Token are dropped, no forwarding headers are added,
  // Set-Cookie never comes back, and an unreachable tidewire answers 503
  // "realtime-unavailable". The caller has checked the request.
  qor::net::Response ComputerHostPassThrough(qor::net::Request& req) const;

  const std::string& origin() const { return origin_; }
  const std::string& document_public_url() const { return document_public_url_; }

 private:
  friend qor::Result<std::unique_ptr<TidewireProxy>> NewTidewireProxy(
      std::string_view, std::string_view, std::shared_ptr<const qor::config::SecretSource>,
      std::unique_ptr<qor::net::Client>, bool);
  TidewireProxy() = default;
  qor::Result<std::string> Token() const;

  std::string origin_;  // "scheme://host[:port]", no path
  std::string host_;    // the host as written (IPv6 without brackets)
  std::string authority_;
  std::string document_public_url_;
  std::shared_ptr<const qor::config::SecretSource> secret_;
  std::unique_ptr<qor::net::Client> client_;
  qor::net::Handler websocket_;
  qor::net::Handler computer_host_;
};

// Validates in this order: the origin, a secret present ("tidewire service token is
// required"), the document URL ("document collaboration public URL must be an HTTPS or WSS
// origin"; ws only on a local-development host with the flag set). client null: its own,
// with an 8 s overall limit and no redirects. All errors invalid argument.
qor::Result<std::unique_ptr<TidewireProxy>> NewTidewireProxy(
    std::string_view raw_origin, std::string_view document_public_url,
    std::shared_ptr<const qor::config::SecretSource> secret,
    std::unique_ptr<qor::net::Client> client, bool local_development);

// "scheme://host[:port]" of an http(s) origin on loopback, localhost or a Kubernetes service
// name. Errors: "tidewire internal URL must be an HTTP(S) service origin" (not a URL, a user,
// query, fragment or path, another scheme), "tidewire internal URL must use loopback or
// Kubernetes service DNS".
qor::Result<std::string> ParseTidewireOrigin(std::string_view raw);

// "localhost", any name under ".localhost", or a loopback address (blanks and one trailing
// dot ignored, any letter case).
bool IsLocalDevelopmentHostname(std::string_view host);

}  // namespace keelhouse::httpapi
