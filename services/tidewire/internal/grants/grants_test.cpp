/*
 * Tests the voice and document grant issuers: the limits their constructors put on keys,
 * lifetimes, API keys and URLs; which scopes, generations and principals Issue refuses; the exact
 * signed claims of a voice token; and how Verify judges document tokens against a fake clock.
 * Every issuer here is built on the 32-byte kGrantsSecret and a FakeClock set to kT, so issue
 * times and the [nbf, exp) window can be traced to exact seconds. VerifyRefusals signs altered
 * claims with a second signer on the same secret. Each of those tokens therefore has a valid
 * signature, and only the claim checks decide the outcome.
 */
#include "services/tidewire/internal/grants/grants.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "services/tidewire/errors.hpp"

namespace tidewire::grants {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const std::string kGrantsSecret(32, 's');
// The issue time is 250 ns past the second, so the tests can see iat truncated to 1800000000 while
// iat_ns keeps 1800000000000000250.
const qor::Time kT{seconds(1800000000) + nanoseconds(250)};
// Ten seconds before kT; it appears as authz_at_ns 1799999990000000000 in the voice token text.
const qor::Time kAuthorized{seconds(1799999990)};
const Principal kUser{.user_id = "u1", .identity_id = "i1"};
const Scope kChannel{.workspace_id = "ws1", .project_id = "p1", .channel_id = "ch1"};
const Scope kDocument{.workspace_id = "ws1", .project_id = "p1", .document_id = "d1"};

// Voice lifetimes must lie in (0, 5 min] and document lifetimes in (0, 2 min]; the rows probe each
// bound and one nanosecond past it. The 31-byte row uses a valid 60 s lifetime, so only the key
// length fails.
TEST(NewIssuers, LifetimesAndKeys) {
  struct Case {
    const char* name;
    std::size_t key_bytes;
    qor::Nanos ttl;
    const char* voice_error;     // nullptr: built
    const char* document_error;  // nullptr: built
  };
  const Case cases[] = {
      {"2 min", 32, minutes(2), nullptr, nullptr},
      {"2 min + 1 ns", 32, minutes(2) + nanoseconds(1), nullptr,
       "document token TTL must be at most two minutes"},
      {"5 min", 32, minutes(5), nullptr, "document token TTL must be at most two minutes"},
      {"5 min + 1 ns", 32, minutes(5) + nanoseconds(1),
       "LiveKit token TTL must be at most five minutes",
       "document token TTL must be at most two minutes"},
      {"zero", 32, qor::Nanos::zero(), "LiveKit token TTL must be at most five minutes",
       "document token TTL must be at most two minutes"},
      {"negative", 32, -seconds(1), "LiveKit token TTL must be at most five minutes",
       "document token TTL must be at most two minutes"},
      {"31-byte key", 31, seconds(60), "LiveKit: signing key must contain at least 32 bytes",
       "document token: signing key must contain at least 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key(c.key_bytes, 'k');
    auto voice = NewVoiceGrantIssuer("APIkey1", key, "wss://media.example", c.ttl);
    auto doc = NewDocumentGrantIssuer(key, c.ttl);
    if (c.voice_error == nullptr) {
      EXPECT_TRUE(voice) << voice.error().Message();
    } else {
      ASSERT_FALSE(voice);
      EXPECT_EQ(voice.error().Message(), c.voice_error);
    }
    if (c.document_error == nullptr) {
      EXPECT_TRUE(doc) << doc.error().Message();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().Message(), c.document_error);
    }
  }
}

// The URL is checked trimmed but kept as given, so the spaces around the first row's URL survive
// in base_url(). A dot in the API key, a non-web scheme, an empty host or a bare word are refused.
TEST(NewVoiceGrantIssuer, KeyAndURL) {
  struct Case {
    const char* name;
    const char* api_key;
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ok, untrimmed", "APIkey1", " https://media.example:7880 ", nullptr},
      {"ws", "APIkey1", "ws://127.0.0.1:7880", nullptr},
      {"dotted key", "API.key", "wss://m", "LiveKit API key is invalid"},
      {"ftp", "APIkey1", "ftp://m", "LiveKit public URL is invalid"},
      {"no host", "APIkey1", "wss:///x", "LiveKit public URL is invalid"},
      {"not a URL", "APIkey1", "media", "LiveKit public URL is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewVoiceGrantIssuer(c.api_key, kGrantsSecret, c.url, seconds(120));
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->base_url(), c.url);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// One issuer with a 120 s lifetime and its clock fixed at kT, shared by the voice tests.
class VoiceGrantTest : public ::testing::Test {
 protected:
  VoiceGrantTest()
      : clock_(kT),
        issuer_(NewVoiceGrantIssuer("APIkey1", kGrantsSecret, "wss://m", seconds(120), clock_)
                    .value()) {}
  qor::FakeClock clock_;
  VoiceGrantIssuer issuer_;
};

// Starting from kChannel, only scopes that name a valid channel and nothing narrower pass.
// Dropping the project still passes, while adding a conversation or document, clearing the channel
// or using a dotted channel id all fail with the same message.
TEST_F(VoiceGrantTest, Scopes) {
  struct Case {
    const char* name;
    std::function<void(Scope&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"project and channel", [](Scope&) {}, nullptr},
      {"channel alone", [](Scope& s) { s.project_id.clear(); }, nullptr},
      {"conversation", [](Scope& s) { s.conversation_id = "cv1"; },
       "voice grants require a channel-scoped room"},
      {"document", [](Scope& s) { s.document_id = "d1"; },
       "voice grants require a channel-scoped room"},
      {"no channel", [](Scope& s) { s.channel_id.clear(); },
       "voice grants require a channel-scoped room"},
      {"invalid channel", [](Scope& s) { s.channel_id = "a.b"; },
       "voice grants require a channel-scoped room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scope scope = kChannel;
    c.edit(scope);
    auto got = issuer_.Issue(kUser, scope, "gen1", kAuthorized);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(issuer_.Issue(kUser, kChannel, "gen.1", kAuthorized).error().Message(),
            "voice grant generation is invalid");
  // A zero authorization time is reported with the generation message, not a separate one.
  EXPECT_EQ(issuer_.Issue(kUser, kChannel, "gen1", qor::Time{}).error().Message(),
            "voice grant generation is invalid");
  // The principal is judged by its own validation, and that message passes through unchanged.
  EXPECT_EQ(issuer_.Issue(Principal{.user_id = "u/1", .identity_id = ""}, kChannel, "gen1",
                          kAuthorized)
                .error()
                .Message(),
            "principal userId is invalid");
}

// Identical inputs give the same subject and room but a fresh jti each time. A new generation
// changes only the subject, since the room depends on workspace and channel alone.
TEST_F(VoiceGrantTest, ClaimsAndToken) {
  auto a = issuer_.Issue(kUser, kChannel, "gen1", kAuthorized).value();
  auto b = issuer_.Issue(kUser, kChannel, "gen1", kAuthorized).value();
  auto moved = issuer_.Issue(kUser, kChannel, "gen2", kAuthorized).value();
  EXPECT_EQ(a.claims.subject, b.claims.subject);
  EXPECT_EQ(a.claims.video.room, b.claims.video.room);
  EXPECT_NE(a.claims.jti, b.claims.jti);
  EXPECT_NE(moved.claims.subject, a.claims.subject);
  EXPECT_EQ(moved.claims.video.room, a.claims.video.room);

  // 48 is 5 characters of prefix plus 43 base64url characters for an unpadded 32-byte digest; the
  // room is 4 + 43 = 47.
  EXPECT_EQ(a.claims.subject.size(), 48u);
  EXPECT_EQ(a.claims.video.room.size(), 47u);
  EXPECT_EQ(a.claims.subject, voiceParticipantIdentity("u1", "gen1"));
  EXPECT_EQ(a.claims.video.room, voiceRoomName("ws1", "ch1"));
  // The seven-byte string holds the NUL separator between the workspace and channel ids.
  EXPECT_EQ(voiceRoomName("ws1", "ch1"),
            "qor_" + qor::crypto::Base64UrlRaw(qor::crypto::Sha256(std::string("ws1\0ch1", 7))));
  EXPECT_TRUE(a.claims.jti.starts_with("vgr_"));
  // 28 is the four-character prefix plus 24 further characters.
  EXPECT_EQ(a.claims.jti.size(), 28u);
  EXPECT_EQ(a.claims.issued_at, 1800000000);
  // nbf sits five seconds before iat and exp 120 s after it, while the IssuedGrant expiry keeps
  // kT's 250 ns.
  EXPECT_EQ(a.claims.not_before, a.claims.issued_at - 5);
  EXPECT_EQ(a.claims.expires_at, a.claims.issued_at + 120);
  EXPECT_EQ(a.expires_at, kT + seconds(120));

  // The exact claims text, its signature checked by the same secret.
  auto text = issuer_.signer().VerifiedClaimsJSON(a.token);
  ASSERT_TRUE(text);
  // Keys follow the header's order. roomAdmin is absent because it is false, and the attributes
  // come sorted by key.
  EXPECT_EQ(*text, R"({"iss":"APIkey1","sub":")" + a.claims.subject + R"(","jti":")" +
                       a.claims.jti +
                       R"(","iat":1800000000,"iat_ns":1800000000000000250,)"
                       R"("authz_at_ns":1799999990000000000,"nbf":1799999995,"exp":1800000120,)"
                       R"("video":{"roomJoin":true,"room":")" +
                       a.claims.video.room +
                       R"(","canPublish":true,"canSubscribe":true,"canPublishData":true,)"
                       R"("canPublishSources":["microphone","screen_share","screen_share_audio"]},)"
                       R"("attributes":{"channelId":"ch1","generation":"gen1","projectId":"p1",)"
                       R"("userId":"u1","workspaceId":"ws1"}})");
}

// A 90 s lifetime, so a grant issued at kT has exp = 1800000090.
class DocumentGrantTest : public ::testing::Test {
 protected:
  DocumentGrantTest()
      : clock_(kT), issuer_(NewDocumentGrantIssuer(kGrantsSecret, seconds(90), clock_).value()) {}
  qor::FakeClock clock_;
  DocumentGrantIssuer issuer_;
};

// A write grant carries can_read as well, and Verify returns claims equal to those Issue reported.
TEST_F(DocumentGrantTest, IssueAndVerify) {
  auto g = issuer_.Issue(kUser, kDocument, "gen1", kAuthorized, DocumentAccess::kWrite).value();
  EXPECT_TRUE(g.claims.jti.starts_with("dgr_"));
  EXPECT_TRUE(g.claims.can_read);
  EXPECT_TRUE(g.claims.can_write);
  EXPECT_EQ(g.claims.expires_at, 1800000090);
  auto back = issuer_.Verify(g.token);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, g.claims);

