/*
 * Holds the SQL and code behind the repository core: the per-workspace event lock, idempotency
 * records, event pages and the mapping of database errors. A writer begins a transaction, takes
 * the workspace's advisory lock and only then reads or writes. Idempotent wraps a caller's run in
 * that transaction, first looking for a live record of the key and afterwards storing the answer.
 * A failed step rolls back through Abort and, where it is a database error, maps it through
 * Classify.
 */
#include "services/keelhouse/internal/collaboration/postgres.hpp"

#include <cstring>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/pg/error.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// The key hashes a fixed prefix with the workspace UUID into a 64-bit value. The uuid cast rejects
// text that is not a UUID, and the transaction-scoped form releases the lock at commit or rollback
// with no unlock call.
constexpr std::string_view kLockWorkspace =
    "SELECT pg_advisory_xact_lock(hashtextextended('qor:collaboration-events:' || "
    "$1::uuid::text, 0))";
constexpr std::string_view kTryLockWorkspace =
    "SELECT pg_try_advisory_xact_lock(hashtextextended('qor:collaboration-events:' || "
    "$1::uuid::text, 0))";

// An expired record is invisible here. FOR UPDATE keeps a found record locked until the
// transaction ends.
constexpr std::string_view kSelectIdempotencyRecord =
    "SELECT request_hash, response_body::text, response_status "
    "FROM collaboration_idempotency_keys "
    "WHERE workspace_id = $1 AND actor_user_id = $2 AND operation = $3 AND idempotency_key = $4 "
    "AND expires_at > now() FOR UPDATE";

// The lookup above ignores an expired record, which still holds the primary key: it is
// replaced here (the workspace lock is held, so no live record can appear meanwhile). A
// live record left in place returns no row.
constexpr std::string_view kInsertIdempotencyRecord =
    "INSERT INTO collaboration_idempotency_keys AS k (workspace_id, actor_user_id, operation, "
    "idempotency_key, request_hash, response_status, response_body) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb) "
    "ON CONFLICT (workspace_id, actor_user_id, operation, idempotency_key) DO UPDATE SET "
    "request_hash = EXCLUDED.request_hash, response_status = EXCLUDED.response_status, "
    "response_body = EXCLUDED.response_body, created_at = EXCLUDED.created_at, "
    "expires_at = EXCLUDED.expires_at "
    "WHERE k.expires_at <= now() "
    "RETURNING 1";

// Picks the records that expired first, up to the limit. SKIP LOCKED passes over rows another
// transaction holds, so concurrent purges, or an Idempotent replacing an expired record, do not
// wait on each other.
constexpr std::string_view kPurgeIdempotencyRecords =
    "DELETE FROM collaboration_idempotency_keys WHERE (workspace_id, actor_user_id, operation, "
    "idempotency_key) IN (SELECT workspace_id, actor_user_id, operation, idempotency_key "
    "FROM collaboration_idempotency_keys WHERE expires_at <= now() "
    "ORDER BY expires_at LIMIT $1 FOR UPDATE SKIP LOCKED)";

// Turns an event id cursor into its sequence; no row means the id names no event of this
// workspace.
constexpr std::string_view kSelectCursorSequence =
    "SELECT sequence FROM collaboration_events WHERE workspace_id = $1 AND id = $2";

constexpr std::string_view kLatestCursor =
    "SELECT COALESCE((SELECT id FROM collaboration_events WHERE workspace_id = $1 "
    "ORDER BY sequence DESC LIMIT 1), '')";

// Idempotent runs operations with this prefix at read committed and all others at serializable.
constexpr std::string_view kAgentDmPrefix = "agent-dm.";
constexpr int kPostgresDefaultPageLimit = 100;
constexpr int kPostgresMaxPageLimit = 500;

// The detail is the constraint name, or the server's message when no constraint is named.
Error PostgresConflict(const qor::pg::PgErrorInfo& info) {
  std::string_view detail = info.constraint.empty() ? std::string_view(info.message)
                                                    : std::string_view(info.constraint);
  return Error(domain::ErrConflict, StrCat(domain::ErrConflict.message, ": ", detail));
}

