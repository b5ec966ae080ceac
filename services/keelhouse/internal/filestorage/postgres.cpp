/*
 * Stores upload intents in PostgreSQL table file_upload_intents. Create validates the intent, then
 * inside one serializable transaction tries the insert and, when it yields no row, loads the row
 * under the same idempotency key to decide between a replay and a conflict. Get reads without a
 * transaction, then checks the id alone to tell ErrScopeMismatch from ErrNotFound. MarkVerified
 * and MarkAborted lock the row with FOR UPDATE, decide from its status, and run an UPDATE that is
 * also guarded by status = 'pending'. Every query returns the shared column list that
 * ScanUploadIntent reads by position.
 */
#include "services/keelhouse/internal/filestorage/postgres.hpp"

#include <chrono>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/filestorage/rules.hpp"

namespace keelhouse::filestorage {
namespace {

using qor::Fail;

// The column order here is the index order ScanUploadIntent reads (0 to 15), so reordering or
// adding a column must change both. The UUID columns are cast to text so they scan as strings.
#define QOR_INTENT_COLUMNS                                                                      \
  "id, workspace_id::text, project_id, actor_user_id::text, request_fingerprint, storage_key, " \
  "file_name, content_type, size_bytes, checksum_sha256, issued_at, expires_at, status, "       \
  "verified_etag, verified_at, purpose"

// Status is always written as 'pending'. ON CONFLICT DO NOTHING turns any unique clash (key, id or
// storage key) into zero returned rows instead of an error, which is what sends Create down its
// fallback lookup.
constexpr std::string_view kInsert =
    "INSERT INTO file_upload_intents (id, workspace_id, project_id, actor_user_id, "
    "idempotency_key, request_fingerprint, storage_key, file_name, content_type, size_bytes, "
    "checksum_sha256, issued_at, expires_at, status, retention_until, purpose) "
    "VALUES ($1, $2::uuid, $3, $4::uuid, $5, $6, $7, $8, $9, $10, $11, $12, $13, 'pending', $14, "
    "$15) ON CONFLICT DO NOTHING RETURNING " QOR_INTENT_COLUMNS;

// IS NOT DISTINCT FROM lets a NULL project (a scope without a project) match a stored NULL. Plain
// "=" would never match it.
constexpr std::string_view kSelectByKey =
    "SELECT " QOR_INTENT_COLUMNS
    " FROM file_upload_intents WHERE workspace_id = $1::uuid AND "
    "project_id IS NOT DISTINCT FROM $2 AND actor_user_id = $3::uuid AND idempotency_key = $4 "
    "FOR UPDATE";

// Unlocked read used by Get. It runs outside any transaction.
constexpr std::string_view kSelect =
    "SELECT " QOR_INTENT_COLUMNS
    " FROM file_upload_intents WHERE id = $1 AND workspace_id = $2::uuid AND "
    "project_id IS NOT DISTINCT FROM $3";

constexpr std::string_view kSelectForUpdate =
    "SELECT " QOR_INTENT_COLUMNS
    " FROM file_upload_intents WHERE id = $1 AND workspace_id = $2::uuid AND "
    "project_id IS NOT DISTINCT FROM $3 FOR UPDATE";

// Ignores scope on purpose, so Get can tell an id that lives in another scope from one that does
// not exist at all.
constexpr std::string_view kExists = "SELECT EXISTS (SELECT 1 FROM file_upload_intents WHERE id = $1)";

// The status = 'pending' guard makes the update return no row when the intent has already left
// pending. The verification time is also written as updated_at.
constexpr std::string_view kMarkVerified =
    "UPDATE file_upload_intents SET status = 'verified', verified_etag = $4, verified_at = $5, "
    "updated_at = $5 WHERE id = $1 AND workspace_id = $2::uuid AND "
    "project_id IS NOT DISTINCT FROM $3 AND status = 'pending' RETURNING " QOR_INTENT_COLUMNS;

// Unlike kMarkVerified, the timestamps here come from the database clock (now()).
constexpr std::string_view kMarkAborted =
    "UPDATE file_upload_intents SET status = 'aborted', aborted_at = now(), updated_at = now() "
    "WHERE id = $1 AND workspace_id = $2::uuid AND project_id IS NOT DISTINCT FROM $3 AND "
    "status = 'pending' RETURNING " QOR_INTENT_COLUMNS;

#undef QOR_INTENT_COLUMNS

// Longest allowed gap between issued_at and expires_at.
constexpr qor::Nanos kMaximumWindow = std::chrono::minutes(15);
// retention_until is written as expires_at plus these 30 days.
constexpr qor::Nanos kRetention = std::chrono::hours(24 * 30);

// Serialization failures (40001) under this level become ErrConflict through ClassifyPostgresError
// and are not retried.
const qor::pg::TxOptions kSerializable{qor::pg::Isolation::kSerializable};

// An empty project id is sent as SQL NULL. ScanUploadIntent turns NULL back into "", so an empty
// project survives a round trip.
qor::pg::Param ProjectParam(const Scope& scope) {
  if (scope.project_id.empty()) return qor::pg::Param(std::nullopt);
  return qor::pg::Param(scope.project_id);
}

// The workspace id must pass both the general scope pattern and the UUID shape, because the column
// is cast to uuid.
bool ValidPostgresScope(const Scope& scope) {
  return ValidScope(scope) && DatabaseUUIDMatches(scope.workspace_id);
}

// Checks are cheap and local, so they run before any database work. Example window: issued
// 10:00:00 and expires 10:15:00 passes, while expires 10:15:01 is over kMaximumWindow and fails.
// An intent that is already verified, or not pending, is refused.
bool ValidPostgresCreate(const IdempotencyScope& key, std::string_view fingerprint,
                         const UploadIntent& in) {
  if (!in.purpose.empty() &&
      !PurposeAllows(in.purpose, in.scope.project_id, in.content_type, in.size_bytes)) {
    return false;
  }
  if (!ValidPostgresScope(key.scope) || !DatabaseUUIDMatches(key.actor_id) ||
      !ValidIdempotencyKey(key.key)) {
    return false;
  }
  if (!(key.scope == in.scope) || key.actor_id != in.actor_id) return false;
  if (!ValidIntentID(in.id) || !ValidStorageKey(in.object_key) || !ValidFileName(in.file_name)) {
    return false;
  }
  if (in.content_type.size() >= 256 || !CanonicalContentType(in.content_type)) return false;
  if (in.size_bytes <= 0) return false;
  if (!ValidLowerHex64(fingerprint) || !ValidLowerHex64(in.checksum_sha256)) return false;
  if (in.issued_at == qor::Time{} || in.expires_at <= in.issued_at ||
      in.expires_at - in.issued_at > kMaximumWindow) {
    return false;
  }
  return in.status == kStatusPending && !in.verified;
}

// The first row of rows as an intent row, or nullopt when there is none.
qor::Result<std::optional<UploadIntentRow>> FirstIntent(const qor::Result<qor::pg::Rows>& rows) {
  // Query errors are classified here. Scan errors come back already classified by
  // ScanUploadIntent.
  if (!rows) return Fail(ClassifyPostgresError(rows.error()));
  if (rows->empty()) return std::optional<UploadIntentRow>();
  auto row = ScanUploadIntent(rows->front());
  if (!row) return Fail(row.error());
  return std::optional<UploadIntentRow>(std::move(*row));
}

// The comma fold checks results left to right and records only the first failure. Later failures
// are ignored, and nullopt means every result succeeded.
template <class... R>
std::optional<qor::Error> FirstError(const R&... results) {
  std::optional<qor::Error> first;
  ((!first && !results ? (first = results.error(), 0) : 0), ...);
  return first;
}

// The intent's row, locked until tx ends; ErrNotFound when there is none in scope.
qor::Result<UploadIntent> LockIntent(const qor::Ctx& ctx, qor::pg::Tx& tx, const Scope& scope,
                                     const std::string& id) {
  auto found =
      FirstIntent(tx.Query(ctx, kSelectForUpdate, {id, scope.workspace_id, ProjectParam(scope)}));
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return std::move((*found)->intent);
}

// Commit errors go through the same classification, so a serialization failure at commit time
// reaches callers as ErrConflict.
qor::Status Commit(const qor::Ctx& ctx, qor::pg::Tx& tx) {
  if (auto st = tx.Commit(ctx); !st) return Fail(ClassifyPostgresError(st.error()));
  return qor::Ok();
}

}  // namespace

// The returned object keeps a reference to *pool, so the pool must outlive it.
qor::Result<std::unique_ptr<Postgres>> NewPostgres(qor::pg::Pool* pool) {
  if (pool == nullptr) {
    return Fail(qor::Error(qor::ErrorKind::kInvalidArgument,
                           "file upload intent database is required"));
  }
  return std::make_unique<Postgres>(*pool);
}

// ErrNoRows is checked before the SQLSTATE list. Any code not in the list passes through
// untouched.
qor::Error ClassifyPostgresError(const qor::Error& err) {
  if (err.Is(qor::pg::ErrNoRows)) return ErrNotFound;
  for (std::string_view code :
       {qor::pg::kNotNullViolation, qor::pg::kForeignKeyViolation, qor::pg::kUniqueViolation,
        qor::pg::kCheckViolation, qor::pg::kExclusionViolation, qor::pg::kSerializationFailure}) {
    if (qor::pg::HasSqlState(err, code)) return ErrConflict;
  }
  return err;
}

// Every column is read before any result is checked, so the error reported is the first failing
// column in index order.
qor::Result<UploadIntentRow> ScanUploadIntent(const qor::pg::Row& row) {
  UploadIntentRow out;
  UploadIntent& in = out.intent;
  auto id = row.Get<std::string>(0);
  auto workspace = row.Get<std::string>(1);
  auto project = row.Get<std::optional<std::string>>(2);
  auto actor = row.Get<std::string>(3);
  auto fingerprint = row.Get<std::string>(4);
  auto key = row.Get<std::string>(5);
  auto name = row.Get<std::string>(6);
  auto type = row.Get<std::string>(7);
  auto size = row.Get<std::int64_t>(8);
  auto checksum = row.Get<std::string>(9);
  auto issued = row.Get<qor::Time>(10);
  auto expires = row.Get<qor::Time>(11);
  auto status = row.Get<std::string>(12);
  auto etag = row.Get<std::optional<std::string>>(13);
  auto verified_at = row.Get<std::optional<qor::Time>>(14);
  auto purpose = row.Get<std::string>(15);
  if (auto e = FirstError(id, workspace, project, actor, fingerprint, key, name, type, size,
                          checksum, issued, expires, status, etag, verified_at, purpose)) {
    return Fail(ClassifyPostgresError(*e));
  }
  in.id = std::move(*id);
  in.scope.workspace_id = std::move(*workspace);
  in.scope.project_id = project->value_or("");
  in.actor_id = std::move(*actor);
  out.fingerprint = std::move(*fingerprint);
  in.object_key = std::move(*key);
  in.file_name = std::move(*name);
  in.content_type = std::move(*type);
  in.size_bytes = *size;
  in.checksum_sha256 = std::move(*checksum);
  in.issued_at = *issued;
  in.expires_at = *expires;
  in.status = std::move(*status);
  in.purpose = std::move(*purpose);
  // A verified row must carry both etag and verified_at, and its VerifiedObject is rebuilt from
  // the intent's own fields. Any other status must have both columns NULL, otherwise the row is
  // treated as inconsistent (ErrConflict).
  if (in.status == kStatusVerified) {
    if (!*etag || !*verified_at) return Fail(ErrConflict);
    VerifiedObject v;
    v.purpose = in.purpose;
    v.intent_id = in.id;
    v.workspace_id = in.scope.workspace_id;
    v.project_id = in.scope.project_id;
    v.storage_key = in.object_key;
    v.file_name = in.file_name;
    v.content_type = in.content_type;
    v.size_bytes = in.size_bytes;
    v.checksum_sha256 = in.checksum_sha256;
    v.etag = **etag;
    v.verified_at = **verified_at;
    in.verified = std::move(v);
  } else if (*etag || *verified_at) {
    return Fail(ErrConflict);
  }
  return out;
}

// The bool in the result is true for a fresh insert and false for a replay of the same idempotency
// key, in which case the stored intent is returned.
qor::Result<std::pair<UploadIntent, bool>> Postgres::Create(const qor::Ctx& ctx,
                                                            const IdempotencyScope& key,
                                                            std::string_view fingerprint,
                                                            const UploadIntent& in) {
  if (!ValidPostgresCreate(key, fingerprint, in)) return Fail(ErrInvalidRequest);
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return Fail(ClassifyPostgresError(tx.error()));
  auto inserted = FirstIntent(tx->Query(
      ctx, kInsert,
      {in.id, in.scope.workspace_id, ProjectParam(in.scope), in.actor_id, key.key,
       std::string(fingerprint), in.object_key, in.file_name, in.content_type, in.size_bytes,
       in.checksum_sha256, in.issued_at, in.expires_at, in.expires_at + kRetention,
       in.purpose}));
  // Only a failed query ends here. An insert that returned no row still succeeds as an empty
  // optional.
  if (!inserted) return Fail(inserted.error());
  if (*inserted) {
    if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
    return std::pair<UploadIntent, bool>((*inserted)->intent, true);
  }
  // Runs in the same transaction and locks the row under the key, so a concurrent Create with this
  // key serializes against this one.
  auto existing = FirstIntent(tx->Query(
      ctx, kSelectByKey, {key.scope.workspace_id, ProjectParam(key.scope), key.actor_id, key.key}));
  if (!existing) return Fail(existing.error());
  // Nothing under this key: the insert met an existing id or storage key.
  if (!*existing) return Fail(ErrConflict);
  const UploadIntentRow& row = **existing;
  const UploadIntent& stored = row.intent;
  // id, storage key, issued_at and expires_at are not compared. A retry that carries a fresh id
  // and fresh times with the same fingerprint and fields gets the originally stored intent back,
  // with its original id.
  if (row.fingerprint != fingerprint || stored.purpose != in.purpose ||
      !(stored.scope == in.scope) || stored.actor_id != in.actor_id ||
      stored.file_name != in.file_name || stored.content_type != in.content_type ||
      stored.size_bytes != in.size_bytes || stored.checksum_sha256 != in.checksum_sha256) {
    return Fail(ErrConflict);
  }
  // The replay path still commits, so a serialization failure found at commit time surfaces as
  // ErrConflict.
  if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
  return std::pair<UploadIntent, bool>(stored, false);
}

qor::Result<UploadIntent> Postgres::Get(const qor::Ctx& ctx, const Scope& scope,
                                        std::string_view intent_id) {
  // Get needs no idempotency key. Its validation covers only the scope and the id.
  if (!ValidPostgresScope(scope) || !ValidIntentID(intent_id)) return Fail(ErrInvalidRequest);
  auto found = FirstIntent(
      pool_.Query(ctx, kSelect, {std::string(intent_id), scope.workspace_id, ProjectParam(scope)}));
  if (!found) return Fail(found.error());
  if (*found) return (*found)->intent;
  // Reached only when the scoped read found nothing. The id-only check turns that into
  // ErrScopeMismatch when the id exists elsewhere.
  auto exists = pool_.QueryRow(ctx, kExists, {std::string(intent_id)});
  if (!exists) return Fail(ClassifyPostgresError(exists.error()));
  auto any = exists->Get<bool>(0);
  // A failure to decode the bool is returned without classification.
  if (!any) return Fail(any.error());
  return Fail(*any ? ErrScopeMismatch : ErrNotFound);
}

// Repeatable: a pending intent is verified once, and a later call with an equal VerifiedObject
// returns the stored intent unchanged. Every other status is ErrConflict.
qor::Result<UploadIntent> Postgres::MarkVerified(const qor::Ctx& ctx, const Scope& scope,
                                                 std::string_view intent_id,
                                                 const VerifiedObject& verified) {
  if (!ValidPostgresScope(scope) || !ValidIntentID(intent_id)) return Fail(ErrInvalidRequest);
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return Fail(ClassifyPostgresError(tx.error()));
  const std::string id(intent_id);
  auto locked = LockIntent(ctx, *tx, scope, id);
  if (!locked) return Fail(locked.error());
  const UploadIntent& row = *locked;
  if (row.status == kStatusPending) {
    // The etag must already be in cleaned form, with no surrounding spaces or quotes. verified_at
    // must fall in [issued_at, expires_at); with issued 10:00 and expires 10:15, a time of exactly
    // 10:15 is refused.
    if (!VerifiedMatchesIntent(verified, row) || verified.etag != CleanETag(verified.etag) ||
        verified.verified_at < row.issued_at || !(verified.verified_at < row.expires_at)) {
      return Fail(ErrConflict);
    }
    auto updated = FirstIntent(tx->Query(
        ctx, kMarkVerified,
        {id, scope.workspace_id, ProjectParam(scope), verified.etag, verified.verified_at}));
    if (!updated) return Fail(updated.error());
    // The row is locked, so this only happens when the status guard in kMarkVerified fails to
    // match.
    if (!*updated) return Fail(ErrConflict);
    if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
    return (*updated)->intent;
  }
  if (row.status == kStatusVerified) {
    // A repeat must match the stored verification field for field, etag and time included.
    if (!row.verified || !(*row.verified == verified)) return Fail(ErrConflict);
    if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
    return row;
  }
  return Fail(ErrConflict);
}

// A verified or already aborted intent is returned as it is, without error. Aborting a verified
// intent therefore leaves it verified and returns it.
qor::Result<UploadIntent> Postgres::MarkAborted(const qor::Ctx& ctx, const Scope& scope,
                                                std::string_view intent_id) {
  if (!ValidPostgresScope(scope) || !ValidIntentID(intent_id)) return Fail(ErrInvalidRequest);
  auto tx = pool_.Begin(ctx, kSerializable);
  if (!tx) return Fail(ClassifyPostgresError(tx.error()));
  const std::string id(intent_id);
  auto locked = LockIntent(ctx, *tx, scope, id);
  if (!locked) return Fail(locked.error());
  const UploadIntent& row = *locked;
  if (row.status == kStatusVerified || row.status == kStatusAborted) {
    if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
    return row;
  }
  // A status outside pending, verified and aborted is treated as a conflict rather than
  // overwritten.
  if (row.status != kStatusPending) return Fail(ErrConflict);
  auto updated =
      FirstIntent(tx->Query(ctx, kMarkAborted, {id, scope.workspace_id, ProjectParam(scope)}));
  if (!updated) return Fail(updated.error());
  if (!*updated) return Fail(ErrConflict);
  if (auto st = Commit(ctx, *tx); !st) return Fail(st.error());
  return (*updated)->intent;
}

}  // namespace keelhouse::filestorage
