/*
 * Mints and checks HMAC-SHA256 tokens in a three-part dotted layout, and makes random ids and
 * epoch seconds. Signing encodes the fixed header and the claims, tags that text with the key, and
 * appends the encoded tag. Verification splits the token into exactly three non-empty parts,
 * checks the tag, then the header, and only then decodes the claims text for Verify to parse.
 */
#include "services/tidewire/signer.hpp"

#include <array>
#include <chrono>
#include <map>

#include "libs/crypto/base64.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/crypto/token.hpp"

namespace tidewire {
namespace {

using qor::crypto::Base64Form;

// Enforced by newTokenSigner. Its error text repeats the number, so both must change together.
constexpr std::size_t kMinKeyBytes = 32;
// 18 is a multiple of 3, so the unpadded base64url form is exactly 24 characters.
constexpr std::size_t kRandomIDBytes = 18;
// Verification demands exactly these alg and typ values, but tolerates other header members.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace

qor::Result<tokenSigner> newTokenSigner(std::string_view key, const qor::Clock& clock) {
  if (key.size() < kMinKeyBytes) {
    return qor::Fail(qor::ErrorKind::kInvalidArgument,
                     "signing key must contain at least 32 bytes");
  }
  return tokenSigner(std::string(key), clock);
}

qor::Result<std::string> tokenSigner::SignClaimsJSON(std::string_view claims_json) const {
  std::string token = qor::crypto::Base64UrlRaw(kHeader);
  token.push_back('.');
  token += qor::crypto::Base64UrlRaw(claims_json);
  // The tag covers the encoded text "header.claims", not the raw JSON.
  std::string tag = qor::crypto::HmacSha256(key_, token);
  token.push_back('.');
  token += qor::crypto::Base64UrlRaw(tag);
  return token;
}

qor::Result<std::string> tokenSigner::VerifiedClaimsJSON(std::string_view token) const {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0;
  // Each pass takes the text up to the next dot. "a.b.c" stores three parts and breaks at n == 2.
  // "a.b.c.d" reaches n == 3 and fails before storing. "a..c" fails on the empty part.
  for (std::string_view rest = token;; ++n) {
    std::size_t dot = rest.find('.');
    if (n == parts.size()) return qor::Fail(ErrInvalidToken);
    parts[n] = rest.substr(0, dot);
    if (parts[n].empty()) return qor::Fail(ErrInvalidToken);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A two-part token breaks at n == 1 and is refused here.
  if (n != parts.size() - 1) return qor::Fail(ErrInvalidToken);

  // Rebuilds the signed prefix from the part lengths, plus one for the dot between them.
  std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  std::string expected = qor::crypto::HmacSha256(key_, signed_part);
  auto tag = qor::crypto::Base64Decode(parts[2], Base64Form::kRawUrl);
  // Runs before any header decoding, so a wrongly keyed token fails the same way whatever its
  // header holds.
  if (!tag || !qor::crypto::ConstantTimeEqual(*tag, expected)) {
    return qor::Fail(ErrInvalidToken);
  }

  auto header = qor::crypto::Base64Decode(parts[0], Base64Form::kRawUrl);
  if (!header) return qor::Fail(ErrInvalidToken);
  std::map<std::string, std::string> members;
  // The header must decode as an object of string values. The tests show a numeric alg refused.
  if (!qor::json::Decode(*header, members, kLenientDecode)) return qor::Fail(ErrInvalidToken);
  auto alg = members.find("alg");
  auto typ = members.find("typ");
  if (alg == members.end() || alg->second != "HS256" || typ == members.end() ||
      typ->second != "JWT") {
    return qor::Fail(ErrInvalidToken);
  }

  auto claims = qor::crypto::Base64Decode(parts[1], Base64Form::kRawUrl);
  if (!claims) return qor::Fail(ErrInvalidToken);
  return std::move(*claims);
}

qor::Result<std::string> randomID(std::string_view prefix) {
  return qor::crypto::RandomToken(prefix, kRandomIDBytes);
}

// floor rounds toward the past, so 1.5 s before the epoch gives -2, not -1.
std::int64_t UnixSeconds(qor::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace tidewire
