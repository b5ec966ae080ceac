/*
 * Table-driven tests of Router::Add, Router::Match and CleanPath. Each match case builds a fresh
 * router with Build, where every route's index is its id, then calls Match and checks only the
 * field that the expected kind fills. Each add case registers its routes in order and expects at
 * most the one listed index to fail, with a given ErrorKind and message fragments. The remaining
 * tests check that a refused pattern leaves nothing behind, that a moved router keeps its routes,
 * that many similar routes stay distinct, and that redirects happen for exactly the paths
 * CleanPath changes. No test shares a router with another.
 */
#include "libs/net/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qor::net {
namespace {

using Kind = RouteMatch::Kind;
using Values = std::vector<std::pair<std::string, std::string>>;

// Registers routes with their index as id; fails the test on any registration error.
Router Build(const std::vector<std::string>& routes) {
  // Router has move operations but no copy, so returning r moves the registered patterns out to
  // the caller.
  Router r;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // Using the index as the id lets Cases check c.routes[m.id] against the reported pattern.
    // EXPECT rather than ASSERT means a failed Add is reported, but the remaining routes are still
    // added.
    auto st = r.Add(routes[i], i);
    // st.error() is only read on the failing side of the conditional, so a successful status is
    // never asked for its error.
    EXPECT_TRUE(st) << routes[i] << ": " << (st ? "" : st.error().Message());
  }
  return r;
}

struct MatchCase {
  const char* name;
  std::vector<std::string> routes;
  const char* method;
  const char* host;
  const char* path;
  // nullptr and "" are different cases. nullptr means has_query is false, while "" means a target
  // ending in a bare "?", which "bare question mark dropped" expects to leave no "?" in the
  // location.
  const char* query;  // nullptr: no '?' in the target
  Kind kind;
  // For kNotFound, want is ignored and written as "".
  const char* want;  // kFound: pattern; kRedirect: location; kMethodNotAllowed: allow
  // For kFound, the values are compared as a whole vector, order included. A case that omits them
  // therefore asserts that the match produced no values.
  Values values = {};
};

