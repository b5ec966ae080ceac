/*
 * Decides which shared agent targets (sessions, automations and automation runs) a principal may
 * read, and checks shared turns, shared stops and runtime publications. SharedAgentAccess retries
 * SharedAgentAccessOnce through RetryManagedConflicts. SharedAgentAccessOnce builds a canonical
 * cache key and runs ComputeSharedAgentAccess. It keeps the answer only when the agent's managed
 * version is the same before and after, and caches it under that version in SharedAccessCache.
 * Session-based targets are decided by SharedSessionRead, which follows source-session links
 * before authorizing on a project and channel. AuthorizeRuntimePublication reuses these checks for
 * the publisher and for each workspace member who reads the session.
 */
#include "services/keelhouse/internal/collaboration/shared_access.hpp"

#include <algorithm>
#include <utility>

#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_runtime.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Cap on targets per request; ValidTargets rejects a 65-target list with ErrConflict before any
// query runs.
constexpr size_t kMaxSharedTargets = 64;
// Most sessions one SharedSessionRead walk may visit, counting the first, before it refuses.
constexpr size_t kMaxSessionWalk = 16;
// Attempts SharedAgentAccessOnce makes to compute an answer while the managed version stays put.
constexpr int kSharedAccessPasses = 3;

constexpr std::string_view kUserName = "SELECT name FROM users WHERE id::text = $1";

// The kind parameter is the execution kind from ExecutionKind, not the target kind.
constexpr std::string_view kExecutionSessionOfRun =
    "SELECT session_id FROM agent_automation_executions WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND kind = $3 AND run_id = $4";

// COALESCE turns missing columns into empty strings. An empty source session means the scope is
// authorized directly on its project and channel.
constexpr std::string_view kAuthorizationScope =
    "SELECT COALESCE(project_id, ''), COALESCE(channel_id, ''), "
    "COALESCE(source_session_id, '') FROM agent_automation_authorizations "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND kind = $3 AND resource_id = $4";

// Archived sessions give no row and are treated as unreadable.
constexpr std::string_view kLiveSession =
    "SELECT 1 FROM agent_sessions WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "AND archived_at IS NULL";

// Finds the execution that created a session, if any. A non-empty source_session_id names the
// parent session that the walk moves to next.
constexpr std::string_view kSessionExecution =
    "SELECT kind, COALESCE(source_session_id, ''), COALESCE(project_id, ''), "
    "COALESCE(channel_id, '') FROM agent_automation_executions "
    "WHERE workspace_id = $1::uuid AND session_id = $2";

// The inner join means a run with no dispatch row never counts as live. A live run is queued or
// running, created by the given user, and has not been asked to stop.
constexpr std::string_view kLiveTurn =
    "SELECT 1 FROM agent_runs r JOIN agent_run_dispatches d ON d.workspace_id = r.workspace_id "
    "AND d.run_id = r.id WHERE r.workspace_id = $1::uuid AND r.agent_id = $2 "
    "AND r.session_id = $3 AND r.id = $4 AND r.created_by::text = $5 "
    "AND r.status IN ('queued', 'running') AND NOT d.stop_requested";

// The LEFT JOIN lets a cancelled run without a dispatch row still match. COALESCE treats a missing
// dispatch as no stop request.
constexpr std::string_view kStoppedRun =
    "SELECT 1 FROM agent_runs r LEFT JOIN agent_run_dispatches d "
    "ON d.workspace_id = r.workspace_id AND d.run_id = r.id WHERE r.workspace_id = $1::uuid "
    "AND r.agent_id = $2 AND r.session_id = $3 AND r.id = $4 "
    "AND (r.status = 'cancelled' OR COALESCE(d.stop_requested, false))";

// Follows retry_of links back from the given run, with depth capped at 1000 so a retry cycle ends.
// It yields the starting run's input (depth 0) and whether any run in the chain was workflow- or
// schedule-triggered. HAVING makes an unknown run return no row.
constexpr std::string_view kRunChain =
    "WITH RECURSIVE chain (id, input, trigger_kind, retry_of, depth) AS ("
    "SELECT id, input, trigger_kind, retry_of_run_id, 0 FROM agent_runs "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND id = $3 "
    "UNION ALL SELECT p.id, p.input, p.trigger_kind, p.retry_of_run_id, c.depth + 1 FROM chain c "
    "JOIN agent_runs p ON p.workspace_id = $1::uuid AND p.agent_id = $2 AND p.id = c.retry_of "
    "WHERE c.depth < 1000) "
    "SELECT (SELECT input::text FROM chain WHERE depth = 0), "
    "bool_or(trigger_kind IN ('workflow', 'scheduled')) FROM chain HAVING count(*) > 0";

