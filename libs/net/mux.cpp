/*
 * Dispatches requests to registered handlers through Router and answers 301, 404 and 405 itself.
 * Add gives each pattern the index its Route takes in routes_ as the router id. BodyLimitFor and
 * NeverBlocks route a request early and leave the result in the request's RouteMemo, keyed by the
 * method, host and path it was routed for. Serve first tries Recall and routes again only when the
 * memo is absent, stale or holds no entry of this mux.
 */
#include "libs/net/mux.hpp"

#include <cstring>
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

using internal::RouteMemo;

// True when the memo was keyed to the method, host and path req has now.
bool KeyIs(const RouteMemo& memo, const Request& req) {
  // The key holds method, host and path back to back without separators, so the three stored sizes
  // must match before any bytes are compared; this keeps method "GET" with host "ab" apart from
  // "GETa" with "b".
  if (!memo.keyed || memo.method_size != req.method.size() || memo.host_size != req.host.size() ||
      memo.path_size != req.path.size()) {
    return false;
  }
  const unsigned char* method = memo.key.data();
  const unsigned char* host = method + req.method.size();
  const unsigned char* path = host + req.host.size();
  return std::memcmp(method, req.method.data(), req.method.size()) == 0 &&
         std::memcmp(host, req.host.data(), req.host.size()) == 0 &&
         std::memcmp(path, req.path.data(), req.path.size()) == 0;
}

// Forgets every route and keys the memo to req; false when the key does not fit.
bool Rekey(RouteMemo& memo, const Request& req) {
  // Every entry is cleared first, so even when the new key does not fit, no route chosen for the
  // old method, host or path can be recalled.
  for (RouteMemo::Entry& e : memo.entries) e.mux = nullptr;
  // An unkeyed memo never passes KeyIs, so a request too long for the key is simply routed afresh
  // on each call.
  memo.keyed = req.method.size() + req.host.size() + req.path.size() <= memo.key.size();
  if (!memo.keyed) return false;
  unsigned char* method = memo.key.data();
  unsigned char* host = method + req.method.size();
  unsigned char* path = host + req.host.size();
  std::memcpy(method, req.method.data(), req.method.size());
  std::memcpy(host, req.host.data(), req.host.size());
  std::memcpy(path, req.path.data(), req.path.size());
  memo.method_size = static_cast<std::uint16_t>(req.method.size());
  memo.host_size = static_cast<std::uint16_t>(req.host.size());
  memo.path_size = static_cast<std::uint16_t>(req.path.size());
  return true;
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
  // The id is the index the route is about to take; on a router error nothing is pushed, so ids
  // stay aligned with routes_.
  if (auto st = router_.Add(pattern, routes_.size()); !st) return st;
  routes_.push_back(Route{std::move(handler), options});
  return Ok();
}

void Mux::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

RouteMemo::Entry* Mux::Recall(const Request& req, bool& same_key) const {
  RouteMemo& memo = req.route_memo;
  same_key = KeyIs(memo, req);
  if (!same_key) return nullptr;
  for (RouteMemo::Entry& e : memo.entries) {
    // The memo can hold entries of several muxes, such as an outer mux and the one its route
    // delegates to; only this mux's entry counts, and only when its id is within routes_.
    if (e.mux == this && e.id < routes_.size()) return &e;
  }
  return nullptr;
}

// Only a route that was found is remembered: the other answers are rare, and a redirect
// depends on the query too.
void Mux::Remember(const Request& req, bool same_key, RouteMatch& m) const {
  RouteMemo& memo = req.route_memo;
  if (!same_key && !Rekey(memo, req)) return;
  // Reuses this mux's entry or the first free one; when every entry belongs to another mux, the
  // last one is overwritten.
  RouteMemo::Entry* slot = &memo.entries.back();
  for (RouteMemo::Entry& e : memo.entries) {
    if (e.mux == nullptr || e.mux == this) {
      slot = &e;
      break;
    }
  }
  slot->mux = this;
  slot->id = m.id;
  slot->pattern = m.pattern;
  slot->values = std::move(m.values);
}

RouteMatch Mux::MatchRequest(const Request& req) const {
  return router_.Match(req.method, req.host, req.path, req.has_query, req.raw_query);
}

Response Mux::Serve(Request& req) const {
  RouteMatch m;
  bool same_key = false;
  // A memo hit skips the router; its id, pattern and values stand in for a fresh match.
  if (RouteMemo::Entry* e = Recall(req, same_key)) {
    m.kind = RouteMatch::Kind::kFound;
    m.id = e->id;
    m.pattern = e->pattern;
    m.values = std::move(e->values);
    e->mux = nullptr;  // its values are gone
  } else {
    m = MatchRequest(req);
  }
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
      // Other methods get the 301 with Location and an empty body.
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
  // Only kNotFound reaches here; a 405 or a redirect never falls through to the NotFound handler.
  if (not_found_) return not_found_(req);
  return Response::Error(404, "404 page not found");
}

Handler Mux::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

const Mux::Route* Mux::RouteFor(const Request& req, RouteMatch::Kind& kind) const {
  bool same_key = false;
  // A recalled entry is only read here, leaving its values for Serve to take.
  if (const RouteMemo::Entry* e = Recall(req, same_key)) {
    kind = RouteMatch::Kind::kFound;
    return &routes_[e->id];
  }
  RouteMatch m = MatchRequest(req);
  kind = m.kind;
  if (m.kind != RouteMatch::Kind::kFound) return nullptr;
  const Route* route = &routes_[m.id];
  // Only found routes are remembered; same_key tells Remember whether the memo must be rekeyed to
  // req first.
  Remember(req, same_key, m);
  return route;
}

BodyLimit Mux::BodyLimitFor(const Request& req, BodyLimit fallback) const {
  RouteMatch::Kind kind;
  const Route* route = RouteFor(req, kind);
  return route != nullptr ? route->options.body_limit.value_or(fallback) : fallback;
}

bool Mux::NeverBlocks(const Request& req) const {
  RouteMatch::Kind kind;
  if (const Route* route = RouteFor(req, kind)) return route->options.never_blocks;
  // With no route, a redirect or 405 is answered by the mux itself, and so is kNotFound unless a
  // NotFound handler is set, which may block.
  return kind != RouteMatch::Kind::kNotFound || !not_found_;
}

}  // namespace qor::net
