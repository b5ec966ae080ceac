// The managed-state methods of the Service: the listener task, the long poll and the two
// snapshots.

#include <utility>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// A live, unarchived session of a live agent in which the user takes part, with exactly the
// scope's project and channel, and whose project the agent may work in.
constexpr std::string_view kSessionUsable =
    "SELECT EXISTS (SELECT 1 FROM agent_sessions s "
    "JOIN agent_session_participants p ON p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id = $4::uuid "
    "JOIN agents a ON a.workspace_id = s.workspace_id AND a.id = s.agent_id "
    "AND a.deleted_at IS NULL "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 "
    "AND s.archived_at IS NULL "
    "AND COALESCE(s.project_id, '') = $5 AND COALESCE(s.channel_id, '') = $6 "
    "AND (s.project_id IS NULL OR a.workspace_wide OR EXISTS (SELECT 1 "
    "FROM agent_project_grants g WHERE g.workspace_id = s.workspace_id "
    "AND g.agent_id = a.id AND g.project_id = s.project_id)))";

// Every member without a project; with one, its members plus the workspace's owners and
// admins (who see every project).
constexpr std::string_view kSelectMembers =
    "SELECT u.id::text,u.name,wm.role::text,COALESCE(pm.role,'') "
    "FROM workspace_memberships wm JOIN users u ON u.id = wm.user_id "
    "LEFT JOIN project_memberships pm ON pm.workspace_id = wm.workspace_id "
    "AND pm.user_id = wm.user_id AND pm.project_id = $2 "
    "WHERE wm.workspace_id = $1::uuid "
    "AND ($2 = '' OR pm.user_id IS NOT NULL OR wm.role IN ('owner', 'admin')) "
    "ORDER BY u.id";

// Lists connected, unrevoked installations of the workspace. When $3 (inspection) is true every
// one qualifies; otherwise only workspace-scoped ones and those whose project_id equals $2. A NULL
// project_id never equals $2, so with an empty project and no inspection only workspace-scoped
// rows remain. Rows are ordered by id, so repeated attempts list them in the same order.
constexpr std::string_view kSelectCandidates =
    "SELECT id, display_name, COALESCE(project_id, ''), scope_kind, version "
    "FROM connector_installations "
    "WHERE workspace_id = $1::uuid AND revoked_at IS NULL AND status = 'connected' "
    "AND ($3 OR scope_kind = 'workspace' OR project_id = $2) "
    "ORDER BY id";

// Inner attempts of one ReadManagedState call. When all three see the version move, the read fails
// with ErrConflict, which the retry hook in ManagedState and ManagedInventory may then repeat.
constexpr int kManagedStateAttempts = 3;

// Binds the scope and user to $1..$6 in the order the query expects. A database error is
// classified, but a bad column 0 is passed through as is. A false result is not an error here;
// ReadManagedState turns it into forbidden.
Result<bool> SessionUsable(Postgres& db, const Ctx& ctx, std::string_view user_id,
                           const ResourceScope& scope) {
  auto row = db.pool().QueryRow(ctx, kSessionUsable,
                                {scope.workspace_id, scope.agent_id, scope.session_id, user_id,
                                 scope.project_id, scope.channel_id});
  if (!row) return Fail(Classify(row.error()), "read managed session");
  auto usable = row->Get<bool>(0);
  if (!usable) return Fail(usable.error(), "read managed session");
  return *usable;
}

// One member per row, with columns copied in query order. project_role is empty for anyone without
// a project membership (the COALESCE), and an empty project_id returns every workspace member.
Result<std::vector<ManagedMember>> ManagedMembers(Postgres& db, const Ctx& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view project_id) {
  auto rows = db.pool().Query(ctx, kSelectMembers, {workspace_id, project_id});
  if (!rows) return Fail(Classify(rows.error()), "list managed members");
  std::vector<ManagedMember> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    ManagedMember m;
    m.id = std::string(row.Text(0));
    m.name = std::string(row.Text(1));
    m.workspace_role = std::string(row.Text(2));
    m.project_role = std::string(row.Text(3));
    out.push_back(std::move(m));
  }
  return out;
}

