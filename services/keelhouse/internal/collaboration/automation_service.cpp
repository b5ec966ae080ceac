/*
 * Stores and checks the authorizations that let an agent's automations run as a user, binds
 * individual runs to fresh execution sessions, and records webhook deliveries once each.
 * AuthorizeAutomation is the shared access check: Register calls it before upserting a record,
 * Resolve calls it again on the stored record so that later loss of access refuses the run, and
 * Bind calls it before creating a session. Each write runs in one BeginEventMutation transaction
 * and appends one collaboration event through AppendAutomationEvent. Its version lookup lets
 * events for the same aggregate id from different agents or kinds share one increasing counter.
 * Child records are only ever bound, never upserted, and any record naming a source session is
 * checked against that session.
 */
#include <string>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/crypto.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/automations.hpp"
#include "services/keelhouse/internal/collaboration/decode_result.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;

// Returns the source session's project and channel only when the session is not archived, belongs
// to this workspace and agent, and lists the user ($4, compared as text) as a participant with
// write access; an empty result means refusal.
constexpr std::string_view kWritableSourceSession =
    "SELECT COALESCE(s.project_id, ''), COALESCE(s.channel_id, '') FROM agent_sessions s "
    "JOIN agent_session_participants p ON p.workspace_id = s.workspace_id "
    "AND p.session_id = s.id AND p.user_id::text = $4 AND p.can_write "
    "WHERE s.workspace_id = $1::uuid AND s.agent_id = $2 AND s.id = $3 "
    "AND s.archived_at IS NULL";

// Keyed on workspace, agent, kind and resource. A repeat registration overwrites digest, author
// and scope, clears any revocation and bumps the version, so the first insert returns 1 and each
// later one returns the previous version plus one. Empty project, channel and source session are
// stored as NULL.
constexpr std::string_view kUpsertAuthorization =
    "INSERT INTO agent_automation_authorizations (workspace_id, agent_id, kind, resource_id, "
    "definition_digest, author_user_id, project_id, channel_id, source_session_id) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6::uuid, NULLIF($7, ''), NULLIF($8, ''), "
    "NULLIF($9, '')) "
    "ON CONFLICT (workspace_id, agent_id, kind, resource_id) DO UPDATE SET "
    "definition_digest = EXCLUDED.definition_digest, author_user_id = EXCLUDED.author_user_id, "
    "project_id = EXCLUDED.project_id, channel_id = EXCLUDED.channel_id, "
    "source_session_id = EXCLUDED.source_session_id, revoked_at = NULL, "
    "version = agent_automation_authorizations.version + 1, updated_at = now() "
    "RETURNING version";

// Revoked rows are skipped, so a revoked authorization reads as missing. NULL columns come back as
// empty strings to match the in-memory record.
constexpr std::string_view kSelectAuthorization =
    "SELECT definition_digest, COALESCE(author_user_id::text, ''), COALESCE(project_id, ''), "
    "COALESCE(channel_id, ''), COALESCE(source_session_id, ''), version "
    "FROM agent_automation_authorizations WHERE workspace_id = $1::uuid AND agent_id = $2 "
    "AND kind = $3 AND resource_id = $4 AND revoked_at IS NULL";

// True only when an execution with exactly the same run, session, author and scope already exists;
// the digest is compared for every kind except child. Any difference falls through to the inserts.
constexpr std::string_view kSameExecution =
    "SELECT EXISTS (SELECT 1 FROM agent_automation_executions WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND kind = $3 AND run_id = $4 AND resource_id = $5 AND session_id = $6 "
    "AND COALESCE(author_user_id::text, '') = $7 AND COALESCE(project_id, '') = $8 "
    "AND COALESCE(channel_id, '') = $9 AND (kind = 'child' OR definition_digest = $10))";

// Execution sessions get a fixed title and the visibility chosen by ExecutionVisibility; an empty
// author becomes a NULL creator.
constexpr std::string_view kInsertExecutionSession =
    "INSERT INTO agent_sessions (id, workspace_id, agent_id, project_id, channel_id, title, "
    "visibility, created_by) VALUES ($1, $2::uuid, $3, NULLIF($4, ''), NULLIF($5, ''), "
    "'Automation execution', $6, NULLIF($7, '')::uuid)";

