/*
 * Reads, exports and completes the Shopify customers/data_request compliance targets of a live
 * workspace. The three target queries share one projection, which scanShopifyDataRequestTarget
 * reads by position. The SQL computes overdue against the caller's time, truncated to
 * microseconds. ExportShopifyDataRequest reads a target and one cursor page of the records on its
 * connection that name the request's customer, both from one read-only snapshot.
 * CompleteShopifyDataRequest runs completeShopifyDataRequestOnce and repeats it on conflict. That
 * is a serializable transaction that checks the actor's role, locks the target, marks it and
 * possibly its request completed, and writes an audit row.
 */
#include "services/keelhouse/internal/store/compliance_data_requests.hpp"

#include <charconv>
#include <chrono>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"
#include "services/keelhouse/internal/store/connections.hpp"

namespace keelhouse::store {
namespace {

using compliance::CompleteDataRequestResult;
using compliance::DataRequestExport;
using compliance::DataRequestExportResource;
using compliance::DataRequestTarget;
using qor::Fail;
using qor::StrCat;

// Counts every try, the first included. The loop in CompleteShopifyDataRequest starts at 1, so at
// most 3 calls are made.
constexpr int kCompletionAttempts = 3;

// The twelve columns of scanShopifyDataRequestTarget ($1 the workspace, $2 the time of the
// read). Only data requests of a live workspace are visible.
constexpr std::string_view kTargetProjection =
    "SELECT t.id::text, t.event_id, COALESCE(r.data_request_id, ''), COALESCE(c.id::text, ''), "
    "COALESCE(c.display_name, 'Unavailable Shopify connection'), r.shop_domain, t.status, "
    "r.received_at, r.deadline_at, t.completed_at, COALESCE(t.completed_by_user_id::text, ''), "
    "(t.status = 'pending' AND r.deadline_at < $2) "
    "FROM shopify_compliance_targets t "
    "JOIN shopify_compliance_requests r ON r.event_id = t.event_id "
    "JOIN workspaces w ON w.id = t.workspace_id "
    "LEFT JOIN connections c ON c.id = t.connection_id AND c.workspace_id = t.workspace_id "
    "WHERE t.workspace_id = $1::uuid AND w.deleted_at IS NULL "
    "AND r.topic = 'customers/data_request' ";

// An empty $3 lists every status, otherwise only that one. The earliest deadline comes first, and
// the target id breaks ties so the order is stable.
const std::string kListTargets = StrCat(kTargetProjection,
                                        "AND ($3::text = '' OR t.status = $3::text) "
                                        "ORDER BY r.deadline_at, t.id LIMIT $4");
// The target id is bound as a bigint, which is why readTarget parses it first.
const std::string kTarget = StrCat(kTargetProjection, "AND t.id = $3::bigint");
// Locks both the target row and its request row until the transaction ends. The status checked in
// completeShopifyDataRequestOnce therefore cannot change before the updates that follow.
const std::string kTargetForUpdate = StrCat(kTarget, " FOR UPDATE OF t, r");

// Everything the connection holds that names the request's customer ($1 the event, $2 the
// connection or NULL, $3 the cursor or '', $4 the row limit). The identities are built from
// the stored request, so its e-mail digest never leaves the database.
constexpr std::string_view kExportRows = R"sql(
WITH req AS (
  SELECT r.customer_email_hash AS digest,
         array_remove(ARRAY[r.customer_id, 'gid://shopify/Customer/' || r.customer_id], NULL)
           AS customer_values,
         r.order_ids || ARRAY(SELECT 'gid://shopify/Order/' || o FROM unnest(r.order_ids) AS o)
           AS order_values
  FROM shopify_compliance_requests r WHERE r.event_id = $1
), v AS (
  SELECT digest, customer_values, order_values, customer_values || order_values AS all_values
  FROM req
), found AS (
  SELECT cr.id, cr.external_id, cr.resource_type, cr.display_name, cr.metadata,
         cr.updated_at
  FROM connection_resources cr, v
  WHERE cr.connection_id = $2::uuid AND (
    (cr.resource_type = 'customer' AND (
       qor_jsonb_contains_any(jsonb_build_object('external_id', cr.external_id,
         'display_name', cr.display_name, 'metadata', cr.metadata), v.customer_values)
       OR (v.digest IS NOT NULL AND qor_jsonb_contains_digest(jsonb_build_object(
         'display_name', cr.display_name, 'metadata', cr.metadata), v.digest))))
    OR (cr.resource_type = 'order' AND qor_jsonb_contains_any(jsonb_build_object(
         'external_id', cr.external_id, 'metadata', cr.metadata), v.order_values)))
  UNION ALL
  SELECT md5('approval:' || a.id)::uuid, a.id, 'approval', a.action,
         jsonb_strip_nulls(jsonb_build_object('action', a.action, 'status', a.status,
           'payload', a.payload, 'preview', a.preview, 'result', a.result, 'error', a.error,
           'created_at', a.created_at)),
         a.updated_at
  FROM approval_requests a, v
  WHERE a.connection_id = $2::uuid AND (
    qor_jsonb_contains_any(jsonb_build_object('payload', a.payload, 'preview', a.preview,
      'result', a.result, 'error', a.error, 'connection_snapshot', a.connection_snapshot),
      v.all_values)
    OR (v.digest IS NOT NULL AND qor_jsonb_contains_digest(jsonb_build_object(
      'payload', a.payload, 'preview', a.preview, 'result', a.result, 'error', a.error),
      v.digest)))
  UNION ALL
  SELECT md5('audit:' || e.id)::uuid, e.id::text, 'audit_event', e.action,
         jsonb_build_object('action', e.action, 'resource_type', e.resource_type,
           'resource_id', e.resource_id, 'metadata', e.metadata, 'occurred_at', e.occurred_at),
         e.occurred_at
  FROM audit_events e, v
  WHERE e.connection_id = $2::uuid AND (
    qor_jsonb_contains_any(jsonb_build_object('resource_id', e.resource_id,
      'metadata', e.metadata), v.all_values)
    OR (v.digest IS NOT NULL AND qor_jsonb_contains_digest(e.metadata, v.digest)))
  UNION ALL
  SELECT md5('analytics:' || m.id)::uuid, m.id::text, 'analytics_metric', m.metric,
         jsonb_build_object('metric', m.metric, 'value', m.value, 'unit', m.unit,
           'period_start', m.period_start, 'period_end', m.period_end,
           'dimensions', m.dimensions),
         m.recorded_at
  FROM analytics_metrics m, v
  WHERE m.connection_id = $2::uuid AND (
    qor_jsonb_contains_any(jsonb_build_object('source_key', m.source_key,
      'dimensions', m.dimensions), v.all_values)
    OR (v.digest IS NOT NULL AND qor_jsonb_contains_digest(m.dimensions, v.digest)))
  UNION ALL
  SELECT md5('outbox:' || o.id)::uuid, o.id::text, 'approval_event', o.topic,
         jsonb_build_object('topic', o.topic, 'payload', o.payload, 'created_at', o.created_at),
         o.created_at
  FROM workspace_event_outbox o
  JOIN approval_requests a ON a.id = o.aggregate_id AND a.workspace_id = o.workspace_id, v
  WHERE o.aggregate_type = 'approval' AND a.connection_id = $2::uuid AND (
    qor_jsonb_contains_any(jsonb_build_object('approval_payload', a.payload,
      'approval_preview', a.preview, 'approval_result', a.result, 'approval_error', a.error,
      'event_payload', o.payload), v.all_values)
    OR (v.digest IS NOT NULL AND qor_jsonb_contains_digest(jsonb_build_object(
      'approval_payload', a.payload, 'approval_preview', a.preview, 'approval_result', a.result,
      'approval_error', a.error, 'event_payload', o.payload), v.digest)))
)
SELECT id::text, external_id, resource_type, display_name, metadata::text, updated_at
FROM found
WHERE NULLIF($3::text, '') IS NULL OR id > NULLIF($3::text, '')::uuid
ORDER BY id LIMIT $4
)sql";

// Returns no row when the user is not a member or the workspace is deleted. FOR SHARE keeps the
// membership and workspace rows from changing or being removed until the transaction ends.
constexpr std::string_view kLockActorRole =
    "SELECT m.role::text FROM workspace_memberships m JOIN workspaces w ON w.id = m.workspace_id "
    "WHERE m.workspace_id = $1::uuid AND m.user_id = $2::uuid AND w.deleted_at IS NULL "
    "FOR SHARE OF m, w";

// The status = 'pending' guard makes the update touch 0 rows if the target left pending after it
// was read, and ExactlyOne rejects that count.
constexpr std::string_view kCompleteTarget =
    "UPDATE shopify_compliance_targets SET status = 'completed', completed_at = $3, "
    "completed_by_user_id = $4::uuid "
    "WHERE id = $1::bigint AND workspace_id = $2::uuid AND status = 'pending'";

// The request is done once no target is left in another status.
constexpr std::string_view kCompleteRequest =
    "UPDATE shopify_compliance_requests SET status = 'completed', completed_at = $2 "
    "WHERE event_id = $1 AND status <> 'completed' AND NOT EXISTS (SELECT 1 FROM "
    "shopify_compliance_targets t WHERE t.event_id = $1 AND t.status <> 'completed')";

// Capability, provider, operation, risk class and phase are fixed. An empty connection id ($7)
// becomes NULL through NULLIF before the uuid cast. The user is the actor both as actor_user_id
// ($2) and as actor_id ($6).
constexpr std::string_view kCompletionAudit =
    "INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, "
    "metadata, event_id, actor_type, actor_id, connection_id, capability, provider, operation, "
    "risk_class, phase, occurred_at) VALUES ($1::uuid, $2::uuid, "
    "'compliance.shopify.data_request_completed', 'shopify_compliance_target', $3, $4::jsonb, "
    "$5, 'user', $6, NULLIF($7::text, '')::uuid, 'commerce', 'shopify', "
    "'customers/data_request', 'read', 'completed', $8)";

// PostgreSQL keeps microseconds: what is written is what a later read returns.
qor::Time ComplianceDataRequestsMicros(qor::Time t) {
  // Example: 10:00:00.1234567 becomes 10:00:00.123456. Flooring never moves the value past the
  // given time.
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// The target id as the bigint it names; none when it cannot name a row.
std::optional<int64_t> TargetNumber(std::string_view target_id) {
  // from_chars must consume the whole string and give a positive value. "42" gives 42, while "",
  // "42x", "-3", "0" and anything beyond int64 give none.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(target_id.data(), target_id.data() + target_id.size(), n);
  if (ec != std::errc() || end != target_id.data() + target_id.size() || n <= 0) {
    return std::nullopt;
  }
  return n;
}

Result<DataRequestTarget> scanShopifyDataRequestTarget(const qor::pg::Row& row) {
  DataRequestTarget t;
  // Columns 7 to 9 and 11 are not text, so they are read separately below. Column 10 is '' when no
  // user completed the target, through COALESCE in the projection.
  if (Status s = ReadTexts(row, {{0, &t.TargetID},
                                 {1, &t.EventID},
                                 {2, &t.DataRequestID},
                                 {3, &t.ConnectionID},
                                 {4, &t.ConnectionName},
                                 {5, &t.ShopDomain},
                                 {6, &t.Status},
                                 {10, &t.CompletedBy}});
      !s) {
    return Fail(s.error());
  }
  auto received = row.Get<qor::Time>(7);
  if (!received) return Fail(received.error());
  auto deadline = row.Get<qor::Time>(8);
  if (!deadline) return Fail(deadline.error());
  // completed_at stays NULL until the target is completed, so it is read as an optional.
  auto completed = row.Get<std::optional<qor::Time>>(9);
  if (!completed) return Fail(completed.error());
  // The database decides overdue: pending, with a deadline before the read time.
  auto overdue = row.Get<bool>(11);
  if (!overdue) return Fail(overdue.error());
  t.ReceivedAt = *received;
  t.DeadlineAt = *deadline;
  t.CompletedAt = *completed;
  t.Overdue = *overdue;
  return t;
}

Result<DataRequestTarget> readTarget(const Ctx& ctx, qor::pg::Querier& q, std::string_view sql,
                                     std::string_view workspace_id, std::string_view target_id,
                                     qor::Time now) {
  const std::optional<int64_t> number = TargetNumber(target_id);
  // A string that cannot be a bigint id is reported as not found without a query, since no row
  // could match it.
  if (!number) return Fail(domain::ErrNotFound);
  // The truncated now binds $2, the time the overdue flag is computed against.
  auto row = q.QueryRow(ctx, sql, {workspace_id, ComplianceDataRequestsMicros(now), *number});
  if (!row) return Fail(Classify(row.error()));
  return scanShopifyDataRequestTarget(*row);
}

Result<DataRequestTarget> shopifyDataRequestTarget(const Ctx& ctx, qor::pg::Querier& q,
                                                   std::string_view workspace_id,
                                                   std::string_view target_id, qor::Time now) {
  return readTarget(ctx, q, kTarget, workspace_id, target_id, now);
}

Result<DataRequestTarget> shopifyDataRequestTargetForUpdate(const Ctx& ctx, qor::pg::Querier& q,
                                                            std::string_view workspace_id,
                                                            std::string_view target_id,
                                                            qor::Time now) {
  // The row locks last until q's transaction ends. completeShopifyDataRequestOnce passes its
  // serializable transaction here.
  return readTarget(ctx, q, kTargetForUpdate, workspace_id, target_id, now);
}

Result<DataRequestExportResource> scanExportRow(const qor::pg::Row& row) {
  DataRequestExportResource r;
  // Column 4 is the metadata cast to text in SQL, so it is read as a string rather than parsed
  // JSON.
  if (Status s = ReadTexts(row, {{0, &r.ID},
                                 {1, &r.ExternalID},
                                 {2, &r.ResourceType},
                                 {3, &r.DisplayName},
                                 {4, &r.Metadata}});
      !s) {
    return Fail(s.error());
  }
  auto updated = row.Get<qor::Time>(5);
  if (!updated) return Fail(updated.error());
  r.UpdatedAt = *updated;
  return r;
}

// Keys are written in this fixed order. Overdue is the value computed when the target was read
// under lock, before completion.
std::string CompletionMetadata(const DataRequestTarget& t) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("eventId").String(t.EventID);
  w.Key("dataRequestId").String(t.DataRequestID);
  w.Key("deadlineAt").Time(t.DeadlineAt);
  w.Key("overdue").Bool(t.Overdue);
  w.EndObject();
  return out;
}

Result<CompleteDataRequestResult> completeShopifyDataRequestOnce(Postgres& db, const Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view target_id,
                                                                 std::string_view actor_user_id,
                                                                 qor::Time now) {
  // Serializable isolation lets PostgreSQL reject a transaction whose reads a concurrent one
  // changed. CompleteShopifyDataRequest repeats this function when the result is a conflict.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kSerializable,
                                  .access = qor::pg::AccessMode::kReadWrite});
  if (!tx) return Fail(Classify(tx.error()));
  auto role_row = tx->QueryRow(ctx, kLockActorRole, {workspace_id, actor_user_id});
  if (!role_row) {
    Error err = Classify(role_row.error());
    // Not found, meaning no membership or a deleted workspace, is returned as forbidden. Other
    // errors pass through unchanged.
    return Fail(err.Is(domain::ErrNotFound) ? Error(domain::ErrForbidden) : err);
  }
  auto role = role_row->Get<std::string>(0);
  if (!role) return Fail(role.error());
  if (*role != "owner" && *role != "admin") return Fail(domain::ErrForbidden);

  auto target = shopifyDataRequestTargetForUpdate(ctx, *tx, workspace_id, target_id, now);
  if (!target) return Fail(target.error());
  // Completing twice is not an error. The stored target comes back with true instead of false, and
  // the commit writes nothing.
  if (target->Status == "completed") {
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
    return CompleteDataRequestResult{std::move(*target), true};
  }
  if (target->Status != "pending") return Fail(ConflictOf("the target cannot be completed"));

  // TargetID was read as t.id::text, so it parses. The check keeps the bigint parameter from being
  // built from an empty optional.
  const std::optional<int64_t> number = TargetNumber(target->TargetID);
  if (!number) return Fail(ConflictOf("target id"));
  if (Status s =
          ExactlyOne(tx->Exec(ctx, kCompleteTarget, {*number, workspace_id, now, actor_user_id}),
                     "the target was completed meanwhile");
      !s) {
    return Fail(s.error());
  }
  // No row changes while another target of the same event is not yet completed, or when the
  // request is already completed. Both are expected, so only an error fails.
  if (auto r = tx->Exec(ctx, kCompleteRequest, {target->EventID, now}); !r) {
    return Fail(Classify(r.error()));
  }
  // The audit event id comes from the target id, e.g. shopify-data-request-completed:42.
  if (auto r = tx->Exec(ctx, kCompletionAudit,
                        {workspace_id, actor_user_id, target->TargetID, CompletionMetadata(*target),
                         StrCat("shopify-data-request-completed:", target->TargetID), actor_user_id,
                         target->ConnectionID, now});
      !r) {
    return Fail(Classify(r.error()));
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  // The returned copy is updated to the written state only after a successful commit. now was
  // already truncated, so CompletedAt equals what a later read returns.
  target->Status = "completed";
  target->CompletedAt = now;
  target->CompletedBy = std::string(actor_user_id);
  return CompleteDataRequestResult{std::move(*target), false};
}

}  // namespace

