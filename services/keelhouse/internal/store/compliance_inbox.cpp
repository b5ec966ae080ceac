// The durable inbox of the commerce platform's privacy requests.
#include "services/keelhouse/internal/store/compliance_inbox.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::store {
namespace {

using qor::Fail;

// The deadline is 720 hours (30 days) after receipt, and available_at starts at the receipt time.
// An event id that already exists inserts nothing and returns no row, which Enqueue reads as a
// possible duplicate.
constexpr std::string_view kInsert =
    "INSERT INTO shopify_compliance_inbox (event_id, body_hash, topic, shop_domain, shop_id, "
    "customer_id, customer_email_hash, order_ids, data_request_id, status, available_at, "
    "received_at, deadline_at) VALUES ($1, $2::bytea, $3, $4, $5, $6, $7::bytea, $8::text[], $9, "
    "'queued', $10, $10, $10::timestamptz + interval '720 hours') ON CONFLICT (event_id) DO "
    "NOTHING RETURNING deadline_at";

// The stored receipt compared with the incoming one in the database, so that no stored
// digest is read back.
constexpr std::string_view kStored =
    "SELECT body_hash = $2::bytea AND topic = $3 AND shop_domain = $4 AND shop_id = $5 AND "
    "customer_id IS NOT DISTINCT FROM $6 AND customer_email_hash IS NOT DISTINCT FROM $7::bytea "
    "AND order_ids = $8::text[] AND data_request_id IS NOT DISTINCT FROM $9, status, deadline_at, "
    "result_status, result_target_count, result_redacted_resource_count, last_error_code FROM "
    "shopify_compliance_inbox WHERE event_id = $1 FOR UPDATE";

// The shop of the first receipt that is free, due or due to be given up, and first of its
// shop ($1 now).
constexpr std::string_view kPickShop =
    "SELECT i.shop_domain FROM shopify_compliance_inbox i WHERE i.status IN ('queued', "
    "'leased', 'retry_scheduled') AND (i.status <> 'leased' OR i.lease_expires_at <= $1) AND "
    "(i.available_at <= $1 OR i.deadline_at <= $1::timestamptz + interval '5 minutes' OR "
    "i.attempt_count >= i.max_attempts) AND NOT EXISTS (SELECT 1 FROM shopify_compliance_inbox p "
    "WHERE p.shop_domain = i.shop_domain AND p.id < i.id AND p.status IN ('queued', 'leased', "
    "'retry_scheduled')) ORDER BY i.available_at, i.id LIMIT 1";

// $1 shop, $2 now.
constexpr std::string_view kGiveUp =
    "UPDATE shopify_compliance_inbox SET status = 'dead_letter', completed_at = $2, "
    "last_error_code = CASE WHEN deadline_at <= $2::timestamptz + interval '5 minutes' THEN "
    "'privacy_deadline_exceeded' ELSE 'max_attempts_exceeded' END, worker_id = '', "
    "lease_token_hash = NULL, lease_expires_at = NULL WHERE shop_domain = $1 AND status IN "
    "('queued', 'leased', 'retry_scheduled') AND (status <> 'leased' OR lease_expires_at <= $2) "
    "AND (deadline_at <= $2::timestamptz + interval '5 minutes' OR attempt_count >= "
    "max_attempts)";

// This returns a lapsed lease to the queue after a backoff of 2^min(attempt_count, 16) seconds,
// capped at 23400 s, and never later than 5 minutes before the deadline. For example, attempt 3
// waits 8 s, and attempt 15 would wait 32768 s, so it is capped at 23400 s (6.5 h).
constexpr std::string_view kRescheduleExpired =
    "UPDATE shopify_compliance_inbox SET status = 'retry_scheduled', available_at = "
    "LEAST(deadline_at - interval '5 minutes', $2::timestamptz + make_interval(secs => "
    "LEAST(23400, power(2, LEAST(attempt_count, 16))))), last_error_code = "
    "'worker_lease_expired', worker_id = '', lease_token_hash = NULL, lease_expires_at = NULL "
    "WHERE shop_domain = $1 AND status = 'leased' AND lease_expires_at <= $2";

// $1 shop, $2 now, $3 worker, $4 token hash, $5 lease end.
constexpr std::string_view kLeaseHead =
    "WITH head AS (SELECT i.id FROM shopify_compliance_inbox i WHERE i.shop_domain = $1 AND "
    "i.status IN ('queued', 'retry_scheduled') AND i.available_at <= $2 AND i.deadline_at > $2 "
    "AND i.attempt_count < i.max_attempts AND NOT EXISTS (SELECT 1 FROM shopify_compliance_inbox "
    "p WHERE p.shop_domain = i.shop_domain AND p.id < i.id AND p.status IN ('queued', 'leased', "
    "'retry_scheduled')) ORDER BY i.available_at, i.id LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "UPDATE shopify_compliance_inbox t SET status = 'leased', attempt_count = t.attempt_count + "
    "1, worker_id = $3, lease_token_hash = $4::bytea, lease_expires_at = $5, last_error_code = "
    "'' FROM head WHERE t.id = head.id RETURNING t.event_id, encode(t.body_hash, 'hex'), "
    "t.topic, t.shop_domain, t.shop_id, COALESCE(t.customer_id, ''), t.customer_email_hash, "
    "t.order_ids, COALESCE(t.data_request_id, ''), t.received_at, t.attempt_count";

// The live lease of the caller, judged by its time ($4) and the database clock.
#define QOR_INBOX_LEASE_GUARD                                                               \
  " WHERE event_id = $1 AND status = 'leased' AND worker_id = $2 AND lease_token_hash = "   \
  "$3::bytea AND lease_expires_at > $4 AND lease_expires_at > clock_timestamp()"

// Through the guard, only the worker holding this token, whose lease has not ended by either
// clock, can mark the receipt; any other case updates zero rows.
constexpr std::string_view kMarkProcessed =
    "UPDATE shopify_compliance_inbox SET status = 'processed', completed_at = $4, result_status "
    "= $5, result_target_count = $6, result_redacted_resource_count = $7, last_error_code = '', "
    "worker_id = '', lease_token_hash = NULL, lease_expires_at = NULL" QOR_INBOX_LEASE_GUARD;

// $5 next available time, $6 retryable, $7 code.
#define QOR_INBOX_GIVE_UP                                                                  \
  "(NOT $6::boolean OR attempt_count >= max_attempts OR deadline_at <= $4::timestamptz + " \
  "interval '5 minutes')"
// The receipt is dead-lettered when the failure is not retryable, the attempts are used up, or the
// deadline is within 5 minutes of failed_at. Otherwise it is rescheduled at the earlier of $5 and
// deadline minus 5 minutes, and completed_at becomes NULL because the CASE has no ELSE. The
// returned boolean says which of the two happened.
constexpr std::string_view kRetry =
    "UPDATE shopify_compliance_inbox SET status = CASE WHEN " QOR_INBOX_GIVE_UP
    " THEN 'dead_letter' ELSE 'retry_scheduled' END, completed_at = CASE WHEN " QOR_INBOX_GIVE_UP
    " THEN $4 END, available_at = CASE WHEN " QOR_INBOX_GIVE_UP
    " THEN available_at ELSE LEAST($5::timestamptz, deadline_at - interval '5 minutes') END, "
    "last_error_code = $7, worker_id = '', lease_token_hash = NULL, lease_expires_at = "
    "NULL" QOR_INBOX_LEASE_GUARD " RETURNING status = 'dead_letter'";
#undef QOR_INBOX_GIVE_UP
#undef QOR_INBOX_LEASE_GUARD

// An empty value is bound as NULL, and kStored compares it with IS NOT DISTINCT FROM, so an absent
// stored value matches an absent incoming one.
qor::pg::Param InboxTextOrNull(const std::string& text) {
  return text.empty() ? qor::pg::Param(std::nullopt) : qor::pg::Param(text);
}

// Copies the bytes out and overwrites the decoded buffer.
std::string TakeBytes(std::vector<uint8_t>& bytes) {
  std::string out(bytes.begin(), bytes.end());
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  return out;
}

// Commit errors go through Classify like every other database error here.
Status CommitTx(const Ctx& ctx, qor::pg::Tx& tx) {
  if (Status s = tx.Commit(ctx); !s) return Fail(Classify(s.error()));
  return qor::Ok();
}

// The per-shop lock is taken first, so that an enqueue and a claim for the same shop run one after
// the other. The receipt is then inserted, or, if its event id exists, compared with the stored
// row, which is locked, and reported as a duplicate.
Result<compliance::Result> Enqueue(const Ctx& ctx, qor::pg::Pool& pool,
                                   const compliance::Request& request,
                                   const std::string& body_hash, qor::Time received_at) {
  auto tx = pool.Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  if (Status s = LockShopifyComplianceInboxShop(ctx, *tx, request.ShopDomain); !s) {
    return Fail(s.error());
  }
  // An absent email hash is stored as NULL, not as empty bytes.
  const qor::pg::Param email_hash = request.CustomerEmailHash.empty()
                                        ? qor::pg::Param(std::nullopt)
                                        : qor::pg::Bytea(request.CustomerEmailHash);
  // These nine values are $1–$9 of both kInsert and kStored; the insert alone appends the receipt
  // time as $10.
  std::vector<qor::pg::Param> params = {request.EventID,
                                        qor::pg::Bytea(body_hash),
                                        request.Topic,
                                        request.ShopDomain,
                                        request.ShopID,
                                        InboxTextOrNull(request.CustomerID),
                                        email_hash,
                                        *request.OrderIDs,
                                        InboxTextOrNull(request.DataRequestID)};
  std::vector<qor::pg::Param> insert = params;
  insert.emplace_back(received_at);
  auto inserted = tx->Query(ctx, kInsert, insert);
  if (!inserted) return Fail(Classify(inserted.error()));
  compliance::Result out;
  out.EventID = request.EventID;
  out.Status = "queued";
  // A returned row means this call inserted the receipt, and the deadline comes from the database.
  if (!inserted->empty()) {
    auto deadline = inserted->front().Get<qor::Time>(0);
    if (!deadline) return Fail(deadline.error());
    out.DeadlineAt = *deadline;
    if (Status s = CommitTx(ctx, *tx); !s) return Fail(s.error());
    return out;
  }
  auto row = tx->QueryRow(ctx, kStored, params);
  if (!row) return Fail(Classify(row.error()));
  auto same = row->Get<bool>(0);
  auto status = row->Get<std::string>(1);
  auto deadline = row->Get<qor::Time>(2);
  auto result_status = row->Get<std::string>(3);
  auto target_count = row->Get<int32_t>(4);
  auto redacted = row->Get<int64_t>(5);
  auto last_error = row->Get<std::string>(6);
  // Every column is checked before any is used, so a type mismatch fails the call instead of
  // reading a bad value.
  if (!same) return Fail(same.error());
  if (!status) return Fail(status.error());
  if (!deadline) return Fail(deadline.error());
  if (!result_status) return Fail(result_status.error());
  if (!target_count) return Fail(target_count.error());
  if (!redacted) return Fail(redacted.error());
  if (!last_error) return Fail(last_error.error());
  // The same event id with different content is a conflict rather than a duplicate.
  if (!*same) {
    return Fail(qor::Error(domain::ErrConflict,
                           "conflict: the event id holds another Shopify compliance receipt"));
  }
  out.DeadlineAt = *deadline;
  out.Duplicate = true;
  // A duplicate reports the stored outcome. Processed receipts return their result, and dead
  // letters their error code; a queued, leased or retry_scheduled one keeps the "queued" status
  // set above.
  if (*status == "processed") {
    out.Status = *result_status;
    out.TargetCount = *target_count;
    out.RedactedResource = *redacted;
  } else if (*status == "dead_letter") {
    out.DeadLetterCode = *last_error;
  }
  if (Status s = CommitTx(ctx, *tx); !s) return Fail(s.error());
  return out;
}

// The columns are read in the order of kLeaseHead's RETURNING list. The body digest arrives
// hex-encoded as text.
Result<std::optional<compliance::InboxItem>> ScanItem(const qor::pg::Row& row) {
  compliance::InboxItem item;
  compliance::Request& r = item.Request;
  auto event_id = row.Get<std::string>(0);
  auto body = row.Get<std::string>(1);
  auto topic = row.Get<std::string>(2);
  auto shop = row.Get<std::string>(3);
  auto shop_id = row.Get<std::string>(4);
  auto customer = row.Get<std::string>(5);
  auto email_hash = row.Get<std::optional<std::vector<uint8_t>>>(6);
  auto orders = row.Get<std::vector<std::string>>(7);
  auto data_request = row.Get<std::string>(8);
  auto received = row.Get<qor::Time>(9);
  auto attempt = row.Get<int32_t>(10);
  // The email hash is taken before any error check, so the decoded buffer is overwritten whatever
  // the later checks return.
  if (email_hash && *email_hash) r.CustomerEmailHash = TakeBytes(**email_hash);
  for (const auto* failed : {&event_id, &body, &topic, &shop, &shop_id, &customer, &data_request}) {
    if (!*failed) return Fail(failed->error());
  }
  if (!email_hash) return Fail(email_hash.error());
  if (!orders) return Fail(orders.error());
  if (!received) return Fail(received.error());
  if (!attempt) return Fail(attempt.error());
  r.EventID = std::move(*event_id);
  r.BodySHA256 = std::move(*body);
  r.Topic = std::move(*topic);
  r.ShopDomain = std::move(*shop);
  r.ShopID = std::move(*shop_id);
  r.CustomerID = std::move(*customer);
  r.OrderIDs = std::move(*orders);
  r.DataRequestID = std::move(*data_request);
  item.ReceivedAt = *received;
  item.Attempt = *attempt;
  return item;
}

}  // namespace