// Several cases depend on the backtracking in MatchPath. For example, "/a/b/d" against "/a/b/c"
// and "/a/{x}/d" first follows the literal b, fails on d versus c, and then retries through {x}.
const MatchCase kMatchCases[] = {
    // Precedence.
    {"literal beats wildcard", {"/v1/x/{id}", "/v1/x/new"}, "GET", "", "/v1/x/new", nullptr,
     Kind::kFound, "/v1/x/new"},
    {"wildcard takes other segment", {"/v1/x/{id}", "/v1/x/new"}, "GET", "", "/v1/x/42", nullptr,
     Kind::kFound, "/v1/x/{id}", {{"id", "42"}}},
    {"literal then wildcard backtracks", {"/a/b/c", "/a/{x}/d"}, "GET", "", "/a/b/d", nullptr,
     Kind::kFound, "/a/{x}/d", {{"x", "b"}}},
    {"method-specific beats method-less", {"/items/{id}", "GET /items/{id}"}, "GET", "",
     "/items/7", nullptr, Kind::kFound, "GET /items/{id}", {{"id", "7"}}},
    {"method-less takes other methods", {"/items/{id}", "GET /items/{id}"}, "PATCH", "",
     "/items/7", nullptr, Kind::kFound, "/items/{id}", {{"id", "7"}}},
    {"longer literal beats subtree", {"/api/v1/", "POST /api/v1/devices/token"}, "POST", "",
     "/api/v1/devices/token", nullptr, Kind::kFound, "POST /api/v1/devices/token"},
    {"subtree takes the rest", {"/api/v1/", "POST /api/v1/devices/token"}, "GET", "",
     "/api/v1/devices/token", nullptr, Kind::kFound, "/api/v1/"},
    {"one-segment wildcard beats rest wildcard", {"/f/{rest...}", "/f/{one}"}, "GET", "",
     "/f/a", nullptr, Kind::kFound, "/f/{one}", {{"one", "a"}}},
    {"root subtree catches everything", {"/"}, "DELETE", "", "/x/y/z", nullptr, Kind::kFound,
     "/"},
    {"values in pattern order", {"/w/{a}/p/{b}"}, "GET", "", "/w/1/p/2", nullptr, Kind::kFound,
     "/w/{a}/p/{b}", {{"a", "1"}, {"b", "2"}}},

    // HEAD and GET.
    {"HEAD matches a GET route", {"GET /health/live"}, "HEAD", "", "/health/live", nullptr,
     Kind::kFound, "GET /health/live"},
    {"explicit HEAD beats GET", {"GET /r", "HEAD /r"}, "HEAD", "", "/r", nullptr, Kind::kFound,
     "HEAD /r"},
    {"GET beats method-less for HEAD", {"/r", "GET /r"}, "HEAD", "", "/r", nullptr,
     Kind::kFound, "GET /r"},
    {"HEAD route does not answer GET", {"HEAD /r"}, "GET", "", "/r", nullptr,
     Kind::kMethodNotAllowed, "HEAD"},

    // 405 and 404.
    {"POST on GET-only route", {"GET /health/live"}, "POST", "", "/health/live", nullptr,
     Kind::kMethodNotAllowed, "GET, HEAD"},
    {"allow sorted and joined", {"PUT /r", "GET /r", "DELETE /r/{x}"}, "POST", "", "/r", nullptr,
     Kind::kMethodNotAllowed, "GET, HEAD, PUT"},
    {"allow counts a slash subtree", {"GET /x/"}, "POST", "", "/x", nullptr,
     Kind::kMethodNotAllowed, "GET, HEAD"},
    {"allow names a method once", {"GET example.com/h", "GET /h", "HEAD /h"}, "POST",
     "example.com", "/h", nullptr, Kind::kMethodNotAllowed, "GET, HEAD"},
    {"unknown path is not found", {"GET /health/live"}, "GET", "", "/health/dead", nullptr,
     Kind::kNotFound, ""},
    {"no routes", {}, "GET", "", "/", nullptr, Kind::kNotFound, ""},

    // Path values and decoding.
    {"%2F stays inside a value", {"/v1/x/{id}"}, "GET", "", "/v1/x/a%2Fb", nullptr,
     Kind::kFound, "/v1/x/{id}", {{"id", "a/b"}}},
    {"%2F does not split a literal", {"/v1/x/{id}", "/v1/x/{id}/y"}, "GET", "", "/v1/x/a%2Fy",
     nullptr, Kind::kFound, "/v1/x/{id}", {{"id", "a/y"}}},
    {"value is decoded", {"/v1/x/{id}"}, "GET", "", "/v1/x/a%20b+c", nullptr, Kind::kFound,
     "/v1/x/{id}", {{"id", "a b+c"}}},
    {"malformed escape kept raw", {"/v1/x/{id}"}, "GET", "", "/v1/x/%zz", nullptr, Kind::kFound,
     "/v1/x/{id}", {{"id", "%zz"}}},
    {"empty segment does not match a wildcard", {"/v1/x/{id}"}, "GET", "", "/v1/x/", nullptr,
     Kind::kNotFound, ""},
    {"literal compared decoded", {"/caf%C3%A9"}, "GET", "", "/caf%c3%a9", nullptr, Kind::kFound,
     "/caf%C3%A9"},
    {"rest matches empty rest", {"/files/{path...}"}, "GET", "", "/files/", nullptr,
     Kind::kFound, "/files/{path...}", {{"path", ""}}},
    {"rest takes slashes, decoded", {"/files/{path...}"}, "GET", "", "/files/a/b%2Fc", nullptr,
     Kind::kFound, "/files/{path...}", {{"path", "a/b/c"}}},
    {"values beside encoded literals", {"/caf%C3%A9/{a}/x/{b...}"}, "GET", "",
     "/caf%c3%a9/%41/x/y/%7A", nullptr, Kind::kFound, "/caf%C3%A9/{a}/x/{b...}",
     {{"a", "A"}, {"b", "y/z"}}},
    {"anonymous subtree records no value", {"/static/"}, "GET", "", "/static/a/b", nullptr,
     Kind::kFound, "/static/"},

    // {$}.
    {"{$} matches the root only", {"/{$}"}, "GET", "", "/", nullptr, Kind::kFound, "/{$}"},
    {"{$} does not match below", {"/{$}"}, "GET", "", "/x", nullptr, Kind::kNotFound, ""},
    {"{$} after a segment", {"/docs/{$}", "/docs/{page}"}, "GET", "", "/docs/", nullptr,
     Kind::kFound, "/docs/{$}"},
    {"{$} beside a wildcard", {"/docs/{$}", "/docs/{page}"}, "GET", "", "/docs/intro", nullptr,
     Kind::kFound, "/docs/{page}", {{"page", "intro"}}},
    {"{$} is not a subtree", {"/docs/{$}"}, "GET", "", "/docs/a/", nullptr, Kind::kNotFound, ""},
    {"{$} beats the subtree", {"/", "/{$}"}, "GET", "", "/", nullptr, Kind::kFound, "/{$}"},
    {"%2F is not a trailing slash", {"/docs/{$}"}, "GET", "", "/docs/%2F", nullptr,
     Kind::kNotFound, ""},

    // Hosts.
    {"host pattern beats host-less", {"/x", "example.com/x"}, "GET", "example.com:8080", "/x",
     nullptr, Kind::kFound, "example.com/x"},
    {"other host falls back", {"/x", "example.com/x"}, "GET", "other.test", "/x", nullptr,
     Kind::kFound, "/x"},
    {"host-only route misses other hosts", {"example.com/h"}, "GET", "other.test", "/h", nullptr,
     Kind::kNotFound, ""},
    {"bracketed host port removed", {"::1/h"}, "GET", "[::1]:80", "/h", nullptr, Kind::kFound,
     "::1/h"},
    {"host with a method", {"GET example.com/h"}, "GET", "example.com", "/h", nullptr,
     Kind::kFound, "GET example.com/h"},
    {"host route that misses falls back", {"example.com/a/{x}", "/a/b/c"}, "GET", "example.com",
     "/a/b/c", nullptr, Kind::kFound, "/a/b/c"},
    {"405 names host methods", {"PUT example.com/h", "GET /h"}, "POST", "example.com", "/h",
     nullptr, Kind::kMethodNotAllowed, "GET, HEAD, PUT"},

    // Redirects.
    {"dot-dot cleaned", {"/b"}, "GET", "", "/a/../b", nullptr, Kind::kRedirect, "/b"},
    {"cleaned without a route", {}, "GET", "", "/a/../b", nullptr, Kind::kRedirect, "/b"},
    {"query kept", {"/b"}, "GET", "", "/a/./../b", "x=1&y", Kind::kRedirect, "/b?x=1&y"},
    {"bare question mark dropped", {"/b"}, "GET", "", "/a/../b", "", Kind::kRedirect, "/b"},
    {"double slash, trailing kept", {"/a/b/"}, "GET", "", "//a//b/", nullptr, Kind::kRedirect,
     "/a/b/"},
    {"dot segment", {"/"}, "GET", "", "/./x/.", nullptr, Kind::kRedirect, "/x"},
    {"encoding kept in cleaned path", {"/"}, "GET", "", "/a/../b%2Fc", nullptr, Kind::kRedirect,
     "/b%2Fc"},
    {"encoded dots are not dots", {"/a/{x}"}, "GET", "", "/a/%2E%2E", nullptr, Kind::kFound,
     "/a/{x}", {{"x", ".."}}},
    {"subtree root gets its slash", {"/api/v1/"}, "GET", "", "/api/v1", nullptr, Kind::kRedirect,
     "/api/v1/"},
    {"subtree redirect keeps query", {"/api/v1/"}, "GET", "", "/api/v1", "a=b", Kind::kRedirect,
     "/api/v1/?a=b"},
    {"subtree redirect after cleaning", {"/api/v1/"}, "GET", "", "/api/./v1", nullptr,
     Kind::kRedirect, "/api/v1/"},
    {"subtree redirect below a root subtree", {"/", "/api/v1/"}, "GET", "", "/api/v1", nullptr,
     Kind::kRedirect, "/api/v1/"},
    {"no redirect when the path has a route", {"/api/v1/", "GET /api/v1"}, "GET", "", "/api/v1",
     nullptr, Kind::kFound, "GET /api/v1"},
    {"no redirect when a wildcard takes it", {"/api/v1/", "/api/{version}"}, "GET", "",
     "/api/v1", nullptr, Kind::kFound, "/api/{version}", {{"version", "v1"}}},
    {"rest wildcard root gets its slash", {"/files/{path...}"}, "GET", "", "/files", nullptr,
     Kind::kRedirect, "/files/"},
    {"no redirect for another method", {"GET /x/"}, "DELETE", "", "/x", nullptr,
     Kind::kMethodNotAllowed, "GET, HEAD"},
    {"empty path goes to root", {"/"}, "GET", "", "", nullptr, Kind::kRedirect, "/"},
    {"CONNECT is not cleaned", {"CONNECT /a/../b"}, "CONNECT", "proxy:443", "/a/../b", nullptr,
     Kind::kFound, "CONNECT /a/../b"},
};

