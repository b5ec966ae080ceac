/*
 * Mints and checks host tokens. Issue copies the binding's fields into claims, adds a random token
 * id and whole-second issue and expiry times, base64url-encodes the claims' JSON, and appends a
 * dot and the labeled HMAC of that encoded text. Inspect works in reverse: it verifies the MAC
 * before decoding anything, then requires the fixed protocol and audience, ids passing safeID,
 * positive generations, and an issue and expiry window around the issuer's clock. NewTokenIssuer
 * fixes the key, TTL and clock once, and both paths use that same key and clock.
 */
#include "services/keelhouse/internal/clientcapabilities/token.hpp"

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/secure/secure.hpp"

namespace keelhouse::clientcapabilities {
namespace {

constexpr std::string_view kTokenIDPrefix = "capj_";
constexpr std::size_t kTokenIDBytes = 18;

// Floors to whole seconds. For example, an instant 29.9 s past whole second t gives t + 29, so a
// claim never lies later than the real instant.
std::int64_t UnixSeconds(qor::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keys must match EncodeClaims. An absent member keeps its default, so a missing generation or iat
// stays 0 and is refused by Inspect's range checks.
void DecodeClaims(qor::json::ObjectReader& o, TokenClaims& c) {
  o.Field("protocol", c.protocol);
  o.Field("aud", c.audience);
  o.Field("jti", c.jti);
  o.Field("bindingId", c.binding_id);
  o.Field("bindingGeneration", c.binding_generation);
  o.Field("accessGeneration", c.access_generation);
  o.Field("workspaceId", c.workspace_id);
  o.Field("ownerUserId", c.owner_user_id);
  o.Field("agentId", c.agent_id);
  o.Field("sessionId", c.session_id);
  o.Field("deviceId", c.device_id);
  o.Field("hostGeneration", c.host_generation);
  o.Field("iat", c.issued_at);
  o.Field("exp", c.expires_at);
}

std::unexpected<qor::Error> InvalidToken() { return qor::Fail(domain::ErrInvalidToken); }

}  // namespace

// access_generation is written as a string, while both other generations and the two times are
// written as integers.
std::string EncodeClaims(const TokenClaims& c) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("protocol").String(c.protocol);
  w.Key("aud").String(c.audience);
  w.Key("jti").String(c.jti);
  w.Key("bindingId").String(c.binding_id);
  w.Key("bindingGeneration").Int(c.binding_generation);
  w.Key("accessGeneration").String(c.access_generation);
  w.Key("workspaceId").String(c.workspace_id);
  w.Key("ownerUserId").String(c.owner_user_id);
  w.Key("agentId").String(c.agent_id);
  w.Key("sessionId").String(c.session_id);
  w.Key("deviceId").String(c.device_id);
  w.Key("hostGeneration").Int(c.host_generation);
  w.Key("iat").Int(c.issued_at);
  w.Key("exp").Int(c.expires_at);
  w.EndObject();
  return out;
}

// expiresAt is the exact expiry, which can be up to a second later than the exp inside the token.
void WriteJson(qor::json::Writer& w, const TokenGrant& g) {
  w.BeginObject();
  w.Key("protocol").String(g.protocol);
  w.Key("token").String(g.token);
  w.Key("expiresAt").Time(g.expires_at);
  w.Key("binding");
  WriteJson(w, g.binding);
  w.EndObject();
}

TokenClaims bindingClaims(const Binding& b) {
  TokenClaims c;
  c.protocol = std::string(kProtocol);
  c.audience = std::string(kTokenAudience);
  c.binding_id = b.id;
  c.binding_generation = b.binding_generation;
  c.access_generation = b.access_generation;
  c.workspace_id = b.workspace_id;
  c.owner_user_id = b.owner_user_id;
  c.agent_id = b.agent_id;
  c.session_id = b.session_id;
  c.device_id = b.device_id;
  c.host_generation = b.host_generation;
  return c;
}

// For example, a 30 s TTL passes, while a 2 min TTL or a 31-byte key is refused as an invalid
// argument.
qor::Result<std::unique_ptr<TokenIssuer>> NewTokenIssuer(std::string_view key, qor::Nanos ttl,
                                                         const qor::Clock* clock) {
  if (key.size() < kMinTokenKeyBytes) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "client capability token key must be at least 32 bytes");
  }
  if (ttl < qor::Nanos(1) || ttl > kMaxTokenTTL) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "client capability token TTL must be between 1ns and 1m");
  }
  // Built with new because the constructor is private and reachable only from this friend factory.
  std::unique_ptr<TokenIssuer> issuer(new TokenIssuer());
  issuer->key_ = std::string(key);
  issuer->ttl_ = ttl;
  issuer->clock_ = clock != nullptr ? clock : &qor::DefaultClock();
  return issuer;
}

