/*
 * Drives HTTPAuthorizer against a local test HTTP server that records each request and answers
 * with whatever reply is set. A table test sends one authorization per case through a single
 * authorizer. It checks the exact request when a reply is configured, or that nothing was sent
 * when none is. It then checks the decision, or the error message and whether that error counts as
 * ErrDenied. Further tests cover an invalid scope, a peer that never answers (ended by the
 * five-second exchange bound), and the constructor's checks on URL and token.
 */
#include "services/tidewire/internal/authz/authz.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "libs/testkit/standin_http.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire::authz {
namespace {

using qor::testkit::StandinReply;

// A 40-character token; the request check expects it verbatim after "Bearer ".
const std::string kToken(40, 't');
// The identity is empty, and the expected request body carries only userId, so an empty identity
// is left out of the principal object.
const Principal kMember{.user_id = "user-1", .identity_id = ""};
const Scope kChannel{.workspace_id = "ws1", .channel_id = "ch1"};

// A reply with the given status and body, labelled as JSON; every case but the redirect uses it,
// error statuses included.
StandinReply Json(int status, std::string body) {
  StandinReply r = StandinReply::Text(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// The one fully allowed body; the success branch expects its generation and its timestamp,
// half-second fraction included.
const std::string kAllowed =
    R"({"allowed":true,"generation":"gen_7","authorizedAt":"2026-12-15T10:00:00.5Z"})";

// Each test gets a freshly started server, so request counts start at zero.
class HTTPAuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions only work in functions
  // returning void; the authorizer uses NewHTTPAuthorizer's own client, so its five-second bound
  // and unfollowed redirects are what the tests see.
  std::unique_ptr<HTTPAuthorizer> Make() {
    auto a = NewHTTPAuthorizer(standin_.base_url() + "/internal/v1/authorize", kToken);
    EXPECT_TRUE(a) << a.error().Message();
    return std::move(*a);
  }

  qor::testkit::StandinHttp standin_;
};

TEST_F(HTTPAuthorizerTest, Replies) {
  struct Case {
    const char* name;
    Principal principal;
    std::optional<StandinReply> reply;  // none: nothing may be sent
    std::string error;                  // empty: allowed
    bool denied = false;
  };
  // A valid object whose closing brace lies past 65,536 bytes: the 36-byte prefix plus 65,536
  // spaces already reach beyond the limit, so the size limit, not the JSON, is what rejects it.
  const std::string big_object =
      R"({"allowed":true,"generation":"gen_7",)" + std::string(65536, ' ') +
      R"("authorizedAt":"2026-12-15T10:00:00Z"})";
  // Where no reply is given, the case expects validation to fail before sending. Trailing bytes
  // after the object are accepted. A 200 with allowed false or absent is a denial, found before
  // the generation is checked. A dotted generation or one of 129 characters is reported as
  // omitted, like a missing one.
  const Case cases[] = {
      {"allowed", kMember, Json(200, kAllowed), ""},
      {"allowed, trailing data left unread", kMember, Json(200, kAllowed + " garbage"), ""},
      {"dotted user id", Principal{.user_id = "user.1", .identity_id = ""}, std::nullopt,
       "principal userId is invalid"},
      {"extra key", kMember,
       Json(200, R"({"allowed":true,"generation":"g","authorizedAt":"2026-12-15T10:00:00Z",)"
                 R"("extra":1})"),
       "authorization service returned an invalid decision"},
      {"wrong type", kMember, Json(200, R"({"allowed":"yes"})"),
       "authorization service returned an invalid decision"},
      {"malformed", kMember, Json(200, R"({"allowed":true,)"),
       "authorization service returned an invalid decision"},
      {"object closes after the limit", kMember, Json(200, big_object),
       "authorization service returned an invalid decision"},
      {"not allowed", kMember, Json(200, R"({"allowed":false})"), "access denied", true},
      {"allowed missing", kMember, Json(200, R"({"generation":"g"})"), "access denied", true},
      {"dotted generation", kMember,
       Json(200, R"({"allowed":true,"generation":"gen.7","authorizedAt":"2026-12-15T10:00:00Z"})"),
       "authorization service omitted the membership generation"},
      {"generation of 129", kMember,
       Json(200, R"({"allowed":true,"generation":")" + std::string(129, 'g') +
                     R"(","authorizedAt":"2026-12-15T10:00:00Z"})"),
       "authorization service omitted the membership generation"},
      {"generation missing", kMember,
       Json(200, R"({"allowed":true,"authorizedAt":"2026-12-15T10:00:00Z"})"),
       "authorization service omitted the membership generation"},
      {"zero time", kMember,
       Json(200, R"({"allowed":true,"generation":"g","authorizedAt":"0001-01-01T00:00:00Z"})"),
       "authorization service omitted the authorization timestamp"},
      {"null time", kMember, Json(200, R"({"allowed":true,"generation":"g","authorizedAt":null})"),
       "authorization service omitted the authorization timestamp"},
      {"401", kMember, Json(401, "{}"), "access denied", true},
      {"403 with a long problem", kMember, Json(403, std::string(100000, 'x')), "access denied",
       true},
      {"302 not followed", kMember, StandinReply::Redirect(302, "/elsewhere"),
       "authorization service returned 302"},
      {"500", kMember, Json(500, "{}"), "authorization service returned 500"},
  };
  // One authorizer serves all cases, since it keeps no state between calls; the count read before
  // each call isolates that case's requests.
  auto authorizer = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = standin_.request_count();
    // With no reply in the case the previous default stays set, but the unchanged count shows
    // nothing was sent.
    if (c.reply) standin_.SetDefaultReply(*c.reply);
    auto got = authorizer->Authorize(qor::Ctx::Background(), c.principal, "realtime.subscribe",
                                     kChannel);
    if (!c.reply) {
      EXPECT_EQ(standin_.request_count(), before);
    } else {
      // Exactly one request even for the 302: following the redirect would make a second.
      ASSERT_EQ(standin_.request_count(), before + 1);  // one call, no redirect followed
      const auto req = standin_.requests().back();
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/internal/v1/authorize");
      // The body lists action, principal and scope in that order, with workspaceId before
      // channelId.
      EXPECT_EQ(req.body,
                R"({"action":"realtime.subscribe","principal":{"userId":"user-1"},)"
                R"("scope":{"workspaceId":"ws1","channelId":"ch1"}})");
      EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer " + kToken);
      EXPECT_EQ(req.Header("Content-Type").value_or(""), "application/json");
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->allowed);
      EXPECT_EQ(got->generation, "gen_7");
      // 1797328800500 ms is kAllowed's timestamp as milliseconds since the epoch; the trailing 500
      // is its .5 second, so fractions survive decoding.
      EXPECT_EQ(got->authorized_at, qor::Time(std::chrono::milliseconds(1797328800500)));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // Is(ErrDenied) must equal denied exactly: 401, 403 and refusals are denials, while bad
    // decisions, redirects and other statuses are not.
    EXPECT_EQ(got.error().Is(ErrDenied), c.denied);
  }
}

