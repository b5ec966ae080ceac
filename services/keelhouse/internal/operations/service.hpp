#pragma once
// The connector operations service: a workspace's connections to outside providers, their
// credentials sealed at rest and handed out opened (and refreshed when about to expire) to
// portlatch, credentials typed in for token and mail connectors, and revocation. Built once
// at start-up by NewService and shared by every request; thread-safe. Every operation blocks
// on the repository and, where it says so, on the OAuth provider.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/operations/audit.hpp"
#include "services/keelhouse/internal/operations/oauth.hpp"
#include "services/keelhouse/internal/operations/provider_cleanup.hpp"
#include "services/keelhouse/internal/operations/records.hpp"
#include "services/keelhouse/internal/operations/repository.hpp"
#include "services/keelhouse/internal/operations/secret.hpp"
#include "services/keelhouse/internal/operations/shopify_install.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::operations {

// What sealing returns beside the ciphertext.
struct SealedBytes {
  std::string ciphertext;  // with the 16-byte tag appended
  std::string nonce;
  int32_t key_version = 0;
};

// AES-256-GCM under a key ring, bound to its record by the associated data. Thread-safe.
class CredentialCipher {
 public:
  virtual ~CredentialCipher() = default;
  virtual Result<SealedBytes> Encrypt(std::string_view plaintext,
                                      std::string_view associated_data) const = 0;
  virtual Result<Secret> Decrypt(std::string_view ciphertext, std::string_view nonce,
                                 int32_t key_version, std::string_view associated_data) const = 0;
};

struct ServiceOptions {
  int max_connections = 0;
  qor::Nanos oauth_ttl{};
  qor::Nanos approval_ttl{};
  std::vector<std::string> allowed_return_urls;
  std::map<std::string, std::string> provider_redirects;
  const qor::Clock* clock = nullptr;  // null: the system clock
};

// The answer of an OAuth start.
struct OAuthStart {
  std::string AuthorizationURL;
  std::string State;                // empty for the commerce platform
  std::string ContinuationToken;    // commerce only
  std::string CodeChallenge;        // with PKCE only
  std::string CodeChallengeMethod;  // "S256" with PKCE
  qor::Time ExpiresAt{};
  std::string BrowserNonce;        // never serialised
  std::string ShopifyIntentToken;  // never serialised
};
// {"authorizationUrl", "state"?, "continuationToken"?, "codeChallenge"?,
// "codeChallengeMethod"?, "expiresAt"} (? = left out when empty).
void WriteJson(qor::json::Writer& w, const OAuthStart& start);

struct OAuthCompletion {
  Connection connection;
  std::string return_to;
  std::string user_id;  // who started the journey
};

struct OAuthCancellationResult {
  std::string ReturnTo;
  std::string ConnectionError;  // "cancelled" or "provider_error"
  std::string UserID;
};

// The hand-out of one connection to portlatch.
struct HandOut {
  InternalConnection connection;
  InternalCredential credential;
};

class Service final : public collaboration::ConnectorLifecycle {
 public:
  // The collaborators are not owned and must outlive the service. Errors (checked in this
  // order): "operations service configuration is invalid", "OAuth return URL allowlist
  // contains an empty value", "OAuth provider redirect configuration is invalid".
  static Result<std::unique_ptr<Service>> NewService(Repository* repository,
                                                     const CredentialCipher* cipher,
                                                     OAuthExchanger* oauth, ServiceOptions options);

  // The connection by handle or UUID, exactly as the repository reads it.
  Result<Connection> PublicConnection(const Ctx& ctx, std::string_view workspace_id,
                                      std::string_view reference, bool include_revoked);

  // The workspace's live, enabled connections of one capability (a category; anything
  // else is conflict), newest first.
  Result<std::vector<InternalConnection>> InternalConnections(const Ctx& ctx,
                                                              std::string_view workspace_id,
                                                              std::string_view capability);
  // One live, enabled connection and its opened credential, refreshed first when it
  // expires within 120 seconds. Not found for a missing, disabled or revoked connection or
  // one without credential; expired (410) for a credential past expiry that cannot be
  // refreshed or whose refresh token the provider rejected (the error then also Is
  // ErrRefreshTokenRejected).
  Result<HandOut> InternalConnectionCredential(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view reference);
  // The same for a revoked commerce or Drive connection awaiting provider cleanup.
  Result<HandOut> InternalLifecycleCredential(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view reference);

