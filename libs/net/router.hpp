#pragma once
// Path-pattern routing: method and host in the pattern, "{name}" and "{name...}" wildcards,
// "{$}", precedence by specificity, overlapping patterns refused at registration, clean-path
// and trailing-slash redirects, and the 404/405 decision. Pure logic: no network code.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.hpp"

namespace qor::net {

struct RouteMatch {
  enum class Kind { kFound, kRedirect, kNotFound, kMethodNotAllowed };
  Kind kind = Kind::kNotFound;
  std::size_t id = 0;            // the id given to Add, for kFound
  std::string_view pattern;      // the registered pattern text as given, for kFound; points
                                 // into the router, valid while it lives
  std::vector<std::pair<std::string, std::string>> values;  // wildcard name -> decoded value
  std::string location;          // for kRedirect: the target (path + "?" + query when a query was present)
  std::string allow;             // for kMethodNotAllowed: e.g. "GET, HEAD"
};

// Routes (method, host, path) to the most specific registered pattern.
//
// Pattern syntax: "[METHOD ][HOST]/path". METHOD is any HTTP token ("GET" also matches HEAD
// requests); without it every method matches. HOST is compared exactly with the request host
// (port removed); a host pattern is tried before every host-less one. Path segments are
// literals (compared with the percent-decoded request segment), "{name}" (one non-empty
// segment), "{name...}" (last only: the rest of the path, possibly empty) or "{$}" (last only,
// after a slash: exactly the path ending in "/"). A path ending in "/" without "{$}" matches its
// whole subtree. Wildcard names are identifiers, unique within a pattern.
//
// Thread safety: Add is not synchronised and must finish before the first Match; after that
// Match may run concurrently from any number of threads (the router is read-only).
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // pattern: "[METHOD ][HOST]/path". Invalid argument on a malformed pattern; conflict when it
  // overlaps an earlier pattern without one being more specific (message names both patterns).
  // On error nothing is registered.
  Status Add(std::string_view pattern, std::size_t id);

  // path is the request's still-percent-encoded path; has_query/raw_query are used only to
  // build redirect locations. host may carry a port (it is removed, except for CONNECT).
  // Order of decisions: trailing-slash redirect ("/tree" -> "/tree/" when only the subtree
  // matches), then the redirect of an unclean path (not for CONNECT), then the match, then
  // 405 when other methods match the path, else 404.
  // No heap allocation when the path is clean and the pattern it matches has no wildcards.
  RouteMatch Match(std::string_view method, std::string_view host, std::string_view path,
                   bool has_query, std::string_view raw_query) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The canonical form of a request path: "." and ".." segments resolved, repeated slashes
// collapsed, a leading "/" added, a trailing "/" kept. Works on the encoded text, so "%2E" is
// not a dot.
std::string CleanPath(std::string_view path);

}  // namespace qor::net
