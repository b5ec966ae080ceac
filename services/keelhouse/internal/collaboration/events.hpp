#pragma once
// The collaboration event log: the stored event and its JSON document, what a writer hands
// to the append, the page of a log read, and the constant templates of the 60 event types.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"

namespace qor::json {
class Writer;
}  // namespace qor::json

namespace qor::pg {
class Row;
class Tx;
}  // namespace qor::pg

namespace keelhouse::collaboration {

using qor::Ctx;
using qor::Error;
using qor::Result;
using qor::Status;

// One row of collaboration_events. Optional ids are empty when the column is NULL.
struct Event {
  int64_t sequence = 0;  // never serialised
  std::string id;        // "evt_" + 32 hex digits; the public cursor
  std::string workspace_id;
  std::string scope_kind;
  std::string scope_id;
  std::string project_id;
  std::string channel_id;
  std::string conversation_id;
  std::string type;
  std::string aggregate_type;
  std::string aggregate_id;
  int64_t aggregate_version = 0;
  std::string actor_user_id;
  qor::Time timestamp{};  // occurred_at, the database clock
  std::string payload;    // the database's JSON text
};

// The event document: {"id", "workspaceId", "scopeKind", "scopeId", "projectId",
// "channelId", "conversationId", "type", "aggregateType", "aggregateId",
// "aggregateVersion", "actorUserId", "timestamp", "payload"}; the project, channel,
// conversation and actor keys are left out when empty; an empty payload is written as {}.
void WriteJson(qor::json::Writer& w, const Event& event);
// The document as text (what the outbox row and an event page carry).
std::string EncodeEvent(const Event& event);

// The scope kind, type and aggregate type of one event kind. The scope kind is the usual
// one; a writer whose record decides the scope (for example "project" or "workspace" by
// whether the record has a project) overwrites EventInput::scope_kind.
struct EventTemplate {
  std::string_view scope_kind;
  std::string_view type;
  std::string_view aggregate_type;
};

// What a writer appends. project_id, channel_id, conversation_id and actor_user_id are
// trimmed and stored as NULL when blank; the rest is stored as given.
struct EventInput {
  std::string scope_kind;
  std::string scope_id;
  std::string project_id;
  std::string channel_id;
  std::string conversation_id;
  std::string type;
  std::string aggregate_type;
  std::string aggregate_id;
  int64_t aggregate_version = 0;
  std::string actor_user_id;
  std::string payload;  // encoded JSON; empty is stored as {}
};

// An input with the template's scope kind, type and aggregate type filled in.
EventInput NewEventInput(const EventTemplate& t);

// An input of the template for content that belongs to project_id, or to the workspace when
// project_id is empty: the scope is that project or the workspace, and the project, aggregate
// id and version, actor and payload are filled in.
EventInput ContentEvent(const EventTemplate& t, std::string_view workspace_id,
                        std::string_view project_id, std::string_view aggregate_id,
                        int64_t version, std::string_view actor, std::string payload);

// A page of one workspace's log, in sequence order. next_cursor is the id of the last item
// when more events follow, else empty.
struct EventPage {
  std::vector<Event> items;
  std::string next_cursor;
};

// The select list that ScanEvent reads, for statements over collaboration_events.
inline constexpr std::string_view kEventColumns =
    "sequence, id, workspace_id::text, scope_kind, scope_id, COALESCE(project_id, ''), "
    "COALESCE(channel_id, ''), COALESCE(conversation_id, ''), event_type, aggregate_type, "
    "aggregate_id, aggregate_version, COALESCE(actor_user_id::text, ''), occurred_at, "
    "payload::text";
// One row of kEventColumns; internal error on a column that does not decode.
Result<Event> ScanEvent(const qor::pg::Row& row);

// {"items": [...], "nextCursor"}, "nextCursor" left out when empty.
void WriteJson(qor::json::Writer& w, const EventPage& page);

// The idempotency option of a create; the HTTP layer fills it from the request.
struct Mutation {
  std::string idempotency_key;
};

// Inserts the event and its outbox row (subject "qx.collaboration.events.<workspace id>",
// payload the event document) in the caller's transaction, which must hold the workspace
// event lock (Postgres::BeginEventMutation); never commits. Returns the stored event.
// Errors: invalid argument for a payload that is not one JSON value (nothing written);
// database errors through Classify (domain::ErrConflict for a second event of one record
// version, an unknown project/channel/conversation or actor); the caller rolls back.
// Blocks.
Result<Event> AppendEvent(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                          const EventInput& input);

// The closed list of event types.
// project
inline constexpr EventTemplate kProjectCreated{"project", "project.created", "project"};
inline constexpr EventTemplate kProjectUpdated{"project", "project.updated", "project"};
inline constexpr EventTemplate kProjectArchived{"project", "project.archived", "project"};
inline constexpr EventTemplate kProjectMemberUpdated{"project", "project.member.updated", "project"};
inline constexpr EventTemplate kProjectMemberRemoved{"project", "project.member.removed", "project"};
// channel
inline constexpr EventTemplate kChannelCreated{"channel", "channel.created", "channel"};
inline constexpr EventTemplate kChannelUpdated{"channel", "channel.updated", "channel"};
inline constexpr EventTemplate kChannelArchived{"channel", "channel.archived", "channel"};
inline constexpr EventTemplate kChannelMemberUpdated{"channel", "channel.member.updated", "channel"};
// conversation and messages: the scope comes from the conversation (channel, else project,
// else workspace)
inline constexpr EventTemplate kConversationCreated{"workspace", "conversation.created",
                                                    "conversation"};
inline constexpr EventTemplate kMessageCreated{"workspace", "message.created", "message"};
inline constexpr EventTemplate kMessageUpdated{"workspace", "message.updated", "message"};
inline constexpr EventTemplate kMessageDeleted{"workspace", "message.deleted", "message"};
inline constexpr EventTemplate kMessageReactionUpdated{"workspace", "message.reaction.updated",
                                                       "message"};
inline constexpr EventTemplate kMessageReadStateUpdated{"workspace", "message.read_state.updated",
                                                        "message_read_state"};
// work items, milestones, files: "project" with a project, else "workspace"
inline constexpr EventTemplate kWorkItemCreated{"project", "work_item.created", "work_item"};
inline constexpr EventTemplate kWorkItemUpdated{"project", "work_item.updated", "work_item"};
inline constexpr EventTemplate kWorkItemDeleted{"project", "work_item.deleted", "work_item"};
inline constexpr EventTemplate kMilestoneCreated{"project", "milestone.created", "milestone"};
inline constexpr EventTemplate kMilestoneUpdated{"project", "milestone.updated", "milestone"};
inline constexpr EventTemplate kMilestoneDeleted{"project", "milestone.deleted", "milestone"};
// documents
inline constexpr EventTemplate kDocumentCreated{"document", "document.created", "document"};
inline constexpr EventTemplate kDocumentUpdated{"document", "document.updated", "document"};
inline constexpr EventTemplate kDocumentDeleted{"document", "document.deleted", "document"};
inline constexpr EventTemplate kFileCreated{"project", "file.created", "file"};
// custom screens and profiles
inline constexpr EventTemplate kCustomScreenCreated{"workspace", "custom_screen.created",
                                                    "custom_screen"};
inline constexpr EventTemplate kCustomScreenUpdated{"workspace", "custom_screen.updated",
                                                    "custom_screen"};
inline constexpr EventTemplate kCustomScreenDeleted{"workspace", "custom_screen.deleted",
                                                    "custom_screen"};
inline constexpr EventTemplate kUserProfileUpdated{"workspace", "user.profile.updated",
                                                   "user_profile"};
// agents
inline constexpr EventTemplate kAgentCreated{"agent", "agent.created", "agent"};
inline constexpr EventTemplate kAgentUpdated{"agent", "agent.updated", "agent"};
inline constexpr EventTemplate kAgentDeleted{"agent", "agent.deleted", "agent"};
// sessions and runs: "session", or "agent" for a run without session
inline constexpr EventTemplate kAgentSessionCreated{"session", "agent.session.created",
                                                    "agent_session"};
inline constexpr EventTemplate kAgentSessionUpdated{"session", "agent.session.updated",
                                                    "agent_session"};
inline constexpr EventTemplate kAgentSessionArchived{"session", "agent.session.archived",
                                                     "agent_session"};
inline constexpr EventTemplate kAgentSessionRestored{"session", "agent.session.restored",
                                                     "agent_session"};
inline constexpr EventTemplate kAgentSessionParticipantUpdated{
    "session", "agent.session.participant.updated", "agent_session"};
inline constexpr EventTemplate kAgentSessionParticipantRemoved{
    "session", "agent.session.participant.removed", "agent_session"};
inline constexpr EventTemplate kAgentRunCreated{"session", "agent.run.created", "agent_run"};
inline constexpr EventTemplate kAgentRunStarted{"session", "agent.run.started", "agent_run"};
inline constexpr EventTemplate kAgentRunSucceeded{"session", "agent.run.succeeded", "agent_run"};
inline constexpr EventTemplate kAgentRunFailed{"session", "agent.run.failed", "agent_run"};
inline constexpr EventTemplate kAgentRunStopped{"session", "agent.run.stopped", "agent_run"};
inline constexpr EventTemplate kAgentRunRuntimeEvent{"session", "agent.run.runtime_event",
                                                     "agent_run_runtime"};
// workflows, schedules, automations
inline constexpr EventTemplate kAgentWorkflowCreated{"agent", "agent.workflow.created",
                                                     "agent_workflow"};
inline constexpr EventTemplate kAgentWorkflowUpdated{"agent", "agent.workflow.updated",
                                                     "agent_workflow"};
inline constexpr EventTemplate kAgentWorkflowDeleted{"agent", "agent.workflow.deleted",
                                                     "agent_workflow"};
inline constexpr EventTemplate kAgentScheduleCreated{"agent", "agent.schedule.created",
                                                     "agent_schedule"};
inline constexpr EventTemplate kAgentScheduleUpdated{"agent", "agent.schedule.updated",
                                                     "agent_schedule"};
inline constexpr EventTemplate kAgentScheduleDeleted{"agent", "agent.schedule.deleted",
                                                     "agent_schedule"};
inline constexpr EventTemplate kAgentScheduleToggled{"agent", "agent.schedule.toggled",
                                                     "agent_schedule"};
inline constexpr EventTemplate kAgentAutomationAuthorized{"agent", "agent.automation.authorized",
                                                          "agent_automation"};
inline constexpr EventTemplate kAgentAutomationExecutionAuthorized{
    "agent", "agent.automation.execution_authorized", "agent_automation_execution"};
inline constexpr EventTemplate kAgentAutomationMigrationStarted{
    "agent", "agent.automation.migration.started", "agent_automation_migration"};
inline constexpr EventTemplate kAgentAutomationMigrationCompleted{
    "agent", "agent.automation.migration.completed", "agent_automation_migration"};
inline constexpr EventTemplate kAgentEventReceived{"agent", "agent.event.received",
                                                   "agent_event_delivery"};
// connectors: "project" with the installation's project, else "workspace"
inline constexpr EventTemplate kConnectorInstallationCreated{
    "project", "connector.installation.created", "connector_installation"};
inline constexpr EventTemplate kConnectorInstallationRevoked{
    "project", "connector.installation.revoked", "connector_installation"};
inline constexpr EventTemplate kConnectorGrantsReplaced{"project", "connector.grants.replaced",
                                                        "connector_installation"};
inline constexpr EventTemplate kConnectorGrantRevoked{"project", "connector.grant.revoked",
                                                      "connector_grant"};

// Every template above, in the order listed (60 entries).
extern const EventTemplate* const kEventTemplates[60];

}  // namespace keelhouse::collaboration
