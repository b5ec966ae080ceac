#pragma once
// The commerce platform's privacy requests as the compliance package sees them: the receipt
// that portlatch posts, the answer of a receipt and of its processing, a leased inbox item,
// the package errors, the data-request records, and the storage interfaces the package
// declares (the store implements them). Every repository call blocks on the database and is
// safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace keelhouse::compliance {

using qor::Ctx;
using qor::Status;

// The topic of a privacy request; exactly the three constants below are valid.
using Topic = std::string;
inline constexpr std::string_view kTopicCustomersDataRequest = "customers/data_request";
inline constexpr std::string_view kTopicCustomersRedact = "customers/redact";
inline constexpr std::string_view kTopicShopRedact = "shop/redact";

// A privacy request has 720 hours from its receipt; the inbox gives up 5 minutes before.
inline constexpr std::chrono::hours kPrivacyDeadline{720};
inline constexpr std::chrono::minutes kDeadlineMargin{5};

inline constexpr qor::Sentinel ErrInvalidRequest{qor::ErrorKind::kInvalidArgument,
                                                 "invalid Shopify compliance request"};
inline constexpr qor::Sentinel ErrInboxUnavailable{qor::ErrorKind::kUnavailable,
                                                   "Shopify compliance inbox is unavailable"};
inline constexpr qor::Sentinel ErrInboxLeaseLost{qor::ErrorKind::kConflict,
                                                 "Shopify compliance inbox lease lost"};
// Returned by the processing while a shop redaction waits for the app-uninstalled event;
// retryable.
inline constexpr qor::Sentinel ErrShopifyUninstallEventPending{
    qor::ErrorKind::kUnavailable, "Shopify uninstall event is not yet available"};

// 1 to 32 ASCII digits, the first not 0 (shop, customer, order and data-request ids).
bool ValidDecimalID(std::string_view id);

// A minimized receipt. Its JSON form: {"event_id", "body_sha256", "topic", "shop_domain",
// "shop_id", "customer_id"?, "customer_email"?, "order_ids", "data_request_id"?}
// (? = left out when empty); CustomerEmailHash is never part of it.
struct Request {
  std::string EventID;
  std::string BodySHA256;  // lower-case hex of the body's SHA-256
  compliance::Topic Topic;
  std::string ShopDomain;
  std::string ShopID;
  std::string CustomerID;     // empty when absent
  std::string CustomerEmail;  // never stored; empty when absent
  std::string CustomerEmailHash;  // raw 32-byte SHA-256 of the address, or empty
  // Absent (null, or a missing JSON key) is refused; an empty list is valid.
  std::optional<std::vector<std::string>> OrderIDs;
  std::string DataRequestID;  // empty when absent

  // No error or ErrInvalidRequest.
  Status Validate() const;
};

// Declares exactly the receipt's JSON keys (strict decoding refuses any other); the e-mail
// hash is never read.
void DecodeJson(qor::json::ObjectReader& o, Request& request);

// The answer of a receipt and the outcome of processing. JSON: {"event_id", "status",
// "deadline_at", "duplicate", "target_count", "redacted_resource_count"}.
struct Result {
  std::string EventID;
  std::string Status;
  qor::Time DeadlineAt{};
  bool Duplicate = false;
  int32_t TargetCount = 0;
  int64_t RedactedResource = 0;
  // Not part of the JSON: set by the inbox when a re-delivered receipt had been
  // dead-lettered, to that row's last error code.
  std::string DeadLetterCode;
};

void WriteJson(qor::json::Writer& w, const Result& result);

// A leased receipt: CustomerEmail always empty, CustomerEmailHash as stored, BodySHA256 as
// lower-case hex. Attempt is the count after this lease (1 on the first).
struct InboxItem {
  compliance::Request Request;
  qor::Time ReceivedAt{};
  int32_t Attempt = 0;
};

// The receipt side: commits a receipt to the durable inbox. Conflict (domain) for the same
// event id with other content, ErrInvalidRequest for a receipt that breaks the rules (the
// plain e-mail must already be replaced by its hash).
class ReceiptRepository {
 public:
  virtual ~ReceiptRepository() = default;
  virtual qor::Result<compliance::Result> EnqueueShopifyCompliance(const Ctx& ctx,
                                                                   const Request& request,
                                                                   qor::Time received_at) = 0;
};

