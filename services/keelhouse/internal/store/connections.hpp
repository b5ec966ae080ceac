#pragma once
// Connections and their sealed credentials: creation under the per-category quota (bound to
// a connector installation when made for one), reads, revocation that hands commerce and
// Drive credentials to provider cleanup, and the locked credential rewrite of a refresh.
// The store as the connector operations' repository. Every call blocks on the database and
// is safe for concurrent use; errors go through Classify.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/keelhouse/internal/operations/provider_cleanup.hpp"
#include "services/keelhouse/internal/operations/audit.hpp"
#include "services/keelhouse/internal/operations/repository.hpp"
#include "services/keelhouse/internal/operations/shopify_install.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::store {

// The building blocks that other connection-making transactions reuse.
// Takes the per-category advisory lock and counts the live (disabled included) connections
// of that category: quota exceeded at the maximum.
Status LockConnectionQuota(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                           std::string_view category, int maximum);
// The creator may connect the installation with a typed-in credential (row locks held to
// the end of tx): not found for a missing membership, installation or project, forbidden
// for a mismatch or an insufficient role.
Status LockConnectorCredentialAuthorization(const Ctx& ctx, qor::pg::Tx& tx,
                                            const operations::CreateConnection& in);
// Row locks held to the end of tx on the user's membership (live workspace), the
// installation and its project, and the roles the user holds there: not found for a missing
// one, forbidden for an installation scoped neither to the workspace nor to a project.
struct InstallationAuthority {
  std::string scope_kind;
  std::string project_id;  // empty for a workspace installation
  std::string catalog_id;
  std::string provider;
  std::string capability;
  std::string workspace_role;
  std::string project_role;  // empty without a project membership
};
enum class InstallationStatusRule {
  kAwaitingCredential,  // pending or degraded, live, not a legacy connection
  kAny,
};
Result<InstallationAuthority> LockInstallationAuthority(const Ctx& ctx, qor::pg::Tx& tx,
                                                        std::string_view workspace_id,
                                                        std::string_view user_id,
                                                        std::string_view installation_id,
                                                        InstallationStatusRule rule);
// The connection with its newest sync cursor, by its UUID.
Result<operations::Connection> ReadConnectionByID(const Ctx& ctx, qor::pg::Tx& tx,
                                                  std::string_view id);
// Inserts the row ("connected") and reads it back; a commerce or Drive lifecycle row
// becomes "ready" (conflict unless exactly one).
Result<operations::Connection> InsertConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                                const operations::CreateConnection& in);
// Reads text columns into their fields, the first failure returned.
Status ReadTexts(const qor::pg::Row& row, std::initializer_list<std::pair<int, std::string*>> cols);
// The conflict error naming what did not hold.
Error ConflictOf(std::string_view why);
// Conflict naming `what` unless exactly one row changed; a database error is classified.
Status ExactlyOne(Result<int64_t> changed, std::string_view what);
// One row of the 24 connection columns every full read selects.
Result<operations::Connection> ScanConnection(const qor::pg::Row& row);

