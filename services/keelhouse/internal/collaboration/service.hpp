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
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedules.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/agents.hpp"
#include "services/keelhouse/internal/collaboration/automation_migration.hpp"
#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/bootstrap.hpp"
#include "services/keelhouse/internal/collaboration/channels.hpp"
#include "services/keelhouse/internal/collaboration/comments.hpp"
#include "services/keelhouse/internal/collaboration/connector_catalog.hpp"
#include "services/keelhouse/internal/collaboration/connectors.hpp"
#include "services/keelhouse/internal/collaboration/custom_screens.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"
#include "services/keelhouse/internal/collaboration/documents.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/event_reads.hpp"
#include "services/keelhouse/internal/collaboration/milestones.hpp"
#include "services/keelhouse/internal/collaboration/files.hpp"
#include "services/keelhouse/internal/collaboration/managed_state.hpp"
#include "services/keelhouse/internal/collaboration/messages.hpp"
#include "services/keelhouse/internal/collaboration/reactions.hpp"
#include "services/keelhouse/internal/collaboration/project_members.hpp"
#include "services/keelhouse/internal/collaboration/profiles.hpp"
#include "services/keelhouse/internal/collaboration/projects.hpp"
#include "services/keelhouse/internal/collaboration/revocations.hpp"
#include "services/keelhouse/internal/collaboration/scope.hpp"
#include "services/keelhouse/internal/collaboration/shared_access.hpp"
#include "services/keelhouse/internal/collaboration/work_items.hpp"
#include "services/keelhouse/internal/collaboration/workflows.hpp"
#include "services/keelhouse/internal/domain/records.hpp"

namespace keelhouse::collaboration {

class Postgres;
class Authorizer;
class AccessResolver;
class AgentRunDispatcher;
class AgentDirectMessages;

// The one operation of the connector operations service that the collaboration model
// calls when a connector installation is revoked. Implementations are thread-safe.
// A run after its stop, and whether the runtime still has to finish the stop.
struct StoppedRun {
  AgentRun run;
  bool stop_pending = false;
};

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
  // The content check of work items, milestones, documents, files and custom screens: with
  // a project "project.write" or "project.read" on {workspace, project}, without one
  // "workspace.content.write" or "workspace.read" on {workspace}; the decision's error as
  // it stands.
  Status AuthorizeContent(const Ctx& ctx, const domain::Principal& principal,
                          std::string_view workspace_id, std::string_view project_id, bool write);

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

  // Agent direct messages as the calling agent reaches them (agent_dms.hpp); no access
  // decision of the Authorizer, the source's own rule instead. SendAgentDM trims the body and
  // refuses (conflict) one that is not valid text of at most 100000 code points, or an empty
  // recipient.
  Result<std::vector<AgentDMRecipient>> AgentDMRecipients(const Ctx& ctx,
                                                          const AgentDMSource& source);
  Result<Created<Message>> SendAgentDM(const Ctx& ctx, const AgentDMSource& source,
                                       std::string_view recipient_id, std::string_view body,
                                       const Mutation& mutation);
  Result<MessagePage> ReadAgentDM(const Ctx& ctx, const AgentDMSource& source,
                                  const MessageCursor& cursor);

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
  // The agents subsystem's hooks of a message create (not owned). Without them no agent
  // reply or mention run is queued.
  void ConfigureMessageAgentHooks(MessageAgentHooks* hooks);
  // The conversation and its message scope; one read, no decision. Missing: not found.
  Result<ScopedConversation> ConversationScope(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view conversation_id);
  // "message.read" on the conversation's scope; the repository's page.
  Result<MessagePage> ListMessages(const Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id,
                                   std::string_view conversation_id,
                                   std::string_view thread_root_id, const MessageCursor& cursor,
                                   int limit);
  // The message (deleted or not), then "message.read" on its conversation's scope.
  Result<Message> GetMessage(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view workspace_id, std::string_view message_id);
  // Trims the body and normalises the mention ids; refuses (conflict, before any database
  // access) a body that is not valid text of at most 100000 code points, more than 32
  // attachments, a file id that is not valid text of at most 128, more than 100 mentions.
  // Then "message.write" on the scope and the repository's create. The agent fields of
  // the input are cleared. Wakes the run queue after a create in an agent conversation or
  // one that queued a mention run.
  Result<Created<Message>> CreateMessage(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id, CreateMessageInput input,
                                         const Mutation& mutation);
  // An agent writes on the principal's behalf: a blank agent id, or a conversation that
  // belongs to an agent, is forbidden; otherwise as CreateMessage with the agent as author.
  Result<Created<Message>> CreateAgentMessage(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              std::string_view session_id, int64_t chain_depth,
                                              CreateMessageInput input, const Mutation& mutation);
  // The author needs "message.write", anybody else "project.manage"; a non-empty body must
  // be valid text of at most 100000 (conflict, checked after the decision).
  Result<Message> UpdateMessage(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, std::string_view message_id,
                                const UpdateMessageInput& input);
  Status DeleteMessage(const Ctx& ctx, const domain::Principal& principal,
                       std::string_view workspace_id, std::string_view message_id);
  // "message.write" when agent_id wrote the message, else as UpdateMessage/DeleteMessage.
  Result<Message> UpdateAgentMessage(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, std::string_view agent_id,
                                     std::string_view message_id,
                                     const UpdateMessageInput& input);
  Status DeleteAgentMessage(const Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view agent_id,
                            std::string_view message_id);
  // The message (not found), an emoji of valid text of at most 32 (conflict), then
  // "message.write" and the repository's change.
  Status ToggleReaction(const Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view message_id,
                        std::string_view emoji, bool add);
  // "message.read" on the conversation's scope, then the repository's forward-only mark.
  Status MarkRead(const Ctx& ctx, const domain::Principal& principal,
                  std::string_view workspace_id, std::string_view conversation_id,
                  std::string_view message_id);