// The worker's side of the inbox. Hashes are raw 32-byte SHA-256 digests of the lease token.
class InboxRepository {
 public:
  virtual ~InboxRepository() = default;
  // Leases the next due receipt (per shop in arrival order) until lease_end; none when no
  // receipt is due. Gives up hopeless receipts and reschedules expired leases on the way.
  virtual qor::Result<std::optional<InboxItem>> ClaimShopifyCompliance(
      const Ctx& ctx, std::string_view worker_id, std::string_view lease_token_hash,
      qor::Time now, qor::Time lease_end) = 0;
  virtual qor::Result<compliance::Result> EnqueueShopifyCompliance(const Ctx& ctx,
                                                                   const Request& request,
                                                                   qor::Time received_at) = 0;
  // ErrInboxLeaseLost unless the caller's lease is still live.
  virtual Status MarkShopifyComplianceProcessed(const Ctx& ctx, std::string_view event_id,
                                                std::string_view worker_id,
                                                std::string_view lease_token_hash,
                                                const compliance::Result& result,
                                                qor::Time completed_at) = 0;
  // Schedules a retry or dead-letters the receipt; true when it was dead-lettered.
  // ErrInboxLeaseLost unless the caller's lease is still live.
  virtual qor::Result<bool> RetryShopifyCompliance(const Ctx& ctx, std::string_view event_id,
                                                   std::string_view worker_id,
                                                   std::string_view lease_token_hash,
                                                   qor::Time next_available_at,
                                                   qor::Time failed_at, bool retryable,
                                                   std::string_view error_code) = 0;
};

// Carries out one request in the compliance ledger (redactions, data-request targets,
// audit). ErrInvalidRequest for missing or inverted times; ErrShopifyUninstallEventPending
// while a shop redaction has no uninstall event to bind to; the domain conflict error for a
// replay with other content.
class InboxProcessorRepository {
 public:
  virtual ~InboxProcessorRepository() = default;
  virtual qor::Result<compliance::Result> ProcessShopifyComplianceInbox(
      const Ctx& ctx, const Request& request, qor::Time received_at, qor::Time processed_at) = 0;
};

// One data-request target as owners and admins see it. JSON keys: "targetId", "eventId",
// "dataRequestId", "connectionId", "connectionName", "shopDomain", "status", "receivedAt",
// "deadlineAt", "completedAt"?, "completedBy"?, "overdue".
struct DataRequestTarget {
  std::string TargetID;
  std::string EventID;
  std::string DataRequestID;
  std::string ConnectionID;
  std::string ConnectionName;
  std::string ShopDomain;
  std::string Status;
  qor::Time ReceivedAt{};
  qor::Time DeadlineAt{};
  std::optional<qor::Time> CompletedAt;
  std::string CompletedBy;
  bool Overdue = false;
};

// JSON keys: "id", "externalId", "resourceType", "displayName", "metadata" (embedded JSON
// object), "updatedAt".
struct DataRequestExportResource {
  std::string ID;
  std::string ExternalID;
  std::string ResourceType;
  std::string DisplayName;
  std::string Metadata = "{}";  // raw JSON object
  qor::Time UpdatedAt{};
};

// JSON keys: "target", "generatedAt", "resources" (never null), "nextCursor"?.
struct DataRequestExport {
  DataRequestTarget Target;
  qor::Time GeneratedAt{};
  std::vector<DataRequestExportResource> Resources;
  std::string NextCursor;
};

// JSON keys: "target", "duplicate".
struct CompleteDataRequestResult {
  DataRequestTarget Target;
  bool Duplicate = false;
};

// The data-request storage. An empty status filter means every status.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual qor::Result<std::vector<DataRequestTarget>> ListShopifyDataRequests(
      const Ctx& ctx, std::string_view workspace_id, std::string_view status, int limit,
      qor::Time now) = 0;
  virtual qor::Result<DataRequestExport> ExportShopifyDataRequest(const Ctx& ctx,
                                                                  std::string_view workspace_id,
                                                                  std::string_view target_id,
                                                                  std::string_view cursor,
                                                                  int limit, qor::Time now) = 0;
  virtual qor::Result<CompleteDataRequestResult> CompleteShopifyDataRequest(
      const Ctx& ctx, std::string_view workspace_id, std::string_view target_id,
      std::string_view actor_user_id, qor::Time now) = 0;
};

}  // namespace keelhouse::compliance
