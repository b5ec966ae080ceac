/*
 * Agent repository functions and the JSON forms of agents and their inputs. Agent rows are read
 * through one shared column list and ScanAgent, then their granted projects are attached from
 * agent_project_grants. Reads run in read-only repeatable-read transactions, so an agent and its
 * grants come from one snapshot. Create goes through Postgres::Idempotent, while update and delete
 * go through BeginEventMutation at serializable; each writes its rows and appends an event in the
 * same transaction before committing. An update that changes an agent's reach also queues realtime
 * revocations for the workspace's members. A delete revokes the agent's connector grants and emits
 * an event for each affected installation.
 */
#include <algorithm>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// ScanAgent reads these columns by index, from 0 (a.id) to 14 (a.updated_at), so adding or moving
// a column means changing both places. COALESCE makes a null logo read as empty text.
constexpr std::string_view kAgentColumns =
    "a.id, a.workspace_id::text, a.name, a.description, COALESCE(a.logo_file_id, ''), "
    "a.status, a.retain_session_memory, a.local_computer_enabled, a.workspace_wide, "
    "a.memory_vault_ref, a.pvc_uid, a.runtime_generation, a.version, a.created_at, "
    "a.updated_at";

// Every agent read and every RETURNING clause splices in the same column list, so ScanAgent can
// read any of them.
std::string PostgresAgentsSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kAgentColumns, tail);
}

// Creation time first, with id breaking ties, so the order is stable.
const std::string kListAgents =
    PostgresAgentsSql("SELECT ",
                      " FROM agents a WHERE a.workspace_id = $1::uuid AND a.deleted_at IS NULL "
                      "ORDER BY a.created_at, a.id");

const std::string kSelectAgent = PostgresAgentsSql(
    "SELECT ",
    " FROM agents a WHERE a.workspace_id = $1::uuid AND a.id = $2 AND a.deleted_at IS NULL");

// Locks the row until the transaction ends, so the version check and the update that follows it
// see no concurrent change.
const std::string kLockAgent = PostgresAgentsSql(
    "SELECT ",
    " FROM agents a WHERE a.workspace_id = $1::uuid AND a.id = $2 AND a.deleted_at IS NULL "
    "FOR UPDATE");

// The empty tail lets the column list end the statement. Both the memory flag and the local
// computer flag are stored as true whatever the input holds.
const std::string kInsertAgent = PostgresAgentsSql(
    "INSERT INTO agents AS a (workspace_id, name, description, retain_session_memory, "
    "local_computer_enabled, workspace_wide, created_by) "
    "VALUES ($1::uuid, $2, $3, true, true, $4, $5::uuid) RETURNING ",
    "");

// $6 says whether the logo is written; a non-null logo must be a verified agent-logo upload
// of the workspace level.
const std::string kUpdateAgent = PostgresAgentsSql(
    "UPDATE agents a SET name = $4, description = $5, retain_session_memory = true, "
    "local_computer_enabled = true, workspace_wide = $6, version = a.version + 1, "
    "updated_at = now(), "
    "logo_file_id = CASE WHEN $7::boolean THEN $8::text ELSE a.logo_file_id END "
    "WHERE a.workspace_id = $1::uuid AND a.id = $2 AND a.version = $3 AND a.deleted_at IS NULL "
    "AND ($8::text IS NULL OR EXISTS (SELECT 1 FROM files f JOIN file_upload_intents i "
    "ON i.workspace_id = f.workspace_id AND i.storage_key = f.storage_key "
    "WHERE f.workspace_id = a.workspace_id AND f.project_id IS NULL AND f.id = $8::text "
    "AND f.deleted_at IS NULL AND f.metadata->>'purpose' = 'agent-logo' "
    "AND f.size_bytes BETWEEN 1 AND 2097152 AND f.mime_type IN ('image/png', 'image/jpeg') "
    "AND i.project_id IS NULL AND i.purpose = 'agent-logo' AND i.status = 'verified')) "
    "RETURNING ",
    "");

// Grants to archived projects are left out. C collation orders by bytes, as NormalizedIdentifiers
// does, so each agent's project ids come out in normalized order.
constexpr std::string_view kAgentProjects =
    "SELECT g.agent_id, g.project_id FROM agent_project_grants g "
    "JOIN projects p ON p.workspace_id = g.workspace_id AND p.id = g.project_id "
    "WHERE g.workspace_id = $1::uuid AND g.agent_id = ANY($2::text[]) AND NOT p.archived "
    "ORDER BY g.agent_id COLLATE \"C\", g.project_id COLLATE \"C\"";