TEST(RouterMatch, Cases) {
  for (const MatchCase& c : kMatchCases) {
    // Each failure inside the loop is labelled with the case name, since all cases share one TEST.
    SCOPED_TRACE(c.name);
    // Each case gets a fresh router, so routes from one case cannot affect another.
    Router r = Build(c.routes);
    // A string_view cannot be built from a null pointer, so a missing query is passed as "" with
    // has_query false.
    RouteMatch m = r.Match(c.method, c.host, c.path, c.query != nullptr, c.query ? c.query : "");
    EXPECT_EQ(m.kind, c.kind);
    switch (c.kind) {
      case Kind::kFound:
        // m.pattern points into r, which lives until the end of this iteration, so the comparison
        // reads valid text.
        EXPECT_EQ(m.pattern, c.want);
        EXPECT_EQ(m.values, c.values);
        // This guards the index before c.routes[m.id] is read. On failure ASSERT returns from the
        // whole test function, so later cases are skipped.
        ASSERT_LT(m.id, c.routes.size());
        // This round trip shows the id and the pattern text reported together belong to the same
        // registration.
        EXPECT_EQ(c.routes[m.id], m.pattern);
        break;
      case Kind::kRedirect:
        EXPECT_EQ(m.location, c.want);
        break;
      case Kind::kMethodNotAllowed:
        EXPECT_EQ(m.allow, c.want);
        break;
      case Kind::kNotFound:
        // A not-found result leaves pattern at its default empty value.
        EXPECT_TRUE(m.pattern.empty());
        break;
    }
  }
}

