/*
 * Turns writer inputs into stored collaboration events and their JSON documents. AppendEvent
 * compacts the payload, inserts the event row, reads the returned columns back through ScanEvent,
 * then inserts an outbox row that carries EncodeEvent of that stored event, all inside the
 * caller's transaction. The Event writer feeds both EncodeEvent and the page writer. NewEventInput
 * and ContentEvent build inputs from the header's templates, and kEventTemplates gathers those
 * templates in order.
 */
#include "services/keelhouse/internal/collaboration/events.hpp"

#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// AppendEvent appends the workspace id to this prefix, so workspace "w1" gets the subject
// "qx.collaboration.events.w1".
constexpr std::string_view kSubjectPrefix = "qx.collaboration.events.";

// The text ends in "RETURNING " so that AppendEvent can append kEventColumns; the returned row
// then has exactly the column order ScanEvent indexes. The payload parameter $12 is cast to jsonb,
// so the database rejects text that is not JSON.
constexpr std::string_view kInsertEvent =
    "INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, project_id, "
    "channel_id, conversation_id, event_type, aggregate_type, aggregate_id, aggregate_version, "
    "actor_user_id, payload) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb) "
    "RETURNING ";

// $4 receives EncodeEvent's text of the stored event and is cast to jsonb in the same way.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO collaboration_event_outbox (event_id, workspace_id, subject, payload) "
    "VALUES ($1, $2, $3, $4::jsonb)";

