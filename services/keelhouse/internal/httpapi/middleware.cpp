/*
 * Wraps request handlers in layers that run around each API call. RequestContext gives each
 * request an id, turns an escaping exception into a 500 problem, and adds security headers.
 * RequestDeadline puts a timeout on the request context unless the path is exempt. Cors checks the
 * Origin header and answers preflight requests. Csrf checks the origin and a double-submit token
 * on cookie-carrying writes. Each middleware captures only its configuration (a logger, a timeout
 * or a set of origins) and keeps no other state between requests.
 */
#include "services/keelhouse/internal/httpapi/middleware.hpp"

#include <exception>
#include <set>
#include <typeinfo>

#include "libs/text/text.hpp"
#include "services/keelhouse/internal/httpapi/problem.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::httpapi {
namespace {

using OriginSet = std::set<std::string, std::less<>>;

std::string_view DropOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Normalises configured origins the same way request Origin headers are normalised, so both sides
// compare as equals. The std::less<> comparator lets the set be searched with a std::string
// without building a key.
OriginSet BuildOrigins(const std::vector<std::string>& origins) {
  OriginSet set;
  for (const std::string& o : origins) set.emplace(DropOneSlash(o));
  return set;
}

// Keeps a client-sent id only if it is 8 to 128 bytes after trimming. Otherwise it makes a new
// one, so a 7-byte or 129-byte id is replaced rather than echoed back.
std::string RequestIDFor(const qor::net::Request& req) {
  const std::string_view sent =
      qor::text::TrimSpace(req.headers.Get(kRequestIDHeader).value_or(""));
  if (sent.size() >= 8 && sent.size() <= 128) return std::string(sent);
  auto fresh = secure::RandomToken("req_", 16);
  // If random generation fails, the id is the empty string, which WriteProblem then leaves out of
  // problem bodies.
  return fresh ? *fresh : std::string();
}

// Called after the inner handler returns, so these headers appear on normal responses and on the
// 500 answer alike.
void SetSecurityHeaders(qor::net::Response& res, const std::string& id) {
  res.headers.Set(kRequestIDHeader, id);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Referrer-Policy", "no-referrer");
  res.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
}

// Always returns at least one element: "" gives [""], "a/" gives ["a", ""], and "a//b" gives ["a",
// "", "b"]. That is how callers can detect doubled or trailing slashes.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

qor::net::Response AnswerHandlerPanic(const qor::log::Logger& logger,
                                      const qor::net::Request& req) {
  std::string panic;
  std::string stack;
  try {
    // Rethrows the exception currently being handled. If this runs outside a catch block there is
    // no such exception, and the program calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    panic = e.what();
    stack = std::string("exception of type ") + typeid(e).name();
  } catch (...) {
    panic = "unknown exception";
    stack = "exception of unknown type";
  }
  logger.Error("HTTP handler panic",
               {{"panic", panic}, {"stack", stack}, {"requestId", RequestID(req.ctx)}});
  return WriteProblem(req, 500, "internal", "Internal server error",
                      "The request could not be completed.");
}

qor::net::Middleware RequestContext(qor::log::Logger logger) {
  return [logger](qor::net::Handler next) -> qor::net::Handler {
    return [logger, next = std::move(next)](qor::net::Request& req) {
      // The id is stored in the context before calling next, so inner handlers and
      // AnswerHandlerPanic both read the same id through RequestID.
      const std::string id = RequestIDFor(req);
      req.ctx = WithRequestID(req.ctx, id);
      qor::net::Response res;
      try {
        res = next(req);
      } catch (...) {
        // Catches everything, including non-std exceptions, so one failing request never stops the
        // handler from serving the next.
        res = AnswerHandlerPanic(logger, req);
      }
      SetSecurityHeaders(res, id);
      return res;
    };
  };
}

bool IsLongRunningAgentMutation(const qor::net::Request& req) {
  constexpr std::string_view kPrefix = "/api/v1/workspaces/";
  if (req.method != "POST") return false;
  const std::string path = DecodedPath(req.path);
  if (!std::string_view(path).starts_with(kPrefix)) return false;
  // The path is percent-decoded first, so an encoded "%2F" counts as a segment separator. For
  // example, ".../W/agents/A/runs" splits into [W, agents, A, runs], which is four segments and
  // true.
  const auto seg = Split(std::string_view(path).substr(kPrefix.size()));
  for (std::string_view s : seg) {
    // Any empty segment rejects the request, which covers a trailing slash ("runs/") and a doubled
    // slash ("W//agents").
    if (s.empty()) return false;
  }
  if (seg.size() < 4 || seg[1] != "agents") return false;
  if (seg.size() == 4) return seg[3] == "runs";
  if (seg.size() == 6) {
    return (seg[3] == "runs" && seg[5] == "retry") || (seg[3] == "workflows" && seg[5] == "run");
  }
  return false;
}

bool DeadlineExempt(const qor::net::Request& req) {
  const std::string path = DecodedPath(req.path);
  const std::string_view p(path);
  // "/proxy/api" matches anywhere in the decoded path, whatever the HTTP method. The WebSocket
  // paths must match exactly or end the path.
  return p.ends_with("/proxy/ws") || p == "/api/v1/realtime/ws" || p == "/v1/computers/host/ws" ||
         p.find("/proxy/api") != std::string_view::npos || IsLongRunningAgentMutation(req);
}

qor::net::Middleware RequestDeadline(qor::Nanos timeout) {
  return [timeout](qor::net::Handler next) -> qor::net::Handler {
    return [timeout, next = std::move(next)](qor::net::Request& req) {
      // Exempt requests and non-positive timeouts keep the context exactly as received, with no
      // deadline added.
      if (timeout <= qor::Nanos::zero() || DeadlineExempt(req)) return next(req);
      req.ctx = req.ctx.WithTimeout(timeout);
      return next(req);
    };
  };
}

qor::net::Middleware Cors(const std::vector<std::string>& allowed_origins) {
  return [origins = BuildOrigins(allowed_origins)](qor::net::Handler next) -> qor::net::Handler {
    return [origins, next = std::move(next)](qor::net::Request& req) {
      const std::string origin(DropOneSlash(req.headers.Get("Origin").value_or("")));
      qor::net::Headers cors;
      if (!origin.empty()) {
        // A disallowed origin is refused before the method is checked, so a preflight from that
        // origin also gets 403.
        if (!origins.contains(origin)) {
          return WriteProblem(req, 403, "origin-not-allowed", "Origin not allowed",
                              "This origin is not allowed to call the API.");
        }
        cors.Set("Access-Control-Allow-Origin", origin);
        cors.Set("Access-Control-Allow-Credentials", "true");
        cors.Set("Vary", "Origin");
        cors.Set("Access-Control-Expose-Headers", "X-Request-ID,X-CSRF-Token,X-QOR-Revocation");
      }
      qor::net::Response res;
      // Preflight requests never reach next. They get 204 even with no Origin header, but the
      // allow-origin headers come only from the cors block above.
      if (req.method == "OPTIONS") {
        res.status = 204;
        res.headers.Set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        res.headers.Set("Access-Control-Allow-Headers",
                        "Authorization,Content-Type,X-CSRF-Token,X-Request-ID,Idempotency-Key,"
                        "If-Match");
        res.headers.Set("Access-Control-Max-Age", "600");
      } else {
        res = next(req);
      }
      // Copied onto the response last, so they also appear on responses that inner handlers
      // produce.
      for (const auto& f : cors.fields()) res.headers.Set(f.name, f.value);
      return res;
    };
  };
}

std::optional<std::string> RequestCookie(const qor::net::Request& req, std::string_view name) {
  // Walks every Cookie header in order and returns the first pair whose name matches exactly. For
  // "x=1; qor_csrf=t", the second pair gives "t". A pair without "=" is skipped.
  for (std::string_view header : req.headers.Values("Cookie")) {
    while (!header.empty()) {
      const auto semi = header.find(';');
      std::string_view pair = qor::text::TrimSpace(header.substr(0, semi));
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // Strips one pair of surrounding double quotes. A lone '"' is kept, because it needs at
      // least two characters.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

qor::net::Middleware Csrf(const std::vector<std::string>& allowed_origins) {
  return [origins = BuildOrigins(allowed_origins)](qor::net::Handler next) -> qor::net::Handler {
    return [origins, next = std::move(next)](qor::net::Request& req) {
      // Safe methods always pass without any origin or token check.
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return next(req);
      // The prefix is matched on the raw header, so a leading space (" Bearer qor_at_x") does not
      // bypass the check.
      if (req.headers.Get("Authorization").value_or("").starts_with(kDeviceTokenAuthPrefix)) {
        return next(req);
      }
      bool any_cookie = false;
      for (std::string_view v : req.headers.Values("Cookie")) {
        if (!qor::text::TrimSpace(v).empty()) any_cookie = true;
      }
      // A request whose Cookie headers are all absent or blank is treated as not
      // cookie-authenticated and passes through.
      if (!any_cookie && !RequestCookie(req, kKratosSessionCookie)) return next(req);
      const std::string origin(DropOneSlash(req.headers.Get("Origin").value_or("")));
      // A missing Origin is refused here too, unlike in Cors, because the request carries cookies.
      if (origin.empty() || !origins.contains(origin)) {
        return WriteProblem(req, 403, "csrf", "CSRF validation failed",
                            "The request origin is invalid.");
      }
      const auto cookie = RequestCookie(req, kCSRFCookie);
      const std::string_view header = req.headers.Get(kCSRFHeader).value_or("");
      // The cookie must exist and be at least kMinCSRFTokenBytes long, and the header must equal
      // it. An absent header reads as "", which never matches a cookie of 20 or more bytes.
      if (!cookie || cookie->size() < kMinCSRFTokenBytes || !secure::EqualString(*cookie, header)) {
        return WriteProblem(req, 403, "csrf", "CSRF validation failed",
                            "A valid CSRF token is required.");
      }
      return next(req);
    };
  };
}

}  // namespace keelhouse::httpapi