// Builds one connector per row with tool_names left empty; ReadManagedState fills them after
// access resolution. A version that does not read as int64 aborts the whole list rather than
// skipping the row.
Result<std::vector<ManagedConnector>> ManagedCandidates(Postgres& db, const Ctx& ctx,
                                                        std::string_view workspace_id,
                                                        std::string_view project_id,
                                                        bool inspection) {
  auto rows = db.pool().Query(ctx, kSelectCandidates, {workspace_id, project_id, inspection});
  if (!rows) return Fail(Classify(rows.error()), "list managed connectors");
  std::vector<ManagedConnector> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    ManagedConnector c;
    c.id = std::string(row.Text(0));
    c.name = std::string(row.Text(1));
    c.project_id = std::string(row.Text(2));
    c.scope = std::string(row.Text(3));
    auto version = row.Get<int64_t>(4);
    if (!version) return Fail(version.error(), "list managed connectors");
    c.version = *version;
    out.push_back(std::move(c));
  }
  return out;
}

// One snapshot read: up to three attempts, each bracketed by version reads, so the returned
// version is one at which every part was read.
Result<ManagedState> ReadManagedState(Postgres& db, const Authorizer& authorizer,
                                      ConnectorInstallationAccessResolver* connectors,
                                      const Ctx& ctx, const domain::Principal& principal,
                                      const ResourceScope& scope, bool inspection) {
  // Each attempt starts from a fresh state, so parts read in a discarded attempt never leak into
  // the returned one.
  for (int attempt = 0; attempt < kManagedStateAttempts; ++attempt) {
    ManagedState state;
    state.workspace_id = scope.workspace_id;
    state.agent_id = scope.agent_id;
    state.session_id = scope.session_id;
    // The opening version read comes before authorization and every part read, so any change
    // during the attempt shows up in the closing comparison.
    auto before = ManagedVersion(db, ctx, scope.workspace_id, scope.agent_id);
    if (!before) return Fail(before.error());
    // Authorization is checked again on every attempt, and a denial returns at once without
    // further attempts.
    if (auto s = authorizer.Authorize(ctx, principal, kActionAgentRead, scope); !s) {
      return Fail(s.error());
    }
    // An inspection (inventory) skips the session check and leaves members empty; only a state
    // read needs a usable session.
    if (!inspection) {
      // A state read with no session is refused before any query runs.
      if (scope.session_id.empty()) return Fail(domain::ErrForbidden, "managed state session");
      auto usable = SessionUsable(db, ctx, principal.user_id, scope);
      if (!usable) return Fail(usable.error());
      if (!*usable) return Fail(domain::ErrForbidden, "managed state session");
      auto members = ManagedMembers(db, ctx, scope.workspace_id, scope.project_id);
      if (!members) return Fail(members.error());
      state.members = std::move(*members);
    }
    auto candidates =
        ManagedCandidates(db, ctx, scope.workspace_id, scope.project_id, inspection);
    if (!candidates) return Fail(candidates.error());
    for (ManagedConnector& c : *candidates) {
      // This check sits inside the loop, so a missing resolver is an error only when at least one
      // candidate exists. With no candidates the state is returned without one.
      if (connectors == nullptr) {
        return Fail(qor::ErrorKind::kInternal,
                    "managed state: connector access resolution is not configured");
      }
      // Inspection resolves without session or project; a state read passes both, so tool names
      // follow the session's own scope.
      auto access = inspection ? connectors->InspectConnectorInstallation(
                                     ctx, principal, scope.workspace_id, c.id, scope.agent_id)
                               : connectors->ResolveConnectorInstallationAccess(
                                     ctx, principal, scope.workspace_id, c.id, scope.agent_id,
                                     scope.session_id, scope.project_id);
      if (!access) {
        // Forbidden or not-found installations are dropped silently, so the state lists only
        // connectors the principal can reach. Any other error fails the whole read.
        if (access.error().Is(domain::ErrForbidden) || access.error().Is(domain::ErrNotFound)) {
          continue;
        }
        return Fail(access.error());
      }
      c.tool_names = std::move(access->tool_names);
      state.connectors.push_back(std::move(c));
    }
    auto after = ManagedVersion(db, ctx, scope.workspace_id, scope.agent_id);
    if (!after) return Fail(after.error());
    // Equal versions make the result one version at which every part was read. For example, before
    // 5 and after 5 returns version 5; before 5 and after 6 starts the next attempt. The third
    // mismatch falls through to ErrConflict.
    if (*after == *before) {
      state.version = *before;
      return state;
    }
  }
  return Fail(domain::ErrConflict, "managed state changed while it was read");
}

}  // namespace

