/*
 * Serves the four OAuth helper files from data compiled into the program. serveOAuthHelper matches
 * the request path exactly against a fixed route table, checks the method, fetches the embedded
 * file by name and answers with a fixed set of restrictive headers.
 */
#include "services/keelhouse/internal/nativehost/oauth_helper.hpp"

#include <string>

#include "libs/base/strcat.hpp"

namespace keelhouse::nativehost {
namespace {

struct HelperRoute {
  std::string_view path;
  std::string_view file;
  std::string_view content_type;
};

constexpr HelperRoute kRoutes[] = {
    {"/connect/oauth", "page.html", "text/html; charset=utf-8"},
    {"/connect/oauth.js", "page.js", "text/javascript; charset=utf-8"},
    {"/connect/oauth.css", "page.css", "text/css; charset=utf-8"},
    {"/connect/oauth-mark.png", "mark.png", "image/png"},
};

}  // namespace

bool serveOAuthHelper(qor::net::Response& reply, const qor::net::Request& request) {
  const HelperRoute* route = nullptr;
  for (const auto& r : kRoutes) {
    // The paths are distinct, so at most one route matches; matching is exact and case-sensitive,
    // so a trailing slash misses.
    if (request.path == r.path) route = &r;
  }
  // The reply is left untouched so the caller can route the request itself.
  if (route == nullptr) return false;
  // The method is checked only after a route matched, so other paths are declined whatever their
  // method.
  if (request.method != "GET" && request.method != "HEAD") {
    reply = qor::net::Response::Text(405, "Method not allowed");
    reply.headers.Set("Allow", "GET, HEAD");
    return true;
  }
  // E.g. "/connect/oauth.js" looks up "oauth-helper/page.js".
  auto body = internal::HelperFile(qor::StrCat("oauth-helper/", route->file));
  if (!body) {
    reply = qor::net::Response::Text(500, "Authorization helper unavailable");
    return true;
  }
  // Starts from an empty response so nothing from an earlier value of reply survives.
  reply = qor::net::Response{};
  reply.status = 200;
  reply.headers.Set("Content-Type", route->content_type);
  reply.headers.Set("Cache-Control", "no-store");
  reply.headers.Set("Referrer-Policy", "no-referrer");
  reply.headers.Set("X-Content-Type-Options", "nosniff");
  // Every kind of resource is limited to this origin or refused, and the page cannot be framed or
  // submit forms.
  reply.headers.Set("Content-Security-Policy",
                    "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self'; "
                    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; "
                    "form-action 'none'");
  reply.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  if (request.method == "GET") {
    reply.body = std::string(*body);
  } else {
    // HEAD: the length the GET would carry, without the body.
    reply.headers.Set("Content-Length", std::to_string(body->size()));
  }
  return true;
}

}  // namespace keelhouse::nativehost