// Any migration row for the agent means its automations have moved to the runtime.
constexpr std::string_view kMigrationExists =
    "SELECT EXISTS (SELECT 1 FROM agent_automation_migrations WHERE workspace_id = $1::uuid "
    "AND agent_id = $2)";

// Compared as jsonb, so key order and whitespace in the stored definition do not matter. The
// workflow must also be enabled and not deleted.
constexpr std::string_view kSameWorkflow =
    "SELECT EXISTS (SELECT 1 FROM agent_workflows WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND id = $3 AND enabled AND deleted_at IS NULL AND definition = $4::jsonb)";

// Same check for schedules, plus an exact timezone match.
constexpr std::string_view kSameSchedule =
    "SELECT EXISTS (SELECT 1 FROM agent_schedules WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND id = $3 AND enabled AND deleted_at IS NULL AND schedule = $4::jsonb "
    "AND timezone = $5)";

constexpr std::string_view kMembers =
    "SELECT user_id::text FROM workspace_memberships WHERE workspace_id = $1::uuid";

// Target kinds ValidTargets accepts. "session" and the three run kinds are decided through
// sessions; the others go through authorization rows.
const char* const kSharedKinds[] = {"session",      "workflow", "scheduled_task", "event",
                                    "workflow_run", "task_run", "event_delivery"};

// Refusals that leave one target out rather than failing the whole answer.
bool Denied(const Error& err) {
  // ErrNoRows covers, for example, a run target with no execution row.
  return err.Is(domain::ErrForbidden) || err.Is(domain::ErrNotFound) ||
         err.Is(qor::pg::ErrNoRows);
}

// Called only with the three run kinds. Any kind other than workflow_run or task_run, here
// event_delivery, maps to "event".
std::string_view ExecutionKind(std::string_view run_kind) {
  if (run_kind == "workflow_run") return "workflow";
  if (run_kind == "task_run") return "scheduled_task";
  return "event";
}

// The input record of a run started by a legacy automation.
struct RunDefinition {
  std::string workflow_id;
  // Kept as raw JSON so its text can be compared with the stored jsonb.
  qor::json::Raw definition;
  std::string schedule_id;
  qor::json::Raw schedule_definition;
  std::string schedule_timezone;
};

// The later checks treat an empty id, or a raw value that is absent, as not given.
void DecodeJson(qor::json::ObjectReader& o, RunDefinition& d) {
  o.Field("workflowId", d.workflow_id);
  o.Field("definition", d.definition);
  o.Field("scheduleId", d.schedule_id);
  o.Field("scheduleDefinition", d.schedule_definition);
  o.Field("scheduleTimezone", d.schedule_timezone);
}

// A raw value counts as given only when it is non-empty and not JSON null.
bool Present(const qor::json::Raw& raw) { return !raw.empty() && !raw.IsNull(); }

// Expects one row whose first column is a boolean. Database errors pass through Classify.
Result<bool> Exists(qor::pg::Pool& pool, const Ctx& ctx, std::string_view sql,
                    std::vector<qor::pg::Param> params) {
  auto row = pool.QueryRow(ctx, sql, params);
  if (!row) return Fail(Classify(row.error()));
  return row->Get<bool>(0);
}

