/*
 * Checks the agent token's shape and that it depends on every input. The expected 53 characters
 * are the "qor_agent_" prefix plus 43 characters of unpadded base64url, which is the length 32
 * bytes encode to. Equal inputs must give an equal token.
 */
#include "services/keelhouse/internal/agentproxy/agent_token.hpp"

#include <gtest/gtest.h>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace keelhouse::agentproxy {
namespace {

const std::string kTokenKey(32, 'k');

TEST(AgentToken, FormAndInputs) {
  const std::string token = AgentToken(kTokenKey, "ws-1", "agent_1", 3);
  ASSERT_EQ(token.size(), 53u);
  EXPECT_TRUE(token.starts_with("qor_agent_"));
  EXPECT_TRUE(qor::crypto::Base64Decode(token.substr(10), qor::crypto::Base64Form::kRawUrl));
  EXPECT_EQ(token, AgentToken(kTokenKey, "ws-1", "agent_1", 3));
  // Each input and the key count.
  for (const std::string& other :
       {AgentToken(kTokenKey, "ws-1", "agent_1", 4), AgentToken(kTokenKey, "ws-2", "agent_1", 3),
        AgentToken(kTokenKey, "ws-1", "agent_2", 3),
        AgentToken(std::string(32, 'j'), "ws-1", "agent_1", 3)}) {
    EXPECT_NE(other, token);
  }
}

}  // namespace
}  // namespace keelhouse::agentproxy
