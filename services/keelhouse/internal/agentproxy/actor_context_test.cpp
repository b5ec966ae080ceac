/*
 * Tests the actor-context issuer from both sides. Tokens it issues are split and re-verified by
 * hand in ClaimsOf. Tokens that Signed builds over hand-written claims are fed to Inspect to check
 * each acceptance and refusal rule. The fixture pins a fake clock at 1,700,000,000 s and builds an
 * issuer with a one-hour ttl, so every expected iat and exp is that instant plus a fixed offset.
 * Builders for the user, earlier, outreach and embedded-commerce forms give valid baselines, and
 * table-driven cases each change one field of them.
 */
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/agentproxy/internal/test_support.hpp"
#include "services/keelhouse/internal/agentproxy/proxy.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;

using test_support::kKey;
using test_support::kWorkspace;
using test_support::RefusedWith;

// The claims JSON of a token, after checking its form and signature.
std::string ClaimsOf(const std::string& token) {
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
  // Failures are recorded, checking carries on, and "" is returned when decoding fails.
  EXPECT_TRUE(token.starts_with(kActorContextPrefix));
  const std::string rest = token.substr(kActorContextPrefix.size());
  const auto dot = rest.find('.');
  EXPECT_NE(dot, std::string::npos);
  const std::string payload = rest.substr(0, dot);
  const std::string sig = rest.substr(dot + 1);
  // 43 is the unpadded base64url length of a 32-byte HMAC-SHA256: 256 bits need ceil(256 / 6) = 43
  // characters.
  EXPECT_EQ(sig.size(), 43u);
  // The signature is recomputed over the label plus the still-encoded payload part, not over the
  // raw JSON, so any change to what gets signed fails here.
  EXPECT_EQ(sig, qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(
                     kKey, std::string("qor-actor-context-v1:") + payload)));
  auto json = qor::crypto::Base64Decode(payload, qor::crypto::Base64Form::kRawUrl);
  EXPECT_TRUE(json);
  return json ? *json : "";
}