// An automation-started run may go on only while its automation is unchanged.
Status ValidateRunDefinition(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                             std::string_view agent_id, std::string_view run_id) {
  // Column 0 is the starting run's input text. Column 1 says whether any run in its retry chain
  // came from an automation.
  auto chain = db.pool().QueryRow(ctx, kRunChain, {workspace_id, agent_id, run_id});
  if (!chain) return Fail(Classify(chain.error()), "run definition");
  auto automated = chain->Get<bool>(1);
  if (!automated) return Fail(automated.error());
  // A run with no automation-triggered run in its chain needs no definition check.
  if (!*automated) return qor::Ok();
  RunDefinition d;
  // Unknown members are ignored. Input that fails to decode refuses the run with ErrForbidden
  // rather than returning the decode error.
  if (Status s = qor::json::Decode(chain->Text(0), d,
                                   {.unknown_members = qor::json::UnknownMembers::kIgnore});
      !s) {
    return Fail(domain::ErrForbidden, "run definition");
  }
  // Once the agent is migrated, every automation-started run is refused, whatever its definitions
  // say.
  auto migrated = Exists(db.pool(), ctx, kMigrationExists, {workspace_id, agent_id});
  if (!migrated) return Fail(migrated.error());
  if (*migrated) return Fail(domain::ErrForbidden, "automations moved to the runtime");
  // An automated run must name a workflow, a schedule or both. Each one named is checked below.
  if (d.workflow_id.empty() && d.schedule_id.empty()) {
    return Fail(domain::ErrForbidden, "run definition");
  }
  if (!d.workflow_id.empty()) {
    if (!Present(d.definition)) return Fail(domain::ErrForbidden, "workflow changed");
    auto same = Exists(db.pool(), ctx, kSameWorkflow,
                       {workspace_id, agent_id, d.workflow_id, d.definition.text});
    if (!same) return Fail(same.error());
    if (!*same) return Fail(domain::ErrForbidden, "workflow changed");
  }
  if (!d.schedule_id.empty()) {
    // A schedule needs both its definition and its timezone recorded; missing either counts as
    // changed.
    if (!Present(d.schedule_definition) || d.schedule_timezone.empty()) {
      return Fail(domain::ErrForbidden, "schedule changed");
    }
    auto same = Exists(db.pool(), ctx, kSameSchedule,
                       {workspace_id, agent_id, d.schedule_id, d.schedule_definition.text,
                        d.schedule_timezone});
    if (!same) return Fail(same.error());
    if (!*same) return Fail(domain::ErrForbidden, "schedule changed");
  }
  return qor::Ok();
}

// Only success matters. The resolved scope is discarded, and resolution errors pass through
// unchanged.
Status RuntimeScopeHolds(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                         std::string_view agent_id, std::string_view session_id,
                         std::string_view user_id) {
  PostgresAgentRunRuntime runtime(db);
  auto scope = runtime.ResolveAgentRunRuntimeScope(ctx, workspace_id, agent_id, session_id,
                                                   user_id);
  if (!scope) return Fail(scope.error());
  return qor::Ok();
}

// The count is checked before the contents. Each target needs a listed kind and an id accepted by
// MatchAutomationID.
Status ValidTargets(const std::vector<SharedAgentTarget>& targets) {
  if (targets.size() > kMaxSharedTargets) return Fail(domain::ErrConflict, "too many targets");
  for (const SharedAgentTarget& t : targets) {
    if (!SharedTargetKind(t.kind) || !MatchAutomationID(t.id)) {
      return Fail(domain::ErrConflict, "shared agent target");
    }
  }
  return qor::Ok();
}

}  // namespace

// The same form serves responses and the cache key built in SharedAgentAccessOnce.
void WriteJson(qor::json::Writer& w, const SharedAgentTarget& t) {
  w.BeginObject();
  w.Key("kind").String(t.kind);
  w.Key("id").String(t.id);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const SharedAgentAccess& a) {
  w.BeginObject();
  w.Key("userId").String(a.user_id);
  w.Key("name").String(a.name);
  w.Key("allowed").BeginArray();
  for (const auto& t : a.allowed) WriteJson(w, t);
  w.EndArray();
  w.EndObject();
}

bool SharedTargetKind(std::string_view kind) {
  return std::find(std::begin(kSharedKinds), std::end(kSharedKinds), kind) !=
         std::end(kSharedKinds);
}

// Returns a copy only when the stored version equals the caller's current version. A stale entry
// stays until it is overwritten or the map is cleared.
std::optional<SharedAgentAccess> SharedAccessCache::Lookup(const std::string& key,
                                                           int64_t version) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.version != version) return std::nullopt;
  return it->second.value;
}

void SharedAccessCache::Store(const std::string& key, int64_t version,
                              const SharedAgentAccess& value) {
  std::lock_guard lock(mu_);
  // At capacity the whole map is dropped instead of evicting one entry. This also happens when the
  // key being stored already exists.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = {version, value};
}