  // Managed state.
  // The snapshots' connector access resolution and read retry; set before serving.
  void ConfigureManagedState(ManagedStateHooks hooks);
  // The managed-state listener task, run once on the process context at start-up: keeps a
  // LISTEN connection of its own (not from the pool) and wakes the long polls. Blocks until
  // the context ends, then returns Ok; reconnects 1 second after every failure. Fails at
  // once only for a connection string the listener cannot use.
  Status RunManagedNotifications(const Ctx& ctx);
  // The wake-up registry the listener feeds; Ready() is true while it is connected.
  ManagedNotifications& managed_notifications();
  // The long poll of an agent runtime (managed_state.hpp WaitManagedVersion, waiting at
  // most 5 seconds). Blocks; holds no database connection while waiting.
  Result<int64_t> WaitManagedVersion(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id, int64_t after);
  // The same long poll for a caller that waits without a thread (managed_state.hpp
  // BeginManagedWait), and the version read after its wait.
  Result<ManagedWaitStart> BeginManagedWait(const Ctx& ctx, std::string_view workspace_id,
                                            std::string_view agent_id, int64_t after);
  Result<int64_t> ReadManagedVersion(const Ctx& ctx, std::string_view workspace_id,
                                     std::string_view agent_id);
  // The snapshot of an agent session (scope: workspace, agent, session, and the session's
  // project and channel when it has them). Errors: domain forbidden (no session in the
  // scope, a session the principal may not use, "agent.read" refused), not found (workspace
  // or agent gone), conflict (no stable version after the retries), others unchanged.
  Result<collaboration::ManagedState> ManagedState(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   const ResourceScope& scope);
  // The inventory of an agent (scope: workspace and agent only; naming a session, project
  // or channel is domain forbidden): every connected installation, no members.
  Result<collaboration::ManagedState> ManagedInventory(const Ctx& ctx,
                                                       const domain::Principal& principal,
                                                       const ResourceScope& scope);