class ActorContextTest : public ::testing::Test {
 protected:
  // "Now" is exactly 1,700,000,000, which is why the expected exp below is 1700003600: now plus
  // the 3600 s of the 1h ttl.
  qor::FakeClock clock_{qor::Time(std::chrono::seconds(1'700'000'000))};
  // .value() in a member initializer takes for granted that kKey is long enough; the next test
  // shows that one byte less is refused.
  std::unique_ptr<ActorContextIssuer> issuer_ = NewActorContextIssuer(kKey, 1h, clock_).value();
};

TEST_F(ActorContextTest, KeyShorterThan32BytesIsRefused) {
  // Dropping one byte takes the test key below the 32-byte minimum. The default clock is used,
  // since nothing is issued.
  auto issuer = NewActorContextIssuer(kKey.substr(1), 1h);
  ASSERT_FALSE(issuer);
  EXPECT_EQ(issuer.error().Message(), "actor context signing key must be at least 32 bytes");
}

// The whole claims text is compared, so member order, member names and any extra or missing member
// all count.
TEST_F(ActorContextTest, ClaimsInKeyOrder) {
  auto agent = issuer_->IssueForAgent(kWorkspace, "agent-1", "user-1", "member");
  ASSERT_TRUE(agent);
  // The agent form has no session, project, channel or chainDepth member, and actorId repeats the
  // user id.
  EXPECT_EQ(ClaimsOf(*agent),
            "{\"workspaceId\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\",\"agentId\":\"agent-1\","
            "\"actorType\":\"user\",\"actorId\":\"user-1\",\"userId\":\"user-1\","
            "\"role\":\"member\",\"iat\":1700000000,\"exp\":1700003600}");
  auto scoped =
      issuer_->IssueScoped(kWorkspace, "Agent.X", "ses_1", "prj", "chn", "user-1", "owner", 2);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(ClaimsOf(*scoped),
            "{\"workspaceId\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\",\"agentId\":\"Agent.X\","
            "\"sessionId\":\"ses_1\",\"projectId\":\"prj\",\"channelId\":\"chn\","
            "\"actorType\":\"user\",\"actorId\":\"user-1\",\"userId\":\"user-1\","
            "\"role\":\"owner\",\"chainDepth\":2,\"iat\":1700000000,\"exp\":1700003600}");
  // At depth 0 the chainDepth member is left out of the claims entirely rather than written as 0.
  auto depth0 = issuer_->IssueScoped(kWorkspace, "a", "ses_1", "", "", "u", "guest", 0);
  ASSERT_TRUE(depth0);
  EXPECT_EQ(ClaimsOf(*depth0).find("chainDepth"), std::string::npos);
}

// Each case breaks exactly one input rule from the header: UUID case or version, agent id pattern
// or length, unsafe user id, unknown role, missing session, or depth outside 0 to 4.
TEST_F(ActorContextTest, InvalidInputsAreRefused) {
  struct Case {
    const char* name;
    std::string workspace, agent, session, user, role;
    int64_t depth;
    bool scoped;
  };
  const std::string ws(kWorkspace);
  const Case cases[] = {
      {"upper-case workspace", "6F1C2A4E-8B3D-4C5E-9F00-112233445566", "agent-1", "", "u", "member",
       0, false},
      {"version 6 workspace", "6f1c2a4e-8b3d-6c5e-9f00-112233445566", "agent-1", "", "u", "member",
       0, false},
      {"upper-case agent", ws, "Agent-1", "", "u", "member", 0, false},
      {"two-character agent", ws, "ab", "", "u", "member", 0, false},
      {"user with space", ws, "agent-1", "", "u 1", "member", 0, false},
      {"unknown role", ws, "agent-1", "", "u", "agent", 0, false},
      {"no session", ws, "agent-1", "", "u", "member", 0, true},
      {"depth 5", ws, "agent-1", "s", "u", "member", 5, true},
      {"depth -1", ws, "agent-1", "s", "u", "member", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session id is passed only on the scoped path; IssueForAgent has no session parameter.
    auto token = c.scoped ? issuer_->IssueScoped(c.workspace, c.agent, c.session, "", "", c.user,
                                                 c.role, c.depth)
                          : issuer_->IssueForAgent(c.workspace, c.agent, c.user, c.role);
    EXPECT_TRUE(RefusedWith(token, domain::ErrInvalidToken));
  }
}

// A token over claims written here, members left out when empty, signed as the issuer signs.
std::string Signed(const ActorContextClaims& c, std::string_view key = kKey,
                   std::string_view padding = "") {
  // Members are written in the issuer's order. The list includes connectionId, externalUserId and
  // toolScope, which neither issue method takes, so the agent actor types can only be reached
  // through this helper.
  std::string json;
  qor::json::Writer w(json);
  w.BeginObject();
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) w.Key(name).String(v);
  };
  text("workspaceId", c.workspace_id);
  text("agentId", c.agent_id);
  text("sessionId", c.session_id);
  text("projectId", c.project_id);
  text("channelId", c.channel_id);
  text("connectionId", c.connection_id);
  text("externalUserId", c.external_user_id);
  text("actorType", c.actor_type);
  text("actorId", c.actor_id);
  text("userId", c.user_id);
  text("role", c.role);
  if (!c.tool_scope.empty()) {
    w.Key("toolScope").BeginArray();
    for (const std::string& t : c.tool_scope) w.String(t);
    w.EndArray();
  }
  // chainDepth is omitted at zero as the issuer does, while iat and exp are always written, even
  // when zero.
  if (c.chain_depth != 0) w.Key("chainDepth").Int(c.chain_depth);
  w.Key("iat").Int(c.issued_at);
  w.Key("exp").Int(c.expires_at);
  // An extra member Inspect ignores. It grows a token to an exact size while keeping it validly
  // signed.
  if (!padding.empty()) w.Key("padding").String(padding);
  w.EndObject();
  // The signature covers this encoded text, so the payload must be encoded before signing.
  const std::string payload = qor::crypto::Base64UrlRaw(json);
  return std::string(kActorContextPrefix) + payload + "." +
         qor::crypto::Base64UrlRaw(
             qor::crypto::HmacSha256(key, std::string("qor-actor-context-v1:") + payload));
}

// Matches the fixture clock's instant, so claims built from kNow are current when inspected.
constexpr int64_t kNow = 1'700'000'000;
// The "shopify connection too short" case uses this id minus its last character, which must then
// be refused.
constexpr std::string_view kConnection = "conn_ABCDEFGHIJ0123456789";

// A valid user actor whose lifetime equals the issuer's 3600 s ttl, the maximum, so the "3601 s"
// cases fail by one second.
ActorContextClaims UserClaims() {
  ActorContextClaims c;
  c.workspace_id = kWorkspace;
  c.agent_id = "agent-1";
  c.actor_type = "user";
  c.actor_id = "user-1";
  c.user_id = "user-1";
  c.role = "member";
  c.issued_at = kNow;
  c.expires_at = kNow + 3600;
  return c;
}

// The earlier form: no actor type, actor id or agent id. Inspect completes it to a user with actor
// id = user id.
ActorContextClaims LegacyClaims() {
  ActorContextClaims c;
  c.workspace_id = kWorkspace;
  c.user_id = "user-1";
  c.role = "viewer";
  c.issued_at = kNow;
  c.expires_at = kNow + 60;
  return c;
}

// The actor id is keyed with the issuer's key, so these claims pass only when inspected by the
// same issuer. The 30-minute lifetime is the outreach cap.
ActorContextClaims OutreachClaims(const ActorContextIssuer& issuer) {
  ActorContextClaims c;
  c.workspace_id = kWorkspace;
  c.connection_id = "conn-42";
  c.actor_type = "outreach";
  c.actor_id = issuer.OutreachActorID(kWorkspace, "conn-42");
  c.role = "agent";
  c.tool_scope = {"outreach.read", "outreach.draft"};
  c.issued_at = kNow;
  c.expires_at = kNow + 30 * 60;
  return c;
}

// The actor id is derived from workspace, connection and external user id together. The 10-minute
// lifetime is the embedded-commerce cap.
ActorContextClaims ShopifyClaims(const ActorContextIssuer& issuer) {
  ActorContextClaims c;
  c.workspace_id = kWorkspace;
  c.connection_id = kConnection;
  c.external_user_id = "12345";
  c.actor_type = "shopify_embedded";
  c.actor_id = issuer.ShopifyEmbeddedActorID(kWorkspace, kConnection, "12345");
  c.role = "agent";
  c.tool_scope = {"commerce.shopify.read"};
  c.issued_at = kNow;
  c.expires_at = kNow + 10 * 60;
  return c;
}

// A round trip through issue and Inspect. Absent claims, such as the session of the agent form,
// come back as empty strings.
TEST_F(ActorContextTest, IssuedContextsInspect) {
  auto agent = issuer_->IssueForAgent(kWorkspace, "agent-1", "user-1", "member");
  ASSERT_TRUE(agent);
  auto claims = issuer_->Inspect(*agent);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->actor_type, "user");
  EXPECT_EQ(claims->actor_id, "user-1");
  EXPECT_EQ(claims->user_id, "user-1");
  EXPECT_EQ(claims->agent_id, "agent-1");
  EXPECT_EQ(claims->role, "member");
  EXPECT_EQ(claims->session_id, "");
  EXPECT_EQ(claims->expires_at - claims->issued_at, 3600);

  auto scoped =
      issuer_->IssueScoped(kWorkspace, "Agent.X", "ses_1", "prj", "chn", "user-1", "owner", 4);
  ASSERT_TRUE(scoped);
  claims = issuer_->Inspect(*scoped);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->agent_id, "Agent.X");
  EXPECT_EQ(claims->session_id, "ses_1");
  EXPECT_EQ(claims->project_id, "prj");
  EXPECT_EQ(claims->channel_id, "chn");
  EXPECT_EQ(claims->chain_depth, 4);
}