// The lock is an advisory lock keyed by the shop domain and scoped to the transaction, so it is
// released at commit or rollback.
Status LockShopifyComplianceInboxShop(const Ctx& ctx, qor::pg::Tx& tx,
                                      std::string_view shop_domain) {
  if (Status s = tx.AdvisoryXactLock(ctx, qor::StrCat("qor:shopify-compliance-inbox:", shop_domain));
      !s) {
    return Fail(Classify(s.error()));
  }
  return qor::Ok();
}

// Only the hashed email is accepted, and a plain email is rejected. The body digest must
// hex-decode to exactly a SHA-256's size, and the decoded bytes are wiped on every path.
Result<compliance::Result> ComplianceInbox::EnqueueShopifyCompliance(
    const Ctx& ctx, const compliance::Request& request, qor::Time received_at) {
  if (!request.CustomerEmail.empty() || !request.Validate()) {
    return Fail(compliance::ErrInvalidRequest);
  }
  auto decoded = qor::crypto::HexDecode(request.BodySHA256);
  if (!decoded || decoded->size() != qor::crypto::kSha256Size) {
    if (decoded) qor::crypto::Wipe(*decoded);
    return Fail(compliance::ErrInvalidRequest);
  }
  auto out = Enqueue(ctx, db_.pool(), request, *decoded, received_at);
  qor::crypto::Wipe(*decoded);
  return out;
}

