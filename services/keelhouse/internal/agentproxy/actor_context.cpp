/*
 * Issues and checks signed actor-context tokens. A token is the prefix, the unpadded base64url of
 * a claims JSON object, a dot, and the signature that internal::SignPayload computes over that
 * payload with the key and a fixed label. The issuer methods validate their ids and build Claims;
 * Issue stamps iat and exp from the clock and ttl; Sign writes the JSON. Inspect reverses this: it
 * verifies, decodes and checks each actor type's field combination, recomputing HMAC-derived actor
 * ids from the token's own fields. It then checks the times against a per-type lifetime.
 */
#include "services/keelhouse/internal/agentproxy/actor_context.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/agentproxy/internal/signed_part.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/domain/role.hpp"

namespace keelhouse::agentproxy {
namespace {

using qor::Fail;

// Signed before the claims part, so a MAC of this key over anything else never verifies.
constexpr std::string_view kSignatureLabel = "qor-actor-context-v1:";
// Each derived id has its own label, so the two digests never coincide with each other or
// with a signature. The zero bytes keep the inputs' boundaries apart.
constexpr std::string_view kOutreachLabel = "qor-outreach-actor-v1:";
constexpr std::string_view kShopifyEmbeddedLabel = "qor-shopify-embedded-actor-v1:";
constexpr std::string_view kOutreachPrefix = "outreach:";
constexpr std::string_view kShopifyEmbeddedPrefix = "shopify:";
// Derived ids keep the first 16 bytes of the 32-byte HMAC-SHA256, which unpadded base64url writes
// as 22 characters. That is the length ShopifyEmbeddedActorIDShape requires.
constexpr std::size_t kDerivedDigestBytes = 16;
constexpr std::size_t kMaxSafeID = 128;
// IssueScoped accepts chain depths 0 through 4.
constexpr int64_t kMaxChainDepth = 4;
// Inspect accepts an iat at most 30 seconds later than its own clock.
constexpr qor::Nanos kMaxIssuedAhead = std::chrono::seconds(30);
// Outreach tokens get the smaller of this and the issuer's ttl as their longest lifetime; Shopify
// embedded tokens likewise use the next constant.
constexpr qor::Nanos kMaxOutreachLifetime = std::chrono::minutes(30);
constexpr qor::Nanos kMaxShopifyEmbeddedLifetime = std::chrono::minutes(10);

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
  // Position 14 is the version digit and position 19 the variant digit. A UUID with version 0, or
  // variant c through f, is refused even when otherwise well formed.
  return id[14] >= '1' && id[14] <= '5' &&
         (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

bool SafeID(std::string_view id) { return SafeActorID(id); }

bool OptionalSafeID(std::string_view id) { return id.empty() || SafeID(id); }

bool AgentID(std::string_view id) {
  // 3 to 128 characters of lower-case letters, digits, underscore and dash, starting with a letter
  // or digit.
  if (id.size() < 3 || id.size() > kMaxSafeID) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool Role(std::string_view role) { return domain::Role(role).Valid(); }

bool CommerceIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "conn_" and 20 to 128 of [A-Za-z0-9_-].
bool ShopifyConnectionID(std::string_view id) {
  constexpr std::string_view kPrefix = "conn_";
  if (!id.starts_with(kPrefix)) return false;
  const std::string_view rest = id.substr(kPrefix.size());
  return rest.size() >= 20 && rest.size() <= 128 && std::ranges::all_of(rest, CommerceIDChar);
}

// 1 to 32 ASCII digits.
bool ShopifyUserID(std::string_view id) {
  return !id.empty() && id.size() <= 32 &&
         std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
}

// "shopify:" and exactly 22 of [A-Za-z0-9_-].
bool ShopifyEmbeddedActorIDShape(std::string_view id) {
  if (!id.starts_with(kShopifyEmbeddedPrefix)) return false;
  const std::string_view rest = id.substr(kShopifyEmbeddedPrefix.size());
  return rest.size() == 22 && std::ranges::all_of(rest, CommerceIDChar);
}

template <std::size_t N>
bool ScopeIs(const std::vector<std::string>& scope, const std::array<std::string_view, N>& want) {
  // Order and length both matter: the decoded scope must equal the expected list element for
  // element.
  return std::ranges::equal(scope, want);
}

std::string DerivedID(const std::string& key, std::string_view prefix, std::string_view text) {
  // The HMAC is cut to kDerivedDigestBytes before encoding, so the id is the prefix followed by 22
  // base64url characters.
  const std::string mac = qor::crypto::HmacSha256(key, text);
  return qor::StrCat(
      prefix, qor::crypto::Base64UrlRaw(std::string_view(mac).substr(0, kDerivedDigestBytes)));
}

// Also reads connectionId, externalUserId and toolScope, which Sign never writes. Inspect uses
// them to check the outreach and Shopify embedded forms.
void DecodeClaims(qor::json::ObjectReader& o, ActorContextClaims& c) {
  o.Field("workspaceId", c.workspace_id);
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("projectId", c.project_id);
  o.Field("channelId", c.channel_id);
  o.Field("connectionId", c.connection_id);
  o.Field("externalUserId", c.external_user_id);
  o.Field("actorType", c.actor_type);
  o.Field("actorId", c.actor_id);
  o.Field("userId", c.user_id);
  o.Field("role", c.role);
  o.Field("toolScope", c.tool_scope);
  o.Field("chainDepth", c.chain_depth);
  o.Field("iat", c.issued_at);
  o.Field("exp", c.expires_at);
}

// Agent actors act in no agent's, session's, project's or channel's name.
bool NoAgentScope(const ActorContextClaims& c) {
  return c.agent_id.empty() && c.session_id.empty() && c.project_id.empty() && c.channel_id.empty();
}

struct Claims {
  std::string_view workspace_id, agent_id, session_id, project_id, channel_id, user_id, role;
  int64_t chain_depth = 0;
};

// Members in the fixed key order; empty optional members are left out.
qor::Result<std::string> Sign(const std::string& key, const Claims& c, int64_t iat, int64_t exp) {
  std::string json;
  qor::json::Writer w(json);
  w.BeginObject();
  w.Key("workspaceId").String(c.workspace_id);
  if (!c.agent_id.empty()) w.Key("agentId").String(c.agent_id);
  if (!c.session_id.empty()) w.Key("sessionId").String(c.session_id);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  if (!c.channel_id.empty()) w.Key("channelId").String(c.channel_id);
  // Tokens from this issuer are always user actors with actorId equal to userId, the shape
  // Inspect's user branch demands.
  w.Key("actorType").String("user");
  w.Key("actorId").String(c.user_id);
  w.Key("userId").String(c.user_id);
  w.Key("role").String(c.role);
  // Depth 0 is left out of the JSON.
  if (c.chain_depth != 0) w.Key("chainDepth").Int(c.chain_depth);
  w.Key("iat").Int(iat);
  w.Key("exp").Int(exp);
  w.EndObject();
  // A writer error is returned before anything is encoded or signed.
  if (qor::Status s = w.status(); !s) return Fail(s.error());
  const std::string payload = qor::crypto::Base64UrlRaw(json);
  // The signature covers the base64url payload text, not the raw JSON.
  return qor::StrCat(kActorContextPrefix, payload, ".",
                     internal::SignPayload(key, kSignatureLabel, payload));
}

qor::Result<std::string> Issue(const std::string& key, qor::Nanos ttl, const qor::Clock& clock,
                               const Claims& c) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const qor::Time now = clock.Now();
  // Both times are whole seconds since the epoch, truncated. With a 15-minute ttl, exp is iat plus
  // 900.
  const int64_t iat = duration_cast<seconds>(now.time_since_epoch()).count();
  const int64_t exp = duration_cast<seconds>((now + ttl).time_since_epoch()).count();
  return Sign(key, c, iat, exp);
}

}  // namespace

bool SafeActorID(std::string_view id) {
  // Printable ASCII without space (0x21 to 0x7e), 1 to 128 bytes, so a tab, space or any non-ASCII
  // byte refuses the id.
  if (id.empty() || id.size() > kMaxSafeID) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

qor::Result<std::string> ActorContextIssuer::IssueForAgent(std::string_view workspace_id,
                                                           std::string_view agent_id,
                                                           std::string_view user_id,
                                                           std::string_view role) const {
  // Agent tokens carry no session, project or channel and always have depth 0. Any invalid input
  // gives ErrInvalidToken before anything is signed.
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
  // Unlike IssueForAgent, the agent and session ids here need only pass SafeID, and the project
  // and channel may be empty.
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

std::string ActorContextIssuer::OutreachActorID(std::string_view workspace_id,
                                                std::string_view connection_id) const {
  // The NUL separator keeps workspace "a" with connection "bc" apart from workspace "ab" with
  // connection "c".
  return DerivedID(
      key_, kOutreachPrefix,
      qor::StrCat(kOutreachLabel, workspace_id, std::string_view("\0", 1), connection_id));
}

std::string ActorContextIssuer::ShopifyEmbeddedActorID(std::string_view workspace_id,
                                                       std::string_view connection_id,
                                                       std::string_view external_user_id) const {
  // Uses its own label, so the same workspace and connection give an id different from the
  // outreach one.
  const std::string_view zero("\0", 1);
  return DerivedID(key_, kShopifyEmbeddedPrefix,
                   qor::StrCat(kShopifyEmbeddedLabel, workspace_id, zero, connection_id, zero,
                               external_user_id));
}

qor::Result<ActorContextClaims> ActorContextIssuer::Inspect(std::string_view token) const {
  // The size comes first, so an oversized text costs no MAC.
  if (token.size() > kMaxActorContextBytes || !token.starts_with(kActorContextPrefix)) {
    return Fail(domain::ErrInvalidToken);
  }
  // Any failure of internal::VerifiedClaimsJSON, whatever its cause, becomes ErrInvalidToken.
  auto json =
      internal::VerifiedClaimsJSON(key_, kSignatureLabel, token.substr(kActorContextPrefix.size()));
  if (!json) return Fail(domain::ErrInvalidToken);
  ActorContextClaims c;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::DecodeObject(*json, options,
                               [&](qor::json::ObjectReader& o) { DecodeClaims(o, c); })) {
    return Fail(domain::ErrInvalidToken);
  }
  if (!WorkspaceID(c.workspace_id)) return Fail(domain::ErrInvalidToken);

  qor::Nanos max_lifetime = ttl_;
  bool consistent = false;
  // A token without actorType passes only in the plain user form. It is then completed with actor
  // type user and actor id equal to the user id, so callers see one shape.
  if (c.actor_type.empty()) {
    consistent = SafeID(c.user_id) && Role(c.role) && NoAgentScope(c) && c.connection_id.empty() &&
                 c.external_user_id.empty() && c.tool_scope.empty();
    if (consistent) {
      c.actor_type = kActorTypeUser;
      c.actor_id = c.user_id;
    }
  } else if (c.actor_type == kActorTypeUser) {
    // A session id requires an agent id beside it. The agent, session, project and channel ids are
    // optional but must pass SafeID when present.
    consistent = SafeID(c.actor_id) && c.actor_id == c.user_id && Role(c.role) &&
                 c.connection_id.empty() && c.external_user_id.empty() && c.tool_scope.empty() &&
                 (c.session_id.empty() || !c.agent_id.empty()) && OptionalSafeID(c.agent_id) &&
                 OptionalSafeID(c.session_id) && OptionalSafeID(c.project_id) &&
                 OptionalSafeID(c.channel_id);
  } else if (c.actor_type == kActorTypeOutreach) {
    max_lifetime = std::min(ttl_, kMaxOutreachLifetime);
    // The actor id is recomputed from the workspace and connection with this issuer's key and must
    // match exactly; the scope must be exactly OutreachToolScope.
    consistent = SafeID(c.connection_id) &&
                 c.actor_id == OutreachActorID(c.workspace_id, c.connection_id) &&
                 c.user_id.empty() && c.external_user_id.empty() && c.role == "agent" &&
                 ScopeIs(c.tool_scope, OutreachToolScope) && NoAgentScope(c);
  } else if (c.actor_type == kActorTypeShopifyEmbedded) {
    max_lifetime = std::min(ttl_, kMaxShopifyEmbeddedLifetime);
    // The shape checks come first in the chain, so a malformed id is refused before any HMAC is
    // computed.
    consistent =
        ShopifyConnectionID(c.connection_id) && ShopifyUserID(c.external_user_id) &&
        ShopifyEmbeddedActorIDShape(c.actor_id) &&
        c.actor_id == ShopifyEmbeddedActorID(c.workspace_id, c.connection_id, c.external_user_id) &&
        c.user_id.empty() && c.role == "agent" && ScopeIs(c.tool_scope, ShopifyEmbeddedToolScope) &&
        NoAgentScope(c);
  }
  // An unrecognised actor type leaves consistent false and is refused here.
  if (!consistent) return Fail(domain::ErrInvalidToken);

  // In 128 bits: the claimed seconds are any int64 and must not wrap.
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  // For a Shopify embedded token with a 10-minute limit, iat 1000 and exp 1601 fail, because exp
  // minus iat is 601 seconds.
  const __int128 now = clock_.Now().time_since_epoch().count();
  const __int128 iat = c.issued_at * kNanosPerSecond;
  const __int128 exp = c.expires_at * kNanosPerSecond;
  // ErrExpired covers three cases: an iat more than 30 seconds ahead of now, an exp at or before
  // now, or a span longer than the type's lifetime.
  if (iat > now + kMaxIssuedAhead.count() || exp <= now || exp - iat > max_lifetime.count()) {
    return Fail(domain::ErrExpired);
  }
  return c;
}

qor::Result<std::unique_ptr<ActorContextIssuer>> NewActorContextIssuer(std::string_view key,
                                                                       qor::Nanos ttl,
                                                                       const qor::Clock& clock) {
  // Keys shorter than kMinActorContextKeyBytes are refused before any issuer is built.
  if (key.size() < kMinActorContextKeyBytes) {
    return Fail(qor::ErrorKind::kInvalidArgument,
                "actor context signing key must be at least 32 bytes");
  }
  // The issuer keeps its own std::string copy of the key.
  return std::unique_ptr<ActorContextIssuer>(new ActorContextIssuer(std::string(key), ttl, clock));
}

}  // namespace keelhouse::agentproxy
