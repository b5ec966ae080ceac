#pragma once
// The wrappers every API request passes, outer to inner: request context (request id,
// security headers, a thrown exception turned into a 500 problem), request deadline, CORS,
// the root router; and under "/api/v1/" CSRF, authentication and the protected router. Each
// wrapper holds only its configuration, so all of them are safe on any number of request
// threads. The logger is copied.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/log/log.hpp"
#include "libs/net/http.hpp"

namespace keelhouse::httpapi {

inline constexpr std::string_view kRequestIDHeader = "X-Request-ID";
inline constexpr std::string_view kCSRFCookie = "qor_csrf";
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";
inline constexpr std::string_view kKratosSessionCookie = "ory_kratos_session";
inline constexpr std::string_view kDeviceTokenAuthPrefix = "Bearer qor_at_";
inline constexpr std::size_t kMinCSRFTokenBytes = 20;

// Request id: the trimmed X-Request-ID when 8..128 bytes, else "req_" + 16 random bytes;
// echoed with the security headers on every response; stored in the request context
// (RequestID). An exception escaping the inner handler is logged at ERROR "HTTP handler
// panic" and answered 500 "internal".
qor::net::Middleware RequestContext(qor::log::Logger logger);
// The same for an exception caught (call inside the catch) by a handler that answers later,
// after the request context has returned.
qor::net::Response AnswerHandlerPanic(const qor::log::Logger& logger,
                                      const qor::net::Request& req);

// A deadline of `timeout` on the request context, except for a timeout of zero or less, the
// WebSocket and agent-proxy paths and the long-running agent mutations. Never answers by
// itself: handlers see the context expire.
qor::net::Middleware RequestDeadline(qor::Nanos timeout);
// Whether RequestDeadline leaves this request without a deadline (timeout aside).
bool DeadlineExempt(const qor::net::Request& req);
// POST of {w}/agents/{a}/runs, {w}/agents/{a}/runs/{r}/retry or {w}/agents/{a}/workflows/{f}/run
// under "/api/v1/workspaces/", every segment non-empty.
bool IsLongRunningAgentMutation(const qor::net::Request& req);

// Allowed origins: each configured origin with one trailing "/" removed, compared exactly.
// A present Origin outside the set: 403 "origin-not-allowed"; inside: the CORS response
// headers. Every OPTIONS request is answered 204 here with the preflight headers.
qor::net::Middleware Cors(const std::vector<std::string>& allowed_origins);

// Unsafe methods carrying cookies (and no device access token) need an allowed Origin and a
// "qor_csrf" cookie of at least 20 bytes equal to the X-CSRF-Token header: 403 "csrf".
qor::net::Middleware Csrf(const std::vector<std::string>& allowed_origins);

// The value of cookie `name` in the request's Cookie headers, surrounding quotes removed.
std::optional<std::string> RequestCookie(const qor::net::Request& req, std::string_view name);

}  // namespace keelhouse::httpapi