  auto read = issuer_.Issue(kUser, kDocument, "gen1", kAuthorized, DocumentAccess::kRead);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->claims.can_write);

  // A document scope that also names a channel is refused as not being a document scope.
  Scope with_channel = kDocument;
  with_channel.channel_id = "ch1";
  EXPECT_EQ(issuer_.Issue(kUser, with_channel, "gen1", kAuthorized, DocumentAccess::kRead)
                .error()
                .Message(),
            "document grants require document scope");
  // An empty generation counts as malformed.
  EXPECT_EQ(issuer_.Issue(kUser, kDocument, "", kAuthorized, DocumentAccess::kRead)
                .error()
                .Message(),
            "document grant generation is invalid");
}

// Offsets are applied to kT before Verify. exp is 1800000090: at +89 s the current second is
// 1800000089 and passes, while at +90 s it equals exp and fails. nbf is 1799999995: -5 s lands on
// it and passes, while -6 s falls before it. Claim mismatches report ErrExpired, while a scope or
// generation that cannot be valid reports ErrInvalidToken.
TEST_F(DocumentGrantTest, VerifyRefusals) {
  const DocumentClaims base = issuer_.Issue(kUser, kDocument, "gen1", kAuthorized,
                                            DocumentAccess::kRead)
                                  .value()
                                  .claims;
  struct Case {
    const char* name;
    std::function<void(DocumentClaims&)> edit;
    qor::Nanos at;  // clock offset from the issue time
    const qor::Sentinel* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"just before exp", [](DocumentClaims&) {}, seconds(89), nullptr},
      {"at its exp second", [](DocumentClaims&) {}, seconds(90), &ErrExpired},
      {"at nbf", [](DocumentClaims&) {}, -seconds(5), nullptr},
      {"before nbf", [](DocumentClaims&) {}, -seconds(6), &ErrExpired},
      {"other audience", [](DocumentClaims& c) { c.audience = "qor-realtime"; }, {}, &ErrExpired},
      {"other issuer", [](DocumentClaims& c) { c.issuer = "someone"; }, {}, &ErrExpired},
      {"no read", [](DocumentClaims& c) { c.can_read = false; }, {}, &ErrExpired},
      {"no subject", [](DocumentClaims& c) { c.subject.clear(); }, {}, &ErrExpired},
      {"no document", [](DocumentClaims& c) { c.scope.document_id.clear(); }, {},
       &ErrInvalidToken},
      {"bad generation", [](DocumentClaims& c) { c.generation = "a.b"; }, {}, &ErrInvalidToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentClaims claims = base;
    c.edit(claims);
    // A separate signer over the same secret yields a validly signed token for claims this issuer
    // would never mint.
    auto token = newTokenSigner(kGrantsSecret, clock_).value().Sign(claims);
    ASSERT_TRUE(token);
    clock_.Set(kT + c.at);
    auto got = issuer_.Verify(*token);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
    }
  }
  // Reset the clock so that only the malformed token decides the last check.
  clock_.Set(kT);
  EXPECT_TRUE(issuer_.Verify("not.a.token").error().Is(ErrInvalidToken));
}

}  // namespace
}  // namespace tidewire::grants
