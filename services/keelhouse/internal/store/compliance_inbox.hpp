#pragma once
// The store as the durable inbox of the commerce platform's privacy requests: receipts
// committed per shop in arrival order, leased one per shop to the inbox worker, and their
// outcome recorded under the lease. Every call blocks on the database and is safe for
// concurrent use; database errors go through Classify.

#include <optional>
#include <string_view>

#include "services/keelhouse/internal/compliance/types.hpp"
#include "services/keelhouse/internal/store/postgres.hpp"

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::store {

// The per-shop transaction advisory lock that serializes enqueue and claim of one shop.
Status LockShopifyComplianceInboxShop(const Ctx& ctx, qor::pg::Tx& tx,
                                      std::string_view shop_domain);

class ComplianceInbox final : public compliance::ReceiptRepository,
                              public compliance::InboxRepository {
 public:
  explicit ComplianceInbox(Postgres& db) : db_(db) {}

  // A new receipt is "queued" and due at once; a re-delivery with the same content is a
  // duplicate (with the stored outcome once processed), with other content a conflict.
  Result<compliance::Result> EnqueueShopifyCompliance(const Ctx& ctx,
                                                      const compliance::Request& request,
                                                      qor::Time received_at) override;
  Result<std::optional<compliance::InboxItem>> ClaimShopifyCompliance(
      const Ctx& ctx, std::string_view worker_id, std::string_view lease_token_hash,
      qor::Time now, qor::Time lease_end) override;
  Status MarkShopifyComplianceProcessed(const Ctx& ctx, std::string_view event_id,
                                        std::string_view worker_id,
                                        std::string_view lease_token_hash,
                                        const compliance::Result& result,
                                        qor::Time completed_at) override;
  Result<bool> RetryShopifyCompliance(const Ctx& ctx, std::string_view event_id,
                                      std::string_view worker_id,
                                      std::string_view lease_token_hash,
                                      qor::Time next_available_at, qor::Time failed_at,
                                      bool retryable, std::string_view error_code) override;

 private:
  Postgres& db_;
};

}  // namespace keelhouse::store