// The author is added as a writing participant of the new execution session.
constexpr std::string_view kInsertExecutionParticipant =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id, can_write) "
    "VALUES ($1::uuid, $2, $3::uuid, true)";

// Snapshots author, digest and scope per run so that kSameExecution can later compare a repeat
// bind against them.
constexpr std::string_view kInsertExecution =
    "INSERT INTO agent_automation_executions (workspace_id, agent_id, kind, resource_id, run_id, "
    "session_id, author_user_id, definition_digest, project_id, channel_id, source_session_id) "
    "VALUES ($1::uuid, $2, $3, $4, $5, $6, NULLIF($7, '')::uuid, $8, NULLIF($9, ''), "
    "NULLIF($10, ''), NULLIF($11, ''))";

// The unique key is per workspace, agent and delivery. On a repeat delivery nothing is inserted
// and no row is returned, and that is how the caller detects it.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO agent_webhook_receipts (workspace_id, agent_id, event_id, delivery_id) "
    "VALUES ($1::uuid, $2, $3, $4) ON CONFLICT (workspace_id, agent_id, delivery_id) DO NOTHING "
    "RETURNING 1";

// Reads the event id stored by the first receipt of a delivery.
constexpr std::string_view kReceiptEvent =
    "SELECT event_id FROM agent_webhook_receipts WHERE workspace_id = $1::uuid "
    "AND agent_id = $2 AND delivery_id = $3";

// Returns the requested version if no event of this aggregate type and id holds it yet, otherwise
// one past the highest used. Agent is not part of the match, so two agents registering the same
// resource id share one sequence: requested 1, 1 already taken, max is 1, result 2.
constexpr std::string_view kNextFreeVersion =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM collaboration_events WHERE workspace_id = $1::uuid "
    "AND aggregate_type = $2 AND aggregate_id = $3 AND aggregate_version = $4::bigint) "
    "THEN (SELECT max(aggregate_version) + 1 FROM collaboration_events "
    "WHERE workspace_id = $1::uuid AND aggregate_type = $2 AND aggregate_id = $3) "
    "ELSE $4::bigint END";

// Kinds that may be stored as authorization records; child is not among them.
bool StoredKind(std::string_view kind) {
  return kind == kAutomationKindWorkflow || kind == kAutomationKindScheduledTask ||
         kind == kAutomationKindEvent;
}

// A child execution carries its parent session's authority; it is never registered.
bool WellFormedChild(const AutomationAuthorization& a) {
  // Unlike stored records, a child must name a source session, while its ids and digest pass the
  // same pattern checks.
  return a.kind == kAutomationKindChild && !a.source_session_id.empty() &&
         !a.workspace_id.empty() && !a.user_id.empty() && MatchAutomationID(a.agent_id) &&
         MatchAutomationID(a.resource_id) && MatchAutomationDigest(a.definition_digest);
}

// The record's own scope kind is "agent"; its project and channel ride along.
EventInput AutomationEvent(const EventTemplate& t, const AutomationAuthorization& a,
                           std::string_view aggregate_id, int64_t version, std::string payload) {
  // The version set below is only a request; AppendAutomationEvent may raise it to the next free
  // one.
  EventInput in = NewEventInput(t);
  in.scope_id = a.agent_id;
  in.project_id = a.project_id;
  in.channel_id = a.channel_id;
  in.aggregate_id = std::string(aggregate_id);
  in.aggregate_version = version;
  in.actor_user_id = a.user_id;
  in.payload = std::move(payload);
  return in;
}

// The narrowest scope wins: a channel makes the session channel-visible even with a project set, a
// project alone gives project, otherwise private.
std::string_view ExecutionVisibility(const AutomationAuthorization& a) {
  if (!a.channel_id.empty()) return "channel";
  if (!a.project_id.empty()) return "project";
  return "private";
}

}  // namespace

