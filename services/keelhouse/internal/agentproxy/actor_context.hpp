#pragma once
// Actor contexts: short-lived tokens keelhouse signs to tell an agent's runtime in whose name
// the agent acts. The form is "qor_actor_" + base64url(claims JSON) + "." +
// base64url(HMAC-SHA256(key, label + claims part)), both unpadded.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"

namespace keelhouse::agentproxy {

inline constexpr std::string_view kActorContextPrefix = "qor_actor_";
inline constexpr std::size_t kMinActorContextKeyBytes = 32;
inline constexpr std::size_t kMaxActorContextBytes = 4096;

inline constexpr std::string_view kActorTypeUser = "user";
inline constexpr std::string_view kActorTypeOutreach = "outreach";
inline constexpr std::string_view kActorTypeShopifyEmbedded = "shopify_embedded";

// The exact tool scopes of the two agent actors, in this order.
inline constexpr std::array<std::string_view, 2> OutreachToolScope = {"outreach.read",
                                                                      "outreach.draft"};
inline constexpr std::array<std::string_view, 1> ShopifyEmbeddedToolScope = {
    "commerce.shopify.read"};

// The payload of an actor context. Empty text, an empty list and zero mean absent.
struct ActorContextClaims {
  std::string workspace_id;
  std::string agent_id;
  std::string session_id;
  std::string project_id;
  std::string channel_id;
  std::string connection_id;
  std::string external_user_id;
  std::string actor_type;  // "user", "outreach" or "shopify_embedded"
  std::string actor_id;
  std::string user_id;
  std::string role;
  std::vector<std::string> tool_scope;
  int64_t chain_depth = 0;
  int64_t issued_at = 0;   // Unix seconds
  int64_t expires_at = 0;  // Unix seconds
};

// Not blank, at most 128 bytes, every byte printable ASCII other than space.
bool SafeActorID(std::string_view id);

// Issues actor contexts under one key. Holds no mutable state: thread-safe.
class ActorContextIssuer {
 public:
  // A user actor for an agent acting without a session: workspace id a lower-case UUID of
  // versions 1 to 5, agent id 3 to 128 of [a-z0-9] then also '_' and '-', user id a safe id
  // (1 to 128 printable ASCII without space), role one of the six workspace roles.
  // Anything else: domain::ErrInvalidToken.
  qor::Result<std::string> IssueForAgent(std::string_view workspace_id, std::string_view agent_id,
                                         std::string_view user_id, std::string_view role) const;
  // A user actor bound to a session: as IssueForAgent, but agent and session ids need only be
  // safe ids, project and channel ids empty or safe, and the chain depth 0 to 4 (left out of
  // the claims at 0). Otherwise domain::ErrInvalidToken.
  qor::Result<std::string> IssueScoped(std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view session_id, std::string_view project_id,
                                       std::string_view channel_id, std::string_view user_id,
                                       std::string_view role, int64_t chain_depth) const;

  // Verifies a token: at most 4096 bytes, the prefix, the signature (constant time), the
  // claims and their consistency for the actor type (none is the earlier form of a user
  // actor, returned completed as actor type "user" with actor id = user id). Any of these
  // failing: domain::ErrInvalidToken. Then the times: "iat" more than 30 s ahead, "exp" not
  // after now, or a lifetime above the type's maximum (ttl for users, also at most 30 minutes
  // for outreach and 10 minutes for embedded-commerce actors): domain::ErrExpired. The chain
  // depth is returned as carried.
  qor::Result<ActorContextClaims> Inspect(std::string_view token) const;

  // The derived actor ids of the agent actors, keyed with this issuer's key:
  // "outreach:" + 22 characters and "shopify:" + 22 characters.
  std::string OutreachActorID(std::string_view workspace_id, std::string_view connection_id) const;
  std::string ShopifyEmbeddedActorID(std::string_view workspace_id, std::string_view connection_id,
                                     std::string_view external_user_id) const;

 private:
  friend qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(
      std::string_view key, qor::Nanos ttl, const qor::Clock& clock);
  ActorContextIssuer(std::string key, qor::Nanos ttl, const qor::Clock& clock)
      : key_(std::move(key)), ttl_(ttl), clock_(clock) {}

  std::string key_;
  qor::Nanos ttl_;
  const qor::Clock& clock_;
};

// Copies the key. A key shorter than 32 bytes: "actor context signing key must be at least
// 32 bytes". The clock must outlive the issuer.
qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(
    std::string_view key, qor::Nanos ttl, const qor::Clock& clock = qor::DefaultClock());

}  // namespace keelhouse::agentproxy