  // Work items, milestones and milestone changes.
  // Work items: read decisions "project.read" / "workspace.read", write decisions
  // "project.write" / "workspace.content.write", by the item's stored project (the input's
  // project for a creation). Input rules fail with domain::ErrConflict before any read;
  // assignee membership is checked after the decision.
  Result<std::vector<WorkItem>> ListWorkItems(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view project_id);
  Result<WorkItem> GetWorkItem(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view item_id);
  Result<Created<WorkItem>> CreateWorkItem(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           CreateWorkItemInput input, const Mutation& mutation);
  // Applies only at input.version (another version: domain::ErrNotFound).
  Result<WorkItem> UpdateWorkItem(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view item_id,
                                  const UpdateWorkItemInput& input);
  Status DeleteWorkItem(const Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view item_id);
  // Milestones: the same decisions by the milestone's project. A version below 1 or a
  // stale version: domain::ErrConflict.
  Result<std::vector<Milestone>> ListMilestones(const Ctx& ctx,
                                                const domain::Principal& principal,
                                                std::string_view workspace_id,
                                                std::string_view project_id);
  Result<Milestone> CreateMilestone(const Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id,
                                    const CreateMilestoneInput& input);
  Result<Milestone> UpdateMilestone(const Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id, std::string_view milestone_id,
                                    const UpdateMilestoneInput& input);
  // Detaches the milestone's live work items in the same transaction.
  Status DeleteMilestone(const Ctx& ctx, const domain::Principal& principal,
                         std::string_view workspace_id, std::string_view milestone_id,
                         int64_t version);

  // Documents, file records and resource comments.
  // Documents of the workspace level (empty project id) or of one project.
  Result<std::vector<Document>> ListDocuments(const Ctx& ctx, const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view project_id);
  Result<Document> GetDocument(const Ctx& ctx, const domain::Principal& principal,
                               std::string_view workspace_id, std::string_view document_id);
  // A title that is not valid text of at most 300 characters, or content that is not one
  // JSON value, is domain::ErrConflict. Status 201, also on a replay.
  Result<Created<Document>> CreateDocument(const Ctx& ctx, const domain::Principal& principal,
                                           std::string_view workspace_id,
                                           const CreateDocumentInput& input,
                                           const Mutation& mutation);
  // A stale version is domain::ErrNotFound. The title is stored as sent.
  Result<Document> UpdateDocument(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view document_id,
                                  const UpdateDocumentInput& input);
  Status DeleteDocument(const Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view document_id);
  // Live, non-logo file records of the workspace level (empty project id) or of a project.
  Result<std::vector<File>> ListFiles(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id,
                                      std::string_view project_id);
  // The record with its storage key; one in a project the caller may not read is
  // domain::ErrForbidden after it was found.
  Result<File> GetFile(const Ctx& ctx, const domain::Principal& principal,
                       std::string_view workspace_id, std::string_view file_id);
  // Records a verified object, or returns the record that already holds its storage key.
  Result<File> CreateFile(const Ctx& ctx, const domain::Principal& principal,
                          std::string_view workspace_id, const CreateFileInput& input);
  // Comments of a "work_item" or "document" target, with the caller's flags.
  Result<ResourceCommentList> ListResourceComments(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id,
                                                   std::string_view kind,
                                                   std::string_view target_id);
  // The body is trimmed; an invalid one or an unknown kind is domain::ErrConflict. Status
  // 201, also on a replay.
  Result<Created<ResourceCommentResult>> CreateResourceComment(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view kind, std::string_view target_id, ResourceCommentInput input,
      const Mutation& mutation);
  // Edits the body, or soft-deletes the comment when deleting (the body is then ignored), at
  // input.version (0 or less, or not the stored one: domain::ErrConflict).
  Result<ResourceCommentResult> UpdateResourceComment(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view kind, std::string_view target_id, std::string_view comment_id,
      ResourceCommentInput input, bool deleting);

  // Agents. Every input rule is checked first (domain::ErrConflict, before the decision):
  // both fixed flags forced true, name and description trimmed (name valid text of at most
  // 120, description at most 4000 without control characters), at most 1000 project ids of
  // valid text of at most 128, normalised; for create a missing workspaceWide is true
  // exactly without projects, and workspace-wide with projects is a conflict; for update a
  // version of at least 1.
  // "agent.read" on the workspace.
  Result<std::vector<Agent>> ListAgents(const Ctx& ctx, const domain::Principal& principal,
                                        std::string_view workspace_id);
  // "agent.read" on {workspace, agent}.
  Result<Agent> GetAgent(const Ctx& ctx, const domain::Principal& principal,
                         std::string_view workspace_id, std::string_view agent_id);
  // "agent.write" on the workspace; status 201, also on a replay.
  Result<Created<Agent>> CreateAgent(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, CreateAgentInput input,
                                     const Mutation& mutation);
  // "agent.write" on {workspace, agent}; the revocations are already in the outbox.
  Result<UpdatedAgent> UpdateAgent(const Ctx& ctx, const domain::Principal& principal,
                                   std::string_view workspace_id, std::string_view agent_id,
                                   UpdateAgentInput input);
  // "agent.write" on {workspace, agent}, then only owners and admins (else forbidden).
  Status DeleteAgent(const Ctx& ctx, const domain::Principal& principal,
                     std::string_view workspace_id, std::string_view agent_id);

