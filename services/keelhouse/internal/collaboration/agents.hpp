#pragma once
// Agent definitions: the record, its inputs, and the repository functions over the agents
// and agent_project_grants tables. Every function blocks on the database; errors are domain
// errors through Classify.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/json/value.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Querier;
class Row;
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

class Postgres;

struct Agent {
  std::string id;  // "agt_" + 32 hex digits
  std::string workspace_id;
  std::string name;
  std::string description;
  std::string logo_file_id;  // empty: no logo
  std::string status;        // provisioning, ready, degraded, stopped, deleting
  bool retain_session_memory = true;
  bool local_computer_enabled = true;
  bool workspace_wide = false;
  std::vector<std::string> project_ids;  // granted live projects, ascending
  std::string memory_vault_ref;
  std::string pvc_uid;
  int64_t runtime_generation = 0;
  int64_t version = 0;
  qor::Time created_at{};
  qor::Time updated_at{};
};

// {"id", "workspaceId", "name", "description", "logoFileId"?, "status",
// "retainSessionMemory", "localComputerEnabled", "workspaceWide", "projectIds" (never null),
// "memoryVaultRef"?, "pvcUid"?, "runtimeGeneration", "version", "createdAt", "updatedAt"};
// ? = left out when empty.
void WriteJson(qor::json::Writer& w, const Agent& a);
void DecodeJson(qor::json::ObjectReader& o, Agent& a);

struct CreateAgentInput {
  std::string name;
  std::string description;
  std::optional<bool> retain_session_memory;
  std::optional<bool> local_computer_enabled;
  std::optional<bool> workspace_wide;
  std::optional<std::vector<std::string>> project_ids;  // absent and empty told apart
};
// {"name", "description", "retainSessionMemory"?, "localComputerEnabled"?,
// "workspaceWide"?, "projectIds"?}; ? = left out when absent.
void WriteJson(qor::json::Writer& w, const CreateAgentInput& in);
void DecodeJson(qor::json::ObjectReader& o, CreateAgentInput& in);

struct UpdateAgentInput {
  qor::json::Raw logo_file_id;  // undecoded; empty when absent, "null" clears
  std::string name;
  std::string description;
  std::optional<bool> retain_session_memory;
  std::optional<bool> local_computer_enabled;
  std::optional<bool> workspace_wide;
  std::optional<std::vector<std::string>> project_ids;
  int64_t version = 0;
};
// {"logoFileId"?, "name", "description", "retainSessionMemory"?, "localComputerEnabled"?,
// "workspaceWide"?, "projectIds"?, "version"}.
void WriteJson(qor::json::Writer& w, const UpdateAgentInput& in);
void DecodeJson(qor::json::ObjectReader& o, UpdateAgentInput& in);

// The input rules shared by create and update, applied in place: both fixed flags set true,
// name and description trimmed, a present project list of at most 1000 entries, each valid
// text of at most 128, normalised (NormalizedIdentifiers); a name of valid text of at most
// 120 and a description of at most 4000 code points without control characters. False on
// the first broken rule.
bool NormalizeAgentInput(std::string& name, std::string& description,
                         std::optional<bool>& retain_session_memory,
                         std::optional<bool>& local_computer_enabled,
                         std::optional<std::vector<std::string>>& project_ids);

// Reads the 15 agent columns (id, workspace_id, name, description, logo_file_id,
// status, retain_session_memory, local_computer_enabled, workspace_wide,
// memory_vault_ref, pvc_uid, runtime_generation, version, created_at, updated_at);
// project_ids stays empty.
Result<Agent> ScanAgent(const qor::pg::Row& row);

// Sets every agent's project_ids to its granted projects that are not archived, ascending,
// in one query over all agents (the workspace of the first); an empty list reads nothing.
Status LoadAgentProjectIDs(const Ctx& ctx, qor::pg::Querier& q, std::vector<Agent*> agents);

// Replaces the agent's grant rows by the (again normalised) project list inside tx. Every
// listed project must be a live project of the workspace (else domain::ErrConflict). True
// when the rows changed; an identical set (archived projects' rows included) writes
// nothing.
Result<bool> ReplaceAgentProjectGrants(const Ctx& ctx, qor::pg::Tx& tx,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view actor_user_id,
                                       const std::vector<std::string>& project_ids);

// The workspace's live agents with their project ids, by creation time then id. One
// read-only repeatable-read transaction.
Result<std::vector<Agent>> ListAgents(Postgres& db, const Ctx& ctx, std::string_view workspace_id);

// One live agent with its project ids; domain::ErrNotFound when missing or deleted.
Result<Agent> LoadAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                        std::string_view agent_id);

// Idempotent under "agent.create" with the normalised input as request: inserts the agent,
// its grants and "agent.created"; status 201 (or the recorded one). A taken name (deleted
// agents included), a project that is not a live project of the workspace: conflict. The
// input must be normalised, with workspace_wide resolved.
Result<Created<Agent>> CreateAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                   std::string_view actor_user_id, const CreateAgentInput& input,
                                   const Mutation& mutation);

struct UpdatedAgent {
  Agent agent;
  std::vector<RealtimeRevocation> revocations;  // written to the outbox, with their ids
};

// Changes the agent at input.version (another version: conflict; missing or deleted agent,
// or an unacceptable logo: not found). A malformed, blank or over-long logo id is conflict
// before any transaction. A change of workspaceWide or projectIds locks every membership
// of the workspace first and, when the reach really changed, returns one revocation per
// member with the generation from before the change. The input must be normalised.
Result<UpdatedAgent> UpdateAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                                 std::string_view agent_id, std::string_view actor_user_id,
                                 const UpdateAgentInput& input);

// Soft-deletes the agent and revokes its connector grants, with "connector.grants.replaced"
// for every live installation that lost one and "agent.deleted". An actor whose
// collaboration role is not owner or admin: forbidden; a missing or deleted agent: not
// found.
Status DeleteAgent(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                   std::string_view agent_id, std::string_view actor_user_id);

// Inside the caller's event mutation: raises the live installation's version, reads the
// agents still holding an unrevoked grant on it (ascending) and appends
// "connector.grants.replaced" {"id", "agentIds"} in the installation's scope. project_id is
// the installation's (empty for a workspace-wide one). domain::ErrNotFound for a revoked
// or missing installation.
Status AppendConnectorGrantsReplaced(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                                     std::string_view installation_id, std::string_view project_id,
                                     std::string_view actor_user_id);

}  // namespace keelhouse::collaboration
