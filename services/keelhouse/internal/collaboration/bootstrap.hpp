#pragma once
// The workspace bootstrap: in one read, everything a client shows of a workspace (projects
// and their content, channels, conversations, agents, connector installations), the
// caller's realtime access generation, and the event cursor to follow the log from. It
// writes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/channels.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/project_members.hpp"
#include "services/keelhouse/internal/collaboration/projects.hpp"
#include "services/keelhouse/internal/collaboration/reactions.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace keelhouse::collaboration {

class Service;

// The caller's access changed while the bootstrap was assembled, or the caller has no
// realtime generation: "bootstrap authorization changed". Test with Error::Is.
extern const qor::Sentinel ErrBootstrapStale;

// The cursor of a workspace without events. It names no event: the event read answers not
// found for it.
inline constexpr std::string_view kOriginCursor = "evt_origin";

// One agent as the agents subsystem encodes it.
struct BootstrapAgent {
  std::string id;
  std::string json;  // the agent record's JSON object
};

// The lists of subsystems outside this package, declared by the bootstrap. Records come
// encoded (JSON objects). Implementations are thread-safe and block.
class BootstrapSources {
 public:
  virtual ~BootstrapSources() = default;
  // The workspace's agents that are not deleted, unfiltered by the caller.
  virtual Result<std::vector<BootstrapAgent>> ListAgents(const Ctx& ctx,
                                                         std::string_view workspace_id) = 0;
  // The agent's unarchived sessions the user may see.
  virtual Result<std::vector<std::string>> ListAgentSessions(const Ctx& ctx,
                                                             std::string_view workspace_id,
                                                             std::string_view agent_id,
                                                             std::string_view user_id) = 0;
  // The connector installations the user can reach.
  virtual Result<std::vector<std::string>> ListConnectorInstallations(
      const Ctx& ctx, std::string_view workspace_id, std::string_view user_id) = 0;
};

struct Bootstrap {
  std::string authorization_generation;
  std::vector<Project> projects;
  std::vector<ProjectMember> project_members;
  std::vector<Channel> channels;
  std::vector<ChannelMember> channel_members;
  std::vector<Conversation> conversations;
  std::vector<ConversationReadSummary> conversation_read_summaries;
  std::vector<WorkItem> work_items;
  std::vector<Milestone> milestones;
  std::vector<Document> documents;
  std::vector<File> files;
  std::vector<std::string> agents;                   // encoded records
  std::vector<std::string> agent_sessions;           // encoded records
  std::vector<std::string> connector_installations;  // encoded records
  std::string cursor;
};

// {"authorizationGeneration", "projects", "projectMembers", "channels", "channelMembers",
// "conversations", "conversationReadSummaries", "workItems", "milestones", "documents",
// "files", "agents", "agentSessions", "connectorInstallations", "cursor"}; every list is an
// array, [] when empty.
void WriteJson(qor::json::Writer& w, const Bootstrap& b);

// Assembles the bootstrap for the principal (see Service::Bootstrap). sources may be null:
// agents, sessions and installations are then empty. Blocks on the database; one statement
// per list and per project.
Result<Bootstrap> LoadBootstrap(const Ctx& ctx, Service& service,
                                const domain::Principal& principal,
                                std::string_view workspace_id, BootstrapSources* sources);

}  // namespace keelhouse::collaboration
