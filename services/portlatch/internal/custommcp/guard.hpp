#pragma once
// The only way out to customers' own MCP servers: which endpoint texts are acceptable, and
// the HTTP client for one endpoint (HTTPS to the registered host on port 443, public
// addresses only, resolved and checked by the guard itself, no proxy, at most two
// redirects to the same host).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace portlatch::custommcp {

// The grant that gives every tool of a custom installation.
inline constexpr std::string_view kAllToolsGrant = "qor_custom_mcp_all_tools";

// True exactly for kAllToolsGrant (byte for byte).
bool ReservedToolName(std::string_view name);

struct Endpoint {
  std::string url;   // the endpoint with its host normalised
  std::string host;  // lower case, without a trailing "."
};

// The endpoint rule: 1 to 2048 bytes, an https URL with a host and without user
// information, port, query or fragment ("invalid custom MCP endpoint"); the host, lower-cased
// and without one trailing ".", must be no "localhost", no name under ".localhost" and no IP
// literal ("custom MCP endpoint must use public DNS"). The path is free.
qor::Result<Endpoint> ValidateEndpoint(std::string_view value);

// Host name resolution as the guard asks for it. Implementations are thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Address literals of host (network "ip": IPv4 and IPv6), in the resolver's order.
  virtual qor::Result<std::vector<std::string>> LookupNetIP(const qor::Ctx& ctx,
                                                            std::string_view network,
                                                            std::string_view host) const = 0;
};

// The operating system's resolver (getaddrinfo; blocks the calling thread).
class netResolver final : public Resolver {
 public:
  qor::Result<std::vector<std::string>> LookupNetIP(const qor::Ctx& ctx, std::string_view network,
                                                    std::string_view host) const override;
};

// The client for one endpoint. Thread-safe; calls block until the exchange ends.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends request (whose URL must name the endpoint's host on port 443, else "custom MCP
  // dial target mismatch") and follows same-host redirects: 307 and 308 repeat the method
  // and body, 301, 302 and 303 continue with a body-less GET. Errors besides the client's
  // own: "custom MCP DNS resolution failed", "custom MCP DNS resolved to a non-public
  // address", "custom MCP redirect limit exceeded", "custom MCP cross-origin redirect
  // rejected".
  virtual qor::Result<qor::net::ClientResponse> Do(const qor::Ctx& ctx,
                                                   const qor::net::ClientRequest& request) = 0;
};

// The guarded client for endpoint, resolving through resolver (null: the system's). An
// invalid endpoint gives ValidateEndpoint's error and no client.
qor::Result<std::unique_ptr<HTTPClient>> Client(std::string_view endpoint,
                                                std::shared_ptr<const Resolver> resolver);

namespace internal {
// For tests: once the host, port and every resolved address have passed their checks, the
// connection goes to this loopback listener instead, trusting ca_pem. The checks stay.
struct ConnectOverride {
  std::string address;  // IP literal
  std::uint16_t port = 0;
  std::string ca_pem;
};
qor::Result<std::unique_ptr<HTTPClient>> ClientWithOverride(
    std::string_view endpoint, std::shared_ptr<const Resolver> resolver,
    ConnectOverride connect_override);
}  // namespace internal

}  // namespace portlatch::custommcp
