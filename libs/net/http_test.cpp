/*
 * Unit tests for ASCII case folding, header order and replacement, path-value lookup, the response
 * builders and middleware order. The table-driven tests label each row with SCOPED_TRACE so that a
 * failure names its case. The Chain tests record entry and exit markers in a shared vector and
 * compare the whole sequence.
 */
#include "libs/net/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::net {
namespace {

TEST(EqualsIgnoreCase, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Only bytes A–Z fold; every other byte, including non-ASCII ones, must match exactly, so the
  // last two rows differ.
  const Case kCases[] = {
      {"Content-Type", "content-type", true},
      {"HOST", "host", true},
      {"", "", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      // Only ASCII letters fold: '[' and '{' sit 32 apart but are not a case pair.
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
}

TEST(Headers, GetValuesIgnoreCaseInOrder) {
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("x-a", "3");
  // Two fields share the name X-A, and Get returns the first one added ("1"), not the last ("3").
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(h.Has("X-B"));
  EXPECT_FALSE(h.Get("X-C").has_value());
}

TEST(Headers, SetReplacesEveryFieldKeepingFirstPosition) {
  Headers h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  // Three fields become two: the "A" slot keeps first place with value 9, and the later "a" is
  // removed.
  h.Set("A", "9");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "A");
  EXPECT_EQ(h.fields()[0].value, "9");
  EXPECT_EQ(h.fields()[1].name, "B");
  // C is absent, so Set appends it at the end, like Add.
  h.Set("C", "new");
  EXPECT_EQ(h.fields().back().value, "new");
  // A lowercase name still removes "A", which leaves B and C.
  h.Remove("a");
  EXPECT_FALSE(h.Has("A"));
  EXPECT_EQ(h.fields().size(), 2u);
}

TEST(Request, PathValue) {
  Request req;
  req.path_values = {{"id", "42"}, {"rest", "a/b"}};
  EXPECT_EQ(req.PathValue("id"), "42");
  EXPECT_EQ(req.PathValue("rest"), "a/b");
  // Path-value names are case-sensitive, so "ID" misses "id".
  EXPECT_EQ(req.PathValue("ID"), "");
  EXPECT_EQ(req.PathValue("missing"), "");
}

TEST(Response, Constructors) {
  struct Case {
    const char* name;
    Response res;
    int status;
    const char* content_type;
    const char* body;
    bool nosniff;
  };
  const Case kCases[] = {
      {"text", Response::Text(201, "hi"), 201, "text/plain; charset=utf-8", "hi", false},
      {"json", Response::Json(200, "{}"), 200, "application/json", "{}", false},
      {"error", Response::Error(401, "unauthorized"), 401, "text/plain; charset=utf-8",
       "unauthorized\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.res.status, c.status);
    EXPECT_EQ(c.res.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(c.res.body, c.body);
    // An optional with no value never equals "nosniff", so the text and json rows expect false.
    EXPECT_EQ(c.res.headers.Get("X-Content-Type-Options") == "nosniff", c.nosniff);
  }
}

TEST(Chain, FirstMiddlewareIsOutermost) {
  std::vector<std::string> order;
  auto tag = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      // Each layer records its name before and after calling next, which shows the order of entry
      // and exit.
      return [&order, name, next](Request& req) {
        order.push_back(name + ">");
        Response r = next(req);
        order.push_back("<" + name);
        return r;
      };
    };
  };
  Handler h = Chain(
      [&order](Request&) {
        order.push_back("inner");
        return Response::Text(200, "ok");
      },
      {tag("a"), tag("b")});
  Request req;
  EXPECT_EQ(h(req).body, "ok");
  // a enters first and leaves last, so the first middleware listed is the outermost.
  EXPECT_EQ(order, (std::vector<std::string>{"a>", "b>", "inner", "<b", "<a"}));
}

TEST(Chain, MiddlewareMayAnswerWithoutCallingInner) {
  bool inner_called = false;
  Middleware gate = [](Handler next) -> Handler {
    return [next](Request& req) {
      // A middleware can return without calling next; the inner handler then never runs.
      if (!req.headers.Has("X-Token")) return Response::Error(401, "unauthorized");
      return next(req);
    };
  };
  Handler h = Chain(
      [&](Request&) {
        inner_called = true;
        return Response::Text(200, "ok");
      },
      {gate});
  Request req;
  EXPECT_EQ(h(req).status, 401);
  EXPECT_FALSE(inner_called);
}

}  // namespace
}  // namespace qor::net
