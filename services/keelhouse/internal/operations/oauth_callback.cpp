// The exchanger's checks of what the browser brings back: successful callbacks, error
// callbacks, and the commerce platform's signed parameters on callbacks and app launches.
#include <charconv>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace keelhouse::operations {
namespace {

using qor::Fail;
using OAuthCallbackParams = std::map<std::string, std::vector<std::string>>;

// Upper bound on the code length, also used as the bound on every parameter value.
constexpr std::size_t kMaxCodeBytes = 16384;
// Half-width of the timestamp window around now.
constexpr auto kSignatureWindow = std::chrono::seconds(300);

// Every check here fails with an internal-kind error and a fixed message, so callers and tests
// tell failures apart by their text.
std::unexpected<qor::Error> OAuthCallbackErr(std::string_view text) {
  return Fail(qor::ErrorKind::kInternal, std::string(text));
}
bool OAuthCallbackHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The value of a parameter that occurs exactly once; empty otherwise.
std::string_view Single(const OAuthCallbackParams& params, std::string_view name) {
  // A repeated name yields empty just like an absent one, so comparing against a required
  // non-empty value rejects both.
  auto found = params.find(std::string(name));
  if (found == params.end() || found->second.size() != 1) return {};
  return found->second.front();
}

// Accepts one optional leading sign followed by digits only; 20 nines overflow from_chars and
// fail. The magnitude is read unsigned so the negative limit can be 2^63, which 0 - magnitude
// wraps to INT64_MIN.
std::optional<int64_t> ParseSignedInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

// Bounds the whole set before any field is read: 1 to 64 names, a form encoding of up to 65536
// bytes, names non-blank and up to 128 bytes, 1 to 16 values per name, values up to kMaxCodeBytes,
// and no CR or LF anywhere.
Status validateOAuthParameters(const OAuthCallbackParams& params) {
  if (params.empty() || params.size() > 64 || FormEncode(params).size() > 65536) {
    return OAuthCallbackErr("OAuth parameters are invalid");
  }
  for (const auto& [name, values] : params) {
    if (qor::text::TrimSpace(name).empty() || name.size() > 128 ||
        OAuthCallbackHasLineBreak(name) || values.empty() || values.size() > 16) {
      return OAuthCallbackErr("OAuth parameters are invalid");
    }
    for (const std::string& value : values) {
      if (value.size() > kMaxCodeBytes || OAuthCallbackHasLineBreak(value)) {
        return OAuthCallbackErr("OAuth parameters are invalid");
      }
    }
  }
  return qor::Ok();
}

// Returns the provider's error text from an error callback. The order of the checks decides the
// message, so a code parameter is reported even when the error is also too long.
Result<std::string> oauthCancellationError(const OAuthCallback& callback) {
  if (!validateOAuthParameters(callback.parameters))
    return OAuthCallbackErr("OAuth parameters are invalid");
  // The empty-token test keeps an absent state, which Single turns into empty, from matching an
  // empty token.
  if (callback.state_token.empty() ||
      Single(callback.parameters, "state") != callback.state_token) {
    return OAuthCallbackErr("OAuth cancellation state is invalid");
  }
  if (!callback.code.empty()) return OAuthCallbackErr("OAuth cancellation code is invalid");
  // Presence alone is refused, so an empty code value fails too.
  if (callback.parameters.contains("code"))
    return OAuthCallbackErr("OAuth cancellation cannot include a code");
  const std::string_view error = Single(callback.parameters, "error");
  if (error.empty() || error.size() > 256 || OAuthCallbackHasLineBreak(error)) {
    return OAuthCallbackErr("OAuth cancellation error is invalid");
  }
  return std::string(error);
}

// Returns the shop when validation, shop, timestamp window and HMAC all pass, checked in that
// order and stopping at the first failure.
Result<std::string> verifyShopifySignedParameters(const OAuthCallbackParams& params,
                                                  std::string_view secret, qor::Time now) {
  if (!validateOAuthParameters(params))
    return OAuthCallbackErr("Shopify signed parameters are invalid");
  const std::string_view shop = Single(params, "shop");
  if (!validShopifyTenant(shop)) return OAuthCallbackErr("Shopify signed shop is invalid");
  const auto timestamp = ParseSignedInt(Single(params, "timestamp"));
  if (!timestamp) return OAuthCallbackErr("Shopify signed timestamp is invalid");
  // The whole seconds within now ± 300 s, so that a timestamp 300.5 s old is outside; compared
  // in seconds so that a timestamp far outside the clock's range cannot overflow.
  const int64_t earliest =
      std::chrono::ceil<std::chrono::seconds>(now - kSignatureWindow).time_since_epoch().count();
  const int64_t latest =
      std::chrono::floor<std::chrono::seconds>(now + kSignatureWindow).time_since_epoch().count();
  // With now 0.5 s past whole second S, earliest is S-299 and latest is S+300, so S-300 is refused
  // and S+300 is accepted.
  if (*timestamp < earliest || *timestamp > latest) {
    return OAuthCallbackErr("Shopify signed timestamp is outside the allowed window");
  }
  auto mac = qor::crypto::HexDecode(Single(params, "hmac"));
  // The hex must decode to exactly 32 bytes, the length of an HMAC-SHA256.
  if (!mac || mac->size() != 32) return OAuthCallbackErr("Shopify signed HMAC is invalid");
  // The signed text omits hmac and signature, so a signature parameter may be present without
  // breaking the check.
  OAuthCallbackParams signed_params = params;
  signed_params.erase("hmac");
  signed_params.erase("signature");
  const std::string expected = qor::crypto::HmacSha256(secret, FormEncode(signed_params));
  if (!qor::crypto::ConstantTimeEqual(expected, *mac)) {
    return OAuthCallbackErr("Shopify signed HMAC does not match");
  }
  return std::string(shop);
}

// Used by both the callback and the cancellation checks. The state must name the provider
// literally and hold a valid tenant, and the signed shop must equal that tenant exactly;
// shop_error labels only those mismatches.
Result<std::string> FileOAuthExchanger::VerifyShopifyCallbackShop(
    const oauthProviderConfig& entry, const OAuthState& state, const OAuthCallback& callback,
    qor::Time now, std::string_view shop_error) const {
  if (state.provider != "shopify" || !validShopifyTenant(state.tenant))
    return OAuthCallbackErr(shop_error);
  auto secret = readOAuthSecret(entry.client_secret_file);
  if (!secret) return Fail(secret.error());
  auto shop = verifyShopifySignedParameters(callback.parameters, *secret, now);
  // Wiped before the result is inspected, so the secret is cleared on either outcome.
  qor::crypto::Wipe(*secret);
  if (!shop) return Fail(shop.error());
  if (*shop != state.tenant) return OAuthCallbackErr(shop_error);
  return shop;
}

Result<std::string> FileOAuthExchanger::VerifyCallback(const Ctx&, const OAuthState& state,
                                                       const OAuthCallback& callback,
                                                       qor::Time now) {
  auto entry = provider(Path, state.provider, state.category);
  if (!entry) return Fail(entry.error());
  // State and code must each appear once and equal what the route read; the non-empty tests stop
  // absent parameters from matching empty fields.
  if (callback.state_token.empty() ||
      Single(callback.parameters, "state") != callback.state_token ||
      Single(callback.parameters, "code") != callback.code || callback.code.empty() ||
      callback.code.size() > kMaxCodeBytes) {
    return OAuthCallbackErr("OAuth callback parameters are invalid");
  }
  // Only entries whose callback_verification names the HMAC mode also prove the shop; the returned
  // shop is otherwise unused.
  if (entry->callback_verification == "shopify_hmac") {
    auto shop =
        VerifyShopifyCallbackShop(*entry, state, callback, now, "Shopify callback shop is invalid");
    if (!shop) return Fail(shop.error());
  }
  return callback.code;
}

Status FileOAuthExchanger::VerifyCancellation(const Ctx&, const OAuthState& state,
                                              const OAuthCallback& callback, qor::Time now) {
  auto entry = provider(Path, state.provider, state.category);
  if (!entry) return Fail(entry.error());
  if (auto code = oauthCancellationError(callback); !code) return Fail(code.error());
  if (entry->callback_verification == "shopify_hmac") {
    auto shop = VerifyShopifyCallbackShop(*entry, state, callback, now,
                                          "Shopify cancellation shop is invalid");
    if (!shop) return Fail(shop.error());
  }
  return qor::Ok();
}

Result<std::string> FileOAuthExchanger::ShopifyInstallURL(const Ctx&) {
  auto entry = provider(Path, "shopify", "commerce");
  if (!entry) return Fail(entry.error());
  // The client id is query-escaped, so a space becomes a plus.
  return qor::StrCat("https://", kShopifyAdminHost,
                     "/oauth/install?client_id=", qor::text::QueryEscape(entry->client_id));
}

Result<std::string> FileOAuthExchanger::VerifyShopifyLaunch(const Ctx&, const ShopifyLaunch& launch,
                                                            qor::Time now) {
  auto entry = provider(Path, "shopify", "commerce");
  if (!entry) return Fail(entry.error());
  // Refused before the secret file is read, even when correctly signed.
  if (launch.parameters.contains("code") || launch.parameters.contains("state")) {
    return OAuthCallbackErr("Shopify launch parameters are invalid");
  }
  auto secret = readOAuthSecret(entry->client_secret_file);
  if (!secret) return Fail(secret.error());
  auto shop = verifyShopifySignedParameters(launch.parameters, *secret, now);
  qor::crypto::Wipe(*secret);
  return shop;
}

}  // namespace keelhouse::operations