// A channel id with a slash fails scope validation, and the fresh server has received zero
// requests.
TEST_F(HTTPAuthorizerTest, InvalidScopeSendsNothing) {
  auto got = Make()->Authorize(qor::Ctx::Background(), kMember, "realtime.subscribe",
                               Scope{.workspace_id = "ws1", .channel_id = "a/b"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "scope channelId is invalid");
  EXPECT_EQ(standin_.request_count(), 0u);
}

TEST_F(HTTPAuthorizerTest, SilentPeerTimesOutAfterFiveSeconds) {
  StandinReply hold;
  // hold leaves the request unanswered, so only the exchange bound ends the call.
  hold.hold = true;
  standin_.SetDefaultReply(hold);
  const auto start = std::chrono::steady_clock::now();
  auto got = Make()->Authorize(qor::Ctx::Background(), kMember, "realtime.subscribe", kChannel);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("authorization service unavailable: "))
      << got.error().Message();
  // The transport failure keeps its deadline kind beneath the "unavailable" message prefix.
  EXPECT_TRUE(got.error().Is(qor::ErrorKind::kDeadlineExceeded)) << got.error().Message();
  // A 4.9 s floor allows for timer slack; the 8 s ceiling rules out a second five-second attempt.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A valid loopback URL builds; a public host fails the internal-URL rule; a token of spaces and a
// tab is blank once trimmed.
TEST(NewHTTPAuthorizer, Checks) {
  struct Case {
    const char* name;
    const char* url;
    std::string token;
    const char* error;  // nullptr: built
  };
  const Case cases[] = {
      {"ok", "http://127.0.0.1:1/internal/v1/authorize", kToken, nullptr},
      {"not internal", "http://example.com/authorize", kToken,
       "authorization service URL must use loopback or Kubernetes service DNS"},
      {"blank token", "http://127.0.0.1:1/x", "  \t ", "authorization service token is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewHTTPAuthorizer(c.url, c.token);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tidewire::authz
