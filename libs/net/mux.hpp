#pragma once
// Method-and-path request multiplexer over Router: the platform's 301/404/405 answers, the
// matched pattern and path values on the request, and per-route body limits.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "libs/net/http.hpp"
#include "libs/net/router.hpp"
#include "libs/net/server.hpp"

namespace qor::net {

struct RouteOptions {
  // The body limit for requests this route matches (see Mux::BodyLimitFor).
  std::optional<BodyLimit> body_limit;
  // The handler never blocks (no database, no blocking I/O): it may run on the network
  // thread (see Mux::NeverBlocks).
  bool never_blocks = false;
};

// Routes a request to the handler of the most specific pattern (Router's syntax and
// precedence; a GET route also answers HEAD).
//   no match:        404 "404 page not found\n" (plain text), or the NotFound handler
//   wrong method:    405 "Method Not Allowed\n" with Allow
//   unclean path or a subtree root without its slash: 301 with Location
// Before the handler runs, Request::pattern and Request::path_values are set.
//
// BodyLimitFor and NeverBlocks remember the route they find in the request
// (Request::route_memo), so Serve does not route the same method, host and path again.
//
// Thread safety: Handle and SetNotFound are set-up calls and must finish before serving;
// then Serve, BodyLimitFor and the handler from AsHandler run concurrently from any thread,
// each request from one thread at a time.
class Mux {
 public:
  // Errors: invalid argument for a malformed pattern or an empty handler; conflict when the
  // pattern overlaps an earlier one. On error nothing is registered.
  Status Handle(std::string_view pattern, Handler handler);
  // As above, with the body limit for requests this route matches (see BodyLimitFor).
  Status Handle(std::string_view pattern, Handler handler, BodyLimit body_limit);
  Status Handle(std::string_view pattern, Handler handler, RouteOptions options);

  // Serves requests that match no pattern (instead of the plain 404), e.g. the next handler
  // in a chain of muxes.
  void SetNotFound(Handler handler);

  Response Serve(Request& req) const;

  // The handler to give to the server; it refers to this mux, which must outlive it.
  Handler AsHandler() const;

  // The body limit of the route `req` matches, or `fallback` when the route sets none or
  // nothing matches. Give it to ServerOptions::body_limit_for; runs on network threads.
  BodyLimit BodyLimitFor(const Request& req, BodyLimit fallback) const;

  // True when the route `req` matches was registered as never blocking; also for the
  // mux's own answers (redirect, 405, the plain 404) when no NotFound handler is set. Give
  // it to ServerOptions::never_blocks; runs on network threads.
  bool NeverBlocks(const Request& req) const;

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  Status Add(std::string_view pattern, Handler handler, RouteOptions options);
  RouteMatch MatchRequest(const Request& req) const;
  // The route an earlier call chose for req, if it was chosen for what req asks now;
  // same_key tells whether the memo is keyed to req (another mux's route may be there).
  internal::RouteMemo::Entry* Recall(const Request& req, bool& same_key) const;
  void Remember(const Request& req, bool same_key, RouteMatch& m) const;
  // The route req goes to, remembered for the calls that follow; null when it goes to none,
  // with what the router answered in `kind`.
  const Route* RouteFor(const Request& req, RouteMatch::Kind& kind) const;

  Router router_;
  std::vector<Route> routes_;
  Handler not_found_;
};

}  // namespace qor::net
