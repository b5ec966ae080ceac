/*
 * Writes to the realtime revocation outbox and reads what those writes need, all inside a caller's
 * open Postgres transaction. LockRealtimeGeneration reads the member's access generation under a
 * row lock, and RealtimeMutationTimestamp reads the database's wall clock.
 * EnqueueRealtimeRevocation inserts a row, or merges into one already written in the same
 * transaction, and copies back the stored id, generation and time. The tests lock the generation
 * before changing the membership and then enqueue with it, so the recorded generation is the one
 * from before the change.
 */
#include "services/keelhouse/internal/collaboration/revocations.hpp"

#include <optional>

#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// FOR UPDATE holds the membership row until the transaction ends, so no concurrent transaction can
// change the generation read here before the revocation is written.
constexpr std::string_view kLockGeneration =
    "SELECT realtime_access_generation FROM workspace_memberships "
    "WHERE workspace_id = $1 AND user_id = $2 FOR UPDATE";

// clock_timestamp() advances within a transaction, unlike now(), so separate mutations in one
// transaction get distinct, increasing times.
constexpr std::string_view kClockTimestamp = "SELECT clock_timestamp()";

// A trigger of this transaction may have written the member's row already (a generation
// rotation or a membership delete); that row keeps its id and the generation it recorded.
constexpr std::string_view kInsertRevocation =
    "INSERT INTO collaboration_realtime_revocation_outbox (workspace_id, actor_user_id, "
    "target_user_id, generation, scope, revoked_at) "
    "VALUES ($1, $2, $3, $4, $5::jsonb, COALESCE($6::timestamptz, clock_timestamp())) "
    "ON CONFLICT (transaction_id, workspace_id, target_user_id) DO UPDATE SET "
    "actor_user_id = EXCLUDED.actor_user_id, scope = EXCLUDED.scope, "
    "revoked_at = EXCLUDED.revoked_at "
    "RETURNING id, generation, revoked_at";

}  // namespace

qor::Result<std::string> LockRealtimeGeneration(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                                std::string_view workspace_id,
                                                std::string_view user_id) {
  auto row = tx.QueryRow(ctx, kLockGeneration, {workspace_id, user_id});
  // A failed query goes through Classify; the pgtest expects a non-member to come back as
  // domain::ErrNotFound. A failed column read passes its error on unclassified.
  if (!row) return Fail(Classify(row.error()), "lock realtime generation");
  auto generation = row->Get<std::string>(0);
  if (!generation) return Fail(generation.error(), "lock realtime generation");
  return std::move(*generation);
}

qor::Result<qor::Time> RealtimeMutationTimestamp(const qor::Ctx& ctx, qor::pg::Tx& tx) {
  auto row = tx.QueryRow(ctx, kClockTimestamp);
  if (!row) return Fail(Classify(row.error()), "realtime mutation timestamp");
  auto t = row->Get<qor::Time>(0);
  if (!t) return Fail(t.error(), "realtime mutation timestamp");
  return *t;
}

qor::Status EnqueueRealtimeRevocation(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                      std::string_view actor_user_id,
                                      RealtimeRevocation* revocation) {
  // With no record or no generation, nothing is written and the record, scope included, is left
  // untouched.
  if (revocation == nullptr || revocation->generation.empty()) return qor::Ok();
  // Moving the workspace id out, resetting the scope and moving it back keeps only workspace_id.
  // This happens before the insert, so the caller's scope stays cut even if the insert fails.
  std::string workspace_id = std::move(revocation->scope.workspace_id);
  revocation->scope = ResourceScope();
  revocation->scope.workspace_id = std::move(workspace_id);
  std::string scope;
  qor::json::Writer w(scope);
  // The cut scope is serialized for the jsonb parameter; the pgtest expects it to equal an object
  // holding only workspaceId.
  WriteJson(w, revocation->scope);

  std::optional<std::string> actor;
  // A whitespace-only actor counts as empty and leaves actor as nullopt, which binds SQL NULL. For
  // example, "  " is stored as NULL, while " abc " is stored as "abc".
  if (std::string_view a = qor::text::TrimSpace(actor_user_id); !a.empty()) actor = std::string(a);
  // A record without a time (zero) takes the database clock rather than the epoch.
  auto row = tx.QueryRow(ctx, kInsertRevocation,
                         {revocation->scope.workspace_id, actor, revocation->target_user_id,
                          revocation->generation, scope,
                          revocation->revoked_at == qor::Time{}
                              ? qor::pg::Param(std::nullopt)
                              : qor::pg::Param(revocation->revoked_at)});
  if (!row) return Fail(Classify(row.error()), "enqueue realtime revocation");
  // The time column is read and checked first, and the record is only overwritten after it
  // succeeds, so on any failure outbox_id stays empty.
  auto revoked = row->Get<qor::Time>(2);
  if (!revoked) return Fail(revoked.error(), "enqueue realtime revocation");
  // After a merge these are the existing row's id and generation, not the ones passed in, because
  // the conflict update leaves both columns alone.
  revocation->outbox_id = std::string(row->Text(0));
  revocation->generation = std::string(row->Text(1));
  revocation->revoked_at = *revoked;
  return qor::Ok();
}

qor::Status EnqueueRealtimeRevocations(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view actor_user_id,
                                       std::vector<RealtimeRevocation>& revocations) {
  for (RealtimeRevocation& r : revocations) {
    // Earlier elements keep their filled outbox ids, while the failing one and those after it are
    // left as given, later scopes uncut; only a rollback discards the rows already written.
    if (qor::Status s = EnqueueRealtimeRevocation(ctx, tx, actor_user_id, &r); !s) return s;
  }
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