// Author and source session are not written, and empty project or channel keys are left out
// entirely.
void WriteJson(qor::json::Writer& w, const AutomationAuthorization& a) {
  w.BeginObject();
  w.Key("workspaceId").String(a.workspace_id);
  w.Key("agentId").String(a.agent_id);
  w.Key("kind").String(a.kind);
  w.Key("resourceId").String(a.resource_id);
  w.Key("definitionDigest").String(a.definition_digest);
  if (!a.project_id.empty()) w.Key("projectId").String(a.project_id);
  if (!a.channel_id.empty()) w.Key("channelId").String(a.channel_id);
  w.Key("version").Int(a.version);
  w.EndObject();
}

// Only the user id is set; other principal fields keep their defaults.
domain::Principal UserPrincipal(std::string_view user_id) {
  domain::Principal p;
  p.user_id = std::string(user_id);
  return p;
}

// Requires a stored kind, so child records fail here. An empty author or workspace also fails,
// while project, channel and source session may be empty.
bool ValidAutomationAuthorization(const AutomationAuthorization& a) {
  return StoredKind(a.kind) && MatchAutomationID(a.resource_id) &&
         MatchAutomationID(a.agent_id) && MatchAutomationDigest(a.definition_digest) &&
         !a.workspace_id.empty() && !a.user_id.empty();
}

// Runs inside the caller's transaction, so the event is part of the same commit as the caller's
// other writes.
qor::Status AppendAutomationEvent(const qor::Ctx& ctx, qor::pg::Tx& tx,
                                  std::string_view workspace_id, EventInput input) {
  auto row = tx.QueryRow(ctx, kNextFreeVersion,
                         {workspace_id, input.aggregate_type, input.aggregate_id,
                          input.aggregate_version});
  if (!row) return Fail(Classify(row.error()), "automation event version");
  auto version = row->Get<int64_t>(0);
  if (!version) return Fail(version.error(), "automation event version");
  // Replaces the caller's requested version with the free one.
  input.aggregate_version = *version;
  auto event = AppendEvent(ctx, tx, workspace_id, input);
  if (!event) return Fail(event.error());
  return qor::Ok();
}

// Returns the user's workspace role. Without a source session the user needs write access to the
// agent. With one, read access suffices, but the user must be a writing participant of that live
// session, and the record's project and channel must equal the session's.
Result<std::string> Service::AuthorizeAutomation(const Ctx& ctx,
                                                 const AutomationAuthorization& record) {
  // A valid storable record or a well-formed child passes; anything else is Forbidden here, while
  // Register turns it away earlier with Conflict.
  if (!ValidAutomationAuthorization(record) && !WellFormedChild(record)) {
    return Fail(domain::ErrForbidden, "automation authorization");
  }
  ResourceScope scope =
      AgentSessionScope(record.workspace_id, record.agent_id, record.project_id,
                        record.channel_id);
  // Empty when the record has no source session.
  scope.session_id = record.source_session_id;
  const bool sourced = !record.source_session_id.empty();
  auto access = authorizer_->AuthorizeAccess(ctx, UserPrincipal(record.user_id),
                                             sourced ? kActionAgentRead : kActionAgentWrite,
                                             scope);
  if (!access) return Fail(access.error());
  if (sourced) {
    auto rows = repository_->pool().Query(
        ctx, kWritableSourceSession,
        {record.workspace_id, record.agent_id, record.source_session_id, record.user_id});
    if (!rows) return Fail(Classify(rows.error()), "automation source session");
    // An empty result and a scope mismatch are both Forbidden; for example, a record with channel
    // c1 against a session in channel c2 is refused.
    if (rows->empty() || rows->front().Text(0) != record.project_id ||
        rows->front().Text(1) != record.channel_id) {
      return Fail(domain::ErrForbidden, "automation source session");
    }
  }
  return access->workspace_role;
}