  // Ends a connection: tokens revoked at an OAuth provider first (when the exchanger can),
  // then the row. An already revoked connection succeeds at once.
  Status RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                          std::string_view reference) override;

  // Connects a pending token, mail or ads installation with a typed-in credential. Every
  // input refusal is conflict; then the repository's errors.
  Status ConnectCredentialInstallation(const Ctx& ctx, std::string_view workspace_id,
                                       std::string_view user_id, std::string_view installation_id,
                                       std::string_view display_name, std::string_view provider_key,
                                       const ConnectorCredentialInput& input);

  // The connector OAuth journey. The start stores a state pinning workspace, user,
  // installation and provider and answers the provider's authorization address (for the
  // commerce platform: its app-install address and a continuation token). Errors: not
  // found for a provider without OAuth or configured redirect, forbidden for a return URL
  // outside the allow-list, conflict for an invalid installation id, display name,
  // configuration or commerce precondition; then the exchanger's and the store's.
  Result<OAuthStart> StartConnectorOAuth(const Ctx& ctx, std::string_view workspace_id,
                                         std::string_view user_id,
                                         std::string_view installation_id,
                                         std::string_view provider_key,
                                         std::string_view display_name,
                                         std::string_view return_to);
  Result<OAuthStart> startOAuth(const Ctx& ctx, std::string_view workspace_id,
                                std::string_view user_id, std::string_view installation_id,
                                std::string_view provider_key, std::string_view display_name,
                                std::string_view tenant, std::string_view return_to,
                                const std::vector<std::string>& scopes, std::string_view config);
  // The provider's successful callback: verified against the open state before the state is
  // consumed (forbidden when it does not verify; the state then stays open), then the code
  // is exchanged and the connection created. The exchange and its recording outlive the
  // request. Not found when no open state of the provider has the token.
  Result<OAuthCompletion> CompletePublicOAuthCallback(const Ctx& ctx,
                                                      std::string_view provider_key,
                                                      const OAuthCallback& callback);
  Result<OAuthCompletion> completeClaimedOAuth(const Ctx& ctx, const OAuthState& state,
                                               std::string_view code);
  // The provider's error callback: conflict for malformed parameters, forbidden when it does
  // not verify, then the state is consumed.
  Result<OAuthCancellationResult> CancelPublicOAuthCallback(const Ctx& ctx,
                                                            std::string_view provider_key,
                                                            const OAuthCallback& callback);

  // The commerce platform's app install (shopify_install.cpp). The launch verifies the
  // platform's signed parameters (forbidden otherwise), stores an install state bound to
  // the browser's install intent when one is given and answers the authorization address,
  // the state token and the browser nonce. Errors: not found (no installer or commerce
  // redirect, an unusable intent), forbidden, conflict (the shop is busy or connected where
  // the intent does not reach), unauthenticated (the OAuth bridge guard).
  Result<OAuthStart> BeginShopifyInstall(const Ctx& ctx, const ShopifyLaunch& launch);
  // The callback with its code: verified against the state and the browser nonce, the code
  // exchanged once under a lease (the exchange and its recording outlive the request), the
  // result recorded, and the claim token answered; a replay of the same code after
  // completion answers the same claim token. Errors: not found, forbidden, conflict (the
  // exchange is running), unauthenticated, the exchange's own error.
  Result<ShopifyInstallClaim> CompleteShopifyInstall(const Ctx& ctx,
                                                     const OAuthCallback& callback);
  // The platform's cancellation of a "ready" install: not found, forbidden, conflict.
  Status CancelShopifyInstall(const Ctx& ctx, const OAuthCallback& callback);
  // The browser's hand-off of a desktop connect: the continuation token (trimmed, "qor_oi_",
  // at most 128 characters, else not found) stops naming the intent, which a fresh binding
  // token names instead; answers the platform's install address, the intent's expiry and the
  // binding token. Errors: not found, conflict (no commerce installer), the store's and the
  // exchanger's.
  Result<OAuthStart> AcceptShopifyInstallIntent(const Ctx& ctx, std::string_view continuation);
  // The desktop user's claim of the pending install that the browser's claim token names.
  // Errors: not found, forbidden (another user, or a promoted install whose user lost the
  // role), conflict (unbound install, return URL no longer allowed), the finalization's.
  Result<ShopifyBoundInstallCompletion> ClaimBoundShopifyInstall(const Ctx& ctx,
                                                                 std::string_view user_id,
                                                                 std::string_view claim_token);
  Result<PendingShopifyInstall> pendingShopifyInstall(const Ctx& ctx, std::string_view claim_token);
  Result<Connection> claimPendingShopifyInstall(const Ctx& ctx, std::string_view workspace_id,
                                                std::string_view user_id,
                                                std::string_view claim_token,
                                                const PendingShopifyInstall& pending);
  // The platform's app-uninstalled fact, validated (every refusal conflict, nothing stored)
  // and handed to the store: true for an identical repeat.
  Result<bool> AcceptShopifyAppUninstalled(const Ctx& ctx, const ShopifyAppUninstalled& fact);
  // Deletes up to limit (1..500, else conflict) expired unclaimed pending installs and fails
  // as many expired live install states; the number of deleted pending installs.
  Result<int64_t> PurgeExpiredShopifyInstalls(const Ctx& ctx, int limit);
  // The OAuth state the protocol client sees for an install.
  static OAuthState shopifyOAuthState(const ShopifyInstallState& install);
  // The stored claim token of a completed exchange; conflict when the record or the
  // plaintext is not one.
  Result<Secret> decryptShopifyInstallClaim(const ShopifyInstallExchange& exchange) const;
  // Sealing and opening of a pending install's credential, bound to its id and shop. Every
  // refusal is conflict; cipher errors pass unchanged.
  Result<StoredCredential> encryptPendingShopifyCredential(std::string_view pending_id,
                                                           std::string_view shop_domain,
                                                           const CredentialMaterial& material) const;
  Result<CredentialMaterial> decryptPendingShopifyCredential(
      const PendingShopifyInstall& pending) const;

  // The records of one provider call through a connection (audit.cpp). Each validates the
  // record first (every refusal conflict, before any read), then hands it to storage: not
  // found for no live connection, forbidden for the category, scope, actor and approval
  // rules, conflict for a differing repeat or a serialization failure.
  Status AppendInternalAudit(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view reference, const domain::InternalAuditEvent& event);
  Status AppendUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                            std::string_view reference, const domain::UsageOutcome& outcome);
  // The workspace's audit rows below before_id (0: from the newest), newest first; a
  // negative before_id or a limit outside 1..500 is conflict.
  Result<std::vector<AuditRecord>> Audit(const Ctx& ctx, std::string_view workspace_id,
                                         int64_t before_id, int64_t limit);

  // Sealing and opening of connection credentials, bound to workspace, connection UUID and
  // provider. Every refusal of the material is conflict.
  Result<StoredCredential> encryptCredential(std::string_view workspace_id,
                                             std::string_view connection_id,
                                             std::string_view provider,
                                             const CredentialMaterial& material) const;
  Result<CredentialMaterial> decryptCredential(const StoredCredential& stored) const;

  // portlatch's provider cleanup worker: lease, heartbeat, completion and failure. Every
  // refusal of the input, and a repository without the capability, is conflict. The lease
  // token is minted per claim; the repository sees only its SHA-256.
  Result<std::optional<ProviderCleanupJob>> ClaimProviderCleanup(const Ctx& ctx,
                                                                 std::string_view worker_id,
                                                                 int64_t lease_seconds);
  Status HeartbeatProviderCleanup(const Ctx& ctx, std::string_view job_id,
                                  std::string_view worker_id, std::string_view lease_token,
                                  int64_t lease_seconds);
  Status CompleteProviderCleanup(const Ctx& ctx, operations::CompleteProviderCleanup in,
                                 std::string_view lease_token);
  Result<ProviderCleanupFailure> FailProviderCleanup(const Ctx& ctx,
                                                     operations::FailProviderCleanup in,
                                                     std::string_view lease_token);

  // One Pipeboard call against the workspace's window of 7 days (30 calls, 18 of them
  // "sync"); a refused call is an allowance with allowed false, not an error.
  Result<ProviderCallAllowance> ReserveProviderCall(const Ctx& ctx, std::string_view workspace_id,
                                                    std::string_view reference,
                                                    std::string_view provider,
                                                    std::string_view source,
                                                    std::string_view operation);
  // Removes a provider webhook registration; deleting nothing succeeds.
  Status DeleteWebhook(const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
                       std::string_view provider, std::string_view hook_id);
  // The lifecycle record of a commerce or Drive connection; any other is not found.
  Result<ProviderLifecycle> GetProviderLifecycle(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view reference,
                                                 bool include_revoked);

  int max_connections() const { return max_connections_; }

 private:
  Service(Repository& repository, const CredentialCipher& cipher, OAuthExchanger& oauth,
          ServiceOptions options);
  qor::Time Now() const;
  Result<StoredCredential> encryptCredentialWithAAD(std::string_view associated_data,
                                                    StoredCredential identity,
                                                    const CredentialMaterial& material) const;
  enum class Lifecycle { kLive, kCleanup };
  Result<StoredCredential> RefreshIfNeeded(const Ctx& ctx, const Connection& connection,
                                           StoredCredential stored, Lifecycle which);
  Result<CredentialRefresh> LockedRefresh(const Ctx& ctx, const Connection& connection,
                                          const StoredCredential& locked);
  Result<HandOut> Hand(const Connection& connection, const StoredCredential& stored,
                       bool lifecycle) const;

  Repository& repository_;
  const CredentialCipher& cipher_;
  OAuthExchanger& oauth_;
  int max_connections_;
  qor::Nanos oauth_ttl_;
  qor::Nanos approval_ttl_;
  std::set<std::string, std::less<>> return_urls_;
  std::map<std::string, std::string, std::less<>> provider_redirects_;
  const qor::Clock& clock_;
};

