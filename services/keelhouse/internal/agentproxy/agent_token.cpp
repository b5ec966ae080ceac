#include "services/keelhouse/internal/agentproxy/agent_token.hpp"

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace keelhouse::agentproxy {
namespace {

// Ends in ":", a character outside the base64url alphabet, so no value keyed for another
// token kind (whose inputs are base64url text or start with another label) can equal this.
constexpr std::string_view kAgentTokenLabel = "qor:agent-token:v1:";

}  // namespace

std::string AgentToken(std::string_view key, std::string_view workspace_id,
                       std::string_view agent_id, std::int64_t token_generation) {
  const std::string text =
      qor::StrCat(kAgentTokenLabel, workspace_id, ":", agent_id, ":", token_generation);
  return qor::StrCat("qor_agent_", qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, text)));
}

}  // namespace keelhouse::agentproxy