Result<AutomationAuthorization> Service::RegisterAutomationAuthorization(
    const Ctx& ctx, const AutomationAuthorization& record) {
  // Checked before access, so bad input, including any child record, reports Conflict rather than
  // Forbidden.
  if (!ValidAutomationAuthorization(record)) {
    return Fail(domain::ErrConflict, "automation authorization");
  }
  // The role is discarded; only success matters here.
  if (auto role = AuthorizeAutomation(ctx, record); !role) return Fail(role.error());
  auto tx = repository_->BeginEventMutation(ctx, record.workspace_id);
  if (!tx) return Fail(tx.error());
  auto row = tx->QueryRow(ctx, kUpsertAuthorization,
                          {record.workspace_id, record.agent_id, record.kind, record.resource_id,
                           record.definition_digest, record.user_id, record.project_id,
                           record.channel_id, record.source_session_id});
  if (!row) return Fail(Classify(row.error()), "register automation authorization");
  // Copied so the returned and encoded record carry the database's version, not the caller's.
  AutomationAuthorization stored = record;
  auto version = row->Get<int64_t>(0);
  if (!version) return Fail(version.error(), "register automation authorization");
  stored.version = *version;
  // The event's aggregate id is the resource id and its requested version is the row version; a
  // second registration asks for 2.
  if (Status s = AppendAutomationEvent(
          ctx, *tx, record.workspace_id,
          AutomationEvent(kAgentAutomationAuthorized, stored, stored.resource_id,
                          stored.version, EncodeRecord(stored)));
      !s) {
    return Fail(s.error());
  }
  if (Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit automation authorization");
  }
  return stored;
}

// Looks up the live authorization for this kind and resource and requires the caller's digest to
// match it. It then re-runs the access check as the stored author. A missing row surfaces through
// QueryRow's error and Classify.
Result<Service::ResolvedAutomation> Service::ResolveAutomationAuthorization(
    const Ctx& ctx, std::string_view workspace_id, std::string_view agent_id,
    std::string_view kind, std::string_view resource_id, std::string_view digest) {
  auto row = repository_->pool().QueryRow(ctx, kSelectAuthorization,
                                          {workspace_id, agent_id, kind, resource_id});
  if (!row) return Fail(Classify(row.error()), "resolve automation authorization");
  ResolvedAutomation out;
  AutomationAuthorization& a = out.authorization;
  a.workspace_id = std::string(workspace_id);
  a.agent_id = std::string(agent_id);
  a.kind = std::string(kind);
  a.resource_id = std::string(resource_id);
  a.definition_digest = std::string(row->Text(0));
  a.user_id = std::string(row->Text(1));
  a.project_id = std::string(row->Text(2));
  a.channel_id = std::string(row->Text(3));
  a.source_session_id = std::string(row->Text(4));
  auto version = row->Get<int64_t>(5);
  if (!version) return Fail(version.error(), "resolve automation authorization");
  a.version = *version;
  // The pattern check runs first, so a malformed digest is refused without comparing; the
  // comparison's timing does not depend on where the strings differ.
  if (!MatchAutomationDigest(digest) ||
      !qor::crypto::ConstantTimeEqual(digest, a.definition_digest)) {
    return Fail(domain::ErrForbidden, "automation definition digest");
  }
  // Runs after the digest check with the stored author and scope, so an author who has since lost
  // workspace access makes resolution fail.
  auto role = AuthorizeAutomation(ctx, a);
  if (!role) return Fail(role.error());
  out.role = std::move(*role);
  return out;
}