// The label is prepended to the payload, so the same payload under another label gives an
// unrelated MAC.
std::string LabeledMac(std::string_view key, std::string_view label,
                       std::string_view payload_part) {
  std::string data(label);
  data.append(payload_part);
  return qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, data));
}

std::string TokenIssuer::sign(std::string_view payload_part) const {
  return LabeledMac(key_, kTokenLabel, payload_part);
}

qor::Result<std::pair<std::string, qor::Time>> TokenIssuer::Issue(const Binding& b) const {
  if (b.revoked_at || !safeID(b.id) || !safeID(b.workspace_id) || !safeID(b.owner_user_id) ||
      !safeID(b.agent_id) || !safeID(b.session_id) || !safeID(b.device_id) ||
      b.host_generation <= 0 || b.binding_generation <= 0) {
    return qor::Fail(domain::ErrForbidden, "client capability binding cannot carry a token");
  }
  auto jti = secure::RandomToken(kTokenIDPrefix, kTokenIDBytes);
  if (!jti) return qor::Fail(jti.error());
  const qor::Time now = clock_->Now();
  // For example, now = t0 + 0.4 s with a 30 s TTL returns expiry t0 + 30.4 s to the caller, while
  // exp is floored to t0 + 30, so Inspect already refuses the token at t0 + 30.0.
  const qor::Time expiry = now + ttl_;
  TokenClaims c = bindingClaims(b);
  c.jti = std::move(*jti);
  c.issued_at = UnixSeconds(now);
  c.expires_at = UnixSeconds(expiry);
  // The MAC covers the encoded text, not the raw JSON, so Inspect can check it against the exact
  // bytes it received before decoding anything.
  std::string token = qor::crypto::Base64UrlRaw(EncodeClaims(c));
  const std::string mac = sign(token);
  token.push_back('.');
  token += mac;
  return std::pair{std::move(token), expiry};
}

qor::Result<TokenClaims> TokenIssuer::Inspect(std::string_view token) const {
  // The first dot splits the two parts; base64url has no dot, so a genuine payload part cannot
  // contain one. An empty payload part or an empty MAC part is malformed.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
    return InvalidToken();
  }
  const std::string_view payload_part = token.substr(0, dot);
  // Nothing of the payload is read before its MAC holds.
  if (!qor::crypto::ConstantTimeEqual(sign(payload_part), token.substr(dot + 1))) {
    return InvalidToken();
  }
  // The size limit applies to the decoded JSON and is checked only after the MAC has matched.
  auto payload = qor::crypto::Base64Decode(payload_part, qor::crypto::Base64Form::kRawUrl);
  if (!payload || payload->size() > kMaxTokenPayloadBytes) return InvalidToken();
  TokenClaims c;
  qor::json::DecodeOptions options;
  options.unknown_members = qor::json::UnknownMembers::kIgnore;
  if (!qor::json::DecodeObject(*payload, options,
                               [&](qor::json::ObjectReader& o) { DecodeClaims(o, c); })) {
    return InvalidToken();
  }
  if (c.protocol != kProtocol || c.audience != kTokenAudience) return InvalidToken();
  // access_generation must pass the same safeID check as the real ids.
  for (const std::string* id : {&c.jti, &c.binding_id, &c.access_generation, &c.workspace_id,
                                &c.owner_user_id, &c.agent_id, &c.session_id, &c.device_id}) {
    if (!safeID(*id)) return InvalidToken();
  }
  if (c.binding_generation <= 0 || c.host_generation <= 0) return InvalidToken();
  // iat must be positive and strictly before exp, so a token with no lifetime is malformed.
  if (c.issued_at <= 0 || c.issued_at >= c.expires_at) return InvalidToken();
  const qor::Time now = clock_->Now();
  // For example, with now at second 1000.5, UnixSeconds(now + 60 s) is 1060, so iat 1060 passes
  // and 1061 is refused as expired rather than as malformed.
  if (c.issued_at > UnixSeconds(now + kTokenClockSkew)) return qor::Fail(domain::ErrExpired);
  // The instant exp lies after now exactly when exp exceeds now's whole seconds.
  if (c.expires_at <= UnixSeconds(now)) return qor::Fail(domain::ErrExpired);
  return c;
}

}  // namespace keelhouse::clientcapabilities
