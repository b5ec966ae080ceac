#include "libs/net/mux.hpp"

#include <utility>

#include "libs/base/strcat.hpp"

namespace qor::net {
namespace {

// Escapes the redirect target for the small HTML body that GET and HEAD redirects carry.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Status Mux::Handle(std::string_view pattern, Handler handler) {
  return Add(pattern, std::move(handler), {});
}

Status Mux::Handle(std::string_view pattern, Handler handler, BodyLimit body_limit) {
  return Add(pattern, std::move(handler), {.body_limit = body_limit});
}

Status Mux::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  return Add(pattern, std::move(handler), options);
}

Status Mux::Add(std::string_view pattern, Handler handler, RouteOptions options) {
  if (!handler) {
    return Fail(ErrorKind::kInvalidArgument, StrCat("mux: pattern ", pattern, ": no handler"));
  }
  if (auto st = router_.Add(pattern, routes_.size()); !st) return st;
  routes_.push_back(Route{std::move(handler), options});
  return Ok();
}

void Mux::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

Response Mux::Serve(Request& req) const {
  RouteMatch m = router_.Match(req.method, req.host, req.path, req.has_query, req.raw_query);
  switch (m.kind) {
    case RouteMatch::Kind::kFound: {
      req.pattern.assign(m.pattern);
      req.path_values = std::move(m.values);
      return routes_[m.id].handler(req);
    }
    case RouteMatch::Kind::kRedirect: {
      Response r;
      r.status = 301;
      r.headers.Set("Location", m.location);
      if (req.method == "GET" || req.method == "HEAD") {
        r.headers.Set("Content-Type", "text/html; charset=utf-8");
        r.body = StrCat("<a href=\"", HtmlEscape(m.location), "\">Moved Permanently</a>.\n\n");
      }
      return r;
    }
    case RouteMatch::Kind::kMethodNotAllowed: {
      Response r = Response::Error(405, "Method Not Allowed");
      r.headers.Set("Allow", m.allow);
      return r;
    }
    case RouteMatch::Kind::kNotFound:
      break;
  }
  if (not_found_) return not_found_(req);
  return Response::Error(404, "404 page not found");
}

Handler Mux::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

BodyLimit Mux::BodyLimitFor(const Request& req, BodyLimit fallback) const {
  RouteMatch m = router_.Match(req.method, req.host, req.path, req.has_query, req.raw_query);
  if (m.kind != RouteMatch::Kind::kFound) return fallback;
  return routes_[m.id].options.body_limit.value_or(fallback);
}

bool Mux::NeverBlocks(const Request& req) const {
  RouteMatch m = router_.Match(req.method, req.host, req.path, req.has_query, req.raw_query);
  if (m.kind == RouteMatch::Kind::kFound) return routes_[m.id].options.never_blocks;
  return m.kind != RouteMatch::Kind::kNotFound || !not_found_;
}

}  // namespace qor::net