// The caller compares this count with the list's length, which is sound only because the list
// holds no repeats.
constexpr std::string_view kCountLiveProjects =
    "SELECT count(*) FROM projects WHERE workspace_id = $1::uuid AND id = ANY($2::text[]) "
    "AND NOT archived";

// Unlike kAgentProjects this includes grants to archived projects. It orders by bytes so the
// result can be compared directly with a normalized list.
constexpr std::string_view kCurrentGrants =
    "SELECT project_id FROM agent_project_grants WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "ORDER BY project_id COLLATE \"C\"";

constexpr std::string_view kDeleteGrants =
    "DELETE FROM agent_project_grants WHERE workspace_id = $1::uuid AND agent_id = $2";

constexpr std::string_view kInsertGrants =
    "INSERT INTO agent_project_grants (workspace_id, agent_id, project_id, created_by) "
    "SELECT $1::uuid, $2, p, $3::uuid FROM unnest($4::text[]) AS p";

// Locks every membership of the workspace in user id order and reads each member's realtime access
// generation.
constexpr std::string_view kGenerationSnapshot =
    "SELECT user_id::text, realtime_access_generation FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid ORDER BY user_id FOR UPDATE";

constexpr std::string_view kActorRole =
    "SELECT collaboration_role FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid FOR SHARE";

constexpr std::string_view kLockAgentVersion =
    "SELECT version FROM agents WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "FOR UPDATE";

// Installations with at least one live grant to the agent, locked in id order. The third column
// flags revoked installations, which the caller skips.
constexpr std::string_view kLockAffectedInstallations =
    "SELECT i.id, COALESCE(i.project_id, ''), i.revoked_at IS NOT NULL "
    "FROM connector_installations i WHERE i.workspace_id = $1::uuid AND EXISTS (SELECT 1 "
    "FROM connector_grants g WHERE g.workspace_id = i.workspace_id AND g.installation_id = i.id "
    "AND g.agent_id = $2 AND g.revoked_at IS NULL) ORDER BY i.id FOR UPDATE OF i";

constexpr std::string_view kRevokeAgentGrants =
    "UPDATE connector_grants SET revoked_at = COALESCE(revoked_at, now()) "
    "WHERE workspace_id = $1::uuid AND agent_id = $2 AND revoked_at IS NULL";

// Gives no row for a revoked installation, which ReadVersion reports as not found.
constexpr std::string_view kRaiseInstallation =
    "UPDATE connector_installations SET version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2 AND revoked_at IS NULL RETURNING version";

// The caller runs this after the agent's grants are revoked, so the list holds only the agents
// still granted.
constexpr std::string_view kGrantedAgents =
    "SELECT DISTINCT agent_id FROM connector_grants WHERE workspace_id = $1::uuid "
    "AND installation_id = $2 AND revoked_at IS NULL AND agent_id IS NOT NULL "
    "ORDER BY agent_id";

// The returned version is the new one that the deletion event carries.
constexpr std::string_view kSoftDeleteAgent =
    "UPDATE agents SET deleted_at = now(), status = 'deleting', version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND version = $3 AND deleted_at IS NULL "
    "RETURNING version";

