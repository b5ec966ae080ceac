#pragma once
// Connections and their sealed credentials: creation under the per-category quota (bound to
// a connector installation when made for one), reads, revocation that hands commerce and
// Drive credentials to provider cleanup, and the locked credential rewrite of a refresh.
// The store as the connector operations' repository. Every call blocks on the database and
// is safe for concurrent use; errors go through Classify.

#include <optional>
#include <string_view>
#include <vector>

#include "services/keelhouse/internal/operations/audit.hpp"
#include "services/keelhouse/internal/operations/repository.hpp"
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
// Inserts the row ("connected") and reads it back; a commerce or Drive lifecycle row
// becomes "ready" (conflict unless exactly one).
Result<operations::Connection> InsertConnection(const Ctx& ctx, qor::pg::Tx& tx,
                                                const operations::CreateConnection& in);
// One row of the 24 connection columns every full read selects.
Result<operations::Connection> ScanConnection(const qor::pg::Row& row);

class OperationsRepository final : public operations::Repository,
                                   public operations::CredentialRefreshRepository,
                                   public operations::LifecycleCredentialRefreshRepository,
                                   public operations::AuditRepository {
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
  Result<operations::StoredCredential> WithLockedCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
      const operations::RefreshCallback& refresh) override;
  Result<operations::StoredCredential> WithLockedLifecycleCredential(
      const Ctx& ctx, std::string_view workspace_id, std::string_view reference,
      const operations::RefreshCallback& refresh) override;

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

 private:
  enum class Which { kLive, kCleanup };
  Result<operations::StoredCredential> WithLocked(const Ctx& ctx, std::string_view workspace_id,
                                                  std::string_view reference,
                                                  const operations::RefreshCallback& refresh,
                                                  Which which);
  Postgres& db_;
};

}  // namespace keelhouse::store
