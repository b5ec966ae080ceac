/*
 * Keeps project memberships in Postgres and wraps them in Service methods that authorize before
 * touching the database. Upsert and remove each run in one event-mutation transaction. The steps
 * are: read the target's realtime generation, change the membership row, raise the project
 * version, append an event carrying that version, enqueue a revocation of the earlier generation,
 * then commit. Removal also walks the target's queued or running agent runs in the project,
 * cancelling those never handed to a runtime and flagging the rest to stop, and the service wakes
 * the run workers after a successful removal. Listing is a single pool query outside any
 * transaction.
 */
#include "services/keelhouse/internal/collaboration/project_members.hpp"

#include <cstdint>
#include <utility>

#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/agent_runs.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Joins users for e-mail and name. Members created in the same instant still come back in a fixed
// order because ties fall to user_id.
constexpr std::string_view kListMembers =
    "SELECT m.project_id, m.user_id::text, m.role, u.email, u.name, m.created_at "
    "FROM project_memberships m JOIN users u ON u.id = m.user_id "
    "WHERE m.workspace_id = $1::uuid AND m.project_id = $2 "
    "ORDER BY m.created_at, m.user_id";

// Only a workspace member can be added: the row is selected from the membership.
constexpr std::string_view kUpsertMember =
    "INSERT INTO project_memberships (workspace_id, project_id, user_id, role) "
    "SELECT wm.workspace_id, $2, wm.user_id, $4 FROM workspace_memberships wm "
    "WHERE wm.workspace_id = $1::uuid AND wm.user_id = $3::uuid "
    "ON CONFLICT (project_id, user_id) DO UPDATE SET role = EXCLUDED.role "
    "RETURNING project_id, user_id::text, role, created_at";

// Read separately because the upsert's RETURNING only yields membership columns.
constexpr std::string_view kUserProfile = "SELECT email, name FROM users WHERE id = $1::uuid";

// Raised once per member change; the new value becomes the aggregate_version of the member event.
// A workspace/project pair with no project row returns no row here.
constexpr std::string_view kRaiseProjectVersion =
    "UPDATE projects SET version = version + 1 WHERE workspace_id = $1::uuid AND id = $2 "
    "RETURNING version";

// The (project_id, user_id) conflict key of the upsert means this matches at most one row, so the
// affected count is 0 or 1.
constexpr std::string_view kDeleteMember =
    "DELETE FROM project_memberships "
    "WHERE workspace_id = $1::uuid AND project_id = $2 AND user_id = $3::uuid";

// A run's project is its session's, or the project of the session's channel.
constexpr std::string_view kLockMemberRuns =
    "SELECT r.id, r.agent_id, r.session_id, r.status, d.status, d.attempts, d.runtime_accepted "
    "FROM agent_runs r "
    "JOIN agent_run_dispatches d ON d.workspace_id = r.workspace_id "
    "AND d.agent_id = r.agent_id AND d.run_id = r.id "
    "JOIN agent_sessions s ON s.workspace_id = r.workspace_id "
    "AND s.agent_id = r.agent_id AND s.id = r.session_id "
    "LEFT JOIN channels c ON c.workspace_id = s.workspace_id AND c.id = s.channel_id "
    "WHERE r.workspace_id = $1::uuid AND r.created_by = $3::uuid "
    "AND r.status IN ('queued', 'running') AND COALESCE(s.project_id, c.project_id) = $2 "
    "ORDER BY r.created_at, r.id FOR UPDATE OF r, d";

// The RETURNING column list is appended at run time from kAgentRunColumns so ScanRun can read the
// cancelled run. The status = 'queued' guard only matches runs the lock query found queued.
constexpr std::string_view kCancelRunHead =
    "UPDATE agent_runs SET status = 'cancelled', "
    "error = '{\"code\":\"authorization_revoked\"}'::jsonb, completed_at = now(), "
    "version = version + 1 "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 AND status = 'queued' "
    "RETURNING ";

// Clears the lease and marks both the dispatch and its runtime status cancelled, matching the
// cancelled run row.
constexpr std::string_view kProjectMembersCancelDispatch =
    "UPDATE agent_run_dispatches SET status = 'cancelled', lease_until = NULL, "
    "last_error = 'authorization_revoked', runtime_status = 'cancelled', updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

// Leaves the run's own status untouched; only flags the dispatch row, records who asked and moves
// next_attempt_at to now.
constexpr std::string_view kProjectMembersRequestStop =
    "UPDATE agent_run_dispatches SET stop_requested = true, stop_requested_by = $4::uuid, "
    "next_attempt_at = now(), updated_at = now() "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND run_id = $3";