// Blank ids become nullopt, which the header's contract stores as NULL; " p1 " is stored as "p1",
// and "  " is stored as NULL.
std::optional<std::string> OptionalId(std::string_view id) {
  std::string_view trimmed = qor::text::TrimSpace(id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void WriteJson(qor::json::Writer& w, const Event& event) {
  // Keys are omitted for empty values, which mirrors the COALESCE(..., '') in kEventColumns that
  // turns NULL columns into "".
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  w.Key("id").String(event.id);
  w.Key("workspaceId").String(event.workspace_id);
  w.Key("scopeKind").String(event.scope_kind);
  w.Key("scopeId").String(event.scope_id);
  optional("projectId", event.project_id);
  optional("channelId", event.channel_id);
  optional("conversationId", event.conversation_id);
  w.Key("type").String(event.type);
  w.Key("aggregateType").String(event.aggregate_type);
  w.Key("aggregateId").String(event.aggregate_id);
  w.Key("aggregateVersion").Int(event.aggregate_version);
  optional("actorUserId", event.actor_user_id);
  w.Key("timestamp").Time(event.timestamp);
  w.Key("payload");
  // The "payload" key is always written; an empty payload becomes {}, and any other text is copied
  // in verbatim by Raw.
  if (event.payload.empty()) {
    w.BeginObject().EndObject();
  } else {
    w.Raw(event.payload);
  }
  w.EndObject();
}

// The writer's status is not inspected here, so the caller receives whatever text was written.
std::string EncodeEvent(const Event& event) {
  std::string out;
  qor::json::Writer w(out);
  WriteJson(w, event);
  return out;
}

void WriteJson(qor::json::Writer& w, const EventPage& page) {
  w.BeginObject();
  w.Key("items").BeginArray();
  for (const Event& e : page.items) WriteJson(w, e);
  w.EndArray();
  // An empty cursor means no further events, so the key is left out.
  if (!page.next_cursor.empty()) w.Key("nextCursor").String(page.next_cursor);
  w.EndObject();
}

EventInput NewEventInput(const EventTemplate& t) {
  EventInput in;
  in.scope_kind = std::string(t.scope_kind);
  in.type = std::string(t.type);
  in.aggregate_type = std::string(t.aggregate_type);
  return in;
}

EventInput ContentEvent(const EventTemplate& t, std::string_view workspace_id,
                        std::string_view project_id, std::string_view aggregate_id,
                        int64_t version, std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  // The scope follows project_id. With ("w1", "", ...) the scope is workspace "w1"; with ("w1",
  // "p1", ...) it is project "p1". The template's scope kind is always overwritten.
  if (project_id.empty()) {
    in.scope_kind = "workspace";
    in.scope_id = std::string(workspace_id);
  } else {
    in.scope_kind = "project";
    in.scope_id = std::string(project_id);
  }
  // This is copied even when empty; AppendEvent then stores it as NULL through OptionalId.
  in.project_id = std::string(project_id);
  in.aggregate_id = std::string(aggregate_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

Result<Event> ScanEvent(const qor::pg::Row& row) {
  Event e;
  // Indices 0, 11 and 13 are the typed columns of kEventColumns. Each is checked before any text
  // is copied, and the first failure is returned.
  auto sequence = row.Get<int64_t>(0);
  auto version = row.Get<int64_t>(11);
  auto occurred = row.Get<qor::Time>(13);
  if (!sequence) return Fail(sequence.error());
  if (!version) return Fail(version.error());
  if (!occurred) return Fail(occurred.error());
  e.sequence = *sequence;
  e.id = std::string(row.Text(1));
  e.workspace_id = std::string(row.Text(2));
  e.scope_kind = std::string(row.Text(3));
  e.scope_id = std::string(row.Text(4));
  e.project_id = std::string(row.Text(5));
  e.channel_id = std::string(row.Text(6));
  e.conversation_id = std::string(row.Text(7));
  e.type = std::string(row.Text(8));
  e.aggregate_type = std::string(row.Text(9));
  e.aggregate_id = std::string(row.Text(10));
  e.aggregate_version = *version;
  e.actor_user_id = std::string(row.Text(12));
  e.timestamp = *occurred;
  e.payload = std::string(row.Text(14));
  return e;
}

Result<Event> AppendEvent(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                          const EventInput& input) {
  // Checked here so that a bad payload writes nothing and is not mistaken for a database
  // error.
  std::string payload = "{}";
  // The payload is rewritten through Writer::Raw into compact text. A failed status returns before
  // any query, so nothing is inserted.
  if (!input.payload.empty()) {
    std::string compact;
    qor::json::Writer w(compact);
    w.Raw(input.payload);
    if (Status s = w.status(); !s) return Fail(s.error(), "encode event payload");
    payload = std::move(compact);
  }
  // The parameter order must match $1 through $12 in kInsertEvent.
  auto row = tx.QueryRow(
      ctx, qor::StrCat(kInsertEvent, kEventColumns),
      {workspace_id, input.scope_kind, input.scope_id, OptionalId(input.project_id),
       OptionalId(input.channel_id), OptionalId(input.conversation_id), input.type,
       input.aggregate_type, input.aggregate_id, input.aggregate_version,
       OptionalId(input.actor_user_id), payload});
  // Classify turns database errors such as conflicts into domain errors. Nothing is rolled back
  // here; that is left to the caller.
  if (!row) return Fail(Classify(row.error()), "append event");
  auto scanned = ScanEvent(*row);
  if (!scanned) return Fail(scanned.error(), "append event");
  Event& e = *scanned;

  // The outbox document is built from the returned row, so it carries the database-assigned id and
  // timestamp rather than the input.
  std::string subject = qor::StrCat(kSubjectPrefix, workspace_id);
  auto outbox = tx.Exec(ctx, kInsertOutbox, {e.id, workspace_id, subject, EncodeEvent(e)});
  if (!outbox) return Fail(Classify(outbox.error()), "append event outbox row");
  return std::move(*scanned);
}

// The bound 60 must match the extern declaration. Extra initializers fail to compile, and missing
// ones are left as null pointers.
const EventTemplate* const kEventTemplates[60] = {
    &kProjectCreated,
    &kProjectUpdated,
    &kProjectArchived,
    &kProjectMemberUpdated,
    &kProjectMemberRemoved,
    &kChannelCreated,
    &kChannelUpdated,
    &kChannelArchived,
    &kChannelMemberUpdated,
    &kConversationCreated,
    &kMessageCreated,
    &kMessageUpdated,
    &kMessageDeleted,
    &kMessageReactionUpdated,
    &kMessageReadStateUpdated,
    &kWorkItemCreated,
    &kWorkItemUpdated,
    &kWorkItemDeleted,
    &kMilestoneCreated,
    &kMilestoneUpdated,
    &kMilestoneDeleted,
    &kDocumentCreated,
    &kDocumentUpdated,
    &kDocumentDeleted,
    &kFileCreated,
    &kCustomScreenCreated,
    &kCustomScreenUpdated,
    &kCustomScreenDeleted,
    &kUserProfileUpdated,
    &kAgentCreated,
    &kAgentUpdated,
    &kAgentDeleted,
    &kAgentSessionCreated,
    &kAgentSessionUpdated,
    &kAgentSessionArchived,
    &kAgentSessionRestored,
    &kAgentSessionParticipantUpdated,
    &kAgentSessionParticipantRemoved,
    &kAgentRunCreated,
    &kAgentRunStarted,
    &kAgentRunSucceeded,
    &kAgentRunFailed,
    &kAgentRunStopped,
    &kAgentRunRuntimeEvent,
    &kAgentWorkflowCreated,
    &kAgentWorkflowUpdated,
    &kAgentWorkflowDeleted,
    &kAgentScheduleCreated,
    &kAgentScheduleUpdated,
    &kAgentScheduleDeleted,
    &kAgentScheduleToggled,
    &kAgentAutomationAuthorized,
    &kAgentAutomationExecutionAuthorized,
    &kAgentAutomationMigrationStarted,
    &kAgentAutomationMigrationCompleted,
    &kAgentEventReceived,
    &kConnectorInstallationCreated,
    &kConnectorInstallationRevoked,
    &kConnectorGrantsReplaced,
    &kConnectorGrantRevoked,
};

}  // namespace keelhouse::collaboration