class OperationsRepository final : public operations::Repository,
                                   public operations::ConnectionCredentialRepository,
                                   public operations::CredentialRefreshRepository,
                                   public operations::LifecycleCredentialRefreshRepository,
                                   public operations::ProviderCleanupRepository,
                                   public operations::ProviderCallRepository,
                                   public operations::ProviderLifecycleRepository,
                                   public operations::OAuthStateRepository,
                                   public operations::AuditRepository,
                                   public operations::ShopifyInstallRepository {
 public:
  explicit OperationsRepository(Postgres& db) : db_(db) {}

  Result<operations::Connection> CreateConnection(const Ctx& ctx,
                                                  const operations::CreateConnection& in) override;
  Result<std::vector<operations::Connection>> ListConnections(
      const Ctx& ctx, std::string_view workspace_id, std::optional<std::string_view> category,
      bool include_revoked) override;
  Result<operations::Connection> GetConnection(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view reference,
                                               bool include_revoked) override;
  Status RevokeConnection(const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
                          qor::Time now) override;
  Result<operations::StoredCredential> GetCredential(const Ctx& ctx, std::string_view workspace_id,
                                                     std::string_view reference) override;
  Result<std::pair<operations::Connection, operations::StoredCredential>> GetLifecycleCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference) override;
  // One statement: the connection's columns and its credential's.
  Result<operations::LiveConnectionCredential> GetLiveConnectionCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference) override;
  Result<operations::StoredCredential> WithLockedCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
      const operations::RefreshCallback& refresh) override;
  Result<operations::StoredCredential> WithLockedLifecycleCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
      const operations::RefreshCallback& refresh) override;

  // Provider cleanup jobs, the call budget, the lifecycle read and webhook deletion
  // (provider_cleanup.cpp).
  Result<std::optional<operations::ProviderCleanupJob>> ClaimProviderCleanup(
      const Ctx& ctx, const operations::ClaimProviderCleanup& in) override;
  Status CompleteProviderCleanup(const Ctx& ctx,
                                 const operations::CompleteProviderCleanup& in) override;
  Result<operations::ProviderCleanupFailure> FailProviderCleanup(
      const Ctx& ctx, const operations::FailProviderCleanup& in) override;
  Status HeartbeatProviderCleanup(const Ctx& ctx, std::string_view job_id,
                                  std::string_view worker_id, std::string_view lease_hash,
                                  int32_t lease_seconds, qor::Time now) override;
  Result<operations::ProviderCallAllowance> ReserveProviderCall(
      const Ctx& ctx, const operations::ProviderCallReservation& in) override;
  Result<operations::ProviderLifecycle> GetProviderLifecycle(const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view reference,
                                                             bool include_revoked) override;
  Status DeleteWebhook(const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
                       std::string_view provider, std::string_view hook_id) override;

  // The OAuth states (oauth_states.cpp).
  Status CreateOAuthState(const Ctx& ctx, const operations::OAuthState& state) override;
  Result<operations::OAuthState> GetOAuthStateByToken(const Ctx& ctx, std::string_view state_hash,
                                                      std::string_view provider,
                                                      qor::Time now) override;
  Result<operations::OAuthState> ClaimOAuthStateByToken(const Ctx& ctx,
                                                        std::string_view state_hash,
                                                        std::string_view provider,
                                                        qor::Time now) override;
  Result<operations::OAuthState> RotateShopifyOAuthIntent(const Ctx& ctx,
                                                          std::string_view handoff_hash,
                                                          std::string_view browser_hash,
                                                          qor::Time now) override;
  // Also re-checks, under a share lock on the membership, that the state's user may still
  // manage the installation: forbidden otherwise, and the state stays claimed.
  Result<operations::Connection> FinalizeOAuth(const Ctx& ctx,
                                               const operations::FinalizeOAuth& in) override;

  // The connection audit intake (connection_audit.cpp).
  Status AppendInternalAudit(const Ctx& ctx, std::string_view workspace_id,
                             std::string_view reference,
                             const operations::AuditEventAppend& in) override;
  Status AppendUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                            std::string_view reference,
                            const domain::UsageOutcome& outcome) override;
  Result<std::vector<operations::AuditRecord>> ListAudit(const Ctx& ctx,
                                                         std::string_view workspace_id,
                                                         int64_t before_id, int limit) override;

  // The commerce install states, exchange leases and pending installs (shopify_installs.cpp).
  Status CreateShopifyInstallState(const Ctx& ctx,
                                   const operations::ShopifyInstallState& state) override;
  Result<operations::ShopifyInstallState> GetShopifyInstallState(const Ctx& ctx,
                                                                 std::string_view state_hash,
                                                                 std::string_view nonce_hash,
                                                                 qor::Time now) override;
  Result<operations::ShopifyInstallState> ClaimShopifyInstallState(const Ctx& ctx,
                                                                   std::string_view state_hash,
                                                                   std::string_view nonce_hash,
                                                                   qor::Time now) override;
  Result<operations::ShopifyInstallExchange> AcquireShopifyInstallExchange(
      const Ctx& ctx, std::string_view state_hash, std::string_view nonce_hash,
      std::string_view code_hash, std::string_view lease_hash, qor::Time now) override;
  Status CompleteShopifyInstallExchange(
      const Ctx& ctx, const operations::CompleteShopifyInstallExchange& in) override;
  Status FailShopifyInstallExchange(const Ctx& ctx, std::string_view state_id,
                                    std::string_view code_hash, std::string_view lease_hash,
                                    qor::Time failed_at) override;
  Result<operations::PendingShopifyInstall> GetPendingShopifyInstall(const Ctx& ctx,
                                                                     std::string_view claim_hash,
                                                                     qor::Time now) override;
  Result<int64_t> PurgeExpiredShopifyInstalls(const Ctx& ctx, qor::Time now, int limit) override;
  Result<operations::Connection> FinalizeShopifyInstall(
      const Ctx& ctx, const operations::FinalizeShopifyInstall& in) override;
  // The app-uninstalled fact (shopify_uninstall.cpp).
  Result<bool> AcceptShopifyAppUninstalled(const Ctx& ctx,
                                           const operations::ShopifyAppUninstalled& in) override;

 private:
  enum class Which { kLive, kCleanup };
  Result<operations::StoredCredential> WithLocked(const Ctx& ctx, std::string_view workspace_id,
                                                  std::string_view reference,
                                                  const operations::RefreshCallback& refresh,
                                                  Which which);
  Postgres& db_;
};

}  // namespace keelhouse::store