size_t SharedAccessCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Each retry reruns the full SharedAgentAccessOnce; out holds the answer from the attempt that
// succeeded.
Result<SharedAgentAccess> Service::SharedAgentAccess(const Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     const ResourceScope& scope,
                                                     const std::vector<SharedAgentTarget>& targets) {
  std::optional<collaboration::SharedAgentAccess> out;
  Status s = RetryManagedConflicts(ctx, [&]() -> Status {
    auto r = SharedAgentAccessOnce(ctx, principal, scope, targets);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return qor::Ok();
  });
  if (!s) return Fail(s.error());
  return std::move(*out);
}

Result<SharedAgentAccess> Service::SharedAgentAccessOnce(
    const Ctx& ctx, const domain::Principal& principal, const ResourceScope& scope,
    const std::vector<SharedAgentTarget>& targets) {
  // Validation runs before the key is built, so a rejected list never reaches the cache.
  if (Status s = ValidTargets(targets); !s) return Fail(s.error());
  // Sorting by kind, then id, gives reordered lists one key. For example,
  // [{workflow,b},{session,a}] becomes session first; duplicates are kept.
  std::vector<SharedAgentTarget> sorted = targets;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
  });
  // The key holds the principal and scope as well as the targets, so answers are never shared
  // across users or agents.
  std::string key;
  {
    qor::json::Writer w(key);
    w.BeginObject();
    w.Key("Actor");
    domain::WriteJson(w, principal);
    w.Key("Scope");
    WriteJson(w, scope);
    w.Key("Targets").BeginArray();
    for (const auto& t : sorted) WriteJson(w, t);
    w.EndArray();
    w.EndObject();
  }
  // The cache is read at the before version. A fresh answer is stored only if the version read
  // afterwards is equal, so nothing managed changed while it was computed.
  for (int pass = 0; pass < kSharedAccessPasses; ++pass) {
    auto before = ManagedVersion(*repository_, ctx, scope.workspace_id, scope.agent_id);
    if (!before) return Fail(before.error());
    if (auto hit = shared_access_cache_.Lookup(key, *before)) return std::move(*hit);
    auto answer = ComputeSharedAgentAccess(ctx, principal, scope, sorted);
    if (!answer) return Fail(answer.error());
    auto after = ManagedVersion(*repository_, ctx, scope.workspace_id, scope.agent_id);
    if (!after) return Fail(after.error());
    // The version moved mid-computation; try again, and after three moves report ErrConflict.
    if (*after != *before) continue;
    shared_access_cache_.Store(key, *after, *answer);
    return answer;
  }
  return Fail(domain::ErrConflict, "shared agent access kept changing");
}

Result<SharedAgentAccess> Service::ComputeSharedAgentAccess(
    const Ctx& ctx, const domain::Principal& principal, const ResourceScope& scope,
    const std::vector<SharedAgentTarget>& targets) {
  collaboration::SharedAgentAccess out;
  out.user_id = principal.user_id;
  // Agent read on the whole scope is required first. A refusal here fails the whole answer rather
  // than dropping targets.
  if (Status s = ValidTargets(targets); !s) return Fail(s.error());
  if (Status s = authorizer_->Authorize(ctx, principal, kActionAgentRead, scope); !s) {
    return Fail(s.error());
  }
  // Called only for its error; the version itself is not used here.
  if (auto v = ManagedVersion(*repository_, ctx, scope.workspace_id, scope.agent_id); !v) {
    return Fail(v.error());
  }
  // A principal with no users row fails the whole answer.
  auto name = repository_->pool().QueryRow(ctx, kUserName, {principal.user_id});
  if (!name) return Fail(name.error(), "shared agent access user");
  out.name = std::string(name->Text(0));
  qor::pg::Pool& pool = repository_->pool();
  for (const SharedAgentTarget& t : targets) {
    Status decision = qor::Ok();
    if (t.kind == "session") {
      ResourceScope s = scope;
      s.session_id = t.id;
      std::vector<std::string> visited;
      decision = SharedSessionRead(ctx, principal, s, visited);
    } else if (t.kind == "workflow_run" || t.kind == "task_run" || t.kind == "event_delivery") {
      auto row = pool.QueryRow(ctx, kExecutionSessionOfRun,
                               {scope.workspace_id, scope.agent_id, ExecutionKind(t.kind), t.id});
      if (!row) {
        decision = Fail(row.error());
      } else {
        ResourceScope s = scope;
        s.session_id = std::string(row->Text(0));
        std::vector<std::string> visited;
        decision = SharedSessionRead(ctx, principal, s, visited);
      }
    } else {
      // Automation targets use their authorization row. Unlike run lookups, a query error here
      // ends the whole answer.
      auto rows = pool.Query(ctx, kAuthorizationScope,
                             {scope.workspace_id, scope.agent_id, t.kind, t.id});
      if (!rows) return Fail(rows.error(), "shared agent authorization");
      if (!rows->empty()) {
        const qor::pg::Row& a = rows->front();
        ResourceScope s = scope;
        s.project_id = std::string(a.Text(0));
        s.channel_id = std::string(a.Text(1));
        // With a source session, the session walk decides; otherwise agent read on the row's
        // project and channel decides.
        if (!a.Text(2).empty()) {
          s.session_id = std::string(a.Text(2));
          std::vector<std::string> visited;
          decision = SharedSessionRead(ctx, principal, s, visited);
        } else {
          decision = authorizer_->Authorize(ctx, principal, kActionAgentRead, s);
        }
      }
    }
    // Refusals drop only this target; any other error aborts the answer.
    if (!decision) {
      if (Denied(decision.error())) continue;
      return Fail(decision.error());
    }
    out.allowed.push_back(t);
  }
  return out;
}