// A shop is chosen and locked, its dead receipts are given up, its lapsed leases are requeued, and
// then its oldest open receipt is leased if it is ready. Receipts of one shop are thus leased one
// at a time in id order. For example, if receipt 1's lease lapsed and receipt 2 is queued, 1 is
// rescheduled with a backoff of at least 2 s, and nothing is leased, because 2 still has an
// earlier open receipt.
Result<std::optional<compliance::InboxItem>> ComplianceInbox::ClaimShopifyCompliance(
    const Ctx& ctx, std::string_view worker_id, std::string_view lease_token_hash, qor::Time now,
    qor::Time lease_end) {
  if (worker_id.empty() || lease_token_hash.size() != qor::crypto::kSha256Size ||
      lease_end <= now) {
    return Fail(compliance::ErrInvalidRequest);
  }
  auto tx = db_.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(Classify(tx.error()));
  // Committing even when nothing is leased keeps the give-up and reschedule updates made before.
  const auto none = [&]() -> Result<std::optional<compliance::InboxItem>> {
    if (Status s = CommitTx(ctx, *tx); !s) return Fail(s.error());
    return std::nullopt;
  };
  auto picked = tx->Query(ctx, kPickShop, {now});
  if (!picked) return Fail(Classify(picked.error()));
  if (picked->empty()) return none();
  const std::string shop(picked->front().Text(0));
  if (Status s = LockShopifyComplianceInboxShop(ctx, *tx, shop); !s) return Fail(s.error());
  // Giving up runs first, so a lapsed lease past its deadline or out of attempts is dead-lettered
  // instead of rescheduled.
  for (std::string_view sql : {kGiveUp, kRescheduleExpired}) {
    if (auto changed = tx->Exec(ctx, sql, {shop, now}); !changed) {
      return Fail(Classify(changed.error()));
    }
  }
  auto leased = tx->Query(
      ctx, kLeaseHead, {shop, now, worker_id, qor::pg::Bytea(lease_token_hash), lease_end});
  if (!leased) return Fail(Classify(leased.error()));
  if (leased->empty()) return none();
  auto item = ScanItem(leased->front());
  if (!item) return Fail(item.error());
  // If the commit fails, the item is dropped, so its copy of the email hash is wiped first.
  if (Status s = CommitTx(ctx, *tx); !s) {
    qor::crypto::Wipe((*item)->Request.CustomerEmailHash);
    return Fail(s.error());
  }
  return item;
}

