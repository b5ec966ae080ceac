#pragma once
// The short-lived tokens with which a client joins the media server (voice) and the documents
// server, minted after keelhouse authorized the user. Each token's "jti" is also the id of
// the grant row, so a revocation can find and cut the connection it opened.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "services/tidewire/scope.hpp"
#include "services/tidewire/signer.hpp"

namespace qor::json {
class ObjectReader;
class Writer;
}  // namespace qor::json

namespace tidewire::grants {

// Room permissions of a media-server token. JSON in this order: "roomJoin", "roomAdmin"
// (each omitted when false), "room", "canPublish", "canSubscribe", "canPublishData",
// "canPublishSources" (omitted when empty).
struct LiveKitGrant {
  bool room_join = false;
  bool room_admin = false;
  std::string room;
  bool can_publish = false;
  bool can_subscribe = false;
  bool can_publish_data = false;
  std::vector<std::string> can_publish_sources;

  friend bool operator==(const LiveKitGrant&, const LiveKitGrant&) = default;
};

// Claims of a media-server token: "iss", "sub", "jti", "iat", "iat_ns", "authz_at_ns",
// "nbf", "exp", "video", "attributes" (keys sorted; null when there are none).
struct VoiceClaims {
  std::string issuer;
  std::string subject;
  std::string jti;
  std::int64_t issued_at = 0;
  std::int64_t issued_at_ns = 0;
  std::int64_t authorized_at_ns = 0;
  std::int64_t not_before = 0;
  std::int64_t expires_at = 0;
  LiveKitGrant video;
  std::map<std::string, std::string> attributes;

  friend bool operator==(const VoiceClaims&, const VoiceClaims&) = default;
};

// Claims of a document token: "iss", "aud", "sub", "jti", "scope", "generation", "canRead",
// "canWrite", "iat", "iat_ns", "authz_at_ns", "nbf", "exp".
struct DocumentClaims {
  std::string issuer;
  std::string audience;
  std::string subject;
  std::string jti;
  Scope scope;
  std::string generation;
  bool can_read = false;
  bool can_write = false;
  std::int64_t issued_at = 0;
  std::int64_t issued_at_ns = 0;
  std::int64_t authorized_at_ns = 0;
  std::int64_t not_before = 0;
  std::int64_t expires_at = 0;

  friend bool operator==(const DocumentClaims&, const DocumentClaims&) = default;
};

void WriteJson(qor::json::Writer& w, const LiveKitGrant& g);
void DecodeJson(qor::json::ObjectReader& o, LiveKitGrant& g);
void WriteJson(qor::json::Writer& w, const VoiceClaims& c);
void DecodeJson(qor::json::ObjectReader& o, VoiceClaims& c);
void WriteJson(qor::json::Writer& w, const DocumentClaims& c);
void DecodeJson(qor::json::ObjectReader& o, DocumentClaims& c);

// "qoru_" + base64url(SHA-256(user id, 0x00, generation)): stable until the generation moves.
std::string voiceParticipantIdentity(std::string_view user_id, std::string_view generation);
// "qor_" + base64url(SHA-256(workspace id, 0x00, channel id)): one room per channel.
std::string voiceRoomName(std::string_view workspace_id, std::string_view channel_id);

template <class Claims>
struct IssuedGrant {
  std::string token;
  qor::Time expires_at{};  // issue time plus the lifetime, full precision
  Claims claims;
};

// Immutable after construction and shared by every request task.
class VoiceGrantIssuer {
 public:
  // The principal's validation error; "voice grants require a channel-scoped room" for a
  // scope that is not a channel (a project may be named); "voice grant generation is
  // invalid" for a malformed generation or an unset authorization time; the random source's
  // or signer's error.
  qor::Result<IssuedGrant<VoiceClaims>> Issue(const Principal& principal, const Scope& scope,
                                              std::string_view generation,
                                              qor::Time authorized_at) const;

  const tokenSigner& signer() const { return signer_; }
  const std::string& api_key() const { return api_key_; }
  // The public URL as configured (untrimmed), handed to clients.
  const std::string& base_url() const { return base_url_; }

 private:
  friend qor::Result<VoiceGrantIssuer> NewVoiceGrantIssuer(std::string_view, std::string_view,
                                                           std::string_view, qor::Nanos,
                                                           const qor::Clock&);
  VoiceGrantIssuer(tokenSigner signer, std::string api_key, std::string base_url,
                   qor::Nanos ttl)
      : signer_(std::move(signer)),
        api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        ttl_(ttl) {}

  tokenSigner signer_;
  std::string api_key_;
  std::string base_url_;
  qor::Nanos ttl_;
};

// In this order: "LiveKit: signing key must contain at least 32 bytes", "LiveKit API key is
// invalid", "LiveKit public URL is invalid" (ws, wss, http or https with a host, once
// trimmed), "LiveKit token TTL must be at most five minutes" (not above zero or above 5 min).
qor::Result<VoiceGrantIssuer> NewVoiceGrantIssuer(std::string_view api_key,
                                                  std::string_view api_secret,
                                                  std::string_view public_url, qor::Nanos ttl,
                                                  const qor::Clock& clock = qor::DefaultClock());

enum class DocumentAccess { kRead, kWrite };

// Immutable after construction and shared by every request task.
class DocumentGrantIssuer {
 public:
  // The principal's validation error; "document grants require document scope" for a scope
  // that is not a document (a project may be named); "document grant generation is invalid";
  // the random source's or signer's error.
  qor::Result<IssuedGrant<DocumentClaims>> Issue(const Principal& principal, const Scope& scope,
                                                 std::string_view generation,
                                                 qor::Time authorized_at,
                                                 DocumentAccess access) const;
  // The claims of a token this issuer minted: the signer's ErrInvalidToken; ErrExpired for a
  // foreign issuer or audience, no id or subject, no read access, or a current second
  // outside [nbf, exp); ErrInvalidToken for a scope that is not a valid document scope or a
  // malformed generation. Write access is not judged here.
  qor::Result<DocumentClaims> Verify(std::string_view token) const;

 private:
  friend qor::Result<DocumentGrantIssuer> NewDocumentGrantIssuer(std::string_view, qor::Nanos,
                                                                 const qor::Clock&);
  DocumentGrantIssuer(tokenSigner signer, qor::Nanos ttl) : signer_(std::move(signer)), ttl_(ttl) {}

  tokenSigner signer_;
  qor::Nanos ttl_;
};

// "document token: signing key must contain at least 32 bytes", then "document token TTL must
// be at most two minutes".
qor::Result<DocumentGrantIssuer> NewDocumentGrantIssuer(
    std::string_view key, qor::Nanos ttl, const qor::Clock& clock = qor::DefaultClock());

}  // namespace tidewire::grants
