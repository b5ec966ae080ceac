#pragma once
// Automations that agents' runtimes hold: who authorized which definition (by its digest) and
// in which project, channel or source session, the sessions bound to each execution, and the
// event deliveries runtimes received. keelhouse keeps no definitions, only the delegation.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace qor::pg {
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

struct EventInput;

inline constexpr std::string_view kAutomationKindWorkflow = "workflow";
inline constexpr std::string_view kAutomationKindScheduledTask = "scheduled_task";
inline constexpr std::string_view kAutomationKindEvent = "event";
// An execution started from another execution; never stored as an authorization.
inline constexpr std::string_view kAutomationKindChild = "child";

struct AutomationAuthorization {
  std::string workspace_id;
  std::string agent_id;
  std::string kind;
  std::string resource_id;
  std::string definition_digest;  // 64 lower-case hex digits
  std::string user_id;            // the author; not in JSON
  std::string project_id;
  std::string channel_id;
  std::string source_session_id;  // not in JSON
  int64_t version = 0;
};

// {"workspaceId", "agentId", "kind", "resourceId", "definitionDigest", "projectId"?,
// "channelId"?, "version"}; ? = left out when empty. Author and source session never appear.
void WriteJson(qor::json::Writer& w, const AutomationAuthorization& a);

// A storable authorization: a stored kind, agent and resource ids of the automation id
// pattern, a digest of 64 lower-case hex digits, a workspace and an author.
bool ValidAutomationAuthorization(const AutomationAuthorization& a);

// A principal that carries only the user id: how the author of an automation, or a member
// whose reach is tested, is checked.
domain::Principal UserPrincipal(std::string_view user_id);

// Appends the event in tx at the input's aggregate version, or, when the workspace's log
// already holds that version of the aggregate (the same resource, run or delivery id of another
// agent or kind), at the next free version of it. Errors as AppendEvent. Blocks.
qor::Status AppendAutomationEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                  std::string_view workspace_id, EventInput input);

}  // namespace keelhouse::collaboration