// Shared helpers of the package.

// A fresh connection UUID and its "conn_" handle (24 base64url characters after it).
struct ConnectionIdentity {
  std::string id;
  std::string handle;
};
Result<ConnectionIdentity> newConnectionIdentity();
// Trimmed; empty when blank, longer than 120 code points or holding a control character.
std::string normalizedDisplayName(std::string_view text);
// The display name of a new OAuth connection that was given none.
std::string defaultOAuthDisplayName(std::string_view provider_key, std::string_view tenant);
// "cool-store.myshopify.com" gives "Cool Store"; "Shopify store" when nothing is left.
std::string humanizedShopLabel(std::string_view shop_domain);
// Trimmed, non-empty entries of at most 256 bytes, first occurrence kept, byte order.
std::vector<std::string> normalizedStrings(const std::vector<std::string>& list);
// The object with keys sorted at every depth, numbers as written, the last of repeated
// keys; blank input is {}. Errors: "JSON document is too large", a syntax error, "JSON
// document must be an object", "JSON document contains trailing data".
Result<std::string> canonicalObjectWithLimit(std::string_view raw, std::size_t max_bytes);
// Non-blank, at most 65536 bytes, no CR or LF; else "credential secret is invalid".
Status validateSecret(std::string_view secret);

// The anchored identifier patterns.
bool MatchIdentifier(std::string_view s);
bool MatchUUID(std::string_view s);
bool MatchConnectionReference(std::string_view s);

// The typed-in credential's connection settings (a JSON object, keys sorted) and material;
// every refusal is conflict.
struct CredentialConnection {
  std::string config;
  CredentialMaterial material;
};
Result<CredentialConnection> connectorCredentialMaterial(std::string_view provider,
                                                         const ConnectorCredentialInput& input);
bool validConnectorSMTPFrom(std::string_view value);
bool validPublicMailHost(std::string_view value);

// The prefix of the mail credential secret that portlatch's mail adapter reads.
inline constexpr std::string_view kMailSecretPrefix = "qor_imap_v1.";

}  // namespace keelhouse::operations