// Rolls back and hands err on; the rollback's own failure matters less than the cause.
Error Abort(const Ctx& ctx, qor::pg::Tx& tx, Error err) {
  (void)tx.Rollback(ctx);
  return err;
}

}  // namespace

// "No rows" is checked first. After that, only errors that carry server details are mapped, by
// SQLSTATE; anything else is returned as given.
Error Classify(Error err) {
  if (err.Is(qor::pg::ErrNoRows)) return Error(domain::ErrNotFound);
  const qor::pg::PgErrorInfo* info = qor::pg::ErrorInfo(err);
  if (info == nullptr) return err;
  const std::string& code = info->sqlstate;
  if (code == qor::pg::kForeignKeyViolation || code == qor::pg::kUniqueViolation ||
      code == qor::pg::kCheckViolation || code == qor::pg::kExclusionViolation ||
      code == qor::pg::kSerializationFailure) {
    return PostgresConflict(*info);
  }
  return err;
}

Status Classify(Status status) {
  if (status) return status;
  return Fail(Classify(status.error()));
}

Status LockWorkspaceEvents(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id) {
  auto locked = tx.Query(ctx, kLockWorkspace, {workspace_id});
  if (!locked) return Fail(Classify(locked.error()), "lock workspace events");
  return qor::Ok();
}

Result<qor::pg::Tx> Postgres::BeginEventMutation(const Ctx& ctx, std::string_view workspace_id,
                                                 qor::pg::TxOptions options) {
  auto tx = pool_.Begin(ctx, options);
  if (!tx) return Fail(tx.error(), "begin event mutation");
  if (Status locked = LockWorkspaceEvents(ctx, *tx, workspace_id); !locked) {
    return Fail(Abort(ctx, *tx, locked.error()));
  }
  return std::move(*tx);
}

Result<std::optional<qor::pg::Tx>> Postgres::TryBeginEventMutation(const Ctx& ctx,
                                                                   std::string_view workspace_id) {
  auto tx = pool_.Begin(ctx, {.isolation = qor::pg::Isolation::kReadCommitted});
  if (!tx) return Fail(tx.error(), "begin event mutation");
  auto row = tx->QueryRow(ctx, kTryLockWorkspace, {workspace_id});
  if (!row) return Fail(Abort(ctx, *tx, Classify(row.error())), "try workspace events lock");
  auto got = row->Get<bool>(0);
  if (!got) return Fail(Abort(ctx, *tx, got.error()), "try workspace events lock");
  // The lock was refused, so the empty transaction is rolled back here and the caller gets nothing
  // to manage; a failed rollback becomes the error.
  if (!*got) {
    if (Status s = tx->Rollback(ctx); !s) return Fail(s.error(), "try workspace events lock");
    return std::optional<qor::pg::Tx>();
  }
  return std::optional<qor::pg::Tx>(std::move(*tx));
}