EventInput AgentEvent(const EventTemplate& t, std::string_view agent_id, int64_t version,
                      std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(agent_id);
  in.aggregate_id = std::string(agent_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

Result<std::vector<Agent>> ScanAgents(const qor::pg::Rows& rows) {
  std::vector<Agent> out;
  out.reserve(rows.size());
  for (const qor::pg::Row& row : rows) {
    auto agent = ScanAgent(row);
    if (!agent) return Fail(agent.error());
    out.push_back(std::move(*agent));
  }
  return out;
}

// Reads column 0 of a single-row result as a 64-bit integer; a missing row becomes not found
// through Classify. It is also used for count(*).
Result<int64_t> ReadVersion(const Result<qor::pg::Row>& row, std::string_view what) {
  if (!row) return Fail(Classify(row.error()), what);
  auto version = row->Get<int64_t>(0);
  if (!version) return Fail(version.error(), what);
  return *version;
}

// An absent value writes no key, so an absent flag and a false one encode differently.
void WriteOptionalBool(qor::json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}

void WriteIds(qor::json::Writer& w, std::string_view key, const std::vector<std::string>& ids) {
  w.Key(key).BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
}

}  // namespace

// An empty logo, vault ref or pvc uid is left out; projectIds is always written, even when empty.
void WriteJson(qor::json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("id").String(a.id);
  w.Key("workspaceId").String(a.workspace_id);
  w.Key("name").String(a.name);
  w.Key("description").String(a.description);
  if (!a.logo_file_id.empty()) w.Key("logoFileId").String(a.logo_file_id);
  w.Key("status").String(a.status);
  w.Key("retainSessionMemory").Bool(a.retain_session_memory);
  w.Key("localComputerEnabled").Bool(a.local_computer_enabled);
  w.Key("workspaceWide").Bool(a.workspace_wide);
  WriteIds(w, "projectIds", a.project_ids);
  if (!a.memory_vault_ref.empty()) w.Key("memoryVaultRef").String(a.memory_vault_ref);
  if (!a.pvc_uid.empty()) w.Key("pvcUid").String(a.pvc_uid);
  w.Key("runtimeGeneration").Int(a.runtime_generation);
  w.Key("version").Int(a.version);
  w.Key("createdAt").Time(a.created_at);
  w.Key("updatedAt").Time(a.updated_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Agent& a) {
  o.Field("id", a.id);
  o.Field("workspaceId", a.workspace_id);
  o.Field("name", a.name);
  o.Field("description", a.description);
  o.Field("logoFileId", a.logo_file_id);
  o.Field("status", a.status);
  o.Field("retainSessionMemory", a.retain_session_memory);
  o.Field("localComputerEnabled", a.local_computer_enabled);
  o.Field("workspaceWide", a.workspace_wide);
  o.Field("projectIds", a.project_ids);
  o.Field("memoryVaultRef", a.memory_vault_ref);
  o.Field("pvcUid", a.pvc_uid);
  o.Field("runtimeGeneration", a.runtime_generation);
  o.Field("version", a.version);
  o.Field("createdAt", a.created_at);
  o.Field("updatedAt", a.updated_at);
}

// CreateAgent hashes this encoding as its request identity. A request that sends "workspaceWide":
// false is therefore a different request from one that omits the field.
void WriteJson(qor::json::Writer& w, const CreateAgentInput& in) {
  w.BeginObject();
  w.Key("name").String(in.name);
  w.Key("description").String(in.description);
  WriteOptionalBool(w, "retainSessionMemory", in.retain_session_memory);
  WriteOptionalBool(w, "localComputerEnabled", in.local_computer_enabled);
  WriteOptionalBool(w, "workspaceWide", in.workspace_wide);
  if (in.project_ids) WriteIds(w, "projectIds", *in.project_ids);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateAgentInput& in) {
  o.Field("name", in.name);
  o.Field("description", in.description);
  o.Field("retainSessionMemory", in.retain_session_memory);
  o.Field("localComputerEnabled", in.local_computer_enabled);
  o.Field("workspaceWide", in.workspace_wide);
  o.Field("projectIds", in.project_ids);
}

// logo_file_id holds the field's raw JSON text and is written unquoted; empty means the field was
// absent. Keeping it raw lets UpdateAgent tell null apart from a string.
void WriteJson(qor::json::Writer& w, const UpdateAgentInput& in) {
  w.BeginObject();
  if (!in.logo_file_id.empty()) w.Key("logoFileId").Raw(in.logo_file_id);
  w.Key("name").String(in.name);
  w.Key("description").String(in.description);
  WriteOptionalBool(w, "retainSessionMemory", in.retain_session_memory);
  WriteOptionalBool(w, "localComputerEnabled", in.local_computer_enabled);
  WriteOptionalBool(w, "workspaceWide", in.workspace_wide);
  if (in.project_ids) WriteIds(w, "projectIds", *in.project_ids);
  w.Key("version").Int(in.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UpdateAgentInput& in) {
  o.Field("logoFileId", in.logo_file_id);
  o.Field("name", in.name);
  o.Field("description", in.description);
  o.Field("retainSessionMemory", in.retain_session_memory);
  o.Field("localComputerEnabled", in.local_computer_enabled);
  o.Field("workspaceWide", in.workspace_wide);
  o.Field("projectIds", in.project_ids);
  o.Field("version", in.version);
}

// The memory and local computer flags are forced to true. The name and description are trimmed in
// place, so a blank description becomes empty and is accepted. Up to 1000 project ids are allowed,
// each valid text of at most 128 code points, and the list is replaced by its normalized form: "
// a" and "a" become one "a". The name may have up to 120 code points and the description up to
// 4000. When false is returned, the arguments may already be partly changed.
bool NormalizeAgentInput(std::string& name, std::string& description,
                         std::optional<bool>& retain_session_memory,
                         std::optional<bool>& local_computer_enabled,
                         std::optional<std::vector<std::string>>& project_ids) {
  retain_session_memory = true;
  local_computer_enabled = true;
  name = std::string(qor::text::TrimSpace(name));
  description = std::string(qor::text::TrimSpace(description));
  if (project_ids) {
    if (project_ids->size() > 1000) return false;
    for (const std::string& id : *project_ids) {
      if (!ValidText(id, 128)) return false;
    }
    *project_ids = NormalizedIdentifiers(*project_ids);
  }
  if (!ValidText(name, 120)) return false;
  return description.empty() || ValidText(description, 4000);
}

// Column 0 goes through Get. A failed bool, integer or time column turns the whole row into a
// malformed-row internal error. Text columns are taken as they are.
Result<Agent> ScanAgent(const qor::pg::Row& row) {
  Agent a;
  auto id = row.Get<std::string>(0);
  if (!id) return Fail(Classify(id.error()), "scan agent");
  a.id = std::move(*id);
  a.workspace_id = std::string(row.Text(1));
  a.name = std::string(row.Text(2));
  a.description = std::string(row.Text(3));
  a.logo_file_id = std::string(row.Text(4));
  a.status = std::string(row.Text(5));
  auto retain = row.Get<bool>(6);
  auto local = row.Get<bool>(7);
  auto wide = row.Get<bool>(8);
  auto generation = row.Get<int64_t>(11);
  auto version = row.Get<int64_t>(12);
  auto created_at = row.Get<qor::Time>(13);
  auto updated_at = row.Get<qor::Time>(14);
  if (!retain || !local || !wide || !generation || !version || !created_at || !updated_at) {
    return Fail(qor::ErrorKind::kInternal, "scan agent: malformed row");
  }
  a.retain_session_memory = *retain;
  a.local_computer_enabled = *local;
  a.workspace_wide = *wide;
  a.memory_vault_ref = std::string(row.Text(9));
  a.pvc_uid = std::string(row.Text(10));
  a.runtime_generation = *generation;
  a.version = *version;
  a.created_at = *created_at;
  a.updated_at = *updated_at;
  return a;
}

// Clears each agent's list and refills it from one query covering all the agents. Only the first
// agent's workspace is used, so all the agents must share one. An empty list sends no query. Rows
// arrive sorted by agent and then by project, so each list ends up in byte order.
Status LoadAgentProjectIDs(const Ctx& ctx, qor::pg::Querier& q, std::vector<Agent*> agents) {
  if (agents.empty()) return qor::Ok();
  std::vector<std::string> ids;
  for (Agent* a : agents) {
    a->project_ids.clear();
    ids.push_back(a->id);
  }
  auto rows = q.Query(ctx, kAgentProjects, {agents.front()->workspace_id, ids});
  if (!rows) return Fail(Classify(rows.error()), "load agent projects");
  for (const qor::pg::Row& row : *rows) {
    std::string_view agent_id = row.Text(0);
    for (Agent* a : agents) {
      if (a->id == agent_id) a->project_ids.emplace_back(row.Text(1));
    }
  }
  return qor::Ok();
}

Result<bool> ReplaceAgentProjectGrants(const Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view actor_user_id,
                                       const std::vector<std::string>& project_ids) {
  const std::vector<std::string> wanted = NormalizedIdentifiers(project_ids);
  if (!wanted.empty()) {
    auto live = ReadVersion(tx.QueryRow(ctx, kCountLiveProjects, {workspace_id, wanted}),
                            "count granted projects");
    if (!live) return Fail(live.error());
    // Example: wanted {"p1","p2"} with only p1 live gives a count of 1, not 2, which is a
    // conflict. An unknown or archived id fails the same way.
    if (*live != static_cast<int64_t>(wanted.size())) {
      return Fail(domain::ErrConflict, "agent project is not a live project of the workspace");
    }
  }
  auto current = tx.Query(ctx, kCurrentGrants, {workspace_id, agent_id});
  if (!current) return Fail(Classify(current.error()), "read agent grants");
  std::vector<std::string> held;
  for (const qor::pg::Row& row : *current) held.emplace_back(row.Text(0));
  // Both lists are byte-sorted with no repeats, so equal lists mean nothing changes: false comes
  // back and nothing is written. Otherwise every grant is deleted, the wanted ones are inserted
  // and true is returned.
  if (held == wanted) return false;
  if (auto n = tx.Exec(ctx, kDeleteGrants, {workspace_id, agent_id}); !n) {
    return Fail(Classify(n.error()), "delete agent grants");
  }
  if (!wanted.empty()) {
    if (auto n = tx.Exec(ctx, kInsertGrants, {workspace_id, agent_id, actor_user_id, wanted}); !n) {
      return Fail(Classify(n.error()), "insert agent grants");
    }
  }
  return true;
}

// The list and the grant lookup share one repeatable-read snapshot, so each agent's project ids
// match the agents listed.
Result<std::vector<Agent>> ListAgents(Postgres& db, const Ctx& ctx, std::string_view workspace_id) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kRepeatableRead,
                                  .access = qor::pg::AccessMode::kReadOnly});
  if (!tx) return Fail(Classify(tx.error()), "list agents");
  auto rows = tx->Query(ctx, kListAgents, {workspace_id});
  if (!rows) return Fail(Classify(rows.error()), "list agents");
  auto agents = ScanAgents(*rows);
  if (!agents) return Fail(agents.error());
  std::vector<Agent*> refs;
  for (Agent& a : *agents) refs.push_back(&a);
  if (Status s = LoadAgentProjectIDs(ctx, *tx, refs); !s) return Fail(s.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "list agents");
  return agents;
}

