#pragma once
// The collaboration facade: every caller outside the package (REST handlers, agent tools,
// device services, the realtime bridge) reads and changes the collaboration model through
// one Service. A method checks and normalises its input (every rejected input is
// domain::ErrConflict, before any database access), asks the Authorizer, and makes one
// repository call, which is one transaction. Domain errors come back unwrapped in kind:
// conflict, forbidden and not found as the decision or the repository gives them.
//
// Thread safety: one Service is built at start-up, configured before serving, and then
// shared by all requests; methods hold no lock of their own. Every method blocks on the
// database.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/keelhouse/internal/collaboration/channels.hpp"
#include "services/keelhouse/internal/collaboration/custom_screens.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/project_members.hpp"
#include "services/keelhouse/internal/collaboration/projects.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {

class Postgres;
class Authorizer;
class AccessResolver;
class AgentRunDispatcher;
class AgentDirectMessages;

// The one operation of the connector operations service that the collaboration model
// calls when a connector installation is revoked. Implementations are thread-safe.
class ConnectorLifecycle {
 public:
  virtual ~ConnectorLifecycle() = default;
  virtual Status RevokeConnection(const Ctx& ctx, std::string_view workspace_id,
                                  std::string_view connection_id) = 0;
};

class Service {
 public:
  // Builds the service over the repository (not owned; must outlive the service), with
  // an Authorizer whose resolver is the repository and channels switched on. Errors: a
  // null repository, "collaboration repository is required"; more than one lifecycle or a
  // null one, "connector lifecycle configuration is invalid" (both internal errors).
  static Result<std::unique_ptr<Service>> New(Postgres* repository,
                                              std::vector<ConnectorLifecycle*> lifecycles);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Settings made once during start-up, before any request.
  // Switches channels off for good: channel actions and channel-scoped access are refused.
  void DisableChannels();
  bool ChannelsEnabled() const;
  // Not owned; must outlive the service. Null clears it.
  void ConfigureAgentRunDispatcher(AgentRunDispatcher* dispatcher);
  // Called (never blocking) after a committed change that queued or stopped agent runs.
  // An empty function fails with "agent run queue wakeup is required".
  Status ConfigureAgentRunWakeup(std::function<void()> wakeup);
  // The agents subsystem's agent direct conversations (not owned). Without it a direct
  // message request naming an agent fails with domain::ErrNotFound.
  void ConfigureAgentDMs(AgentDirectMessages* agent_dms);

  Postgres& repository() { return *repository_; }
  Authorizer& authorizer() { return *authorizer_; }
  ConnectorLifecycle* connector_lifecycle() const { return connector_lifecycle_; }
  AgentRunDispatcher* agent_run_dispatcher() const { return agent_run_dispatcher_; }

  // The access decision alone (client devices, agent runtime routes).
  Status Authorize(const Ctx& ctx, const domain::Principal& principal, std::string_view action,
                   const ResourceScope& scope);

  // Projects.
  Result<std::vector<Project>> ListProjects(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id);
  Result<Project> GetProject(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view workspace_id, std::string_view project_id);
  Result<Created<Project>> CreateProject(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id, CreateProjectInput input,
                                         const Mutation& mutation);
  Result<Project> UpdateProject(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view project_id,
                                const UpdateProjectInput& input);
  Status DeleteProject(const Ctx& ctx, const domain::Principal& principal,
                       std::string_view workspace_id, std::string_view project_id);

  // Project members.
  Result<std::vector<ProjectMember>> ListProjectMembers(const Ctx& ctx,
                                                        const domain::Principal& principal,
                                                        std::string_view workspace_id,
                                                        std::string_view project_id);
  Result<std::pair<ProjectMember, RealtimeRevocation>> UpsertProjectMember(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view project_id, std::string_view user_id, std::string_view role);
  // Also stops the member's agent runs in the project; wakes the run queue after success.
  Result<RealtimeRevocation> RemoveProjectMember(const Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 std::string_view project_id,
                                                 std::string_view user_id);

  // Channels. While channels are switched off: ListChannels is empty after the
  // "workspace.read" decision, CreateChannel is forbidden at once, the others are
  // forbidden by the decision (update, delete and member changes load the channel first,
  // so a missing one is not found).
  Result<std::vector<Channel>> ListChannels(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id);
  Result<Channel> GetChannel(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view workspace_id, std::string_view channel_id);
  Result<Created<Channel>> CreateChannel(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id, CreateChannelInput input,
                                         const Mutation& mutation);
  Result<Channel> UpdateChannel(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view channel_id,
                                const UpdateChannelInput& input);
  Status DeleteChannel(const Ctx& ctx, const domain::Principal& principal,
                       std::string_view workspace_id, std::string_view channel_id);
  Result<std::vector<ChannelMember>> ListChannelMembers(const Ctx& ctx,
                                                        const domain::Principal& principal,
                                                        std::string_view workspace_id,
                                                        std::string_view channel_id);
  Result<RealtimeRevocation> SetChannelMember(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view channel_id,
                                              std::string_view user_id, bool add);
  Result<Conversation> ChannelConversation(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           std::string_view channel_id);

  // Direct and group conversations.
  Result<std::vector<Conversation>> ListDirectMessages(const Ctx& ctx,
                                                       const domain::Principal& principal,
                                                       std::string_view workspace_id);
  Result<Created<Conversation>> CreateDirectMessage(const Ctx& ctx,
                                                    const domain::Principal& principal,
                                                    std::string_view workspace_id,
                                                    CreateDirectMessageInput input,
                                                    const Mutation& mutation);

  // Custom screens.
  Result<std::vector<CustomScreen>> ListCustomScreens(const Ctx& ctx,
                                                      const domain::Principal& principal,
                                                      std::string_view workspace_id);
  Result<CustomScreen> GetCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view screen_id);
  Result<CustomScreen> CreateCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                          std::string_view workspace_id,
                                          const CreateCustomScreenInput& input);
  Result<CustomScreen> UpdateCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                          std::string_view workspace_id,
                                          std::string_view screen_id,
                                          const UpdateCustomScreenInput& input);
  Status DeleteCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view screen_id,
                            int64_t version);
  Result<CustomScreen> SetCustomScreenData(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           std::string_view screen_id, std::string_view key,
                                           std::string_view value, int64_t version);

  // Messages, reactions and read state.

  // Managed state.

  // Work items, milestones and milestone changes.

  // Documents, file records and resource comments.

  // User profiles and avatars.

  // Event reads, realtime authorization, revocation delivery and the workspace bootstrap.

 private:
  Service(Postgres* repository, ConnectorLifecycle* lifecycle);
  // The read ("workspace.read" / "project.read") or write ("workspace.content.write" /
  // "project.write") decision for a screen of that project (empty: the workspace).
  Status CustomScreenScope(const Ctx& ctx, const domain::Principal& principal,
                           std::string_view workspace_id, std::string_view project_id,
                           bool write);
  // A live screen the principal may read; a hidden one is domain::ErrNotFound.
  Result<CustomScreen> ReadableCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view screen_id);
  Status AuthorizeChannelChange(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, const Channel& channel);
  void WakeAgentRuns() const;

  Postgres* repository_;
  std::unique_ptr<AccessResolver> resolver_;
  std::unique_ptr<Authorizer> authorizer_;
  ConnectorLifecycle* connector_lifecycle_ = nullptr;
  AgentRunDispatcher* agent_run_dispatcher_ = nullptr;
  AgentDirectMessages* agent_dms_ = nullptr;
  std::function<void()> agent_run_wakeup_;
};

}  // namespace keelhouse::collaboration