// 9 characters of "outreach:" plus 22 give 31; 8 of "shopify:" plus 22 give 30.
TEST_F(ActorContextTest, DerivedActorIDs) {
  const std::string outreach = issuer_->OutreachActorID(kWorkspace, "conn-42");
  EXPECT_EQ(outreach.size(), 31u);
  EXPECT_TRUE(outreach.starts_with("outreach:"));
  const std::string shopify = issuer_->ShopifyEmbeddedActorID(kWorkspace, kConnection, "12345");
  EXPECT_EQ(shopify.size(), 30u);
  EXPECT_TRUE(shopify.starts_with("shopify:"));
  // Keyed, and the zero bytes keep the inputs apart.
  auto other = NewActorContextIssuer(std::string(32, 'z'), 1h, clock_).value();
  EXPECT_NE(other->OutreachActorID(kWorkspace, "conn-42"), outreach);
  // Moving the final '9' of the connection id to the front of the user id leaves the plain
  // concatenation unchanged ("...012345678" + "912345" equals "...0123456789" + "12345"), yet the
  // ids must differ.
  EXPECT_NE(issuer_->ShopifyEmbeddedActorID(kWorkspace, "conn_ABCDEFGHIJ012345678", "912345"),
            shopify);
  EXPECT_NE(issuer_->OutreachActorID(kWorkspace, "conn-43"), outreach);
}

