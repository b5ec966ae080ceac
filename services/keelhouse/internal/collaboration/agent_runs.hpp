#pragma once
// The agent run record: what the agents subsystem queues, dispatches and stops, and what
// the run events carry as payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
class ObjectReader;
}  // namespace qor::json

namespace qor::pg {
class Row;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

inline constexpr std::string_view kRunStatusQueued = "queued";
inline constexpr std::string_view kRunStatusRunning = "running";
inline constexpr std::string_view kRunStatusSucceeded = "succeeded";
inline constexpr std::string_view kRunStatusFailed = "failed";
inline constexpr std::string_view kRunStatusCancelled = "cancelled";

// One row of agent_runs. Empty texts stand for NULL columns.
struct AgentRun {
  std::string id;
  std::string workspace_id;
  std::string agent_id;
  std::string actor_user_id;  // created_by
  std::string session_id;
  std::string status;        // queued, running, succeeded, failed, cancelled
  std::string trigger_kind;  // manual, mention, retry, workflow, scheduled
  std::string input;         // JSON text
  std::string output;        // JSON text; null (or empty) until the runtime reports one
  std::string error;         // JSON text; null (or empty) until the runtime reports one
  std::string retry_of_run_id;
  int64_t version = 0;
  std::optional<qor::Time> started_at;
  std::optional<qor::Time> completed_at;
  qor::Time created_at{};
  std::string origin_agent_id;
  int64_t chain_depth = 0;
  std::string mention_message_id;
};

// The select list ScanRun reads, in its order, for a FROM agent_runs (alias-free) query.
// Unset output and error read as the JSON value null, so every run read from the database
// carries both keys.
inline constexpr std::string_view kAgentRunColumns =
    "id, workspace_id::text, agent_id, COALESCE(created_by::text, ''), "
    "COALESCE(session_id, ''), status, trigger_kind, input::text, "
    "COALESCE(output::text, 'null'), COALESCE(error::text, 'null'), "
    "COALESCE(retry_of_run_id, ''), "
    "version, started_at, completed_at, created_at, COALESCE(origin_agent_id, ''), "
    "chain_depth, COALESCE(mention_message_id, '')";

// Reads the 18 columns of kAgentRunColumns (NULL in a text or JSON column reads as empty).
// A decoding error is returned as it is (internal, naming the column). Pure.
Result<AgentRun> ScanRun(const qor::pg::Row& row);

// {"id", "workspaceId", "agentId", "actorUserId"?, "sessionId"?, "status", "triggerKind",
// "input", "output"?, "error"?, "retryOfRunId"?, "version", "startedAt"?, "completedAt"?,
// "createdAt", "originAgentId"?, "chainDepth"?, "mentionMessageId"?}; ? = left out when
// empty, zero or absent. An empty input is written as {}.
void WriteJson(qor::json::Writer& w, const AgentRun& run);
// The JSON text of WriteJson.
std::string AgentRunJson(const AgentRun& run);
// Reads the JSON form back (raw members keep their compact text).
void DecodeJson(qor::json::ObjectReader& o, AgentRun& run);

}  // namespace keelhouse::collaboration
