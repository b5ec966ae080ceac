/*
 * Matches a request's method and path against an ordered table of route patterns, and builds that
 * table from validated routes or from embedded JSON. NewRegistry checks and upper-cases each
 * route, and the constructor then splits every pattern into segments once. Decide refuses unclean
 * paths and paths outside the root, splits the request path the same way, and returns the first
 * route whose method and segments match. DecodeRegistry reads the JSON array into routes and hands
 * them to NewRegistry, so a decoded table passes the same checks.
 */
#include "services/keelhouse/internal/agentproxy/registry.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/net/router.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/agentproxy/internal/embedded_routes.hpp"

namespace keelhouse::agentproxy {
namespace {

// Only this exact segment is a rest variable; a name like "{x...}" is an ordinary one-segment
// variable.
constexpr std::string_view kRestVariable = "{rest...}";
// Methods are compared after upper-casing, so these are the only spellings accepted.
constexpr std::string_view kMethods[] = {"WS", "GET", "PUT", "POST", "PATCH", "DELETE"};

// Leading and trailing "/" trimmed, then split at "/"; an empty text is one empty segment.
std::vector<std::string> SplitSegments(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  path = first == std::string_view::npos ? std::string_view() : path.substr(first);
  // On an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the text stays
  // empty. For example, "/api/a/" becomes "api/a" and splits into "api" and "a", while "/" becomes
  // one empty segment.
  path = path.substr(0, path.find_last_not_of('/') + 1);
  std::vector<std::string> out;
  for (;;) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// variable is the text inside the braces. Without a colon any segment matches. After a colon only
// "int" is known, so "{id:uuid}" never matches. "int" takes ASCII digits only: "0042" matches,
// while "-1" and "+1" do not.
bool MatchVariable(std::string_view variable, std::string_view segment) {
  const auto colon = variable.find(':');
  if (colon == std::string_view::npos) return true;
  if (variable.substr(colon + 1) != "int") return false;
  return std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Recurses one pattern segment at a time; both spans must run out together for a match.
bool MatchParts(std::span<const std::string> pattern, std::span<const std::string> path) {
  if (pattern.empty()) return path.empty();
  const std::string_view head = pattern.front();
  if (head == kRestVariable) {
    // The rest variable takes 1, 2, ... segments and backtracks on failure. So "a/{rest...}/end"
    // matches "a/x/y/z/end" by taking three segments, but fails on "a/end" because take starts at
    // 1.
    for (std::size_t take = 1; take <= path.size(); ++take) {
      if (MatchParts(pattern.subspan(1), path.subspan(take))) return true;
    }
    return false;
  }
  if (path.empty()) return false;
  const std::string_view segment = path.front();
  // "{}" has size 2 and an empty variable text, so it matches any non-empty segment. An empty
  // segment never fills a variable. Literals compare exactly, letter case included.
  if (head.size() >= 2 && head.front() == '{' && head.back() == '}') {
    if (segment.empty() || !MatchVariable(head.substr(1, head.size() - 2), segment)) return false;
  } else if (head != segment) {
    return false;
  }
  return MatchParts(pattern.subspan(1), path.subspan(1));
}

// Already in the form lexical cleaning gives: no "." or ".." segment, no repeated or
// trailing "/" (the router's cleaning keeps a trailing "/", so that is checked apart).
bool IsClean(std::string_view path) {
  // A lone "/" is let through so the WebSocket root pattern can be reached.
  if (path.size() > 1 && path.back() == '/') return false;
  return qor::net::CleanPath(path) == path;
}

qor::Error Invalid(std::string message) {
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::move(message));
}

}  // namespace

Registry::Registry(std::vector<Route> routes) : routes_(std::move(routes)) {
  segments_.reserve(routes_.size());
  for (const Route& r : routes_) segments_.push_back(SplitSegments(r.path));
}

std::optional<Decision> Registry::Decide(std::string_view method, std::string_view path) const {
  const std::string upper = qor::text::ToUpper(method);
  // WebSocket paths only need to be absolute. Every other method must lie below "/api/", which
  // also refuses "/api" itself.
  const std::string_view root = upper == "WS" ? "/" : "/api/";
  if (!path.starts_with(root) || path.find("//") != std::string_view::npos || !IsClean(path)) {
    return std::nullopt;
  }
  const std::vector<std::string> parts = SplitSegments(path);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    // Routes are tried in table order and the first match wins. A fixed segment must therefore
    // come before a variable that would also take it.
    if (r.method != upper || !MatchParts(segments_[i], parts)) continue;
    return Decision{r, r.access == kAccessWrite ? rbac::kAgentWrite : rbac::kAgentRead};
  }
  return std::nullopt;
}

qor::Result<Registry> NewRegistry(std::vector<Route> routes) {
  // Keys are "METHOD path" built after upper-casing, so "get" and "GET" on one path collide; paths
  // are compared as written.
  std::set<std::string, std::less<>> seen;
  for (Route& r : routes) {
    if (r.name.empty() || r.path.empty() || r.method.empty()) {
      return qor::Fail(Invalid("agent route fields cannot be empty"));
    }
    if (r.access != kAccessRead && r.access != kAccessWrite) {
      return qor::Fail(Invalid(qor::StrCat("agent route ", qor::text::Quote(r.name),
                                           " has invalid access ", qor::text::Quote(r.access))));
    }
    // The routes are taken by value, so upper-casing in place changes the copy the Registry keeps.
    r.method = qor::text::ToUpper(r.method);
    if (std::find(std::begin(kMethods), std::end(kMethods), r.method) == std::end(kMethods)) {
      return qor::Fail(
          Invalid(qor::StrCat("agent route ", qor::text::Quote(r.name), " uses unsupported method ",
                              qor::text::Quote(r.method))));
    }
    if (r.method == "WS") {
      if (!r.path.starts_with('/')) {
        return qor::Fail(Invalid(
            qor::StrCat("websocket route ", qor::text::Quote(r.name), " must be absolute")));
      }
    } else if (!r.path.starts_with("/api/")) {
      return qor::Fail(Invalid(
          qor::StrCat("HTTP agent route ", qor::text::Quote(r.name), " must be below /api")));
    }
    std::string key = qor::StrCat(r.method, " ", r.path);
    if (seen.contains(key)) return qor::Fail(Invalid(qor::StrCat("duplicate agent route ", key)));
    seen.insert(std::move(key));
  }
  return Registry(std::move(routes));
}

qor::Result<Registry> NewDefaultRegistry() {
  return internal::DecodeRegistry(internal::EmbeddedRoutesJson());
}

namespace internal {

qor::Result<Registry> DecodeRegistry(std::string_view text) {
  std::vector<Route> routes;
  qor::json::DecodeOptions options;
  // Members other than the four fields are skipped. A missing field stays empty, and NewRegistry
  // then refuses it with its own unprefixed message.
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  qor::Status st = qor::json::DecodeArray(text, options, [&](qor::json::Element e) {
    Route& r = routes.emplace_back();
    e.ReadRecord([&](qor::json::ObjectReader& o) {
      o.Field("name", r.name);
      o.Field("method", r.method);
      o.Field("path", r.path);
      o.Field("access", r.access);
    });
  });
  if (!st) {
    // Only decode failures get this prefix.
    return qor::Fail(st.error(), "decode embedded agent route registry");
  }
  return NewRegistry(std::move(routes));
}

}  // namespace internal
}  // namespace keelhouse::agentproxy