// visited is shared across the recursion, and each call appends its session before recursing.
Status Service::SharedSessionRead(const Ctx& ctx, const domain::Principal& principal,
                                  const ResourceScope& scope, std::vector<std::string>& visited) {
  const std::string& session = scope.session_id;
  // An empty id, a 16-session walk or a revisited session is refused, so cycles and long chains
  // end with ErrForbidden.
  if (session.empty() || visited.size() >= kMaxSessionWalk ||
      std::find(visited.begin(), visited.end(), session) != visited.end()) {
    return Fail(domain::ErrForbidden, "shared session");
  }
  visited.push_back(session);
  qor::pg::Pool& pool = repository_->pool();
  auto live = pool.Query(ctx, kLiveSession, {scope.workspace_id, scope.agent_id, session});
  if (!live) return Fail(Classify(live.error()), "shared session");
  if (live->empty()) return Fail(domain::ErrForbidden, "shared session");
  auto execution = pool.Query(ctx, kSessionExecution, {scope.workspace_id, session});
  if (!execution) return Fail(execution.error(), "shared session execution");
  if (!execution->empty()) {
    const qor::pg::Row& e = execution->front();
    // A session spawned from another session inherits the parent's verdict.
    if (!e.Text(1).empty()) {
      ResourceScope parent = scope;
      parent.session_id = std::string(e.Text(1));
      return SharedSessionRead(ctx, principal, parent, visited);
    }
    // A non-child execution without a source is authorized on its project and channel, with no
    // session in scope. A child with no source falls through to the session's own access.
    if (e.Text(0) != kAutomationKindChild) {
      ResourceScope s = scope;
      s.session_id.clear();
      s.project_id = std::string(e.Text(2));
      s.channel_id = std::string(e.Text(3));
      return authorizer_->Authorize(ctx, principal, kActionAgentRead, s);
    }
  }
  // Ordinary sessions need the principal's own read access, then agent read on the session's
  // project and channel.
  auto access = SessionAccessOwnTx(*repository_, ctx, scope.workspace_id, scope.agent_id, session,
                                   principal.user_id, false);
  if (!access) return Fail(access.error());
  if (!access->can_read) return Fail(domain::ErrForbidden, "shared session");
  ResourceScope s = scope;
  s.project_id = access->session.project_id;
  s.channel_id = access->session.channel_id;
  return authorizer_->Authorize(ctx, principal, kActionAgentRead, s);
}

// The order is: live turn by this user, unchanged automation definition, then a runtime scope that
// still resolves.
Status Service::ValidateSharedTurn(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, std::string_view session_id,
                                   std::string_view user_id, std::string_view run_id) {
  auto turn = repository_->pool().Query(ctx, kLiveTurn,
                                        {workspace_id, agent_id, session_id, run_id, user_id});
  if (!turn) return Fail(Classify(turn.error()), "shared turn");
  if (turn->empty()) return Fail(domain::ErrForbidden, "shared turn");
  if (Status s = ValidateRunDefinition(*repository_, ctx, workspace_id, agent_id, run_id); !s) {
    return s;
  }
  return RuntimeScopeHolds(*repository_, ctx, workspace_id, agent_id, session_id, user_id);
}

