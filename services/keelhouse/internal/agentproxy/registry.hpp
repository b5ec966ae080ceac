#pragma once
// The allowlist of agent runtime routes that users may reach through keelhouse. The table is
// built into the program (routes.json); a request it does not match is refused by the caller,
// and a matched one names the permission it needs and the route name to audit and report.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/rbac/rbac.hpp"

namespace keelhouse::agentproxy {

// "read" or "write", exactly.
using Access = std::string;
inline constexpr std::string_view kAccessRead = "read";
inline constexpr std::string_view kAccessWrite = "write";

// One runtime route. method is "GET", "PUT", "POST", "PATCH", "DELETE" or "WS" (a WebSocket
// upgrade); HTTP paths lie below "/api/", WebSocket paths are any absolute path. Path segments
// are literals or variables: "{x}" any non-empty segment, "{x:int}" ASCII digits only,
// "{rest...}" one or more segments.
struct Route {
  std::string name;
  std::string method;
  std::string path;
  Access access;

  bool operator==(const Route&) const = default;
};

// A matched request: its route (method in upper case) and the permission it needs,
// rbac::kAgentWrite for a "write" route and rbac::kAgentRead for every other.
struct Decision {
  Route route;
  rbac::Action action;
};

// Immutable after construction: any number of threads may decide at once without a lock.
class Registry {
 public:
  // The validated routes in the order given, methods in upper case.
  const std::vector<Route>& routes() const { return routes_; }

  // The first route, in order, whose method equals the upper-cased method and whose pattern
  // matches the path. Path case matters. A path that is empty, not below "/api/" (for "WS":
  // not absolute), or not already clean (a "//", "." or ".." segment, a trailing "/")
  // matches nothing.
  std::optional<Decision> Decide(std::string_view method, std::string_view path) const;

 private:
  friend qor::Result<Registry> NewRegistry(std::vector<Route> routes);
  explicit Registry(std::vector<Route> routes);

  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> segments_;  // of each route's pattern, by index
};

// Validates the routes in order and stops at the first failure (invalid argument):
// "agent route fields cannot be empty" (name, method or path), "agent route %q has invalid
// access %q", "agent route %q uses unsupported method %q" (the upper-cased method),
// "websocket route %q must be absolute", "HTTP agent route %q must be below /api",
// "duplicate agent route <METHOD> <path>".
qor::Result<Registry> NewRegistry(std::vector<Route> routes);

// The built-in table. A decode error: "decode embedded agent route registry: " + the cause;
// the built-in file passes every check.
qor::Result<Registry> NewDefaultRegistry();

}  // namespace keelhouse::agentproxy
