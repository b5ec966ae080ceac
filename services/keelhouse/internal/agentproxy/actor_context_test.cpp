#include "services/keelhouse/internal/agentproxy/actor_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::agentproxy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kWorkspace = "6f1c2a4e-8b3d-4c5e-9f00-112233445566";

// The claims JSON of a token, after checking its form and signature.
std::string ClaimsOf(const std::string& token) {
  EXPECT_TRUE(token.starts_with(kActorContextPrefix));
  const std::string rest = token.substr(kActorContextPrefix.size());
  const auto dot = rest.find('.');
  EXPECT_NE(dot, std::string::npos);
  const std::string payload = rest.substr(0, dot);
  const std::string sig = rest.substr(dot + 1);
  EXPECT_EQ(sig.size(), 43u);
  EXPECT_EQ(sig, qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(
                     kKey, std::string("qor-actor-context-v1:") + payload)));
  auto json = qor::crypto::Base64Decode(payload, qor::crypto::Base64Form::kRawUrl);
  EXPECT_TRUE(json);
  return json ? *json : "";
}

class ActorContextTest : public ::testing::Test {
 protected:
  qor::FakeClock clock_{qor::Time(std::chrono::seconds(1'700'000'000))};
  std::unique_ptr<ActorContextIssuer> issuer_ = NewActorContextIssuer(kKey, 1h, clock_).value();
};

TEST_F(ActorContextTest, KeyShorterThan32BytesIsRefused) {
  auto issuer = NewActorContextIssuer(kKey.substr(1), 1h);
  ASSERT_FALSE(issuer);
  EXPECT_EQ(issuer.error().Message(), "actor context signing key must be at least 32 bytes");
}

TEST_F(ActorContextTest, ClaimsInKeyOrder) {
  auto agent = issuer_->IssueForAgent(kWorkspace, "agent-1", "user-1", "member");
  ASSERT_TRUE(agent);
  EXPECT_EQ(ClaimsOf(*agent),
            "{\"workspaceId\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\",\"agentId\":\"agent-1\","
            "\"actorType\":\"user\",\"actorId\":\"user-1\",\"userId\":\"user-1\","
            "\"role\":\"member\",\"iat\":1700000000,\"exp\":1700003600}");
  auto scoped = issuer_->IssueScoped(kWorkspace, "Agent.X", "ses_1", "prj", "chn", "user-1",
                                     "owner", 2);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(ClaimsOf(*scoped),
            "{\"workspaceId\":\"6f1c2a4e-8b3d-4c5e-9f00-112233445566\",\"agentId\":\"Agent.X\","
            "\"sessionId\":\"ses_1\",\"projectId\":\"prj\",\"channelId\":\"chn\","
            "\"actorType\":\"user\",\"actorId\":\"user-1\",\"userId\":\"user-1\","
            "\"role\":\"owner\",\"chainDepth\":2,\"iat\":1700000000,\"exp\":1700003600}");
  auto depth0 = issuer_->IssueScoped(kWorkspace, "a", "ses_1", "", "", "u", "guest", 0);
  ASSERT_TRUE(depth0);
  EXPECT_EQ(ClaimsOf(*depth0).find("chainDepth"), std::string::npos);
}

TEST_F(ActorContextTest, InvalidInputsAreRefused) {
  struct Case {
    const char* name;
    std::string workspace, agent, session, user, role;
    int64_t depth;
    bool scoped;
  };
  const std::string ws(kWorkspace);
  const Case cases[] = {
      {"upper-case workspace", "6F1C2A4E-8B3D-4C5E-9F00-112233445566", "agent-1", "", "u",
       "member", 0, false},
      {"version 6 workspace", "6f1c2a4e-8b3d-6c5e-9f00-112233445566", "agent-1", "", "u",
       "member", 0, false},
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
    auto token = c.scoped ? issuer_->IssueScoped(c.workspace, c.agent, c.session, "", "", c.user,
                                                 c.role, c.depth)
                          : issuer_->IssueForAgent(c.workspace, c.agent, c.user, c.role);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().Is(domain::ErrInvalidToken));
  }
}

}  // namespace
}  // namespace keelhouse::agentproxy
