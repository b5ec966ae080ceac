#pragma once
// FileOAuthExchanger: keelhouse's OAuth protocol driver over the operator's provider
// catalog. It builds authorization addresses, exchanges and refreshes tokens, revokes
// credentials, and verifies callbacks, cancellations and commerce launches. It keeps no
// state between calls (the catalog and secret files are read again for every operation), so
// one value is shared by every request. Calls block on the file system and the network.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/operations/oauth.hpp"
#include "services/keelhouse/internal/operations/oauth_catalog.hpp"

namespace qor::net {
class Client;
}  // namespace qor::net

namespace keelhouse::operations {

struct DynamicOAuthClient {
  std::string ClientID;
  std::string ClientSecret;  // may be empty
};

// Clients registered at the provider at first use (one per provider and redirect address).
class DynamicOAuthClientResolver {
 public:
  virtual ~DynamicOAuthClientResolver() = default;
  virtual Result<DynamicOAuthClient> ResolveOAuthClient(const Ctx& ctx,
                                                        std::string_view provider_key,
                                                        std::string_view redirect_uri) = 0;
};

// The refusal of a commerce-platform token endpoint, attached to the error it returns.
struct ShopifyTokenEndpointError {
  int statusCode = 0;  // the answer's status when in 100-599, else 0
  std::string code;    // one of the OAuth error codes the platform documents, else "unknown"

  int HTTPStatus() const { return statusCode; }
  const std::string& ProviderCode() const { return code; }
  std::string Text() const;
};
// The error carrying it (kind internal; also ErrRefreshTokenRejected for "invalid_grant"
// when from a refresh).
qor::Error MakeShopifyTokenEndpointError(ShopifyTokenEndpointError e, bool refresh);
// The record an error carries, or null.
const ShopifyTokenEndpointError* AsShopifyTokenEndpointError(const qor::Error& err);

class FileOAuthExchanger final : public OAuthExchanger,
                                 public OAuthProtocol,
                                 public OAuthTokenRefresher,
                                 public OAuthCredentialRevoker,
                                 public OAuthCancellationVerifier,
                                 public ShopifyOAuthInstaller {
 public:
  std::string Path;
  // Token and revocation requests; null: a client of the exchanger's own (15 s, no
  // redirects, system roots). Not owned.
  qor::net::Client* Client = nullptr;
  DynamicOAuthClientResolver* DynamicClients = nullptr;  // may be null; not owned
  std::map<std::string, std::string> DynamicRedirects;
  const qor::Clock* clock = nullptr;  // null: the system clock

  Result<std::string> AuthorizationURL(const Ctx& ctx, const OAuthState& state,
                                       std::string_view state_token,
                                       std::string_view challenge) override;
  Result<OAuthExchange> Exchange(const Ctx& ctx, const OAuthState& state, std::string_view code,
                                 std::string_view verifier) override;
  Result<bool> UsePKCE(const Ctx& ctx, std::string_view provider_key,
                       std::string_view category) override;
  Result<std::string> VerifyCallback(const Ctx& ctx, const OAuthState& state,
                                     const OAuthCallback& callback, qor::Time now) override;
  // Errors of a provider that refused the refresh token ("invalid_grant") also Is
  // ErrRefreshTokenRejected.
  Result<OAuthRefresh> Refresh(const Ctx& ctx, const OAuthState& state,
                               const CredentialMaterial& current) override;
  Result<bool> RevokeCredential(const Ctx& ctx, const Connection& connection,
                                const CredentialMaterial& credential) override;
  Status VerifyCancellation(const Ctx& ctx, const OAuthState& state,
                            const OAuthCallback& callback, qor::Time now) override;
  Result<std::string> ShopifyInstallURL(const Ctx& ctx) override;
  Result<std::string> VerifyShopifyLaunch(const Ctx& ctx, const ShopifyLaunch& launch,
                                          qor::Time now) override;

  // The entry of the state, with a dynamically registered client filled in.
  Result<oauthProviderConfig> providerForState(const Ctx& ctx, const OAuthState& state) const;

 private:
  enum class Grant { kCode, kRefresh };
  Result<qor::json::Value> requestToken(const Ctx& ctx, const OAuthState& state,
                                   const oauthProviderConfig& entry,
                                   std::map<std::string, std::vector<std::string>> params,
                                   Grant grant) const;
  Status revokeOAuthToken(const Ctx& ctx, const oauthProviderConfig& entry,
                          std::string_view address, std::string_view client_secret,
                          std::string_view token, std::string_view token_type) const;
  Result<std::string> VerifyShopifyCallbackShop(const oauthProviderConfig& entry,
                                                const OAuthState& state,
                                                const OAuthCallback& callback, qor::Time now,
                                                std::string_view shop_error) const;
  qor::Time Now() const;
};

// Token-response reading, exposed for tests.
struct DecodedTokenResponse {
  CredentialMaterial material;
  std::string external_account_id;
  std::vector<std::string> scopes;
};
Result<DecodedTokenResponse> decodeOAuthTokenResponse(const OAuthState& state,
                                                      const oauthProviderConfig& entry,
                                                      const qor::json::Value& response,
                                                      std::string_view previous_refresh_token,
                                                      qor::Time now);
// Whole, non-negative seconds of a JSON number or duration text; nullopt otherwise.
std::optional<int64_t> numericSeconds(const qor::json::Value& value);
Status validateShopifyExpiringTokenResponse(const oauthProviderConfig& entry,
                                            const qor::json::Value& response,
                                            std::string_view previous_refresh_token);
Status validateShopifyGrantedScopes(const oauthProviderConfig& entry,
                                    const std::vector<std::string>& granted);

// Callback parameters.
Status validateOAuthParameters(const std::map<std::string, std::vector<std::string>>& params);
// The provider's error code of a well-formed error callback.
Result<std::string> oauthCancellationError(const OAuthCallback& callback);
// The signed shop domain.
Result<std::string> verifyShopifySignedParameters(
    const std::map<std::string, std::vector<std::string>>& params, std::string_view secret,
    qor::Time now);

}  // namespace keelhouse::operations
