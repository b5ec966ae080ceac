#include "services/keelhouse/internal/agentproxy/actor_context.hpp"

#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::agentproxy {
namespace {

using qor::Fail;

// Signed before the claims part, so a MAC of this key over anything else never verifies.
constexpr std::string_view kSignatureLabel = "qor-actor-context-v1:";
constexpr std::size_t kMaxSafeID = 128;
constexpr int64_t kMaxChainDepth = 4;

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Lower-case UUID text of versions 1 to 5 with an RFC 4122 variant.
bool WorkspaceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!Hex(id[i])) {
      return false;
    }
  }
  return id[14] >= '1' && id[14] <= '5' &&
         (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// Printable ASCII without space, 1 to 128 bytes (so never blank).
bool SafeID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSafeID) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool OptionalSafeID(std::string_view id) { return id.empty() || SafeID(id); }

bool AgentID(std::string_view id) {
  if (id.size() < 3 || id.size() > kMaxSafeID) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool Role(std::string_view role) { return domain::Role(role).Valid(); }

struct Claims {
  std::string_view workspace_id, agent_id, session_id, project_id, channel_id, user_id, role;
  int64_t chain_depth = 0;
};

// Members in the fixed key order; empty optional members are left out.
qor::Result<std::string> Sign(const std::string& key, const Claims& c, int64_t iat,
                                     int64_t exp) {
  std::string json;
  qor::json::Writer w(json);
  w.BeginObject();
  w.Key("workspaceId").String(c.workspace_id);
  if (!c.agent_id.empty()) w.Key("agentId").String(c.agent_id);
  if (!c.session_id.empty()) w.Key("sessionId").String(c.session_id);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  if (!c.channel_id.empty()) w.Key("channelId").String(c.channel_id);
  w.Key("actorType").String("user");
  w.Key("actorId").String(c.user_id);
  w.Key("userId").String(c.user_id);
  w.Key("role").String(c.role);
  if (c.chain_depth != 0) w.Key("chainDepth").Int(c.chain_depth);
  w.Key("iat").Int(iat);
  w.Key("exp").Int(exp);
  w.EndObject();
  if (qor::Status s = w.status(); !s) return Fail(s.error());
  const std::string payload = qor::crypto::Base64UrlRaw(json);
  const std::string mac = qor::crypto::HmacSha256(key, qor::StrCat(kSignatureLabel, payload));
  return qor::StrCat(kActorContextPrefix, payload, ".", qor::crypto::Base64UrlRaw(mac));
}

qor::Result<std::string> Issue(const std::string& key, qor::Nanos ttl,
                                      const qor::Clock& clock, const Claims& c) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const qor::Time now = clock.Now();
  const int64_t iat = duration_cast<seconds>(now.time_since_epoch()).count();
  const int64_t exp = duration_cast<seconds>((now + ttl).time_since_epoch()).count();
  return Sign(key, c, iat, exp);
}

}  // namespace

qor::Result<std::string> ActorContextIssuer::IssueForAgent(std::string_view workspace_id,
                                                           std::string_view agent_id,
                                                           std::string_view user_id,
                                                           std::string_view role) const {
  if (!WorkspaceID(workspace_id) || !AgentID(agent_id) || !SafeID(user_id) || !Role(role)) {
    return Fail(domain::ErrInvalidToken);
  }
  return Issue(key_, ttl_, clock_,
               {.workspace_id = workspace_id,
                .agent_id = agent_id,
                .session_id = {},
                .project_id = {},
                .channel_id = {},
                .user_id = user_id,
                .role = role,
                .chain_depth = 0});
}

qor::Result<std::string> ActorContextIssuer::IssueScoped(
    std::string_view workspace_id, std::string_view agent_id, std::string_view session_id,
    std::string_view project_id, std::string_view channel_id, std::string_view user_id,
    std::string_view role, int64_t chain_depth) const {
  if (!WorkspaceID(workspace_id) || !SafeID(user_id) || !Role(role) || !SafeID(agent_id) ||
      !SafeID(session_id) || !OptionalSafeID(project_id) || !OptionalSafeID(channel_id) ||
      chain_depth < 0 || chain_depth > kMaxChainDepth) {
    return Fail(domain::ErrInvalidToken);
  }
  return Issue(key_, ttl_, clock_,
               {.workspace_id = workspace_id,
                .agent_id = agent_id,
                .session_id = session_id,
                .project_id = project_id,
                .channel_id = channel_id,
                .user_id = user_id,
                .role = role,
                .chain_depth = chain_depth});
}

qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(std::string_view key,
                                                                       qor::Nanos ttl,
                                                                       const qor::Clock& clock) {
  if (key.size() < kMinActorContextKeyBytes) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "actor context signing key must be at least 32 bytes");
  }
  return std::unique_ptr<ActorContextIssuer>(
      new ActorContextIssuer(std::string(key), ttl, clock));
}

}  // namespace keelhouse::agentproxy
