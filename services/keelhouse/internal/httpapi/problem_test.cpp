/*
 * Tests the shared API answers: the domain error table and which error wins when several are
 * joined, problem body escaping and omissions, the strict JSON body reader's content type, limit
 * and trailing-data rules, the text and email checks, the slug and PKCE patterns, header token
 * matching and OptionalInt parsing. Body and Str read a response back as JSON, and MakeRequest
 * builds a GET whose context carries the request id "abcdefgh", so every problem body can be
 * checked for requestId and instance. Each table test runs its cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "services/keelhouse/internal/httpapi/problem.hpp"

#include <gtest/gtest.h>

#include "libs/json/value.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::httpapi {
namespace {

using namespace std::chrono_literals;

// A body that does not parse fails the test with the raw text and yields a default Value, so later
// lookups report members as absent instead of dereferencing nothing.
qor::json::Value Body(const qor::net::Response& res) {
  auto v = qor::json::Parse(res.body);
  EXPECT_TRUE(v) << res.body;
  return v ? *v : qor::json::Value();
}

// A missing member and a non-string member both read as "<absent>", so they never equal an
// expected text, not even an empty one.
std::string Str(const qor::json::Value& v, std::string_view key) {
  const qor::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : std::string("<absent>");
}

// The id goes in through WithRequestID, the same way the middleware stores it, so WriteProblem
// finds it; the default path is the instance every table case expects.
qor::net::Request MakeRequest(std::string path = "/api/v1/x") {
  qor::net::Request req;
  req.method = "GET";
  req.path = std::move(path);
  req.ctx = WithRequestID(qor::Ctx::Background(), "abcdefgh");
  return req;
}

TEST(WriteDomainError, ErrorTable) {
  struct Case {
    const char* name;
    qor::Error err;
    int status;
    const char* slug;
    const char* title;
    const char* detail;
  };
  // The last three cases join two errors and put the loser first or second, so the order inside
  // Join does not decide: deadline beats not found, agent-not-ready beats deadline, and last-owner
  // beats conflict. A null detail means the expected detail is the error's own Message().
  const Case kCases[] = {
      {"agent not ready", domain::ErrAgentNotReady, 503, "agent-not-ready", "Agent is not ready",
       "This agent starts automatically. Wait until it is ready before sending a message."},
      {"deadline", qor::ErrDeadlineExceeded, 504, "timeout", "Request timed out",
       "The operation did not complete before its deadline."},
      {"unauthenticated", domain::ErrUnauthenticated, 401, "unauthenticated",
       "Authentication required", "The session or token is invalid."},
      {"invalid token", qor::Wrap(domain::ErrInvalidToken, "exchange"), 401, "unauthenticated",
       "Authentication required", "The session or token is invalid."},
      {"forbidden", domain::ErrForbidden, 403, "forbidden", "Forbidden",
       "You do not have permission to perform this action."},
      {"not found", qor::Wrap(domain::ErrNotFound, "get workspace"), 404, "not-found",
       "Resource not found", "The requested resource does not exist."},
      {"quota", domain::ErrQuotaExceeded, 409, "quota-exceeded", "Plan limit reached",
       "The current plan limit for this resource has been reached."},
      {"last owner keeps its wrapped text", qor::Wrap(domain::ErrLastOwner, "remove member"), 409,
       "last-owner", "Workspace must retain an owner",
       "remove member: the last workspace owner cannot be removed or demoted"},
      {"conflict", domain::ErrConflict, 409, "conflict", "Resource conflict",
       "The request conflicts with the current resource state."},
      {"expired", domain::ErrExpired, 410, "expired", "Resource expired",
       "The one-time credential has expired."},
      {"other", qor::Error(qor::ErrorKind::kInternal, "boom <x>"), 500, "internal",
       "Internal server error", "The request could not be completed."},
      {"deadline beats not found", qor::Join({domain::ErrNotFound, qor::ErrDeadlineExceeded}), 504,
       "timeout", "Request timed out", "The operation did not complete before its deadline."},
      {"agent not ready beats deadline",
       qor::Join({qor::ErrDeadlineExceeded, domain::ErrAgentNotReady}), 503, "agent-not-ready",
       "Agent is not ready",
       "This agent starts automatically. Wait until it is ready before sending a message."},
      {"last owner beats conflict", qor::Join({domain::ErrConflict, domain::ErrLastOwner}), 409,
       "last-owner", "Workspace must retain an owner", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::net::Response res = WriteDomainError(MakeRequest(), c.err);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "application/problem+json");
    EXPECT_EQ(res.headers.Get("Cache-Control").value_or(""), "no-store");
    auto body = Body(res);
    EXPECT_EQ(Str(body, "type"), std::string(kProblemTypeBase) + c.slug);
    EXPECT_EQ(Str(body, "title"), c.title);
    // Last-owner answers carry the error's whole wrapped text, so a joined error is compared
    // against its own Message() rather than a fixed sentence.
    EXPECT_EQ(Str(body, "detail"), c.detail != nullptr ? c.detail : c.err.Message());
    ASSERT_NE(body.Find("status"), nullptr);
    // The body repeats the HTTP status as a JSON number, and it must match the status line.
    EXPECT_EQ(*body.Find("status")->AsInt64(), c.status);
    EXPECT_EQ(Str(body, "requestId"), "abcdefgh");
    EXPECT_EQ(Str(body, "instance"), "/api/v1/x");
  }
}

// WithTimeout(-1s) gives a context whose deadline has already passed, so even a plain not-found
// error is answered 504 because the request itself ran out of time.
TEST(WriteDomainError, StoreCancelledByRequestDeadlineIsTimeout) {
  qor::net::Request req = MakeRequest();
  req.ctx = req.ctx.WithTimeout(-1s);
  EXPECT_EQ(WriteDomainError(req, domain::ErrNotFound).status, 504);
}

TEST(WriteProblem, EscapesAndOmitsEmpty) {
  qor::net::Request req = MakeRequest("/api/v1/a%20b");
  req.ctx = qor::Ctx::Background();
  auto res = WriteProblem(req, 400, "x", "T", "a < b & c");
  EXPECT_EQ(res.body,
            "{\"type\":\"https://qor.app/problems/x\",\"title\":\"T\",\"status\":400,"
            "\"detail\":\"a \\u003c b \\u0026 c\",\"instance\":\"/api/v1/a b\"}\n");
  // An empty detail is left out as well as the missing request id.
  auto bare = WriteProblem(req, 404, "y", "U", "");
  EXPECT_EQ(bare.body.find("detail"), std::string::npos);
  EXPECT_EQ(bare.body.find("requestId"), std::string::npos);
}

TEST(DecodeJson, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::size_t limit;
    int status;  // 0: accepted
    const char* detail;
  };
  // exact is 1 MiB of blanks, the same as kDefaultBodyLimit. "{}" plus exact.substr(2) is exactly
  // 1,048,576 bytes and is accepted. "{}" plus exact.substr(1) is 1,048,577 bytes and is refused.
  const std::string exact(1 << 20, ' ');
  const Case kCases[] = {
      {"empty object", "application/json", "{}", kDefaultBodyLimit, 0, ""},
      {"upper-case type with charset", "APPLICATION/JSON; charset=utf-8", "{\"a\":\"x\"}",
       kDefaultBodyLimit, 0, ""},
      {"no content type", std::nullopt, "{\"a\":\"x\"}", kDefaultBodyLimit, 0, ""},
      {"trailing blanks", "application/json", "{} \n\t", kDefaultBodyLimit, 0, ""},
      {"null is an empty record", "application/json", "null", kDefaultBodyLimit, 0, ""},
      {"plain text", "text/plain", "{}", kDefaultBodyLimit, 415, "Use application/json."},
      {"two objects", "application/json", "{}{}", kDefaultBodyLimit, 400,
       "The request body must contain one JSON value."},
      {"stray word", "application/json", "{} x", kDefaultBodyLimit, 400,
       "The request body must contain one JSON value."},
      {"empty body", "application/json", "", kDefaultBodyLimit, 400,
       "The request body is not valid JSON."},
      {"unknown key", "application/json", "{\"b\":1}", kDefaultBodyLimit, 400,
       "The request body is not valid JSON."},
      {"wrong type", "application/json", "{\"a\":1}", kDefaultBodyLimit, 400,
       "The request body is not valid JSON."},
      {"exactly the limit", "application/json", "{}" + exact.substr(2), kDefaultBodyLimit, 0, ""},
      {"one byte over", "application/json", "{}" + exact.substr(1), kDefaultBodyLimit, 400,
       "The request body is not valid JSON."},
      {"limit 0", "application/json", "{}", 0, 500, "The server request limit is invalid."},
      {"limit over 32 MiB", "application/json", "{}", (32u << 20) + 1, 500,
       "The server request limit is invalid."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::net::Request req = MakeRequest();
    if (c.content_type) req.headers.Set("Content-Type", *c.content_type);
    req.body = c.body;
    std::string a;
    // The reader declares only "a" as a string, so {"b":1} is an undeclared member and {"a":1} is
    // a wrong type. Both are refused as invalid JSON.
    auto res =
        DecodeJsonWithLimit(req, c.limit, [&](qor::json::ObjectReader& o) { o.Field("a", a); });
    if (c.status == 0) {
      EXPECT_FALSE(res.has_value()) << (res ? res->body : "");
      continue;
    }
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(Str(Body(*res), "detail"), c.detail);
  }
}

// "  abc " trims to three code points and passes with max 3. A tab is a C0 control. Blanks alone
// trim to empty. "äöü" is six bytes but three code points.
TEST(TextChecks, Cases) {
  EXPECT_TRUE(ValidHumanText("  abc ", 3));
  EXPECT_FALSE(ValidHumanText("abcd", 3));
  EXPECT_FALSE(ValidHumanText("a\tb", 3));
  EXPECT_FALSE(ValidHumanText("   ", 3));
  EXPECT_TRUE(ValidHumanText("äöü", 3));  // code points, not bytes
  EXPECT_TRUE(ValidEmail("ann@example.com"));
  EXPECT_FALSE(ValidEmail("Ann <ann@example.com>"));
  EXPECT_FALSE(ValidEmail(" ann@example.com"));
  // 243 letters plus "@example.com" (12 bytes) makes 255 bytes and is refused. Erasing one letter
  // gives 254 bytes, which passes, so the bound is under 255.
  std::string long_local(243, 'a');
  long_local.append("@example.com");
  EXPECT_FALSE(ValidEmail(long_local));  // 255 bytes
  long_local.erase(0, 1);
  EXPECT_TRUE(ValidEmail(long_local));  // 254 bytes
}

TEST(Patterns, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool slug, value, challenge;
  };
  // 41 letters plus "-_" makes 43 base64url characters, which passes both PKCE checks. dotted is
  // 43 characters ending in ".", which a verifier allows and a challenge does not. tilde is 128
  // characters, the verifier maximum.
  std::string base64url(41, 'A');
  base64url.append("-_");
  std::string dotted(42, 'A');
  dotted.push_back('.');
  std::string tilde(127, 'a');
  tilde.push_back('~');
  // A slug is at most 1 + 61 + 1 = 63 characters, so "63" passes and "64" fails. Both also fall
  // inside the verifier's 43..128 range. "ab" is below the slug minimum of three.
  const Case kCases[] = {
      {"three letters", "abc", true, false, false},
      {"two letters", "ab", false, false, false},
      {"leading hyphen", "-abc", false, false, false},
      {"trailing hyphen", "abc-", false, false, false},
      {"capital", "Abc", false, false, false},
      {"63", std::string(63, 'a'), true, true, false},
      {"64", std::string(64, 'a'), false, true, false},
      {"43 base64url", base64url, false, true, true},
      {"43 with dot", dotted, false, true, false},
      {"42", std::string(42, 'A'), false, false, false},
      {"128 with tilde", tilde, false, true, false},
      {"129", std::string(129, 'a'), false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesSlug(c.text), c.slug);
    EXPECT_EQ(MatchesPKCEValue(c.text), c.value);
    EXPECT_EQ(MatchesPKCEChallenge(c.text), c.challenge);
  }
}

// The two Add calls give the header two values. A match must search every value, split on commas,
// trim " Upgrade", and ignore case in both the header name and the token.
TEST(HeaderHasToken, Cases) {
  qor::net::Headers h;
  h.Add("Connection", "keep-alive, Upgrade");
  h.Add("Connection", "x");
  EXPECT_TRUE(HeaderHasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HeaderHasToken(h, "Connection", "X"));
  EXPECT_FALSE(HeaderHasToken(h, "Connection", "close"));
}

// The fallback is 50 for an absent or empty value. "%2B7" decodes to "+7" and is accepted, but
// "+-1" is not a number. Only the first "limit" counts, so a bad second value is ignored. Twenty
// digits overflow int64 and give an error.
TEST(OptionalInt, Cases) {
  struct Case {
    const char* name;
    const char* query;
    std::optional<std::int64_t> want;  // nullopt: error
  };
  const Case kCases[] = {
      {"absent", "", 50},
      {"empty", "limit=", 50},
      {"number", "limit=7", 7},
      {"plus", "limit=%2B7", 7},
      {"minus", "limit=-3", -3},
      {"word", "limit=abc", std::nullopt},
      {"fraction", "limit=1.5", std::nullopt},
      {"first wins", "limit=2&limit=x", 2},
      {"overflow", "limit=99999999999999999999", std::nullopt},
      {"plus minus", "limit=%2B-1", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qor::net::Request req = MakeRequest();
    req.raw_query = c.query;
    auto got = OptionalInt(req, "limit", 50);
    // Success or error must match first; the value is compared only when both sides hold one.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace keelhouse::httpapi