  // Agent sessions: "agent.read" on {workspace, agent} first, then the session access rule
  // (agent_sessions.hpp). Reads list only unarchived sessions unless said otherwise.
  Result<std::vector<AgentSession>> ListSessions(const Ctx& ctx,
                                                 const domain::Principal& principal,
                                                 std::string_view workspace_id,
                                                 std::string_view agent_id);
  Result<std::vector<AgentSession>> ListSessionsIncludingArchived(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view agent_id);
  // Owners and admins read every session, listed or not; a session the caller may not read
  // is forbidden.
  Result<AgentSession> GetSession(const Ctx& ctx, const domain::Principal& principal,
                                  std::string_view workspace_id, std::string_view agent_id,
                                  std::string_view session_id, bool include_archived);
  // Changes. Conflict before any read: a title that is not valid text of at most 500 (stored
  // untrimmed), a scope shape that does not fit the visibility, more than 500 participant
  // ids, a version below 1, a blank target user id. The decision "agent.read" covers the
  // requested project and channel on create and update (a channel is refused while channels
  // are off); the rest is decided by the session access rule in the change's transaction
  // (write for a rename, manage for a scope change, archive, restore and participants).
  // Sessions of agent direct messages are never changed (conflict).
  Result<Created<AgentSession>> CreateSession(const Ctx& ctx,
                                              const domain::Principal& principal,
                                              std::string_view workspace_id,
                                              std::string_view agent_id,
                                              const CreateSessionInput& input,
                                              const Mutation& mutation);
  Result<AgentSession> UpdateSession(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, std::string_view agent_id,
                                     std::string_view session_id,
                                     const UpdateSessionInput& input);
  Result<AgentSession> ArchiveSession(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view agent_id,
                                      std::string_view session_id,
                                      const ArchiveSessionInput& input);
  Result<AgentSession> RestoreSession(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view agent_id,
                                      std::string_view session_id,
                                      const ArchiveSessionInput& input);
  Result<SessionParticipantChange> PutSessionParticipant(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view agent_id, std::string_view session_id, std::string_view user_id,
      const UpdateSessionParticipantInput& input);
  Result<SessionParticipantChange> DeleteSessionParticipant(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view agent_id, std::string_view session_id, std::string_view user_id,
      const ArchiveSessionInput& input);

  // Agent runs. "agent.read" on {workspace, agent} lists (runs in sessions the caller may
  // not read left out, newest first). Create refuses (conflict, before any decision) a
  // workflow id, a retry source and trigger kinds other than "manual" and "mention"; then
  // "agent.read" on {workspace, agent, session}, write access to a named session, the
  // runtime's readiness (no dispatcher or not ready: conflict; the dispatcher's error
  // unchanged). Retry and stop are decided by the control rule (agent_run_repository.hpp);
  // a stop without a dispatcher is a conflict. Each wakes the run queue after its commit
  // (a stop only when the runtime must carry it out, and then also asks the dispatcher)
  // and returns the run as re-read for the caller.
  Result<std::vector<AgentRun>> ListRuns(const Ctx& ctx, const domain::Principal& principal,
                                         std::string_view workspace_id,
                                         std::string_view agent_id);
  Result<Created<AgentRun>> CreateRun(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view agent_id,
                                      CreateRunInput input, const Mutation& mutation);
  Result<Created<AgentRun>> RetryRun(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id, std::string_view agent_id,
                                     std::string_view run_id, const Mutation& mutation);
  // A stop the runtime has not finished yet is no failure: the run comes back still running
  // with stop_pending set (the queue carries the stop on); other dispatcher errors fail.
  Result<StoppedRun> StopRun(const Ctx& ctx, const domain::Principal& principal,
                             std::string_view workspace_id, std::string_view agent_id,
                             std::string_view run_id, const Mutation& mutation);