Result<Agent> LoadAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view agent_id) {
  auto tx = db.pool().Begin(ctx, {.isolation = qor::pg::Isolation::kRepeatableRead,
                                  .access = qor::pg::AccessMode::kReadOnly});
  if (!tx) return Fail(Classify(tx.error()), "read agent");
  auto row = tx->QueryRow(ctx, kSelectAgent, {workspace_id, agent_id});
  if (!row) return Fail(Classify(row.error()), "read agent");
  auto agent = ScanAgent(*row);
  if (!agent) return Fail(agent.error());
  if (Status s = LoadAgentProjectIDs(ctx, *tx, {&*agent}); !s) return Fail(s.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "read agent");
  return agent;
}

Result<Created<Agent>> CreateAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view actor_user_id, const CreateAgentInput& input,
                                   const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  // Runs only when no live record of the key exists. The body it returns with status 201 is both
  // the response and what Idempotent records for replay. The project ids are loaded after the
  // grants are written so that both the body and the event show them.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto row = tx.QueryRow(
        ctx, kInsertAgent,
        {ws, input.name, input.description, input.workspace_wide.value_or(false), actor});
    if (!row) return Fail(Classify(row.error()), "insert agent");
    auto agent = ScanAgent(*row);
    if (!agent) return Fail(agent.error());
    auto changed = ReplaceAgentProjectGrants(
        ctx, tx, ws, agent->id, actor, input.project_ids.value_or(std::vector<std::string>{}));
    if (!changed) return Fail(changed.error());
    if (Status s = LoadAgentProjectIDs(ctx, tx, {&*agent}); !s) return Fail(s.error());
    std::string body = EncodeRecord(*agent);
    auto event =
        AppendEvent(ctx, tx, ws, AgentEvent(kAgentCreated, agent->id, agent->version, actor, body));
    if (!event) return Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  // "agent.create" does not start with "agent-dm.", so the run is serializable. Resending the same
  // key with different fields is a conflict.
  auto answer = db.Idempotent(ctx, ws, actor, "agent.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  return DecodeResult<Agent>(answer);
}