// Each actor type is accepted when signed correctly. The earlier form comes back completed as type
// "user" with its user id as actor id.
TEST_F(ActorContextTest, InspectAcceptsEachActorType) {
  struct Case {
    const char* name;
    ActorContextClaims claims;
    std::string actor_type, actor_id;
  };
  const Case cases[] = {
      {"user", UserClaims(), "user", "user-1"},
      {"legacy completed as user", LegacyClaims(), "user", "user-1"},
      {"outreach", OutreachClaims(*issuer_), "outreach",
       issuer_->OutreachActorID(kWorkspace, "conn-42")},
      {"shopify embedded", ShopifyClaims(*issuer_), "shopify_embedded",
       issuer_->ShopifyEmbeddedActorID(kWorkspace, kConnection, "12345")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = issuer_->Inspect(Signed(c.claims));
    ASSERT_TRUE(claims) << claims.error().Message();
    EXPECT_EQ(claims->actor_type, c.actor_type);
    EXPECT_EQ(claims->actor_id, c.actor_id);
    EXPECT_EQ(claims->workspace_id, kWorkspace);
  }
}

TEST_F(ActorContextTest, InspectRefusals) {
  struct Case {
    const char* name;
    ActorContextClaims claims;
    const qor::Sentinel* want;
  };
  // Copies a valid baseline and applies one change, so each case fails for a single reason.
  auto with = [](ActorContextClaims c, auto change) {
    change(c);
    return c;
  };
  const ActorContextIssuer& is = *issuer_;
  const qor::Sentinel* invalid = &domain::ErrInvalidToken;
  const qor::Sentinel* expired = &domain::ErrExpired;
  // Times come in boundary pairs: iat 30 s ahead passes and 31 s is refused; exp equal to now is
  // refused and 1 s later passes. INT64_MIN and INT64_MAX must also end as ErrExpired, so the
  // lifetime arithmetic cannot wrap into an accepted value.
  const Case cases[] = {
      // Times.
      {"iat 30 s ahead", with(UserClaims(), [](auto& c) { c.issued_at = kNow + 30; }), nullptr},
      {"iat 31 s ahead", with(UserClaims(), [](auto& c) { c.issued_at = kNow + 31; }), expired},
      {"exp now", with(UserClaims(), [](auto& c) { c.issued_at = kNow - 10, c.expires_at = kNow; }),
       expired},
      {"exp in 1 s", with(UserClaims(), [](auto& c) { c.expires_at = kNow + 1; }), nullptr},
      {"user lifetime 3601 s", with(UserClaims(), [](auto& c) { c.expires_at = kNow + 3601; }),
       expired},
      {"iat far in the past", with(UserClaims(), [](auto& c) { c.issued_at = INT64_MIN; }),
       expired},
      {"exp far ahead", with(UserClaims(), [](auto& c) { c.expires_at = INT64_MAX; }), expired},
      // Workspace ids.
      {"upper-case workspace",
       with(UserClaims(), [](auto& c) { c.workspace_id = "6F1C2A4E-8B3D-4C5E-9F00-112233445566"; }),
       invalid},
      {"version 6 workspace",
       with(UserClaims(), [](auto& c) { c.workspace_id = "6f1c2a4e-8b3d-6c5e-9f00-112233445566"; }),
       invalid},
      {"no workspace", with(UserClaims(), [](auto& c) { c.workspace_id.clear(); }), invalid},
      // Users and the earlier form.
      {"legacy with agent", with(LegacyClaims(), [](auto& c) { c.agent_id = "agent-1"; }), invalid},
      {"legacy with tool scope",
       with(LegacyClaims(), [](auto& c) { c.tool_scope = {"outreach.read"}; }), invalid},
      {"legacy with unknown role", with(LegacyClaims(), [](auto& c) { c.role = "agent"; }),
       invalid},
      {"legacy lifetime 3601 s", with(LegacyClaims(), [](auto& c) { c.expires_at = kNow + 3601; }),
       expired},
      {"session without agent",
       with(UserClaims(),
            [](auto& c) {
              // A session id without an agent id is refused: a session-bound user actor must name
              // its agent.
              c.agent_id.clear();
              c.session_id = "ses_1";
            }),
       invalid},
      {"actor id not the user", with(UserClaims(), [](auto& c) { c.actor_id = "user-2"; }),
       invalid},
      {"user with space", with(UserClaims(), [](auto& c) { c.actor_id = c.user_id = "u 1"; }),
       invalid},
      {"user with connection", with(UserClaims(), [](auto& c) { c.connection_id = "conn-1"; }),
       invalid},
      {"user with channel over 128 bytes",
       with(UserClaims(), [](auto& c) { c.channel_id = std::string(129, 'c'); }), invalid},
      {"role agent for a user", with(UserClaims(), [](auto& c) { c.role = "agent"; }), invalid},
      {"unknown actor type", with(UserClaims(), [](auto& c) { c.actor_type = "robot"; }), invalid},
      // Outreach.
      {"outreach scope reversed",
       with(OutreachClaims(is),
            [](auto& c) {
              // The scope must match in order as well as in content, so the same two scopes
              // reversed are refused.
              c.tool_scope = {"outreach.draft", "outreach.read"};
            }),
       invalid},
      {"outreach third scope",
       with(OutreachClaims(is), [](auto& c) { c.tool_scope.push_back("commerce.shopify.read"); }),
       invalid},
      {"outreach lifetime 31 min",
       with(OutreachClaims(is), [](auto& c) { c.expires_at = kNow + 31 * 60; }), expired},
      {"outreach id of another connection",
       with(OutreachClaims(is), [](auto& c) { c.connection_id = "conn-43"; }), invalid},
      {"outreach with user", with(OutreachClaims(is), [](auto& c) { c.user_id = "user-1"; }),
       invalid},
      {"outreach with agent", with(OutreachClaims(is), [](auto& c) { c.agent_id = "agent-1"; }),
       invalid},
      {"outreach as member", with(OutreachClaims(is), [](auto& c) { c.role = "member"; }), invalid},
      // Embedded commerce.
      {"shopify user id with letter",
       with(ShopifyClaims(is),
            [&is](auto& c) {
              // The actor id is re-derived from the new user id, so the refusal comes from the
              // letter in it, not from an actor id mismatch.
              c.external_user_id = "12a45";
              c.actor_id = is.ShopifyEmbeddedActorID(kWorkspace, kConnection, "12a45");
            }),
       invalid},
      {"shopify user id of 33 digits",
       with(ShopifyClaims(is),
            [&is](auto& c) {
              // Again the actor id is re-derived, leaving the 33-digit length as the only thing
              // wrong.
              c.external_user_id = std::string(33, '1');
              c.actor_id = is.ShopifyEmbeddedActorID(kWorkspace, kConnection, c.external_user_id);
            }),
       invalid},
      {"shopify connection too short",
       with(ShopifyClaims(is),
            [&is](auto& c) {
              // One character shorter than kConnection, with a matching actor id, so the
              // connection id's own form is what fails.
              c.connection_id = "conn_ABCDEFGHIJ012345678";
              c.actor_id = is.ShopifyEmbeddedActorID(kWorkspace, c.connection_id, "12345");
            }),
       invalid},
      {"shopify lifetime 11 min",
       with(ShopifyClaims(is), [](auto& c) { c.expires_at = kNow + 11 * 60; }), expired},
      {"shopify with outreach scope",
       with(ShopifyClaims(is),
            [](auto& c) {
              // Scopes belong to the actor type: the outreach pair on an embedded-commerce actor
              // is refused.
              c.tool_scope = {"outreach.read", "outreach.draft"};
            }),
       invalid},
      {"shopify with session", with(ShopifyClaims(is), [](auto& c) { c.session_id = "s"; }),
       invalid},
  };
  // A null want means the case must be accepted; otherwise it must fail with that sentinel.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = issuer_->Inspect(Signed(c.claims));
    if (c.want == nullptr) {
      EXPECT_TRUE(claims) << claims.error().Message();
    } else {
      EXPECT_TRUE(RefusedWith(claims, *c.want));
    }
  }
}