// One row of kLockMemberRuns. Every row is copied into one of these before the first update runs.
// status is the run's, dispatch_status the dispatch row's.
struct PendingRun {
  std::string id;
  std::string agent_id;
  std::string session_id;
  std::string status;
  std::string dispatch_status;
  int64_t attempts = 0;
  bool runtime_accepted = false;
};

// A user id that is no UUID names no workspace member; refused before it reaches SQL as a
// failing cast.
bool MemberIDValid(std::string_view user_id) {
  // Either letter case is accepted, so upper-case ids pass too.
  return qor::crypto::IsUuidText(user_id, {.letter_case = qor::crypto::UuidRule::Case::kEither});
}

// Returns the version after the increment.
Result<int64_t> RaiseProjectVersion(const Ctx& ctx, qor::pg::Tx& tx,
                                    std::string_view workspace_id,
                                    std::string_view project_id) {
  auto row = tx.QueryRow(ctx, kRaiseProjectVersion, {workspace_id, project_id});
  if (!row) return qor::Fail(Classify(row.error()), "raise project version");
  auto version = row->Get<int64_t>(0);
  if (!version) return qor::Fail(version.error(), "raise project version");
  return *version;
}

// The project id serves as scope, project and aggregate id, so member events sit on the project's
// stream under its raised version.
EventInput MemberEvent(const EventTemplate& t, std::string_view project_id, int64_t version,
                       std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(project_id);
  in.project_id = std::string(project_id);
  in.aggregate_id = std::string(project_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

// The revocation of the target's generation from before the change, written with the
// actor in the same transaction.
Result<RealtimeRevocation> WriteRevocation(const Ctx& ctx, qor::pg::Tx& tx,
                                           std::string_view workspace_id,
                                           std::string_view user_id, std::string generation,
                                           std::string_view actor_user_id) {
  // The revocation time is taken through the same transaction as the change.
  auto now = RealtimeMutationTimestamp(ctx, tx);
  if (!now) return qor::Fail(now.error());
  // Only the workspace is set in the scope; project_id stays empty, which the tests check.
  RealtimeRevocation rev;
  rev.target_user_id = std::string(user_id);
  rev.generation = std::move(generation);
  rev.scope.workspace_id = std::string(workspace_id);
  rev.revoked_at = *now;
  // The revocation is passed by pointer, and the returned copy is the one the enqueue saw; tests
  // read a non-empty outbox_id from it.
  if (auto s = EnqueueRealtimeRevocation(ctx, tx, actor_user_id, &rev); !s) {
    return qor::Fail(s.error());
  }
  return rev;
}

}  // namespace

// email and name are left out when empty, so a member read without the users join writes no empty
// strings.
void WriteJson(qor::json::Writer& w, const ProjectMember& m) {
  w.BeginObject();
  w.Key("projectId").String(m.project_id);
  w.Key("userId").String(m.user_id);
  w.Key("role").String(m.role);
  if (!m.email.empty()) w.Key("email").String(m.email);
  if (!m.name.empty()) w.Key("name").String(m.name);
  w.Key("createdAt").Time(m.created_at);
  w.EndObject();
}

// Reads the same keys WriteJson writes; a missing email or name leaves the field as it was.
void DecodeJson(qor::json::ObjectReader& o, ProjectMember& m) {
  o.Field("projectId", m.project_id);
  o.Field("userId", m.user_id);
  o.Field("role", m.role);
  o.Field("email", m.email);
  o.Field("name", m.name);
  o.Field("createdAt", m.created_at);
}

bool ValidProjectRole(std::string_view role) {
  return role == "manager" || role == "contributor" || role == "viewer";
}

Result<std::vector<ProjectMember>> ListProjectMembers(Postgres& db, const Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view project_id) {
  // A failed query goes through Classify; an unknown project just yields zero rows and an empty
  // vector.
  auto rows = db.pool().Query(ctx, kListMembers, {workspace_id, project_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list project members");
  std::vector<ProjectMember> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    ProjectMember m;
    m.project_id = std::string(row.Text(0));
    m.user_id = std::string(row.Text(1));
    m.role = std::string(row.Text(2));
    m.email = std::string(row.Text(3));
    m.name = std::string(row.Text(4));
    // One unreadable timestamp fails the whole list rather than skipping the row.
    auto at = row.Get<qor::Time>(5);
    if (!at) return qor::Fail(at.error(), "list project members");
    m.created_at = *at;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::pair<ProjectMember, RealtimeRevocation>> UpsertProjectMember(
    Postgres& db, const Ctx& ctx, std::string_view workspace_id, std::string_view project_id,
    std::string_view user_id, std::string_view actor_user_id, std::string_view role) {
  // A malformed id gives ErrNotFound before any transaction is opened.
  if (!MemberIDValid(user_id)) return qor::Fail(domain::ErrNotFound, "upsert project member");
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Read before the membership changes so the revocation covers the rights the user held until
  // now.
  auto generation = LockRealtimeGeneration(ctx, *tx, workspace_id, user_id);
  if (!generation) return qor::Fail(generation.error());
  // The INSERT ... SELECT yields no row when the user is not a workspace member, which the empty
  // check turns into ErrNotFound. Returning before Commit leaves nothing committed.
  auto rows = tx->Query(ctx, kUpsertMember, {workspace_id, project_id, user_id, role});
  if (!rows) return qor::Fail(Classify(rows.error()), "upsert project member");
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "upsert project member");
  ProjectMember m;
  const qor::pg::Row row = rows->front();
  m.project_id = std::string(row.Text(0));
  m.user_id = std::string(row.Text(1));
  m.role = std::string(row.Text(2));
  auto at = row.Get<qor::Time>(3);
  if (!at) return qor::Fail(at.error(), "upsert project member");
  m.created_at = *at;
  // Fills e-mail and name so the event payload and the returned member match what the list query
  // would show.
  auto profile = tx->QueryRow(ctx, kUserProfile, {user_id});
  if (!profile) return qor::Fail(Classify(profile.error()), "read member profile");
  m.email = std::string(profile->Text(0));
  m.name = std::string(profile->Text(1));
  // The event payload is the full member record, profile included, encoded after the version is
  // known.
  auto version = RaiseProjectVersion(ctx, *tx, workspace_id, project_id);
  if (!version) return qor::Fail(version.error());
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           MemberEvent(kProjectMemberUpdated, project_id, *version,
                                       actor_user_id, EncodeRecord(m)));
  if (!event) return qor::Fail(event.error());
  // Written on every upsert, even when the role is unchanged.
  auto rev = WriteRevocation(ctx, *tx, workspace_id, user_id, std::move(*generation),
                             actor_user_id);
  if (!rev) return qor::Fail(rev.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "upsert project member");
  return std::pair<ProjectMember, RealtimeRevocation>(std::move(m), std::move(*rev));
}

Result<RealtimeRevocation> RemoveProjectMember(Postgres& db, const Ctx& ctx,
                                               std::string_view workspace_id,
                                               std::string_view project_id,
                                               std::string_view user_id,
                                               std::string_view actor_user_id) {
  if (!MemberIDValid(user_id)) return qor::Fail(domain::ErrNotFound, "remove project member");
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto generation = LockRealtimeGeneration(ctx, *tx, workspace_id, user_id);
  if (!generation) return qor::Fail(generation.error());
  // The result is the affected row count.
  auto deleted = tx->Exec(ctx, kDeleteMember, {workspace_id, project_id, user_id});
  if (!deleted) return qor::Fail(Classify(deleted.error()), "remove project member");
  // Zero rows means no such membership, whether never added or already removed.
  if (*deleted != 1) return qor::Fail(domain::ErrNotFound, "remove project member");
  // Runs are revoked after the delete and before the version bump, all in this transaction, so a
  // failure here undoes the delete too.
  if (auto s = RevokeProjectMemberRuns(ctx, *tx, workspace_id, project_id, user_id,
                                       actor_user_id);
      !s) {
    return qor::Fail(s.error());
  }
  auto version = RaiseProjectVersion(ctx, *tx, workspace_id, project_id);
  if (!version) return qor::Fail(version.error());
  // The removal payload carries only the two ids.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("projectId").String(project_id);
  w.Key("userId").String(user_id);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           MemberEvent(kProjectMemberRemoved, project_id, *version,
                                       actor_user_id, std::move(payload)));
  if (!event) return qor::Fail(event.error());
  auto rev = WriteRevocation(ctx, *tx, workspace_id, user_id, std::move(*generation),
                             actor_user_id);
  if (!rev) return qor::Fail(rev.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "remove project member");
  return std::move(*rev);
}

Status RevokeProjectMemberRuns(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                               std::string_view project_id, std::string_view user_id,
                               std::string_view actor_user_id) {
  // FOR UPDATE holds each run and dispatch row until commit, so the statuses read here cannot
  // change before the updates below.
  auto rows = tx.Query(ctx, kLockMemberRuns, {workspace_id, project_id, user_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "lock member runs");
  std::vector<PendingRun> pending;
  pending.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    PendingRun p;
    p.id = std::string(row.Text(0));
    p.agent_id = std::string(row.Text(1));
    p.session_id = std::string(row.Text(2));
    p.status = std::string(row.Text(3));
    p.dispatch_status = std::string(row.Text(4));
    auto attempts = row.Get<int64_t>(5);
    auto accepted = row.Get<bool>(6);
    // A NULL or non-numeric attempts or accepted value aborts the whole revocation.
    if (!attempts || !accepted) {
      return qor::Fail(qor::ErrorKind::kInternal, "lock member runs: malformed row");
    }
    p.attempts = *attempts;
    p.runtime_accepted = *accepted;
    pending.push_back(std::move(p));
  }
  // Built once, outside the loop, from the head and the shared run column list.
  const std::string cancel_run = std::string(kCancelRunHead) + std::string(kAgentRunColumns);
  for (const PendingRun& p : pending) {
    // Example: queued, pending, attempts 1, not accepted is not never-dispatched, so it only gets
    // a stop request. Queued, pending, attempts 0, not accepted is cancelled outright.
    bool never_dispatched = p.status == "queued" && p.dispatch_status == "pending" &&
                            p.attempts == 0 && !p.runtime_accepted;
    if (!never_dispatched) {
      auto n =
          tx.Exec(ctx, kProjectMembersRequestStop, {workspace_id, p.agent_id, p.id, actor_user_id});
      if (!n) return qor::Fail(Classify(n.error()), "request run stop");
      continue;
    }
    // The lock guarantees the run is still queued, so the guarded update finds it and returns one
    // row.
    auto row = tx.QueryRow(ctx, cancel_run, {workspace_id, p.agent_id, p.id});
    if (!row) return qor::Fail(Classify(row.error()), "cancel run");
    // The scanned run carries the raised version, used as the event's aggregate_version.
    auto run = ScanRun(*row);
    if (!run) return qor::Fail(run.error());
    auto n = tx.Exec(ctx, kProjectMembersCancelDispatch, {workspace_id, p.agent_id, p.id});
    if (!n) return qor::Fail(Classify(n.error()), "cancel run dispatch");
    // The stop event is scoped to the run's session, not the project.
    EventInput in = NewEventInput(kAgentRunStopped);
    in.scope_id = p.session_id;
    in.project_id = std::string(project_id);
    in.aggregate_id = p.id;
    in.aggregate_version = run->version;
    in.actor_user_id = std::string(actor_user_id);
    in.payload = EncodeRecord(*run);
    auto event = AppendEvent(ctx, tx, workspace_id, in);
    if (!event) return qor::Fail(event.error());
  }
  return qor::Ok();
}

namespace {

ResourceScope ProjectOf(std::string_view workspace_id, std::string_view project_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  return scope;
}

}  // namespace

// Needs only project read permission.
Result<std::vector<ProjectMember>> Service::ListProjectMembers(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view project_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectRead,
                                      ProjectOf(workspace_id, project_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListProjectMembers(*repository_, ctx, workspace_id, project_id);
}

Result<std::pair<ProjectMember, RealtimeRevocation>> Service::UpsertProjectMember(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view project_id, std::string_view user_id, std::string_view role) {
  // The role is checked before authorization, so an invalid role gives ErrConflict even to a
  // caller who could not manage the project.
  if (!ValidProjectRole(role)) return qor::Fail(domain::ErrConflict);
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectManage,
                                      ProjectOf(workspace_id, project_id));
      !s) {
    return qor::Fail(s.error());
  }
  // The acting user is the principal, recorded on the event and revocation.
  return collaboration::UpsertProjectMember(*repository_, ctx, workspace_id, project_id, user_id,
                                            principal.user_id, role);
}

Result<RealtimeRevocation> Service::RemoveProjectMember(const Ctx& ctx,
                                                        const domain::Principal& principal,
                                                        std::string_view workspace_id,
                                                        std::string_view project_id,
                                                        std::string_view user_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionProjectManage,
                                      ProjectOf(workspace_id, project_id));
      !s) {
    return qor::Fail(s.error());
  }
  // The acting principal is also the recorded stop requester on each flagged dispatch.
  auto rev = collaboration::RemoveProjectMember(*repository_, ctx, workspace_id, project_id,
                                                user_id, principal.user_id);
  // The stop requests written in the transaction are acted on at once.
  if (rev) WakeAgentRuns();
  return rev;
}

}  // namespace keelhouse::collaboration