Result<UpdatedAgent> UpdateAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view actor_user_id,
                                 const UpdateAgentInput& input) {
  // A non-empty raw field means the logo is written: a decoded null clears it and a string sets
  // it. Text that is not JSON, a blank string or a string over 255 bytes is a conflict before any
  // transaction begins.
  const bool set_logo = !input.logo_file_id.empty();
  std::optional<std::string> logo;
  if (set_logo) {
    if (!qor::json::Decode(input.logo_file_id.text, logo) ||
        (logo && (qor::text::TrimSpace(*logo).empty() || logo->size() > 255))) {
      return Fail(domain::ErrConflict, "update agent: logo file id");
    }
  }
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());

  // Locks the agent row; a missing or deleted agent is not found.
  auto locked = tx->QueryRow(ctx, kLockAgent, {workspace_id, agent_id});
  if (!locked) return Fail(Classify(locked.error()));
  auto stored = ScanAgent(*locked);
  if (!stored) return Fail(stored.error());
  // The caller must send the version it last read.
  if (stored->version != input.version) return Fail(Error(domain::ErrConflict));
  // An absent workspaceWide keeps the stored value. A workspace-wide agent cannot also name
  // projects.
  const bool wide = input.workspace_wide.value_or(stored->workspace_wide);
  if (wide && input.project_ids && !input.project_ids->empty()) {
    return Fail(Error(domain::ErrConflict));
  }

  // Only a reach change locks the memberships: their generations from before the change are
  // what the revocations must name.
  const bool scope_change = input.workspace_wide.has_value() || input.project_ids.has_value();
  std::vector<std::pair<std::string, std::string>> snapshot;
  if (scope_change) {
    auto members = tx->Query(ctx, kGenerationSnapshot, {workspace_id});
    if (!members) return Fail(Classify(members.error()));
    for (const qor::pg::Row& row : *members) {
      snapshot.emplace_back(std::string(row.Text(0)), std::string(row.Text(1)));
    }
  }

  // The parameters are workspace, agent, expected version, name, description, reach, the logo
  // flag, and the logo id or null. The row is already locked and its version checked, so an empty
  // result can only come from the logo condition, and it is reported as not found.
  auto rows = tx->Query(
      ctx, kUpdateAgent,
      {workspace_id, agent_id, input.version, input.name, input.description, wide, set_logo, logo});
  if (!rows) return Fail(Classify(rows.error()));
  if (rows->empty()) return Fail(Error(domain::ErrNotFound));
  auto agent = ScanAgent(rows->front());
  if (!agent) return Fail(agent.error());

  UpdatedAgent out;
  // When either reach field was sent, the grants are replaced. An absent project list means none,
  // so sending only workspaceWide removes every project grant.
  if (scope_change) {
    auto changed =
        ReplaceAgentProjectGrants(ctx, *tx, workspace_id, agent_id, actor_user_id,
                                  input.project_ids.value_or(std::vector<std::string>{}));
    if (!changed) return Fail(changed.error());
    // Revocations are made only when the grants really changed or the workspace-wide flag flipped.
    // Each member in the snapshot gets one, carrying its generation from before the change and one
    // shared timestamp.
    if (*changed || wide != stored->workspace_wide) {
      auto now = RealtimeMutationTimestamp(ctx, *tx);
      if (!now) return Fail(now.error());
      for (auto& [user_id, generation] : snapshot) {
        RealtimeRevocation rev;
        rev.target_user_id = user_id;
        rev.generation = generation;
        rev.scope.workspace_id = std::string(workspace_id);
        rev.revoked_at = *now;
        out.revocations.push_back(std::move(rev));
      }
    }
  }
  // Loaded after the grants are replaced so the event and the returned agent show the new project
  // list.
  if (Status s = LoadAgentProjectIDs(ctx, *tx, {&*agent}); !s) return Fail(s.error());
  auto event = AppendEvent(
      ctx, *tx, workspace_id,
      AgentEvent(kAgentUpdated, agent->id, agent->version, actor_user_id, EncodeRecord(*agent)));
  if (!event) return Fail(event.error());
  // The revocations, possibly none, are queued in the same transaction, so they commit only
  // together with the update.
  if (Status s = EnqueueRealtimeRevocations(ctx, *tx, actor_user_id, out.revocations); !s) {
    return Fail(s.error());
  }
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "update agent");
  out.agent = std::move(*agent);
  return out;
}