struct AddCase {
  const char* name;
  std::vector<std::string> routes;
  // A single int allows at most one failing Add per case.
  int failing;  // index of the route whose Add fails, -1 when all succeed
  // The default of kConflict lets conflict cases omit the kind.
  ErrorKind kind = ErrorKind::kConflict;
  // Each part only has to appear somewhere in the error message, via substring search, not as the
  // whole message.
  std::vector<std::string> message_parts = {};
};

// The "unclosed brace" offset of 3 comes from ParsePattern. For "/a/{id", the offset is the size
// (6) minus the length of what remains after the segment's slash ("{id", 3). That is the index of
// the segment's first byte, where the missing '}' is reported.
const AddCase kAddCases[] = {
    // Conflicts.
    {"same path, other names", {"/a/{x}", "/a/{y}"}, 1, ErrorKind::kConflict,
     {"\"/a/{y}\" conflicts with pattern \"/a/{x}\"", "matches the same requests"}},
    {"duplicate pattern", {"GET /a", "GET /a"}, 1},
    {"crossed wildcards", {"/a/{x}/c", "/a/b/{y}"}, 1, ErrorKind::kConflict,
     {"/a/b/{y}", "/a/{x}/c", "\"/a/b/c\"", "neither is more specific"}},
    {"crossed at the root", {"/{x}/b", "/a/{y}"}, 1},
    {"method versus path", {"GET /a/{x}", "/a/b"}, 1, ErrorKind::kConflict,
     {"more methods", "more specific path"}},
    {"path versus method", {"/a/b", "GET /a/{x}"}, 1, ErrorKind::kConflict,
     {"fewer methods", "more general path"}},
    {"subtree and named rest", {"/a/", "/a/{rest...}"}, 1},
    {"HEAD with a wider path than GET", {"GET /a/b", "HEAD /a/{x}"}, 1},
    {"same host conflicts", {"h.test/a/{x}", "h.test/a/{y}"}, 1},
    // No conflict.
    {"literal and wildcard", {"/a/{x}", "/a/b"}, -1},
    {"method and more specific path", {"/a/{x}", "GET /a/b"}, -1},
    {"disjoint methods", {"GET /a/{x}", "POST /a/{y}"}, -1},
    {"GET and HEAD", {"GET /a", "HEAD /a"}, -1},
    {"host and host-less", {"h.test/a/{x}", "/a/{y}"}, -1},
    {"rest and longer path", {"/a/{x...}", "/a/{y}/c"}, -1},
    {"{$} and subtree", {"/a/{$}", "/a/"}, -1},
    {"{$} and wildcard", {"/a/{x}", "/a/{$}"}, -1},
    {"different lengths", {"/a/{x}", "/a/{x}/{y}"}, -1},
    {"every route of an API table",
     {"GET /health/live", "GET /health/ready", "POST /api/v1/devices/token",
      "GET /api/v1/workspaces/{workspaceID}/agents/{agentID}/proxy/ws",
      "GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}",
      "GET /internal/v1/workspaces/{workspaceID}/connections/{connectionID}/credential",
      "/api/v1/", "/api/v1/workspaces/{workspaceID}/agents/{agentID}/proxy/api",
      "/api/v1/workspaces/{workspaceID}/agents/{agentID}/proxy/api/{agentPath...}",
      "POST /api/v1/workspaces/{workspaceID}/agents/{agentID}/proxy/ws-tickets"},
     -1},
    // Malformed patterns.
    {"empty", {""}, 0, ErrorKind::kInvalidArgument, {"empty pattern"}},
    {"no slash", {"GET"}, 0, ErrorKind::kInvalidArgument, {"missing /"}},
    {"bad method", {"G@T /a"}, 0, ErrorKind::kInvalidArgument, {"invalid method \"G@T\""}},
    {"brace in host", {"{h}/a"}, 0, ErrorKind::kInvalidArgument, {"host contains"}},
    {"unclean with a method", {"GET /a/../b"}, 0, ErrorKind::kInvalidArgument, {"unclean"}},
    {"double slash with a method", {"GET /a//b"}, 0, ErrorKind::kInvalidArgument, {"unclean"}},
    {"text before brace", {"/a/x{id}"}, 0, ErrorKind::kInvalidArgument, {"must start with '{'"}},
    {"unclosed brace", {"/a/{id"}, 0, ErrorKind::kInvalidArgument,
     {"at offset 3", "must end with '}'"}},
    {"{$} not last", {"/a/{$}/b"}, 0, ErrorKind::kInvalidArgument, {"{$} not at end"}},
    {"{$} glued to text", {"/a{$}"}, 0, ErrorKind::kInvalidArgument, {"must start"}},
    {"rest not last", {"/a/{x...}/b"}, 0, ErrorKind::kInvalidArgument, {"not at end"}},
    {"empty name", {"/a/{}"}, 0, ErrorKind::kInvalidArgument, {"empty wildcard"}},
    {"empty rest name", {"/a/{...}"}, 0, ErrorKind::kInvalidArgument, {"empty wildcard"}},
    {"name starts with digit", {"/a/{1x}"}, 0, ErrorKind::kInvalidArgument,
     {"bad wildcard name \"1x\""}},
    {"name with dash", {"/a/{x-y}"}, 0, ErrorKind::kInvalidArgument, {"bad wildcard name"}},
    {"repeated name", {"/a/{x}/b/{x}"}, 0, ErrorKind::kInvalidArgument,
     {"duplicate wildcard name \"x\""}},
    {"repeated name in rest", {"/{x}/{x...}"}, 0, ErrorKind::kInvalidArgument, {"duplicate"}},
    // Well-formed oddities.
    {"extra blanks and tab", {"GET  /a", "POST\t/a", "PUT \t /a"}, -1},
    {"host only root", {"example.com/"}, -1},
    {"unclean without a method", {"/a/../b"}, -1},
    {"unclean CONNECT", {"CONNECT /a/../b"}, -1},
    {"any token method", {"PROPFIND /dav/{p...}", "M-SEARCH /"}, -1},
    {"underscore and digits in names", {"/{_a1}/{b_2...}"}, -1},
};

