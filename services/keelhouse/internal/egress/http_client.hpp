#pragma once
// The HTTP client for calls to services on the internet (OAuth token exchanges and client
// registration, the e-mail sending API). Every request can go through one fixed outbound
// proxy; the process environment's proxy variables are never consulted; each phase has its
// own timeout; redirects are never followed (a 3xx comes back as the response).
//
// The client is built once by its owner and shared; it is safe for concurrent use. Calls
// block the calling thread (see qor::net::Client).

#include <memory>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "libs/net/client.hpp"

namespace keelhouse::egress {

enum class ProxyRule {
  kRequired,  // an empty proxy URL is refused
  kOptional,  // an empty proxy URL means direct connections
};

// Builds the client. proxy_url is trimmed; when not empty it must be an absolute http or
// https URL (scheme in any letter case) with a host and optional port, no user information,
// a path that is empty or "/", no query and no fragment. Loopback targets go through the
// proxy too. Errors, checked in this order (invalid argument):
//   "egress HTTP timeout is invalid"  timeout not in (0, 60 s]
//   "egress proxy URL is required"    kRequired and the proxy URL is blank
//   "egress proxy URL is invalid"     a proxy URL that breaks the rule above
// timeout bounds the wait for response headers and the whole exchange; connecting has 5 s
// and the TLS handshake 8 s (each also bounded by the caller's deadline).
qor::Result<std::unique_ptr<qor::net::Client>> NewHTTPClient(std::string_view proxy_url,
                                                             qor::Nanos timeout, ProxyRule rule);

}  // namespace keelhouse::egress