// Raises the installation's version, reads the agents still granted on it and appends an event
// with payload {"id": installation, "agentIds": [...]} at the new version. Without a project the
// event is scoped to the workspace; with one, the project is the scope id. A revoked installation
// makes the first step fail as not found.
Status AppendConnectorGrantsReplaced(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                     std::string_view installation_id, std::string_view project_id,
                                     std::string_view actor_user_id) {
  auto version = ReadVersion(tx.QueryRow(ctx, kRaiseInstallation, {workspace_id, installation_id}),
                             "raise installation version");
  if (!version) return Fail(version.error());
  auto rows = tx.Query(ctx, kGrantedAgents, {workspace_id, installation_id});
  if (!rows) return Fail(Classify(rows.error()), "read granted agents");
  std::vector<std::string> agents;
  for (const qor::pg::Row& row : *rows) agents.emplace_back(row.Text(0));

  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(installation_id);
  WriteIds(w, "agentIds", agents);
  w.EndObject();
  EventInput in = NewEventInput(kConnectorGrantsReplaced);
  if (project_id.empty()) {
    in.scope_kind = "workspace";
    in.scope_id = std::string(workspace_id);
  } else {
    in.scope_id = std::string(project_id);
  }
  in.project_id = std::string(project_id);
  in.aggregate_id = std::string(installation_id);
  in.aggregate_version = *version;
  in.actor_user_id = std::string(actor_user_id);
  in.payload = std::move(payload);
  auto event = AppendEvent(ctx, tx, workspace_id, in);
  if (!event) return Fail(event.error());
  return qor::Ok();
}