TEST(RouterAdd, Cases) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.name);
    Router r;
    for (std::size_t i = 0; i < c.routes.size(); ++i) {
      auto st = r.Add(c.routes[i], i);
      // failing is an int so that -1 can mean "none". Casting i to int keeps the comparison from
      // converting -1 to a huge size_t.
      if (static_cast<int>(i) != c.failing) {
        EXPECT_TRUE(st) << c.routes[i] << ": " << (st ? "" : st.error().Message());
        continue;
      }
      // On failure this returns from the whole test, skipping the remaining add cases.
      ASSERT_FALSE(st) << c.routes[i];
      EXPECT_EQ(st.error().kind(), c.kind) << st.error().Message();
      for (const std::string& part : c.message_parts) {
        // std::string::npos from find means the fragment is missing from the message.
        EXPECT_NE(st.error().Message().find(part), std::string::npos)
            << st.error().Message() << " lacks " << part;
      }
    }
  }
}

TEST(RouterAdd, RefusedPatternIsNotRegistered) {
  Router r;
  ASSERT_TRUE(r.Add("/a/{x}", 1));
  // This is refused because it matches the same requests as "/a/{x}"; only the wildcard name
  // differs.
  ASSERT_FALSE(r.Add("/a/{y}", 2));
  // This is refused while parsing, since its last segment "{" does not end with '}'.
  ASSERT_FALSE(r.Add("GET /a/{", 3));
  RouteMatch m = r.Match("GET", "", "/a/b", false, "");
  ASSERT_EQ(m.kind, Kind::kFound);
  // Id 1 shows that neither refused Add replaced or shadowed the first pattern.
  EXPECT_EQ(m.id, 1u);
  // The value is recorded under x, the name from the surviving pattern, not y.
  EXPECT_EQ(m.values, (Values{{"x", "b"}}));
  // A refused pattern leaves no node behind either.
  EXPECT_TRUE(r.Add("/a/b/c", 4));
  // "/a/b/c" has three segments and no rest wildcard, so it is disjoint from "/a/{x}" and gets its
  // own match.
  EXPECT_EQ(r.Match("GET", "", "/a/b/c", false, "").id, 4u);
}

