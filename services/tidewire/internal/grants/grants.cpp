/*
 * Issues and checks the signed tokens for voice rooms and collaborative documents. Factories check
 * the key or secret, the public URL and the TTL. Each Issue then checks principal, scope and
 * generation, stamps times from the signer's clock through Stamp, and signs the claims. WriteJson
 * and DecodeJson fix each claim type's JSON field names. Voice room and participant names are
 * hashed from their inputs, so the same inputs always give the same name.
 * DocumentGrantIssuer::Verify checks the signature first, then issuer, audience, subject, times
 * and read right, and last the scope and generation.
 */
#include "services/tidewire/internal/grants/grants.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/text.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::grants {
namespace {

using qor::Fail;

constexpr std::string_view kDocumentIssuer = "qor-tidewire";
constexpr std::string_view kDocumentAudience = "hocuspocus";
// Tolerates clocks that run apart.
constexpr std::chrono::seconds kGrantsNotBeforeSkew{5};
// Upper bounds on the TTL; factories also reject zero and negative values.
constexpr std::chrono::minutes kMaxVoiceTTL{5};
constexpr std::chrono::minutes kMaxDocumentTTL{2};

qor::Error Invalid(std::string message) {
  return qor::Error(qor::ErrorKind::kInvalidArgument, std::move(message));
}

std::string HashedName(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string input(a);
  // The NUL separator keeps ("ab", "c") and ("a", "bc") from hashing alike.
  input.push_back('\0');
  input.append(b);
  // A SHA-256 digest is 32 bytes, so the unpadded base64url part is always 43 characters after the
  // prefix.
  return std::string(prefix) + qor::crypto::Base64UrlRaw(qor::crypto::Sha256(input));
}

bool ValidPublicURL(std::string_view raw) {
  // Spaces are trimmed only for this check; the factory stores the URL as given.
  auto u = boost::urls::parse_uri(qor::text::TrimSpace(raw));
  if (!u || u->encoded_host().empty()) return false;
  const std::string scheme = qor::text::ToLowerAscii(u->scheme());
  return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
}

void Stamp(qor::Time now, qor::Time expires_at, qor::Time authorized_at, std::int64_t& iat,
           std::int64_t& iat_ns, std::int64_t& authz_at_ns, std::int64_t& nbf,
           std::int64_t& exp) {
  iat = UnixSeconds(now);
  // Keeps the clock's raw count beside the whole seconds in iat, so issue time survives at full
  // resolution.
  iat_ns = now.time_since_epoch().count();
  authz_at_ns = authorized_at.time_since_epoch().count();
  // now 1800000000 s gives nbf 1799999995.
  nbf = UnixSeconds(now - kGrantsNotBeforeSkew);
  exp = UnixSeconds(expires_at);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const LiveKitGrant& g) {
  w.BeginObject();
  // roomJoin and roomAdmin appear only when true, so an admin grant carries no roomJoin key.
  if (g.room_join) w.Key("roomJoin").Bool(true);
  if (g.room_admin) w.Key("roomAdmin").Bool(true);
  w.Key("room").String(g.room);
  w.Key("canPublish").Bool(g.can_publish);
  w.Key("canSubscribe").Bool(g.can_subscribe);
  w.Key("canPublishData").Bool(g.can_publish_data);
  // Omitted when empty, as in admin grants.
  if (!g.can_publish_sources.empty()) {
    w.Key("canPublishSources").BeginArray();
    for (const std::string& s : g.can_publish_sources) w.String(s);
    w.EndArray();
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, LiveKitGrant& g) {
  // Reads the same names WriteJson writes, so a grant round-trips through a token.
  o.Field("roomJoin", g.room_join);
  o.Field("roomAdmin", g.room_admin);
  o.Field("room", g.room);
  o.Field("canPublish", g.can_publish);
  o.Field("canSubscribe", g.can_subscribe);
  o.Field("canPublishData", g.can_publish_data);
  o.Field("canPublishSources", g.can_publish_sources);
}

void WriteJson(qor::json::Writer& w, const VoiceClaims& c) {
  w.BeginObject();
  w.Key("iss").String(c.issuer);
  w.Key("sub").String(c.subject);
  w.Key("jti").String(c.jti);
  w.Key("iat").Int(c.issued_at);
  w.Key("iat_ns").Int(c.issued_at_ns);
  w.Key("authz_at_ns").Int(c.authorized_at_ns);
  w.Key("nbf").Int(c.not_before);
  w.Key("exp").Int(c.expires_at);
  w.Key("video");
  WriteJson(w, c.video);
  w.Key("attributes");
  // An empty map is written as null rather than {}.
  if (c.attributes.empty()) {
    w.Null();
  } else {
    w.SortedObject(c.attributes,
                   [](qor::json::Writer& vw, const std::string& v) { vw.String(v); });
  }
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, VoiceClaims& c) {
  o.Field("iss", c.issuer);
  o.Field("sub", c.subject);
  o.Field("jti", c.jti);
  o.Field("iat", c.issued_at);
  o.Field("iat_ns", c.issued_at_ns);
  o.Field("authz_at_ns", c.authorized_at_ns);
  o.Field("nbf", c.not_before);
  o.Field("exp", c.expires_at);
  o.Field("video", c.video);
  o.Field("attributes", c.attributes);
}

void WriteJson(qor::json::Writer& w, const DocumentClaims& c) {
  w.BeginObject();
  w.Key("iss").String(c.issuer);
  w.Key("aud").String(c.audience);
  w.Key("sub").String(c.subject);
  w.Key("jti").String(c.jti);
  w.Key("scope");
  WriteJson(w, c.scope);
  w.Key("generation").String(c.generation);
  w.Key("canRead").Bool(c.can_read);
  w.Key("canWrite").Bool(c.can_write);
  w.Key("iat").Int(c.issued_at);
  w.Key("iat_ns").Int(c.issued_at_ns);
  w.Key("authz_at_ns").Int(c.authorized_at_ns);
  w.Key("nbf").Int(c.not_before);
  w.Key("exp").Int(c.expires_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, DocumentClaims& c) {
  o.Field("iss", c.issuer);
  o.Field("aud", c.audience);
  o.Field("sub", c.subject);
  o.Field("jti", c.jti);
  o.Field("scope", c.scope);
  o.Field("generation", c.generation);
  o.Field("canRead", c.can_read);
  o.Field("canWrite", c.can_write);
  o.Field("iat", c.issued_at);
  o.Field("iat_ns", c.issued_at_ns);
  o.Field("authz_at_ns", c.authorized_at_ns);
  o.Field("nbf", c.not_before);
  o.Field("exp", c.expires_at);
}

std::string voiceParticipantIdentity(std::string_view user_id, std::string_view generation) {
  // A new generation gives the same user a new participant identity.
  return HashedName("qoru_", user_id, generation);
}

std::string voiceRoomName(std::string_view workspace_id, std::string_view channel_id) {
  // project_id takes no part, so one workspace and channel always map to one room.
  return HashedName("qor_", workspace_id, channel_id);
}

qor::Result<VoiceGrantIssuer> NewVoiceGrantIssuer(std::string_view api_key,
                                                  std::string_view api_secret,
                                                  std::string_view public_url, qor::Nanos ttl,
                                                  const qor::Clock& clock) {
  auto signer = newTokenSigner(api_secret, clock);
  // The signer's error gets "LiveKit" as context; the control factory passes the same error
  // without it.
  if (!signer) return Fail(signer.error(), "LiveKit");
  if (!validIdentifier(api_key)) return Fail(Invalid("LiveKit API key is invalid"));
  if (!ValidPublicURL(public_url)) return Fail(Invalid("LiveKit public URL is invalid"));
  // Accepts only (0, 5 min]: 120 s passes, while 0 and 6 min fail.
  if (ttl <= qor::Nanos::zero() || ttl > kMaxVoiceTTL) {
    return Fail(Invalid("LiveKit token TTL must be at most five minutes"));
  }
  return VoiceGrantIssuer(std::move(*signer), std::string(api_key), std::string(public_url),
                          ttl);
}

qor::Result<IssuedGrant<VoiceClaims>> VoiceGrantIssuer::Issue(const Principal& principal,
                                                              const Scope& scope,
                                                              std::string_view generation,
                                                              qor::Time authorized_at) const {
  if (qor::Status s = principal.Validate(); !s) return Fail(s.error());
  // A channel is required and nothing narrower or beside it; a project id is allowed.
  if (!scope.Validate() || scope.channel_id.empty() || !scope.conversation_id.empty() ||
      !scope.document_id.empty() || !scope.agent_id.empty() || !scope.session_id.empty() ||
      !scope.connector_installation_id.empty()) {
    return Fail(Invalid("voice grants require a channel-scoped room"));
  }
  // A zero authorized_at is rejected, so every token records a real authorization time.
  if (!validIdentifier(generation) || authorized_at == qor::Time{}) {
    return Fail(Invalid("voice grant generation is invalid"));
  }
  const qor::Time now = signer_.Now();
  const qor::Time expires_at = now + ttl_;
  // A random id per token, unlike the admin token's derived jti; a failure here fails the issue.
  auto jti = randomID("vgr_");
  if (!jti) return Fail(jti.error());

  VoiceClaims c;
  c.issuer = api_key_;
  c.subject = voiceParticipantIdentity(principal.user_id, generation);
  c.jti = std::move(*jti);
  Stamp(now, expires_at, authorized_at, c.issued_at, c.issued_at_ns, c.authorized_at_ns,
        c.not_before, c.expires_at);
  // Fixed rights: join and publish without admin, with publishing limited to the microphone and
  // two screen-share sources.
  c.video = LiveKitGrant{
      .room_join = true,
      .room_admin = false,
      .room = voiceRoomName(scope.workspace_id, scope.channel_id),
      .can_publish = true,
      .can_subscribe = true,
      .can_publish_data = true,
      .can_publish_sources = {"microphone", "screen_share", "screen_share_audio"},
  };
  // identity_id is not included; the generation is copied into an owned string.
  c.attributes = {{"userId", principal.user_id},
                  {"workspaceId", scope.workspace_id},
                  {"projectId", scope.project_id},
                  {"channelId", scope.channel_id},
                  {"generation", std::string(generation)}};
  auto token = signer_.Sign(c);
  if (!token) return Fail(token.error());
  // expires_at is the exact time, not the whole seconds written to exp.
  return IssuedGrant<VoiceClaims>{std::move(*token), expires_at, std::move(c)};
}

qor::Result<DocumentGrantIssuer> NewDocumentGrantIssuer(std::string_view key, qor::Nanos ttl,
                                                        const qor::Clock& clock) {
  auto signer = newTokenSigner(key, clock);
  if (!signer) return Fail(signer.error(), "document token");
  // Accepts only (0, 2 min].
  if (ttl <= qor::Nanos::zero() || ttl > kMaxDocumentTTL) {
    return Fail(Invalid("document token TTL must be at most two minutes"));
  }
  return DocumentGrantIssuer(std::move(*signer), ttl);
}

namespace {
// A document, optionally in a project, and nothing narrower or beside it.
bool DocumentScope(const Scope& s) {
  // Scope must validate and name a document; the project may be set or empty.
  return s.Validate() && !s.document_id.empty() && s.channel_id.empty() &&
         s.conversation_id.empty() && s.agent_id.empty() && s.session_id.empty() &&
         s.connector_installation_id.empty();
}
}  // namespace

qor::Result<IssuedGrant<DocumentClaims>> DocumentGrantIssuer::Issue(
    const Principal& principal, const Scope& scope, std::string_view generation,
    qor::Time authorized_at, DocumentAccess access) const {
  if (qor::Status s = principal.Validate(); !s) return Fail(s.error());
  if (!DocumentScope(scope)) return Fail(Invalid("document grants require document scope"));
  if (!validIdentifier(generation) || authorized_at == qor::Time{}) {
    return Fail(Invalid("document grant generation is invalid"));
  }
  const qor::Time now = signer_.Now();
  const qor::Time expires_at = now + ttl_;
  auto jti = randomID("dgr_");
  if (!jti) return Fail(jti.error());

  DocumentClaims c;
  // Fixed values that Verify requires, so tokens meant for other services are refused.
  c.issuer = kDocumentIssuer;
  c.audience = kDocumentAudience;
  c.subject = principal.user_id;
  c.jti = std::move(*jti);
  c.scope = scope;
  c.generation = generation;
  // Always true; Verify refuses any token without read.
  c.can_read = true;
  // Write is granted only for kWrite.
  c.can_write = access == DocumentAccess::kWrite;
  Stamp(now, expires_at, authorized_at, c.issued_at, c.issued_at_ns, c.authorized_at_ns,
        c.not_before, c.expires_at);
  auto token = signer_.Sign(c);
  if (!token) return Fail(token.error());
  return IssuedGrant<DocumentClaims>{std::move(*token), expires_at, std::move(c)};
}

qor::Result<DocumentClaims> DocumentGrantIssuer::Verify(std::string_view token) const {
  DocumentClaims c;
  // The signature is checked before any claim is trusted.
  if (qor::Status s = signer_.Verify(token, c); !s) return Fail(s.error());
  // Whole seconds: a token is live while nbf <= now < exp, so with exp 1800000060 it is expired at
  // exactly 1800000060.
  const std::int64_t now = UnixSeconds(signer_.Now());
  // A token addressed elsewhere is reported the same way as an expired one.
  if (c.issuer != kDocumentIssuer || c.audience != kDocumentAudience || c.jti.empty() ||
      c.subject.empty() || !c.can_read || now >= c.expires_at || c.not_before > now) {
    return Fail(ErrExpired);
  }
  // Reached only by a live, correctly addressed token; a bad scope or generation then reports
  // ErrInvalidToken rather than ErrExpired.
  if (!c.scope.Validate() || c.scope.document_id.empty() || !validIdentifier(c.generation)) {
    return Fail(ErrInvalidToken);
  }
  return c;
}

}  // namespace tidewire::grants