  // Agent workflows. Input rules first (conflict, before the decision): a name of valid
  // text of at most 256 (stored as sent), a definition that is empty or a JSON object, and a
  // version of at least 1 for update and delete. Reads need "agent.read", changes
  // "agent.write" on {workspace, agent}. Running needs "agent.read" (also with the session),
  // a live enabled workflow (deleted: not found, disabled: conflict), write access to a named
  // session and a ready runtime; it queues a "workflow" run, wakes the queue and returns the
  // run as re-read.
  Result<std::vector<AgentWorkflow>> ListWorkflows(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id,
                                                   std::string_view agent_id);
  Result<AgentWorkflow> CreateWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       const CreateWorkflowInput& input);
  Result<AgentWorkflow> UpdateWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view workflow_id,
                                       const UpdateWorkflowInput& input);
  Status DeleteWorkflow(const Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view agent_id,
                        std::string_view workflow_id, const DeleteWorkflowInput& input);
  Result<Created<AgentRun>> RunWorkflow(const Ctx& ctx, const domain::Principal& principal,
                                        std::string_view workspace_id, std::string_view agent_id,
                                        std::string_view workflow_id,
                                        const RunWorkflowInput& input, const Mutation& mutation);

  // Agent schedules. Input rules first (conflict, before the decision): a name of valid text
  // of at most 256 and a zone of at most 128 (both stored as sent), a document that is a JSON
  // object the schedule parser accepts with that zone, and a version of at least 1 for
  // update, toggle and delete. Reads need "agent.read", changes "agent.write" on
  // {workspace, agent}.
  Result<std::vector<AgentSchedule>> ListSchedules(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id,
                                                   std::string_view agent_id);
  Result<AgentSchedule> CreateSchedule(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       const CreateScheduleInput& input);
  Result<AgentSchedule> UpdateSchedule(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view schedule_id,
                                       const UpdateScheduleInput& input);
  Result<AgentSchedule> ToggleSchedule(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, std::string_view agent_id,
                                       std::string_view schedule_id,
                                       const ToggleScheduleInput& input);
  Status DeleteSchedule(const Ctx& ctx, const domain::Principal& principal,
                        std::string_view workspace_id, std::string_view agent_id,
                        std::string_view schedule_id, const DeleteScheduleInput& input);
  // Connector catalog, installations, grants, installation access, credential and OAuth
  // targets, and the audit of connector tool calls (connector_service.cpp). Domain errors
  // come back unwrapped in kind.
  // "workspace.read"; every entry with fresh tool lists.
  Result<std::vector<ConnectorCatalogItem>> ConnectorCatalog(const Ctx& ctx,
                                                             const domain::Principal& principal,
                                                             std::string_view workspace_id);
  // "connector.read"; the live installations the caller's project roles reach.
  Result<std::vector<ConnectorInstallation>> ListConnectorInstallations(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id);
  Result<ConnectorInstallation> GetConnectorInstallation(const Ctx& ctx,
                                                         const domain::Principal& principal,
                                                         std::string_view workspace_id,
                                                         std::string_view installation_id);
  // Input rules first (conflict; a secret-named config key is forbidden), then
  // "project.manage" on the project or "connector.write" on the workspace. Status 201, also
  // on a replay.
  Result<Created<ConnectorInstallation>> CreateConnectorInstallation(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      CreateConnectorInstallationInput input, const Mutation& mutation);
  // "connector.write"; a legacy connection is revoked first through the connector lifecycle
  // (none configured: conflict). Repeating succeeds.
  Status RevokeConnectorInstallation(const Ctx& ctx, const domain::Principal& principal,
                                     std::string_view workspace_id,
                                     std::string_view installation_id);
  Result<std::vector<ConnectorGrant>> ListConnectorGrants(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view workspace_id,
                                                          std::string_view installation_id);
  // At most 256 agent ids, each untrimmed valid text of at most 128, no repeats (conflict).
  Result<std::vector<ConnectorGrant>> ReplaceExplicitConnectorGrants(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, const ReplaceConnectorGrantsInput& input);
  Status RevokeConnectorGrant(const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view installation_id,
                              std::string_view grant_id);
  // What the agent may do with the installation for the principal's user, in a session or
  // (inspect) without one. Forbidden or not found when it may not use it.
  Result<ConnectorInstallationAccess> ResolveConnectorInstallationAccess(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id, std::string_view session_id,
      std::string_view project_id);
  Result<ConnectorInstallationAccess> InspectConnectorInstallation(
      const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
      std::string_view installation_id, std::string_view agent_id);
  // The live installation when it still takes a typed credential (or an OAuth flow) and the
  // caller may change it; conflict when it does not.
  Result<ConnectorInstallation> ConnectorCredentialTarget(const Ctx& ctx,
                                                          const domain::Principal& principal,
                                                          std::string_view workspace_id,
                                                          std::string_view installation_id);
  Result<ConnectorInstallation> ConnectorOAuthTarget(const Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     std::string_view workspace_id,
                                                     std::string_view installation_id);
  // The two records of one connector tool call, for the scope's user. A workspace id that is
  // not a UUID is not found and a scope user id that is not one conflict, before any read.
  Status AppendConnectorInstallationAudit(const Ctx& ctx, std::string_view workspace_id,
                                          std::string_view installation_id,
                                          const ConnectorInstallationAuditScope& scope,
                                          domain::InternalAuditEvent event);
  Status AppendConnectorInstallationUsageOutcome(const Ctx& ctx, std::string_view workspace_id,
                                                 std::string_view installation_id,
                                                 const ConnectorInstallationAuditScope& scope,
                                                 domain::UsageOutcome outcome);

  // Automation authorizations, executions and webhook receipts (automation_service.cpp).
  // The author's workspace role and the stored record of a resolve.
  struct ResolvedAutomation {
    AutomationAuthorization authorization;
    std::string role;
  };
  // An invalid record (a child among them) is conflict; then the author's access
  // (AuthorizeAutomation); then the upsert with "agent.automation.authorized". Returns the
  // record with its new version.
  Result<AutomationAuthorization> RegisterAutomationAuthorization(
      const Ctx& ctx, const AutomationAuthorization& record);
  // The unrevoked authorization (none: not found) when digest equals its digest (else
  // forbidden) and its author still passes AuthorizeAutomation.
  Result<ResolvedAutomation> ResolveAutomationAuthorization(const Ctx& ctx,
                                                            std::string_view workspace_id,
                                                            std::string_view agent_id,
                                                            std::string_view kind,
                                                            std::string_view resource_id,
                                                            std::string_view digest);
  // Binds the runtime's run to a session of its own (session, author as writing participant,
  // execution row, "agent.automation.execution_authorized"); the same bind again changes
  // nothing. Run or session id outside the automation id pattern: conflict; a used session
  // or run: conflict. Returns the author's workspace role.
  Result<std::string> BindAutomationExecution(const Ctx& ctx,
                                              const AutomationAuthorization& record,
                                              std::string_view run_id,
                                              std::string_view session_id);
  // The audit record of one delivery the agent's runtime accepted, with
  // "agent.event.received" the first time. Ids outside the automation id pattern, an unknown
  // agent, or the delivery id recorded for another event: conflict. No access check.
  Status RecordAutomationWebhookReceipt(const Ctx& ctx, std::string_view workspace_id,
                                        std::string_view agent_id, std::string_view event_id,
                                        std::string_view delivery_id);

  // Shared agent access (shared_access.cpp). What the principal reaches through the agent of
  // the scope (workspace and agent, optionally more): "agent.read" on the scope, then per
  // target the session rule (an execution's session walks to its source, at most 16 sessions,
  // no cycles) or the automation's authorization (none: allowed). More than 64 targets, an id
  // outside the automation id pattern or another kind: conflict. Answers are cached per
  // managed version; an answer that keeps changing while computed is conflict, retried like
  // the managed reads.
  Result<collaboration::SharedAgentAccess> SharedAgentAccess(
      const Ctx& ctx, const domain::Principal& principal, const ResourceScope& scope,
      const std::vector<SharedAgentTarget>& targets);
  // Whether the user's queued turn (its run) in the shared session may still go on: the
  // user's live run without a stop request, an unchanged automation behind it (none after
  // the agent's migration began), and the user's runtime scope. Refusals are forbidden.
  Status ValidateSharedTurn(const Ctx& ctx, std::string_view workspace_id,
                            std::string_view agent_id, std::string_view session_id,
                            std::string_view user_id, std::string_view run_id);
  // Whether the user's stop of a cancelled (or stop-requested) run in the session holds: the
  // run-control rule and the user's runtime scope. Refusals are forbidden.
  Status ValidateSharedStop(const Ctx& ctx, std::string_view workspace_id,
                            std::string_view agent_id, std::string_view session_id,
                            std::string_view user_id, std::string_view run_id);
  // Whether the runtime may put the object (the agent itself, a file, or a shared target) into
  // the scope's session: the acting user and every member who reaches the session must read
  // it, and someone must reach it. Refusals are forbidden; a managed change meanwhile conflict.
  Status AuthorizeRuntimePublication(const Ctx& ctx, const domain::Principal& principal,
                                     const ResourceScope& scope, const SharedAgentTarget& target);
  SharedAccessCache& shared_access_cache() { return shared_access_cache_; }
  // Test seam: runs just before a publication check reads the managed version a second time.
  void ConfigureSharedAccessProbe(std::function<void()> probe) {
    shared_access_probe_ = std::move(probe);
  }

  // The legacy automation transfer (automation_migration.cpp). One pass: no runtime or a limit
  // outside 1..100 fails with "invalid automation migration worker configuration" before any
  // read; then the agents with an unfinished checkpoint or with live legacy automations and
  // none, oldest change first, each advanced one step under a 30 s deadline. An agent whose
  // claim fails (no checkpoint row) does not use up the limit: the pass goes on until limit
  // agents got past their claim or 100 candidates were read. Every failed step is remembered
  // as "agent <id> automation transfer: <cause>" and marks the agent's row paused; the pass
  // returns them joined.
  Status MigrateLegacyAutomations(const Ctx& ctx, AutomationMigrationRuntime* runtime, int limit);
  // One step of one agent under the session try-lock of the agent (held elsewhere: Ok, nothing
  // done), released on every way out.
  Status AdvanceAutomationMigration(const Ctx& ctx, AutomationMigrationRuntime& runtime,
                                    std::string_view workspace_id, std::string_view agent_id);

  // User profiles and avatars.
  // The caller's own profile: an empty principal user id is domain::ErrUnauthenticated;
  // a name or title that is not valid text of at most 120 code points (the name also not
  // blank), or a bad picture, ErrInvalidUserProfile before any database access; then
  // StoreUserProfile, whose errors come back unchanged.
  Result<UserProfile> UpdateUserProfile(const Ctx& ctx, const domain::Principal& principal,
                                        const UpdateUserProfileInput& input);
  // The JPEG of user_id at that avatar version for the viewer. Every refusal is
  // domain::ErrNotFound; other errors (the database) come back unchanged.
  Result<std::string> UserAvatar(const Ctx& ctx, std::string_view viewer_user_id,
                                 std::string_view user_id, std::string_view version);

  // Event reads, realtime authorization, revocation delivery and the workspace bootstrap.
  // The workspace's events after `after` the caller may receive over the realtime socket,
  // at most limit (1..500, else 100); see VisibleEvents. Needs "workspace.read".
  Result<EventPage> Events(const Ctx& ctx, const domain::Principal& principal,
                           std::string_view workspace_id, std::string_view after, int limit);
  // The realtime gateway's decision for one action on a scope; see AuthorizeRealtime of
  // event_reads.hpp. Denial is domain::ErrForbidden or the decision's not found/forbidden.
  Result<RealtimeGrant> AuthorizeRealtime(const Ctx& ctx, const domain::Principal& principal,
                                          std::string_view action, const ResourceScope& scope);
  // Marks the outbox row delivered now (an earlier delivery time is kept); an empty id does
  // nothing. Used after the request delivered its own revocation.
  Status MarkRealtimeRevocationDelivered(const Ctx& ctx, std::string_view outbox_id);
  // Everything a client loads first (bootstrap.hpp). Needs "workspace.read" (not being a
  // member is domain::ErrForbidden); only projects "project.read" allows are listed, with
  // their members and content. ErrBootstrapStale when the caller has no realtime generation
  // or it changed during the load. Any other error of a step comes back unchanged.
  Result<collaboration::Bootstrap> Bootstrap(const Ctx& ctx, const domain::Principal& principal,
                                             std::string_view workspace_id);
  // The agents, sessions and connector installations of the bootstrap (not owned; must
  // outlive the service). Without them those lists are empty.
  void ConfigureBootstrapSources(BootstrapSources* sources);

 private:
  Service(Postgres* repository, ConnectorLifecycle* lifecycle);
  // A live screen the principal may read; a hidden one is domain::ErrNotFound.
  Result<CustomScreen> ReadableCustomScreen(const Ctx& ctx, const domain::Principal& principal,
                                            std::string_view workspace_id,
                                            std::string_view screen_id);
  Result<std::vector<AgentSession>> ListSessionsFor(const Ctx& ctx,
                                                    const domain::Principal& principal,
                                                    std::string_view workspace_id,
                                                    std::string_view agent_id,
                                                    bool include_archived);
  // The version, then "agent.read" on {workspace, agent}: what archive, restore and the
  // participant changes check before their transaction.
  Status AdmitSessionChange(const Ctx& ctx, const domain::Principal& principal,
                            std::string_view workspace_id, std::string_view agent_id,
                            int64_t version);
  // One attempt of SharedAgentAccess (validation, cache, version check).
  Result<collaboration::SharedAgentAccess> SharedAgentAccessOnce(
      const Ctx& ctx, const domain::Principal& principal, const ResourceScope& scope,
      const std::vector<SharedAgentTarget>& targets);
  Result<collaboration::SharedAgentAccess> ComputeSharedAgentAccess(
      const Ctx& ctx, const domain::Principal& principal, const ResourceScope& scope,
      const std::vector<SharedAgentTarget>& targets);
  // The session rule for scope.session_id; visited holds the sessions walked so far.
  Status SharedSessionRead(const Ctx& ctx, const domain::Principal& principal,
                           const ResourceScope& scope, std::vector<std::string>& visited);
  // The object rule of a publication for one user.
  Status PublicationObjectRead(const Ctx& ctx, std::string_view user_id,
                               const ResourceScope& scope, const SharedAgentTarget& target);
  // The author's workspace role when the author may use the record: a valid record needs
  // "agent.write" on its scope, or with a source session "agent.read" and write access to
  // that live session of the agent with the same project and channel; a well-formed child
  // needs the source session likewise. Anything else forbidden.
  Result<std::string> AuthorizeAutomation(const Ctx& ctx, const AutomationAuthorization& record);
  Status AuthorizeChannelChange(const Ctx& ctx, const domain::Principal& principal,
                                std::string_view workspace_id, const Channel& channel);
  void WakeAgentRuns() const;
  // The gate run writers pass before they write: Ok when a dispatcher is configured and
  // says the agent's runtime is ready; its error unchanged; otherwise domain::ErrConflict.
  Status RuntimeReady(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id);
  // What a run writer checks after its decision: write access to a named session (archived
  // ones excluded; the check's error unchanged, no write access domain::ErrForbidden), then
  // RuntimeReady.
  Status AdmitRun(const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
                  std::string_view session_id, std::string_view user_id);
  // After a run create (replays included): wakes the queue, then the run as the principal
  // reads it now with the create's status. A failed create comes back unchanged.
  Result<Created<AgentRun>> QueuedRun(const Ctx& ctx, const domain::Principal& principal,
                                      std::string_view workspace_id, std::string_view agent_id,
                                      const Result<Created<AgentRun>>& created);

  Postgres* repository_;
  std::unique_ptr<AccessResolver> resolver_;
  std::unique_ptr<Authorizer> authorizer_;
  ConnectorLifecycle* connector_lifecycle_ = nullptr;
  AgentRunDispatcher* agent_run_dispatcher_ = nullptr;
  AgentDirectMessages* agent_dms_ = nullptr;
  std::function<void()> agent_run_wakeup_;
  MessageAgentHooks* message_agent_hooks_ = nullptr;  // messages: agent reply and mention runs
  ManagedStateParts managed_state_;  // managed state: wake-up registry and hooks
  BootstrapSources* bootstrap_sources_ = nullptr;  // bootstrap: agents, sessions, connectors
  SharedAccessCache shared_access_cache_;  // shared agent access answers
  std::function<void()> shared_access_probe_;
};

}  // namespace keelhouse::collaboration