TEST(Router, MovedRouterKeepsRoutes) {
  Router a;
  ASSERT_TRUE(a.Add("GET /x/{id}", 9));
  // Only b is used after this; a is left moved-from.
  Router b = std::move(a);
  RouteMatch m = b.Match("GET", "", "/x/1", false, "");
  EXPECT_EQ(m.kind, Kind::kFound);
  EXPECT_EQ(m.id, 9u);
}

TEST(Router, ManyRoutesEachReachTheirOwn) {
  Router r;
  constexpr int kRoutes = 300;
  for (int i = 0; i < kRoutes; ++i) {
    std::string base = "/svc" + std::to_string(i);
    // Within one prefix the two routes cannot conflict, because GET and POST are disjoint methods.
    // Across prefixes, literals such as "svc1" and "svc10" are distinct segments.
    ASSERT_TRUE(r.Add("GET " + base + "/items/{id}", 2 * i));
    ASSERT_TRUE(r.Add("POST " + base + "/items", 2 * i + 1));
  }
  // Stepping by 37 samples nine prefixes (0, 37, ..., 296) instead of all 300.
  for (int i = 0; i < kRoutes; i += 37) {
    std::string base = "/svc" + std::to_string(i);
    EXPECT_EQ(r.Match("GET", "", base + "/items/z", false, "").id, std::size_t(2 * i));
    EXPECT_EQ(r.Match("POST", "", base + "/items", false, "").id, std::size_t(2 * i + 1));
    // No trailing-slash redirect happens here, because in "/items/" the last segment is empty and
    // {id} does not take an empty segment. Only the POST tree matches "/items", so allow is
    // "POST", without HEAD, since GET is not among the methods.
    EXPECT_EQ(r.Match("GET", "", base + "/items", false, "").allow, "POST");
  }
}

// Match redirects exactly the paths that CleanPath changes, to the cleaned path.
TEST(RouterMatch, RedirectsExactlyUncleanPaths) {
  // The root subtree "/" matches every clean path, so any case that is not redirected is kFound.
  // The slash redirect never fires, because "/" only matches its own single-slash path exactly.
  Router r = Build({"/"});
  // The empty path is included; CleanPath turns it into "/", so it must redirect.
  std::vector<std::string> paths = {""};
  // This is a breadth-first expansion. Each round extends only the strings added in the previous
  // round, [begin, end), by one of '/', '.', 'a'. Seven rounds give every such string up to length
  // 7, which is 3280 paths counting "".
  for (std::size_t begin = 0, len = 0; len < 7; ++len) {
    // end is taken before the push_backs, so the strings added in this round are not extended
    // again in the same round.
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : std::string_view("/.a")) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    RouteMatch m = r.Match("GET", "", path, false, "");
    // Unrooted paths such as "a" differ from their cleaned form "/a", so they are expected to
    // redirect as well.
    const std::string clean = CleanPath(path);
    if (clean == path) {
      EXPECT_EQ(m.kind, Kind::kFound);
    } else {
      EXPECT_EQ(m.kind, Kind::kRedirect);
      EXPECT_EQ(m.location, clean);
    }
  }
}

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(CleanPath, Cases) {
  // Cleaning never climbs above the root ("/.." gives "/"). Only segments that are exactly "." or
  // ".." are resolved, so "...", "..b", ".c" and the encoded "%2E%2E" stay as given. A trailing
  // slash survives unless the result is just "/".
  const CleanCase kCases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"//a//b//", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/%2E%2E", "/a/%2E%2E"},
      {"/abc/def/../../ghi", "/ghi"},
  };
  for (const CleanCase& c : kCases) {
    SCOPED_TRACE(c.in);
    // Each input is cleaned on its own; no state carries over between calls.
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace qor::net