Result<std::vector<DataRequestTarget>> ListShopifyDataRequests(Postgres& db, const Ctx& ctx,
                                                               std::string_view workspace_id,
                                                               std::string_view status, int limit,
                                                               qor::Time now) {
  // An empty status lists all targets, and limit is passed through as the row limit.
  auto rows = db.pool().Query(ctx, kListTargets,
                              {workspace_id, ComplianceDataRequestsMicros(now), status, limit});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<DataRequestTarget> out;
  for (const qor::pg::Row& row : *rows) {
    auto t = scanShopifyDataRequestTarget(row);
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<DataRequestExport> ExportShopifyDataRequest(Postgres& db, const Ctx& ctx,
                                                   std::string_view workspace_id,
                                                   std::string_view target_id,
                                                   std::string_view cursor, int limit,
                                                   qor::Time now) {
  // The page size decides the cursor; the service keeps it within 1 to 100.
  if (limit < 1) return Fail(compliance::ErrInvalidRequest);
  // Truncated once, so GeneratedAt and the overdue flag use the same microsecond time.
  now = ComplianceDataRequestsMicros(now);
  // One snapshot for the target and its page.
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kRepeatableRead,
                                  .access = qor::pg::AccessMode::kReadOnly});
  if (!tx) return Fail(Classify(tx.error()));
  auto target = shopifyDataRequestTarget(ctx, *tx, workspace_id, target_id, now);
  if (!target) return Fail(target.error());
  DataRequestExport out;
  out.GeneratedAt = now;
  // A target without a connection passes NULL. connection_id = NULL matches no row, so the page is
  // then empty.
  const std::optional<std::string> connection =
      target->ConnectionID.empty() ? std::nullopt : std::optional(target->ConnectionID);
  // One row beyond the page is requested to learn whether another page exists. The int64 cast
  // keeps limit + 1 from overflowing int.
  auto rows = tx->Query(ctx, kExportRows,
                        {target->EventID, connection, cursor, static_cast<int64_t>(limit) + 1});
  if (!rows) return Fail(Classify(rows.error()));
  for (const qor::pg::Row& row : *rows) {
    auto r = scanExportRow(row);
    if (!r) return Fail(r.error());
    out.Resources.push_back(std::move(*r));
  }
  // Example with limit 2 and ids a < b < c: three rows return, c is dropped and b becomes the
  // cursor, so the next call returns ids after b, starting with c. Rows from other tables get
  // md5-derived uuids, which keeps this order stable.
  if (out.Resources.size() > static_cast<std::size_t>(limit)) {
    out.Resources.resize(static_cast<std::size_t>(limit));
    out.NextCursor = out.Resources.back().ID;
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()));
  out.Target = std::move(*target);
  return out;
}

Result<CompleteDataRequestResult> CompleteShopifyDataRequest(Postgres& db, const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view target_id,
                                                             std::string_view actor_user_id,
                                                             qor::Time now) {
  // Truncated once before any attempt, so each retry writes the same completion time.
  now = ComplianceDataRequestsMicros(now);
  Result<CompleteDataRequestResult> result =
      completeShopifyDataRequestOnce(db, ctx, workspace_id, target_id, actor_user_id, now);
  // Only conflicts are repeated, at most kCompletionAttempts calls in all, and none once the
  // context is done. The last result, success or error, is returned.
  for (int attempt = 1; attempt < kCompletionAttempts && !result &&
                        result.error().Is(domain::ErrConflict) && !ctx.Done();
       ++attempt) {
    result = completeShopifyDataRequestOnce(db, ctx, workspace_id, target_id, actor_user_id, now);
  }
  return result;
}

}  // namespace keelhouse::store