// Idempotent per run: an identical repeat returns the role without writing. Otherwise it creates
// the execution session, its writing participant, the execution row and one event in one
// transaction, and returns the author's role.
Result<std::string> Service::BindAutomationExecution(const Ctx& ctx,
                                                     const AutomationAuthorization& record,
                                                     std::string_view run_id,
                                                     std::string_view session_id) {
  // Validated before any access check or database work.
  if (!MatchAutomationID(run_id) || !MatchAutomationID(session_id)) {
    return Fail(domain::ErrConflict, "automation execution ids");
  }
  auto role = AuthorizeAutomation(ctx, record);
  if (!role) return Fail(role.error());
  auto tx = repository_->BeginEventMutation(ctx, record.workspace_id);
  if (!tx) return Fail(tx.error());
  auto same = tx->QueryRow(ctx, kSameExecution,
                           {record.workspace_id, record.agent_id, record.kind, run_id,
                            record.resource_id, session_id, record.user_id, record.project_id,
                            record.channel_id, record.definition_digest});
  if (!same) return Fail(Classify(same.error()), "bind automation execution");
  auto exists = same->Get<bool>(0);
  if (!exists) return Fail(exists.error(), "bind automation execution");
  // Returns with nothing written and the transaction left uncommitted.
  if (*exists) return role;
  if (auto n = tx->Exec(ctx, kInsertExecutionSession,
                        {session_id, record.workspace_id, record.agent_id, record.project_id,
                         record.channel_id, ExecutionVisibility(record), record.user_id});
      !n) {
    return Fail(Classify(n.error()), "bind automation execution session");
  }
  if (auto n = tx->Exec(ctx, kInsertExecutionParticipant,
                        {record.workspace_id, session_id, record.user_id});
      !n) {
    return Fail(Classify(n.error()), "bind automation execution participant");
  }
  if (auto n = tx->Exec(ctx, kInsertExecution,
                        {record.workspace_id, record.agent_id, record.kind, record.resource_id,
                         run_id, session_id, record.user_id, record.definition_digest,
                         record.project_id, record.channel_id, record.source_session_id});
      !n) {
    return Fail(Classify(n.error()), "bind automation execution");
  }
  // The payload carries only identifiers; scope and author travel in the event fields.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("kind").String(record.kind);
  w.Key("resourceId").String(record.resource_id);
  w.Key("runId").String(run_id);
  w.Key("sessionId").String(session_id);
  w.EndObject();
  if (Status s = AppendAutomationEvent(
          ctx, *tx, record.workspace_id,
          AutomationEvent(kAgentAutomationExecutionAuthorized, record, run_id, 1,
                          std::move(payload)));
      !s) {
    return Fail(s.error());
  }
  if (Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit automation execution");
  }
  return role;
}

// Stores a delivery once per workspace, agent and delivery id and emits one event for the first
// receipt. A repeat with the same event id succeeds quietly; a repeat naming another event is
// Conflict.
Status Service::RecordAutomationWebhookReceipt(const Ctx& ctx, std::string_view workspace_id,
                                               std::string_view agent_id,
                                               std::string_view event_id,
                                               std::string_view delivery_id) {
  if (!MatchAutomationID(agent_id) || !MatchAutomationID(event_id) ||
      !MatchAutomationID(delivery_id)) {
    return Fail(domain::ErrConflict, "agent webhook receipt ids");
  }
  auto tx = repository_->BeginEventMutation(ctx, workspace_id);
  if (!tx) return Fail(tx.error());
  auto inserted =
      tx->Query(ctx, kInsertReceipt, {workspace_id, agent_id, event_id, delivery_id});
  if (!inserted) return Fail(Classify(inserted.error()), "record agent webhook receipt");
  // An empty result means the delivery was already recorded.
  if (inserted->empty()) {
    auto row = tx->QueryRow(ctx, kReceiptEvent, {workspace_id, agent_id, delivery_id});
    if (!row) return Fail(Classify(row.error()), "record agent webhook receipt");
    if (row->Text(0) != event_id) {
      return Fail(domain::ErrConflict, "agent webhook delivery names another event");
    }
    // Same event again: succeeds without a new event or a commit.
    return qor::Ok();
  }
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("eventId").String(event_id);
  w.Key("deliveryId").String(delivery_id);
  w.EndObject();
  EventInput in = NewEventInput(kAgentEventReceived);
  in.scope_id = std::string(agent_id);
  in.aggregate_id = std::string(delivery_id);
  // Requested version 1; another agent's receipt with the same delivery id takes the next free
  // one.
  in.aggregate_version = 1;
  in.payload = std::move(payload);
  if (Status s = AppendAutomationEvent(ctx, *tx, workspace_id, std::move(in)); !s) return s;
  if (Status s = tx->Commit(ctx); !s) {
    return Fail(Classify(s.error()), "commit agent webhook receipt");
  }
  return qor::Ok();
}

}  // namespace keelhouse::collaboration