Result<IdempotentAnswer> Postgres::Idempotent(const Ctx& ctx, std::string_view workspace_id,
                                              std::string_view actor_user_id,
                                              std::string_view operation, std::string_view key,
                                              std::string_view request_json,
                                              const IdempotentRun& run) {
  // This digest is what gets stored. A replay compares it byte for byte with the stored hash, so
  // any change in the request encoding counts as another request.
  const std::string request_hash = qor::crypto::Sha256(request_json);
  qor::pg::TxOptions options;
  options.isolation = operation.starts_with(kAgentDmPrefix) ? qor::pg::Isolation::kReadCommitted
                                                            : qor::pg::Isolation::kSerializable;
  // The lock comes before the key lookup. Two requests with the same key in one workspace
  // therefore run one after the other, and the second sees the first's record.
  auto tx = BeginEventMutation(ctx, workspace_id, options);
  if (!tx) return Fail(tx.error());

  if (!key.empty()) {
    auto row = tx->QueryRow(ctx, kSelectIdempotencyRecord,
                            {workspace_id, actor_user_id, operation, key});
    // A live record exists. The same hash replays the stored body and status without calling run;
    // a different hash is a conflict. The commit releases the row lock and the advisory lock.
    if (row) {
      auto hash = row->Get<std::vector<uint8_t>>(0);
      auto status = row->Get<int32_t>(2);
      if (!hash) return Fail(Abort(ctx, *tx, hash.error()), "read idempotency record");
      if (!status) return Fail(Abort(ctx, *tx, status.error()), "read idempotency record");
      bool same = hash->size() == request_hash.size() &&
                  std::memcmp(hash->data(), request_hash.data(), request_hash.size()) == 0;
      if (!same) {
        return Fail(Abort(ctx, *tx, Error(domain::ErrConflict)),
                    "idempotency key reused with another request");
      }
      IdempotentAnswer answer{std::string(row->Text(1)), *status, true};
      if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "replay idempotent");
      return answer;
    }
    if (!row.error().Is(qor::pg::ErrNoRows)) {
      return Fail(Abort(ctx, *tx, Classify(row.error())), "read idempotency record");
    }
  }

  // run works inside the locked transaction. Its error goes back unmapped after rollback.
  auto result = run(*tx);
  if (!result) return Fail(Abort(ctx, *tx, result.error()));
  IdempotentAnswer answer{std::move(result->first), result->second, false};

  if (!key.empty()) {
    auto stored = tx->Query(ctx, kInsertIdempotencyRecord,
                            {workspace_id, actor_user_id, operation, key,
                             qor::pg::Bytea(request_hash), answer.status, answer.body});
    if (!stored) {
      return Fail(Abort(ctx, *tx, Classify(stored.error())), "record idempotency key");
    }
    // An empty result means the upsert's WHERE found a live record, which is left in place and
    // reported as a conflict.
    if (stored->empty()) {
      return Fail(Abort(ctx, *tx, Error(domain::ErrConflict)), "record idempotency key");
    }
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "commit idempotent");
  return answer;
}

Result<int64_t> Postgres::PurgeExpiredIdempotencyKeys(const Ctx& ctx, int limit) {
  if (limit < 1) return int64_t{0};
  auto n = pool_.Exec(ctx, kPurgeIdempotencyRecords, {limit});
  if (!n) return Fail(Classify(n.error()), "purge idempotency keys");
  return *n;
}

Result<EventPage> Postgres::Events(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view after, int limit) {
  // An empty cursor leaves after_sequence at 0, so the query starts at the lowest sequence above
  // 0.
  int64_t after_sequence = 0;
  if (!after.empty()) {
    auto row = pool_.QueryRow(ctx, kSelectCursorSequence, {workspace_id, after});
    if (!row) return Fail(Classify(row.error()), "resolve event cursor");
    auto sequence = row->Get<int64_t>(0);
    if (!sequence) return Fail(sequence.error(), "resolve event cursor");
    after_sequence = *sequence;
  }
  // For example, 0 and 501 both become 100, while 500 stays as it is.
  if (limit < 1 || limit > kPostgresMaxPageLimit) limit = kPostgresDefaultPageLimit;
  auto rows = pool_.Query(ctx,
                          StrCat("SELECT ", kEventColumns,
                                 " FROM collaboration_events WHERE workspace_id = $1 "
                                 "AND sequence > $2 ORDER BY sequence LIMIT $3"),
                          {workspace_id, after_sequence, limit + 1});
  if (!rows) return Fail(Classify(rows.error()), "read events");
  EventPage page;
  for (const qor::pg::Row& row : *rows) {
    // One row beyond the limit is fetched only to find out whether more exist. When it arrives,
    // the last kept item's id becomes next_cursor. With limit 2 and three rows, two items come
    // back with the second one's id as the cursor; with exactly two rows the cursor stays empty.
    if (static_cast<int>(page.items.size()) == limit) {
      page.next_cursor = page.items.back().id;
      break;
    }
    auto event = ScanEvent(row);
    if (!event) return Fail(event.error(), "read events");
    page.items.push_back(std::move(*event));
  }
  return page;
}

Result<std::string> Postgres::LatestCursor(const Ctx& ctx, std::string_view workspace_id) {
  auto row = pool_.QueryRow(ctx, kLatestCursor, {workspace_id});
  if (!row) return Fail(Classify(row.error()), "latest event cursor");
  // The COALESCE in the query always yields one row, so this is the newest id or empty text.
  return std::string(row->Text(0));
}

}  // namespace keelhouse::collaboration