Status DeleteAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                   std::string_view agent_id, std::string_view actor_user_id) {
  auto tx =
      db.BeginEventMutation(ctx, workspace_id, {.isolation = qor::pg::Isolation::kSerializable});
  if (!tx) return Fail(tx.error());

  // A missing membership row and any role other than owner or admin both give forbidden. Other
  // read errors go through Classify.
  auto role = tx->QueryRow(ctx, kActorRole, {workspace_id, actor_user_id});
  if (!role && !role.error().Is(qor::pg::ErrNoRows)) return Fail(Classify(role.error()));
  if (!role || (role->Text(0) != "owner" && role->Text(0) != "admin")) {
    return Fail(Error(domain::ErrForbidden));
  }
  auto version =
      ReadVersion(tx->QueryRow(ctx, kLockAgentVersion, {workspace_id, agent_id}), "lock agent");
  if (!version) return Fail(version.error());

  struct Installation {
    std::string id;
    std::string project_id;
    bool revoked = false;
  };
  // The installations are listed and locked before the grants are revoked, because the query
  // selects by live grants and would find none afterwards.
  auto rows = tx->Query(ctx, kLockAffectedInstallations, {workspace_id, agent_id});
  if (!rows) return Fail(Classify(rows.error()));
  std::vector<Installation> affected;
  for (const qor::pg::Row& row : *rows) {
    auto revoked = row.Get<bool>(2);
    if (!revoked) return Fail(revoked.error());
    affected.push_back({std::string(row.Text(0)), std::string(row.Text(1)), *revoked});
  }
  if (auto n = tx->Exec(ctx, kRevokeAgentGrants, {workspace_id, agent_id}); !n) {
    return Fail(Classify(n.error()));
  }
  // Each installation that is still active gets a new version and an event listing its remaining
  // agents. Revoked ones are skipped, because the version bump would find no row for them.
  for (const Installation& i : affected) {
    if (i.revoked) continue;
    Status s =
        AppendConnectorGrantsReplaced(ctx, *tx, workspace_id, i.id, i.project_id, actor_user_id);
    if (!s) return Fail(s.error());
  }

  // The soft delete comes after the installation events, so their events are appended before the
  // agent's deletion event. The version guard uses the version locked above.
  auto deleted = ReadVersion(
      tx->QueryRow(ctx, kSoftDeleteAgent, {workspace_id, agent_id, *version}), "delete agent");
  if (!deleted) return Fail(deleted.error());
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(agent_id);
  w.EndObject();
  auto event =
      AppendEvent(ctx, *tx, workspace_id,
                  AgentEvent(kAgentDeleted, agent_id, *deleted, actor_user_id, std::move(payload)));
  if (!event) return Fail(event.error());
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "delete agent");
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