// Replaces both hooks at once. ManagedState and ManagedInventory read hooks.retry and
// hooks.connectors on every call, so an unset resolver fails any read that finds candidates, and
// an unset retry falls back to RetryManagedRead.
void Service::ConfigureManagedState(ManagedStateHooks hooks) {
  managed_state_.hooks = std::move(hooks);
}

// Gives the listener the repository pool's connection string rather than a pooled connection, and
// feeds the same hub that WaitManagedVersion and BeginManagedWait read.
Status Service::RunManagedNotifications(const Ctx& ctx) {
  return collaboration::RunManagedNotifications(ctx, repository_->pool().Config().conninfo,
                                                managed_state_.notifications);
}

ManagedNotifications& Service::managed_notifications() { return managed_state_.notifications; }

// The long poll: `after` is the version the caller already holds, and the wait is bounded by
// kManagedWaitTimeout.
Result<int64_t> Service::WaitManagedVersion(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id, int64_t after) {
  return collaboration::WaitManagedVersion(*repository_, managed_state_.notifications, ctx,
                                           workspace_id, agent_id, after, kManagedWaitTimeout);
}

// Takes the same inputs as WaitManagedVersion but passes no timeout.
Result<ManagedWaitStart> Service::BeginManagedWait(const Ctx& ctx, std::string_view workspace_id,
                                                   std::string_view agent_id, int64_t after) {
  return collaboration::BeginManagedWait(*repository_, managed_state_.notifications, ctx,
                                         workspace_id, agent_id, after);
}

// Reads the current version directly, with no authorization and no waiting.
Result<int64_t> Service::ReadManagedVersion(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id) {
  return collaboration::ManagedVersion(*repository_, ctx, workspace_id, agent_id);
}

Result<collaboration::ManagedState> Service::ManagedState(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          const ResourceScope& scope) {
  ManagedReadRetry retry = managed_state_.hooks.retry;
  if (!retry) retry = RetryManagedRead;
  // The lambda captures the arguments by reference, so the retry hook must call it before it
  // returns.
  return retry(ctx, [&] {
    return ReadManagedState(*repository_, *authorizer_, managed_state_.hooks.connectors, ctx,
                            principal, scope, /*inspection=*/false);
  });
}

Result<collaboration::ManagedState> Service::ManagedInventory(const Ctx& ctx,
                                                              const domain::Principal& principal,
                                                              const ResourceScope& scope) {
  // An inventory is workspace-wide for the agent. Any session, project or channel in the scope is
  // refused, since the inspection path never checks a session.
  if (!scope.session_id.empty() || !scope.project_id.empty() || !scope.channel_id.empty()) {
    return Fail(domain::ErrForbidden, "managed inventory scope");
  }
  ManagedReadRetry retry = managed_state_.hooks.retry;
  if (!retry) retry = RetryManagedRead;
  return retry(ctx, [&] {
    return ReadManagedState(*repository_, *authorizer_, managed_state_.hooks.connectors, ctx,
                            principal, scope, /*inspection=*/true);
  });
}

}  // namespace keelhouse::collaboration
