#pragma once
// The registry of OAuth clients that the media-generation provider issues by dynamic client
// registration: one client per environment, issuer and callback address, registered at first
// use, stored with its secrets sealed and shared through the database by every keelhouse
// process. Thread-safe; calls block on the database and, at first use, on the provider.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.hpp"
#include "services/keelhouse/internal/operations/oauth_exchanger.hpp"

namespace qor::pg {
class Pool;
class Querier;
}  // namespace qor::pg

namespace keelhouse::operations {

class CredentialCipher;

// The origin of the provider's authorization server; registration is at "/oauth2/register".
inline constexpr std::string_view kHiggsfieldIssuer = "https://mcp.higgsfield.ai";

struct higgsfieldRegistrationResponse {
  std::string ClientID;
  std::string ClientSecret;
  std::string RegistrationAccessToken;
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> ResponseTypes;
  std::string TokenEndpointAuthMethod;
};

struct storedDynamicOAuthClient {
  DynamicOAuthClient client;
  std::string ClientSecretCiphertext;
  std::string ClientSecretNonce;
  int32_t ClientSecretKeyVersion = 0;
  std::string RegistrationCiphertext;
  std::string RegistrationNonce;
  int32_t RegistrationKeyVersion = 0;
};

class HiggsfieldDynamicOAuthRegistry final : public DynamicOAuthClientResolver {
 public:
  // pool, cipher and client are not owned and must outlive the registry. Error: "Higgsfield
  // OAuth registry configuration is invalid".
  static Result<std::unique_ptr<HiggsfieldDynamicOAuthRegistry>> NewHiggsfieldDynamicOAuthRegistry(
      qor::pg::Pool* pool, const CredentialCipher* cipher, qor::net::Client* client,
      std::string_view environment);

  Result<DynamicOAuthClient> ResolveOAuthClient(const Ctx& ctx, std::string_view provider_key,
                                                std::string_view redirect_uri) override;

 private:
  HiggsfieldDynamicOAuthRegistry(qor::pg::Pool& pool, const CredentialCipher& cipher,
                                 qor::net::Client& client, std::string environment);
  Result<std::optional<storedDynamicOAuthClient>> load(const Ctx& ctx, qor::pg::Querier& querier,
                                                       std::string_view redirect_uri) const;
  Result<DynamicOAuthClient> decrypt(const storedDynamicOAuthClient& stored,
                                     std::string_view redirect_uri) const;
  std::string AssociatedData(std::string_view redirect_uri, std::string_view purpose) const;

  qor::pg::Pool& pool_;
  const CredentialCipher& cipher_;
  qor::net::Client& client_;
  std::string environment_;
  std::string registration_url_;
};

// The trimmed callback address when it is https with a host, no user information, query or
// fragment and exactly the provider's callback path, written back normalised. Error:
// "Higgsfield OAuth redirect URI is invalid".
Result<std::string> validateHiggsfieldRedirect(std::string_view text);

Result<higgsfieldRegistrationResponse> registerHiggsfieldOAuthClient(
    const Ctx& ctx, qor::net::Client& client, std::string_view registration_url,
    std::string_view redirect_uri);

}  // namespace keelhouse::operations
