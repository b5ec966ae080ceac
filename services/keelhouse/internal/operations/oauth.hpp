#pragma once
// What the connector operations need of the OAuth token client: two required calls and the
// optional capabilities the service discovers on the same object at run time (a capability
// the object does not offer switches the dependent behaviour off). Implementations are
// thread-safe; every call may block on the network.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/operations/records.hpp"

namespace keelhouse::operations {

using qor::Ctx;
using qor::Result;
using qor::Status;

// The provider refused a refresh because the refresh token is no longer valid
// ("invalid_grant"): no later attempt can succeed. Refresh reports it (wrapped or not).
inline constexpr qor::Sentinel ErrRefreshTokenRejected{qor::ErrorKind::kExpired,
                                                       "OAuth refresh token was rejected"};

struct OAuthExchange {
  CredentialMaterial material;
  std::string external_account_id;
  std::vector<std::string> scopes;
};

struct OAuthRefresh {
  CredentialMaterial material;
  std::vector<std::string> scopes;  // empty: the provider named none
};

class OAuthExchanger {
 public:
  virtual ~OAuthExchanger() = default;
  virtual Result<std::string> AuthorizationURL(const Ctx& ctx, const OAuthState& state,
                                               std::string_view state_token,
                                               std::string_view challenge) = 0;
  virtual Result<OAuthExchange> Exchange(const Ctx& ctx, const OAuthState& state,
                                         std::string_view code, std::string_view verifier) = 0;
};

// What the provider's callback brought: the state token and code the route read, and every
// query parameter with its values in received order.
struct OAuthCallback {
  std::string state_token;
  std::string code;
  std::string shopify_browser_nonce;
  std::map<std::string, std::vector<std::string>> parameters;
};

// The signed parameters of a commerce app launch.
struct ShopifyLaunch {
  std::map<std::string, std::vector<std::string>> parameters;
  std::string install_intent_token;
};

class OAuthProtocol {
 public:
  virtual ~OAuthProtocol() = default;
  virtual Result<bool> UsePKCE(const Ctx& ctx, std::string_view provider,
                               std::string_view category) = 0;
  // The code to exchange once the callback proves it belongs to the state.
  virtual Result<std::string> VerifyCallback(const Ctx& ctx, const OAuthState& state,
                                             const OAuthCallback& callback, qor::Time now) = 0;
};

class OAuthTokenRefresher {
 public:
  virtual ~OAuthTokenRefresher() = default;
  virtual Result<OAuthRefresh> Refresh(const Ctx& ctx, const OAuthState& state,
                                       const CredentialMaterial& current) = 0;
};

class OAuthCredentialRevoker {
 public:
  virtual ~OAuthCredentialRevoker() = default;
  virtual Result<bool> RevokeCredential(const Ctx& ctx, const Connection& connection,
                                        const CredentialMaterial& credential) = 0;
};

class OAuthCancellationVerifier {
 public:
  virtual ~OAuthCancellationVerifier() = default;
  virtual Status VerifyCancellation(const Ctx& ctx, const OAuthState& state,
                                    const OAuthCallback& callback, qor::Time now) = 0;
};

class ShopifyOAuthInstaller {
 public:
  virtual ~ShopifyOAuthInstaller() = default;
  virtual Result<std::string> ShopifyInstallURL(const Ctx& ctx) = 0;
  // The shop domain of a correctly signed, fresh launch.
  virtual Result<std::string> VerifyShopifyLaunch(const Ctx& ctx, const ShopifyLaunch& launch,
                                                  qor::Time now) = 0;
};

// The exchanger used while no provider catalog can be read: no optional capability, and
// both required calls fail with "OAuth provider catalog is unavailable".
std::unique_ptr<OAuthExchanger> NewUnavailableOAuthExchanger();

}  // namespace keelhouse::operations