// A stop is accepted only for a run already cancelled or asked to stop, that the user may control,
// and whose runtime scope still resolves.
Status Service::ValidateSharedStop(const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view agent_id, std::string_view session_id,
                                   std::string_view user_id, std::string_view run_id) {
  auto stopped =
      repository_->pool().Query(ctx, kStoppedRun, {workspace_id, agent_id, session_id, run_id});
  if (!stopped) return Fail(Classify(stopped.error()), "shared stop");
  if (stopped->empty()) return Fail(domain::ErrForbidden, "shared stop");
  auto control = CanControlRun(*repository_, ctx, workspace_id, agent_id, run_id, user_id);
  if (!control) return Fail(control.error());
  if (!*control) return Fail(domain::ErrForbidden, "shared stop");
  return RuntimeScopeHolds(*repository_, ctx, workspace_id, agent_id, session_id, user_id);
}

// Agent targets must name this agent. Files must be visible to the user through GetFile. Every
// other kind must come back allowed from SharedAgentAccess.
Status Service::PublicationObjectRead(const Ctx& ctx, std::string_view user_id,
                                      const ResourceScope& scope,
                                      const SharedAgentTarget& target) {
  const domain::Principal p = UserPrincipal(user_id);
  if (target.kind == "agent") {
    if (target.id != scope.agent_id) return Fail(domain::ErrForbidden, "another agent");
    return authorizer_->Authorize(ctx, p, kActionAgentRead,
                                  AgentSessionScope(scope.workspace_id, scope.agent_id));
  }
  if (target.kind == "file") {
    auto file = GetFile(ctx, p, scope.workspace_id, target.id);
    if (!file) return Fail(file.error());
    return qor::Ok();
  }
  // A refused target is dropped rather than failing, so an empty allowed list is turned into
  // ErrForbidden.
  auto access = SharedAgentAccess(ctx, p, scope, {target});
  if (!access) return Fail(access.error());
  if (access->allowed.size() != 1) return Fail(domain::ErrForbidden, "publication target");
  return qor::Ok();
}

Status Service::AuthorizeRuntimePublication(const Ctx& ctx, const domain::Principal& principal,
                                            const ResourceScope& scope,
                                            const SharedAgentTarget& target) {
  // A publication must come from a specific session of a specific agent.
  if (scope.agent_id.empty() || scope.session_id.empty()) {
    return Fail(domain::ErrForbidden, "publication scope");
  }
  // Read before any check, so a managed change during the checks below is caught at the end.
  auto before = ManagedVersion(*repository_, ctx, scope.workspace_id, scope.agent_id);
  if (!before) return Fail(before.error());
  const std::vector<SharedAgentTarget> session{{"session", scope.session_id}};
  auto own = SharedAgentAccess(ctx, principal, scope, session);
  // Any failure here, including non-refusal errors, becomes ErrForbidden.
  if (!own || own->allowed.size() != 1) return Fail(domain::ErrForbidden, "publication session");
  if (Status s = PublicationObjectRead(ctx, principal.user_id, scope, target); !s) return s;
  auto members = repository_->pool().Query(ctx, kMembers, {scope.workspace_id});
  if (!members) return Fail(Classify(members.error()), "publication members");
  bool anyone = false;
  // Every member who can read the session must also read the target. Members refused the session
  // are skipped, and any other error aborts.
  for (const qor::pg::Row& m : *members) {
    const std::string user(m.Text(0));
    auto reach = SharedAgentAccess(ctx, UserPrincipal(user), scope, session);
    if (!reach) {
      if (reach.error().Is(domain::ErrForbidden) || reach.error().Is(domain::ErrNotFound)) {
        continue;
      }
      return Fail(reach.error());
    }
    if (reach->allowed.empty()) continue;
    anyone = true;
    if (Status s = PublicationObjectRead(ctx, user, scope, target); !s) return s;
  }
  // Refuses when no workspace member reads the session, even if the publisher passed.
  if (!anyone) return Fail(domain::ErrForbidden, "nobody reads the session");
  // Optional hook run after the checks and before the final version read.
  if (shared_access_probe_) shared_access_probe_();
  auto after = ManagedVersion(*repository_, ctx, scope.workspace_id, scope.agent_id);
  if (!after) return Fail(after.error());
  // The checks above are treated as stale if managed state moved while they ran.
  if (*after != *before) return Fail(domain::ErrConflict, "managed state changed");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
