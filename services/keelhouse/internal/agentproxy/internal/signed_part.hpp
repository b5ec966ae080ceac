#pragma once
// The "payload.signature" form shared by actor contexts and WebSocket tickets: the payload is
// unpadded base64url of the claims JSON, the signature unpadded base64url of HMAC-SHA256
// under the key of label + payload (the base64url text).

#include <optional>
#include <string>
#include <string_view>

#include "libs/base/strcat.hpp"
#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"

namespace keelhouse::agentproxy::internal {

inline std::string SignPayload(std::string_view key, std::string_view label,
                               std::string_view payload) {
  return qor::crypto::Base64UrlRaw(qor::crypto::HmacSha256(key, qor::StrCat(label, payload)));
}

// The claims JSON of text, or nothing when text has no "." with a non-empty part on each
// side, the signature differs (compared in constant time) or the payload is no base64url.
inline std::optional<std::string> VerifiedClaimsJSON(std::string_view key, std::string_view label,
                                                     std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  const std::string_view payload = text.substr(0, dot);
  if (!qor::crypto::ConstantTimeEqual(SignPayload(key, label, payload), text.substr(dot + 1))) {
    return std::nullopt;
  }
  auto json = qor::crypto::Base64Decode(payload, qor::crypto::Base64Form::kRawUrl);
  if (!json) return std::nullopt;
  return std::move(*json);
}

}  // namespace keelhouse::agentproxy::internal