Status ComplianceInbox::MarkShopifyComplianceProcessed(const Ctx& ctx, std::string_view event_id,
                                                       std::string_view worker_id,
                                                       std::string_view lease_token_hash,
                                                       const compliance::Result& result,
                                                       qor::Time completed_at) {
  // The result must belong to this event and have a status, and its counts cannot be negative.
  if (result.EventID != event_id || result.Status.empty() || result.TargetCount < 0 ||
      result.RedactedResource < 0) {
    return Fail(compliance::ErrInvalidRequest);
  }
  auto changed = db_.pool().Exec(ctx, kMarkProcessed,
                                 {event_id, worker_id, qor::pg::Bytea(lease_token_hash),
                                  completed_at, result.Status, result.TargetCount,
                                  result.RedactedResource});
  if (!changed) return Fail(Classify(changed.error()));
  // Zero rows means the lease has expired, belongs to another worker or token, or the receipt is
  // no longer leased.
  if (*changed != 1) return Fail(compliance::ErrInboxLeaseLost);
  return qor::Ok();
}

Result<bool> ComplianceInbox::RetryShopifyCompliance(const Ctx& ctx, std::string_view event_id,
                                                     std::string_view worker_id,
                                                     std::string_view lease_token_hash,
                                                     qor::Time next_available_at,
                                                     qor::Time failed_at, bool retryable,
                                                     std::string_view error_code) {
  // The code is required because it becomes the receipt's last_error_code.
  if (error_code.empty()) return Fail(compliance::ErrInvalidRequest);
  auto rows = db_.pool().Query(ctx, kRetry,
                               {event_id, worker_id, qor::pg::Bytea(lease_token_hash), failed_at,
                                next_available_at, retryable, error_code});
  if (!rows) return Fail(Classify(rows.error()));
  // No row means the guard failed, as in MarkShopifyComplianceProcessed. Otherwise the result is
  // true when the receipt was dead-lettered.
  if (rows->empty()) return Fail(compliance::ErrInboxLeaseLost);
  return rows->front().Get<bool>(0);
}

}  // namespace keelhouse::store
