#pragma once
// Host tokens: the short-lived bearer credential minted for one exact binding, which the
// device hands to tidewire and tidewire hands back to keelhouse for inspection. The text is
// base64url(compact JSON claims) "." base64url(HMAC-SHA256(key, label || payload part)).
// Only keelhouse holds the key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/clientcapabilities/types.hpp"

namespace keelhouse::clientcapabilities {

inline constexpr std::string_view kTokenAudience = "qor-client-capability-host";
// Mixed into every MAC so that no other token kind signed with the same key (the computer
// tickets share it) can pass as a host token.
inline constexpr std::string_view kTokenLabel = "qor/client-capability-host-token/v1\n";
inline constexpr std::size_t kMinTokenKeyBytes = 32;
inline constexpr std::size_t kMaxTokenPayloadBytes = 8192;
inline constexpr qor::Nanos kMaxTokenTTL = std::chrono::minutes(1);
// Issue times this far ahead of the inspecting clock are still accepted.
inline constexpr qor::Nanos kTokenClockSkew = std::chrono::seconds(60);

// The payload; members written in this order, none left out.
struct TokenClaims {
  std::string protocol;
  std::string audience;  // "aud"
  std::string jti;       // "capj_..."
  std::string binding_id;
  std::int64_t binding_generation = 0;
  std::string access_generation;
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t host_generation = 0;
  std::int64_t issued_at = 0;   // "iat", whole Unix seconds
  std::int64_t expires_at = 0;  // "exp", whole Unix seconds
};

// What a minting returns to the user.
struct TokenGrant {
  std::string protocol{kProtocol};
  std::string token;
  qor::Time expires_at{};  // exact; the token's exp is this rounded down to the second
  Binding binding;
};

// The scope a validation expects (no JSON form).
struct TokenScope {
  std::string workspace_id;
  std::string owner_user_id;
  std::string agent_id;
  std::string session_id;
  std::string device_id;
  std::int64_t generation = 0;
};

std::string EncodeClaims(const TokenClaims& claims);
// The MAC part of a token signed with the client-capability key: unpadded base64url of
// HMAC-SHA256 under key over label followed by the payload part. Each token kind has its own
// label.
std::string LabeledMac(std::string_view key, std::string_view label,
                       std::string_view payload_part);
// The binding's fields with the fixed protocol and audience, no token id or times: the claims
// of its tokens, and its match key in the store's validity checks.
TokenClaims bindingClaims(const Binding& binding);
void WriteJson(qor::json::Writer& w, const TokenGrant& grant);

// Immutable after construction; shared by all requests without locking.
class TokenIssuer {
 public:
  // A token for the binding and its exact expiry. Forbidden for a revoked binding, an id
  // failing safeID or a generation below 1; the random source's failure unchanged.
  qor::Result<std::pair<std::string, qor::Time>> Issue(const Binding& binding) const;
  // The claims of a well-formed token: domain::ErrInvalidToken for anything malformed,
  // altered or out of range, domain::ErrExpired once exp has passed or when iat lies more
  // than 60 s ahead of the clock.
  qor::Result<TokenClaims> Inspect(std::string_view token) const;

  qor::Nanos ttl() const { return ttl_; }

 private:
  friend qor::Result<std::unique_ptr<TokenIssuer>> NewTokenIssuer(std::string_view, qor::Nanos,
                                                                   const qor::Clock*);
  TokenIssuer() = default;
  std::string sign(std::string_view payload_part) const;

  std::string key_;
  qor::Nanos ttl_{};
  const qor::Clock* clock_ = nullptr;
};

// Copies the key. Errors (invalid argument): "client capability token key must be at least 32
// bytes", "client capability token TTL must be between 1ns and 1m". clock null: the system
// clock; otherwise not owned and must outlive the issuer.
qor::Result<std::unique_ptr<TokenIssuer>> NewTokenIssuer(std::string_view key, qor::Nanos ttl,
                                                         const qor::Clock* clock = nullptr);

}  // namespace keelhouse::clientcapabilities