TEST_F(ActorContextTest, InspectRefusesMalformedTokens) {
  const std::string good = Signed(UserClaims());
  ASSERT_TRUE(issuer_->Inspect(good));
  const std::size_t dot = good.find('.');
  auto changed = [&](std::size_t at) {
    std::string t = good;
    // A/B swap keeps the character inside the base64url alphabet, so the token still decodes and
    // only the signature check can catch it.
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  // Validly signed tokens of exactly 4096 and 4097 bytes, grown by an ignored member.
  auto sized = [&](std::size_t want) {
    // Each added pad byte grows the payload by one or two encoded characters. The loop stops at
    // the first size reaching want, and the ASSERTs below confirm it landed exactly. The 8192 cap
    // bounds the loop.
    std::string pad = "x";
    for (int i = 0; i < 8192 && Signed(UserClaims(), kKey, pad).size() < want; ++i) pad += 'x';
    return Signed(UserClaims(), kKey, pad);
  };
  const std::string at_limit = sized(4096);
  const std::string over_limit = sized(4097);
  ASSERT_EQ(at_limit.size(), 4096u);
  ASSERT_EQ(over_limit.size(), 4097u);

  struct Case {
    const char* name;
    std::string token;
  };
  // The last signature character of 43 carries 4 data bits and 2 spare bits. If it is 'A',
  // changing it to 'B' alters only a spare bit, so this refusal shows that Inspect rejects a
  // non-canonical signature encoding too.
  const Case cases[] = {
      {"empty", ""},
      {"no prefix", good.substr(kActorContextPrefix.size())},
      {"prefix in upper case", "QOR_ACTOR_" + good.substr(kActorContextPrefix.size())},
      {"no dot", good.substr(0, dot) + good.substr(dot + 1)},
      {"empty payload", std::string(kActorContextPrefix) + good.substr(dot)},
      {"empty signature", good.substr(0, dot + 1)},
      {"payload character changed", changed(dot - 5)},
      {"signature character changed", changed(dot + 5)},
      {"last signature character changed", changed(good.size() - 1)},
      {"signature cut", good.substr(0, good.size() - 1)},
      {"foreign key", Signed(UserClaims(), std::string(32, 'z'))},
      {"over 4096 bytes", over_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = issuer_->Inspect(c.token);
    EXPECT_TRUE(RefusedWith(claims, domain::ErrInvalidToken));
  }
  // Exactly 4096 bytes is still accepted; with over_limit above, this pins the limit at its edge.
  EXPECT_TRUE(issuer_->Inspect(at_limit));
}

TEST_F(ActorContextTest, InspectRefusesUndecodableClaims) {
  auto signed_json = [](const std::string& json) {
    const std::string payload = qor::crypto::Base64UrlRaw(json);
    return std::string(kActorContextPrefix) + payload + "." +
           qor::crypto::Base64UrlRaw(
               qor::crypto::HmacSha256(kKey, std::string("qor-actor-context-v1:") + payload));
  };
  const std::string ws = std::string(kWorkspace);
  const std::string tail =
      "\"userId\":\"u\",\"role\":\"guest\",\"iat\":1700000000,\"exp\":1700000060}";
  // An unknown member such as "extra" is ignored rather than refused.
  EXPECT_TRUE(
      issuer_->Inspect(signed_json("{\"workspaceId\":\"" + ws + "\",\"extra\":[1]," + tail)));
  // Each case fails on decoding, not on the rules: text that is not JSON, iat as a string, a
  // fractional chainDepth, and a top-level array instead of an object.
  for (const std::string& json : {
           std::string("not json"),
           "{\"workspaceId\":\"" + ws + "\",\"iat\":\"1700000000\"," + tail,
           "{\"workspaceId\":\"" + ws + "\",\"chainDepth\":1.5," + tail,
           "[\"" + ws + "\"]",
       }) {
    SCOPED_TRACE(json);
    auto claims = issuer_->Inspect(signed_json(json));
    EXPECT_TRUE(RefusedWith(claims, domain::ErrInvalidToken));
  }
}

// The proxy's issuer and the run dispatcher's share HARROW_TOKEN_KEY: each verifies the other.
TEST_F(ActorContextTest, ProxyAndRunIssuersVerifyEachOther) {
  // Made with exactly one usable key, so this proxy has an issuer.
  auto proxy = NewProxy(nullptr, qor::log::Logger(), {std::string(kKey)}).value();
  auto from_proxy =
      proxy->IssueScopedActorContext(kWorkspace, "agent-1", "ses_1", "", "", "user-1", "admin", 1);
  ASSERT_TRUE(from_proxy) << from_proxy.error().Message();
  auto run = NewActorContextIssuer(kKey, 1h).value();
  // A token from the proxy is accepted by a separately built issuer, and its chain depth of 1
  // comes through unchanged.
  auto claims = run->Inspect(*from_proxy);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->session_id, "ses_1");
  EXPECT_EQ(claims->chain_depth, 1);

  auto from_run = run->IssueForAgent(kWorkspace, "agent-1", "user-1", "admin");
  ASSERT_TRUE(from_run);
  EXPECT_TRUE(proxy->InspectActorContext(*from_run));

  // Without exactly one usable key the proxy has no issuer.
  for (const std::vector<std::string>& keys : {std::vector<std::string>{},
                                               {std::string(kKey), std::string(kKey)},
                                               {std::string(kKey.substr(1))}}) {
    // NewProxy itself succeeds with no key, two keys (even identical ones) or a short key. Only
    // issuing and inspecting then fail, both with ErrInvalidToken.
    auto bare = NewProxy(nullptr, qor::log::Logger(), keys).value();
    auto issued =
        bare->IssueScopedActorContext(kWorkspace, "agent-1", "ses_1", "", "", "user-1", "admin", 0);
    EXPECT_TRUE(RefusedWith(issued, domain::ErrInvalidToken));
    auto inspected = bare->InspectActorContext(*from_run);
    EXPECT_TRUE(RefusedWith(inspected, domain::ErrInvalidToken));
  }
}

}  // namespace
}  // namespace keelhouse::agentproxy
