#pragma once
// The customer data requests of the commerce platform's privacy webhooks, as workspace owners
// and admins work them off: the pending targets of a workspace, one target's export page of
// everything held about the customer on its connection, and the confirmed delivery. The store
// side of compliance::Repository; the compliance store record forwards to these. Every call
// blocks on the database and is safe for concurrent use; errors go through Classify.

#include <string_view>
#include <vector>

#include "services/keelhouse/internal/compliance/types.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace keelhouse::store {

// The workspace's data-request targets (its workspace not deleted), filtered by target status
// unless `status` is empty, by request deadline and then target id, at most `limit`.
Result<std::vector<compliance::DataRequestTarget>> ListShopifyDataRequests(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view status, int limit,
    qor::Time now);

// One page of the target's export, read from one snapshot: the rows after `cursor` (empty:
// from the start) by id, at most `limit`, with the next cursor when more follow. Metadata is
// returned as stored (the service scrubs it). A target outside the workspace: not found.
Result<compliance::DataRequestExport> ExportShopifyDataRequest(Postgres& db, const Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view target_id,
                                                               std::string_view cursor, int limit,
                                                               qor::Time now);

// Marks the pending target delivered by the actor (an owner or admin of the live workspace,
// else forbidden), completes its request with its last target and records the audit event, in
// one serializable transaction attempted up to 3 times on conflict. A completed target comes
// back unchanged as a duplicate; any other status is a conflict.
Result<compliance::CompleteDataRequestResult> CompleteShopifyDataRequest(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view target_id,
    std::string_view actor_user_id, qor::Time now);

// The compliance service's repository over the store: the data-request workflow above and
// the processing of a leased receipt.
class ComplianceRepository final : public compliance::Repository,
                                   public compliance::InboxProcessorRepository {
 public:
  explicit ComplianceRepository(Postgres& db) : db_(db) {}

  Result<std::vector<compliance::DataRequestTarget>> ListShopifyDataRequests(
      const Ctx& ctx, std::string_view workspace_id, std::string_view status, int limit,
      qor::Time now) override {
    return store::ListShopifyDataRequests(db_, ctx, workspace_id, status, limit, now);
  }
  Result<compliance::DataRequestExport> ExportShopifyDataRequest(const Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view target_id,
                                                                 std::string_view cursor,
                                                                 int limit,
                                                                 qor::Time now) override {
    return store::ExportShopifyDataRequest(db_, ctx, workspace_id, target_id, cursor, limit, now);
  }
  Result<compliance::CompleteDataRequestResult> CompleteShopifyDataRequest(
      const Ctx& ctx, std::string_view workspace_id, std::string_view target_id,
      std::string_view actor_user_id, qor::Time now) override {
    return store::CompleteShopifyDataRequest(db_, ctx, workspace_id, target_id, actor_user_id,
                                             now);
  }
  Result<compliance::Result> ProcessShopifyComplianceInbox(const Ctx& ctx,
                                                           const compliance::Request& request,
                                                           qor::Time received_at,
                                                           qor::Time processed_at) override {
    return db_.ProcessShopifyComplianceInbox(ctx, request, received_at, processed_at);
  }

 private:
  Postgres& db_;
};

}  // namespace keelhouse::store
