/*
 * Runs an agent's direct messages with one workspace member on Postgres transactions.
 * EnsureAgentDM finds or creates the private session, the direct conversation and their single
 * memberships, and appends creation events. EnqueueAgentDMReply turns the member's own message
 * into a run, a dispatch row and a message-to-run binding. PrepareAgentDMRun later locks the
 * conversation and run, gathers the agent's messages posted from elsewhere since the context
 * cursor, fits them into the run input and stores it once. PublishAgentDMResult posts the answer
 * and advances the cursor. The send, read and recipient calls authorize a source for both caller
 * and recipient first.
 */
#include "services/keelhouse/internal/collaboration/agent_dms.hpp"

#include <optional>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/agent_mentions.hpp"
#include "services/keelhouse/internal/collaboration/agent_run_repository.hpp"
#include "services/keelhouse/internal/collaboration/agent_sessions.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/runtime_body.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

using qor::Fail;
using qor::StrCat;

// Limit handed to ValidMultilineText for agent answers and to ValidText for bodies sent through
// SendAgentDM.
constexpr int kMaxAnswer = 100000;
// Page size ReadAgentDM passes to ListMessages.
constexpr int kReadPage = 50;

// FOR SHARE keeps the membership row from being changed or removed by other transactions until
// this one ends.
constexpr std::string_view kMemberRole =
    "SELECT collaboration_role FROM workspace_memberships "
    "WHERE workspace_id = $1::uuid AND user_id = $2::uuid FOR SHARE";

// Soft-deleted agents are not found, so a DM cannot be created for them.
constexpr std::string_view kAgentName =
    "SELECT name FROM agents WHERE workspace_id = $1::uuid AND id = $2 AND deleted_at IS NULL "
    "FOR SHARE";

// Keyed by agent and person; OptionalConversation reads only the first row returned.
const std::string kFindDM = StrCat("SELECT ", kConversationColumns,
                                   " FROM conversations c WHERE c.workspace_id = $1::uuid "
                                   "AND c.agent_id = $2 AND c.dm_user_id = $3::uuid");

const std::string kSelectConversation = StrCat(
    "SELECT ", kConversationColumns, " FROM conversations c WHERE c.workspace_id = $1::uuid "
    "AND c.id = $2");

// Maps a run's session back to its DM conversation, if the session has one.
const std::string kConversationOfSession =
    StrCat("SELECT ", kConversationColumns,
           " FROM conversations c WHERE c.workspace_id = $1::uuid AND c.agent_session_id = $2");

const std::string kFindSessionDM = StrCat(
    "SELECT ", kConversationColumns, " FROM conversations c WHERE c.workspace_id = $1::uuid "
    "AND c.agent_id = $2 AND c.dm_user_id = $3::uuid AND c.agent_session_id = $4");

// The session is always private and created by the DM's person.
const std::string kInsertDMSession = StrCat(
    "INSERT INTO agent_sessions AS s (workspace_id, agent_id, title, visibility, created_by) "
    "VALUES ($1::uuid, $2, $3, 'private', $4::uuid) RETURNING ",
    kSessionColumns);

constexpr std::string_view kInsertDMParticipant =
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id) "
    "VALUES ($1::uuid, $2, $3::uuid)";

// $3 fills both created_by and dm_user_id, so the creator and the DM's person are the same user.
const std::string kInsertDMConversation = StrCat(
    "INSERT INTO conversations AS c (workspace_id, kind, title, created_by, agent_id, "
    "agent_session_id, dm_user_id) VALUES ($1::uuid, 'direct', $2, $3::uuid, $4, $5, "
    "$3::uuid) RETURNING ",
    kConversationColumns);

constexpr std::string_view kInsertDMMember =
    "INSERT INTO conversation_memberships (workspace_id, conversation_id, user_id) "
    "VALUES ($1::uuid, $2, $3::uuid)";

// dm_message_id records which message the run answers; PrepareAgentDMRun reads it to find the
// context boundary.
const std::string kInsertReplyRun = StrCat(
    "INSERT INTO agent_runs (workspace_id, agent_id, session_id, trigger_kind, input, "
    "created_by, dm_message_id) VALUES ($1::uuid, $2, $3, 'manual', $4::jsonb, $5::uuid, $6) "
    "RETURNING ",
    kAgentRunColumns);

constexpr std::string_view kInsertDispatch =
    "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id) VALUES ($1::uuid, $2, $3)";

// Binding the member's message to its run keeps it out of kContextMessages, which takes only
// unbound agent messages.
constexpr std::string_view kSetMessageRun =
    "UPDATE messages SET agent_run_id = $3 WHERE workspace_id = $1::uuid AND id = $2";

// FOR UPDATE on the conversation row makes preparations of runs in the same DM go one at a time.
constexpr std::string_view kLockSessionDM =
    "SELECT id, dm_context_cursor FROM conversations WHERE workspace_id = $1::uuid "
    "AND agent_session_id = $2 FOR UPDATE";

// Column 0 is true once a preparation has stored a cursor on the run; column 1 is the answered
// message id or ''; column 2 the input as text.
constexpr std::string_view kLockDMRun =
    "SELECT dm_context_cursor IS NOT NULL, COALESCE(dm_message_id, ''), input::text "
    "FROM agent_runs WHERE workspace_id = $1::uuid AND id = $2 FOR UPDATE";

// The answered message's dm_sequence is the upper bound of the context window.
constexpr std::string_view kMessageSequence =
    "SELECT dm_sequence FROM messages WHERE workspace_id = $1::uuid AND id = $2";

// The agent's own messages from elsewhere: no run answered with them.
constexpr std::string_view kContextMessages =
    "SELECT id, body FROM messages WHERE workspace_id = $1::uuid AND conversation_id = $2 "
    "AND dm_sequence > $3 AND dm_sequence <= $4 AND author_agent_id IS NOT NULL "
    "AND agent_run_id IS NULL AND deleted_at IS NULL ORDER BY dm_sequence";

// Stores the fitted input and the boundary as the run's cursor, and returns the input in the text
// form later preparations will read.
constexpr std::string_view kStorePrepared =
    "UPDATE agent_runs SET input = $3::jsonb, dm_context_cursor = $4 "
    "WHERE workspace_id = $1::uuid AND id = $2 RETURNING input::text";

// Yields the thread of the message the run answers, only when that message lies in the given
// conversation; '' when it has no thread.
constexpr std::string_view kRunThreadRoot =
    "SELECT COALESCE(m.thread_root_message_id, '') FROM agent_runs r "
    "JOIN messages m ON m.workspace_id = r.workspace_id AND m.id = r.dm_message_id "
    "WHERE r.workspace_id = $1::uuid AND r.id = $2 AND m.conversation_id = $3";

// NULLIF stores empty strings as NULL, so an agent message with no run id has a NULL agent_run_id
// and counts as context for later runs.
const std::string kInsertAgentMessage = StrCat(
    "INSERT INTO messages AS m (workspace_id, conversation_id, author_agent_id, body, "
    "agent_run_id, source_session_id, thread_root_message_id) VALUES ($1::uuid, $2, $3, $4, "
    "NULLIF($5, ''), NULLIF($6, ''), NULLIF($7, '')) RETURNING ",
    kMessageColumns);

// last_message_at takes the new message's creation time and the version is bumped.
constexpr std::string_view kTouchConversation =
    "UPDATE conversations SET last_message_at = $3, version = version + 1, updated_at = now() "
    "WHERE workspace_id = $1::uuid AND id = $2";

// GREATEST never moves the cursor back, and a run without a cursor counts as 0. Example:
// conversation cursor 12, run cursor 9 leaves 12; run cursor 20 sets 20.
constexpr std::string_view kAdvanceContextCursor =
    "UPDATE conversations SET dm_context_cursor = GREATEST(dm_context_cursor, "
    "COALESCE((SELECT dm_context_cursor FROM agent_runs WHERE workspace_id = $1::uuid "
    "AND id = $3), 0)) WHERE workspace_id = $1::uuid AND id = $2";

// Guests are never candidates; a user without a name gets ''.
constexpr std::string_view kRecipientCandidates =
    "SELECT m.user_id::text, COALESCE(u.name, '') FROM workspace_memberships m "
    "JOIN users u ON u.id = m.user_id WHERE m.workspace_id = $1::uuid "
    "AND m.collaboration_role <> 'guest' ORDER BY m.user_id";

// Accepts UUID text in either letter case.
constexpr qor::crypto::UuidRule kAnyCase{.letter_case = qor::crypto::UuidRule::Case::kEither};

// Turns an Exec result into a Status, classifying errors; the affected row count is ignored.
Status AgentDmsExecuted(const Result<int64_t>& n, std::string_view what) {
  if (!n) return Fail(Classify(n.error()), what);
  return qor::Ok();
}

// The conversation of the one row, or nullopt for none.
Result<std::optional<Conversation>> OptionalConversation(const Result<qor::pg::Rows>& rows,
                                                         std::string_view what) {
  // Query errors are classified; an empty result is not an error but nullopt.
  if (!rows) return Fail(Classify(rows.error()), what);
  if (rows->empty()) return std::optional<Conversation>();
  auto c = ScanConversation(rows->front());
  if (!c) return Fail(c.error());
  return std::optional<Conversation>(std::move(*c));
}

// A non-guest member's collaboration role, with the membership row shared until the end.
Status RequireNonGuestMember(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                             std::string_view user_id) {
  // Malformed ids report not found here instead of reaching the ::uuid cast in kMemberRole.
  if (!qor::crypto::IsUuidText(user_id, kAnyCase)) {
    return Fail(domain::ErrNotFound, "workspace member");
  }
  auto row = tx.QueryRow(ctx, kMemberRole, {workspace_id, user_id});
  if (!row) return Fail(Classify(row.error()), "workspace member");
  // Guest members are refused with forbidden.
  if (row->Text(0) == kWorkspaceRoleGuest) return Fail(domain::ErrForbidden, "guest");
  return qor::Ok();
}

// An agent message carried to the run as context under "dmContext".
struct ContextMessage {
  std::string id;
  std::string body;
};

// The bytes the database's text form of a JSON value adds to the compact encoding: a space
// after every member's colon and after every separating comma. The stored input is read
// back in that form, and the limits hold for what is read back.
size_t StoredSpacing(const qor::json::Value& v) {
  size_t n = 0;
  if (v.is_object()) {
    const size_t members = v.members().size();
    // One space per colon plus one per comma between members.
    n += members + (members > 0 ? members - 1 : 0);
    for (const auto& m : v.members()) n += StoredSpacing(m.value);
  } else if (v.is_array()) {
    const size_t elements = v.elements().size();
    n += elements > 0 ? elements - 1 : 0;
    for (const auto& e : v.elements()) n += StoredSpacing(e);
  }
  return n;
}

// The compact encoding and its size as stored, used against kMaxRunInputBytes.
struct EncodedInput {
  std::string json;
  size_t stored_size = 0;  // the length of its text as the database gives it back
};

// The input with the newest `kept` context messages (none: no "dmContext").
EncodedInput InputWithContext(const qor::json::Value& input, const std::vector<ContextMessage>& all,
                             size_t kept) {
  // Any existing dmContext is dropped first, so building again replaces it instead of adding a
  // second.
  qor::json::Value out = qor::json::Value::Object();
  for (const auto& m : input.members()) {
    if (m.name != "dmContext") out.Add(m.name, m.value);
  }
  if (kept > 0) {
    qor::json::Value context = qor::json::Value::Array();
    // kept must not exceed all.size(); context arrives ordered by dm_sequence, so the last kept
    // entries are the newest.
    for (size_t i = all.size() - kept; i < all.size(); ++i) {
      qor::json::Value item = qor::json::Value::Object();
      item.Add("id", qor::json::Value::String(all[i].id));
      item.Add("body", qor::json::Value::String(all[i].body));
      context.Push(std::move(item));
    }
    out.Add("dmContext", std::move(context));
  }
  EncodedInput encoded{qor::json::Encode(out), 0};
  // Stored size is the compact length plus the spaces StoredSpacing counts.
  encoded.stored_size = encoded.json.size() + StoredSpacing(out);
  return encoded;
}

// The input carrying as many of the newest context messages as fit: the input within 1 MiB
// and, unless the run's request fails without any context anyway, the request composed from
// it within the runtime's limit. An oversized context would otherwise fail the run on every
// attempt and hold back every later reply of the session behind it.
EncodedInput FittedInput(const AgentRunDispatch& request, const qor::json::Value& input,
                         const std::vector<ContextMessage>& context) {
  // A copy of the request is reused to try composing each candidate input.
  AgentRunDispatch probe = request;
  probe.run.input = InputWithContext(input, context, 0).json;
  // When the request fails to compose even with no context, only the size limit decides, since
  // context cannot make it worse.
  const bool composes_bare = static_cast<bool>(RuntimeRunBody(probe));
  auto fits = [&](size_t kept) {
    EncodedInput candidate = InputWithContext(input, context, kept);
    if (candidate.stored_size > kMaxRunInputBytes) return false;
    probe.run.input = std::move(candidate.json);
    // A candidate fits when the stored size is within the limit and, if the bare request composed,
    // the request still composes with it.
    return !composes_bare || static_cast<bool>(RuntimeRunBody(probe));
  };
  // The sizes grow with every message kept, so the largest count that fits is searched.
  size_t lo = 0;
  size_t hi = context.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Rebuilt because the probe holds the last candidate tried, which need not be the chosen one.
  return InputWithContext(input, context, lo);
}

// Row errors are classified and scan errors wrapped, both labelled with what.
Result<Message> OneMessage(const Result<qor::pg::Row>& row, std::string_view what) {
  if (!row) return Fail(Classify(row.error()), what);
  auto m = ScanMessage(*row);
  if (!m) return Fail(m.error(), what);
  return std::move(*m);
}

}  // namespace

// Builds {"attachments": ..., "prompt": ...}; attachments is null rather than an empty array when
// the message has none.
std::string MessageRunInput(const Message& message, std::string_view prompt) {
  std::string out;
  qor::json::Writer w(out);
  w.BeginObject();
  w.Key("attachments");
  if (message.attachments.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Attachment& a : message.attachments) WriteJson(w, a);
    w.EndArray();
  }
  w.Key("prompt").String(prompt);
  w.EndObject();
  return out;
}

// Writes the dispatch row for a run, labelling failures "insert run dispatch".
Status InsertRunDispatch(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id,
                         std::string_view run_id, std::string_view agent_id) {
  return AgentDmsExecuted(tx.Exec(ctx, kInsertDispatch, {workspace_id, run_id, agent_id}),
                          "insert run dispatch");
}

// Touches the message's own conversation using the message's creation time.
Status TouchConversationAfter(const Ctx& ctx, qor::pg::Tx& tx, const Message& message) {
  return AgentDmsExecuted(
      tx.Exec(ctx, kTouchConversation,
              {message.workspace_id, message.conversation_id, message.created_at}),
      "touch conversation");
}

// Field names match DecodeJson, so a recipient round-trips.
void WriteJson(qor::json::Writer& w, const AgentDMRecipient& r) {
  w.BeginObject();
  w.Key("userId").String(r.user_id);
  w.Key("name").String(r.name);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, AgentDMRecipient& r) {
  o.Field("userId", r.user_id);
  o.Field("name", r.name);
}

// The output must parse as a JSON object with a string "response"; parse failures, other types and
// text failing ValidMultilineText all give conflict.
Result<std::string> AgentAnswer(const AgentRunResult& result) {
  auto output = qor::json::Parse(result.output);
  const qor::json::Value* response =
      output && output->is_object() ? output->Find("response") : nullptr;
  if (response == nullptr || !response->is_string()) {
    return Fail(domain::ErrConflict, "agent answer without response");
  }
  if (!ValidMultilineText(response->string_value(), kMaxAnswer)) {
    return Fail(domain::ErrConflict, "agent answer text");
  }
  return response->string_value();
}

// Returns status 200 with the existing DM or 201 with a new one. The person must be a non-guest
// member and the agent not deleted before anything is looked up or created; all inserts and events
// share the caller's transaction.
Result<EnsuredAgentDM> EnsureAgentDM(const Ctx& ctx, qor::pg::Tx& tx,
                                     std::string_view workspace_id, std::string_view agent_id,
                                     std::string_view user_id) {
  if (Status s = RequireNonGuestMember(ctx, tx, workspace_id, user_id); !s) return Fail(s.error());
  auto agent = tx.QueryRow(ctx, kAgentName, {workspace_id, agent_id});
  if (!agent) return Fail(Classify(agent.error()), "agent of direct message");
  const std::string name(agent->Text(0));
  const std::string person(user_id);

  auto existing = OptionalConversation(tx.Query(ctx, kFindDM, {workspace_id, agent_id, user_id}),
                                       "find agent direct message");
  if (!existing) return Fail(existing.error());
  if (*existing) {
    EnsuredAgentDM out{std::move(**existing), 200};
    // Members are not read back, so the single member is set here.
    out.conversation.member_ids = {person};
    return out;
  }

  auto session_rows = tx.Query(ctx, kInsertDMSession,
                               {workspace_id, agent_id, StrCat("DM · ", name), user_id});
  if (!session_rows) return Fail(Classify(session_rows.error()), "insert dm session");
  // An insert returning no row is reported as conflict.
  if (session_rows->empty()) return Fail(domain::ErrConflict, "insert dm session");
  auto session = ScanSession(session_rows->front());
  if (!session) return Fail(session.error());
  if (Status s =
          AgentDmsExecuted(tx.Exec(ctx, kInsertDMParticipant, {workspace_id, session->id, user_id}),
                           "insert dm participant");
      !s) {
    return Fail(s.error());
  }
  // Set locally so the session event payload below names the participant.
  session->participant_ids = {person};
  auto conversation_row =
      tx.QueryRow(ctx, kInsertDMConversation, {workspace_id, name, user_id, agent_id, session->id});
  if (!conversation_row) return Fail(Classify(conversation_row.error()), "insert dm conversation");
  auto conversation = ScanConversation(*conversation_row);
  if (!conversation) return Fail(conversation.error());
  if (Status s =
          AgentDmsExecuted(tx.Exec(ctx, kInsertDMMember, {workspace_id, conversation->id, user_id}),
                           "insert dm member");
      !s) {
    return Fail(s.error());
  }
  // Set before EncodeRecord so the conversation event payload carries its member.
  conversation->member_ids = {person};

  EventInput session_event =
      SessionEvent(kAgentSessionCreated, *session, person, EncodeRecord(*session));
  // The session event is appended before the conversation event, both in this transaction.
  if (auto e = AppendEvent(ctx, tx, workspace_id, session_event); !e) return Fail(e.error());
  EventInput conversation_event = NewEventInput(kConversationCreated);
  conversation_event.scope_id = std::string(workspace_id);
  conversation_event.conversation_id = conversation->id;
  conversation_event.aggregate_id = conversation->id;
  conversation_event.aggregate_version = conversation->version;
  conversation_event.actor_user_id = person;
  conversation_event.payload = EncodeRecord(*conversation);
  if (auto e = AppendEvent(ctx, tx, workspace_id, conversation_event); !e) {
    return Fail(e.error());
  }
  return EnsuredAgentDM{std::move(*conversation), 201};
}

// Does nothing for conversations without an agent. In an agent DM only the DM's own person,
// writing as a user, may post, and each such message gets one run; messages authored by an agent
// start no run.
Status EnqueueAgentDMReply(const Ctx& ctx, qor::pg::Tx& tx, Message& message) {
  const std::string& ws = message.workspace_id;
  auto row = tx.QueryRow(ctx, kSelectConversation, {ws, message.conversation_id});
  if (!row) return Fail(Classify(row.error()), "read message conversation");
  auto conversation = ScanConversation(*row);
  if (!conversation) return Fail(conversation.error());
  if (conversation->agent_id.empty()) return qor::Ok();
  if (!message.author_agent_id.empty() || message.author_user_id.empty() ||
      message.author_user_id != conversation->dm_user_id) {
    return Fail(domain::ErrForbidden, "message in another person's agent direct message");
  }
  // Rechecks membership and agent, and yields the DM's session for the run.
  auto dm = EnsureAgentDM(ctx, tx, ws, conversation->agent_id, conversation->dm_user_id);
  if (!dm) return Fail(dm.error());
  const std::string& session_id = dm->conversation.agent_session_id;
  // The author must be able to write to the session the run will belong to.
  auto access = SessionAccessInTx(ctx, tx, ws, conversation->agent_id, session_id,
                                  message.author_user_id, false);
  if (!access) return Fail(access.error());
  if (!access->can_write) return Fail(domain::ErrForbidden, "agent direct message session");

  // The message body is the prompt, and the message id is stored so preparation can find its
  // sequence.
  auto run_row = tx.QueryRow(ctx, kInsertReplyRun,
                             {ws, conversation->agent_id, session_id,
                              MessageRunInput(message, message.body), message.author_user_id,
                              message.id});
  if (!run_row) return Fail(Classify(run_row.error()), "insert reply run");
  auto run = ScanRun(*run_row);
  if (!run) return Fail(run.error());
  if (Status s = InsertRunDispatch(ctx, tx, ws, run->id, run->agent_id); !s) return s;
  if (Status s = AgentDmsExecuted(tx.Exec(ctx, kSetMessageRun, {ws, message.id, run->id}),
                                  "bind message to run");
      !s) {
    return s;
  }
  // Updated in place so the caller sees the run id of its message.
  message.agent_run_id = run->id;
  EventInput event = RunEvent(kAgentRunCreated, *run, message.author_user_id);
  event.conversation_id = conversation->id;
  if (auto e = AppendEvent(ctx, tx, ws, event); !e) return Fail(e.error());
  return qor::Ok();
}

// Returns the request unchanged for runs without a session or whose session has no DM. Otherwise
// the first preparation stores the input with context and a cursor; every later one returns that
// stored input.
Result<AgentRunDispatch> PrepareAgentDMRun(Postgres& db, const Ctx& ctx,
                                           const AgentRunDispatch& request) {
  const AgentRun& run = request.run;
  if (run.session_id.empty()) return request;
  auto tx = db.BeginEventMutation(ctx, run.workspace_id);
  if (!tx) return Fail(tx.error());
  // Locking the conversation first serializes preparations and keeps the cursor stable while the
  // window is read.
  auto dm = tx->Query(ctx, kLockSessionDM, {run.workspace_id, run.session_id});
  if (!dm) return Fail(Classify(dm.error()), "lock dm of run");
  if (dm->empty()) return request;
  const std::string conversation_id(dm->front().Text(0));
  auto cursor = dm->front().Get<int64_t>(1);
  if (!cursor) return Fail(cursor.error(), "dm context cursor");

  auto run_row = tx->QueryRow(ctx, kLockDMRun, {run.workspace_id, run.id});
  if (!run_row) return Fail(Classify(run_row.error()), "lock dm run");
  auto prepared = run_row->Get<bool>(0);
  if (!prepared) return Fail(prepared.error(), "lock dm run");
  const std::string message_id(run_row->Text(1));
  AgentRunDispatch out = request;
  out.run.input = std::string(run_row->Text(2));
  // Already prepared: the stored input is handed out as is, and the commit releases the locks.
  if (*prepared) {
    if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "prepare dm run");
    return out;
  }
  // An unprepared DM run must still name its message, or no context boundary exists.
  if (message_id.empty()) return Fail(domain::ErrConflict, "dm run without its message");

  // The window is (cursor, boundary]. Example: cursor 4 and boundary 9 take unbound agent messages
  // with sequence 5 through 9.
  auto boundary_row = tx->QueryRow(ctx, kMessageSequence, {run.workspace_id, message_id});
  if (!boundary_row) return Fail(Classify(boundary_row.error()), "dm message sequence");
  auto boundary = boundary_row->Get<int64_t>(0);
  if (!boundary) return Fail(boundary.error(), "dm message sequence");
  auto rows = tx->Query(ctx, kContextMessages,
                        {run.workspace_id, conversation_id, *cursor, *boundary});
  if (!rows) return Fail(Classify(rows.error()), "dm context");
  std::vector<ContextMessage> context;
  context.reserve(rows->size());
  for (const qor::pg::Row& r : *rows) {
    context.push_back({std::string(r.Text(0)), std::string(r.Text(1))});
  }

  auto input = qor::json::Parse(out.run.input);
  if (!input) return Fail(input.error(), "dm run input");
  // InputWithContext walks object members, so any other JSON value is refused.
  if (!input->is_object()) return Fail(qor::ErrorKind::kInvalidArgument, "dm run input: no object");
  const EncodedInput fitted = FittedInput(request, *input, context);
  // Even the bare input exceeds the limit, so the run is refused as conflict.
  if (fitted.stored_size > kMaxRunInputBytes) {
    return Fail(domain::ErrConflict, "dm run input too large");
  }
  // What is stored comes back, so this preparation and every later one hand out the same.
  auto stored =
      tx->QueryRow(ctx, kStorePrepared, {run.workspace_id, run.id, fitted.json, *boundary});
  // The run's cursor becomes the boundary; publishing its answer later moves the conversation
  // cursor there, so these messages are not sent as context again.
  if (!stored) return Fail(Classify(stored.error()), "store prepared dm run");
  out.run.input = std::string(stored->Text(0));
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "prepare dm run");
  return out;
}

Status PublishAgentDMResult(const Ctx& ctx, qor::pg::Tx& tx, const AgentRun& run,
                            const AgentRunResult& result) {
  // Failed, interrupted and sessionless runs post nothing, nor do runs whose session has no DM.
  if (result.failed || result.interrupted || run.session_id.empty()) return qor::Ok();
  auto dm = OptionalConversation(
      tx.Query(ctx, kConversationOfSession, {run.workspace_id, run.session_id}), "dm of run");
  if (!dm) return Fail(dm.error());
  if (!*dm) return qor::Ok();
  const Conversation& conversation = **dm;
  // Write access is checked for the DM's person, not for whoever created the run.
  auto access = SessionAccessInTx(ctx, tx, run.workspace_id, conversation.agent_id,
                                  conversation.agent_session_id, conversation.dm_user_id, false);
  if (!access) return Fail(access.error());
  if (!access->can_write) return Fail(domain::ErrForbidden, "dm session of answer");
  auto answer = AgentAnswer(result);
  if (!answer) return Fail(answer.error());
  // Tying the answer to the run id places it in the answered message's thread and keeps it out of
  // later context.
  auto message = InsertAgentDMMessage(ctx, tx, conversation, *answer, run.id, "");
  if (!message) return Fail(message.error());
  // Runs after the answer is posted, in the same transaction.
  return AgentDmsExecuted(
      tx.Exec(ctx, kAdvanceContextCursor, {run.workspace_id, conversation.id, run.id}),
      "advance dm context cursor");
}

Result<Message> InsertAgentDMMessage(const Ctx& ctx, qor::pg::Tx& tx,
                                     const Conversation& conversation, std::string_view body,
                                     std::string_view run_id, std::string_view source_session_id) {
  const std::string& ws = conversation.workspace_id;
  // Run id and source session are trimmed; empty values end up NULL in the row.
  const std::string run(qor::text::TrimSpace(run_id));
  std::string thread_root;
  // Only with a run is the answered message's thread looked up; otherwise the message has no
  // thread root.
  if (!run.empty()) {
    auto row = tx.QueryRow(ctx, kRunThreadRoot, {ws, run, conversation.id});
    if (!row) return Fail(Classify(row.error()), "thread of answered message");
    thread_root = std::string(qor::text::TrimSpace(row->Text(0)));
  }
  auto message = OneMessage(
      tx.QueryRow(ctx, kInsertAgentMessage,
                  {ws, conversation.id, conversation.agent_id, body, run,
                   std::string(qor::text::TrimSpace(source_session_id)), thread_root}),
      "insert agent message");
  if (!message) return Fail(message.error());
  // The conversation is touched before the event so its last_message_at matches this message.
  if (Status s = TouchConversationAfter(ctx, tx, *message); !s) return Fail(s.error());
  EventInput event = NewEventInput(kMessageCreated);
  event.scope_id = ws;
  event.conversation_id = conversation.id;
  event.aggregate_id = message->id;
  // The event carries the version returned by the insert.
  event.aggregate_version = message->version;
  event.payload = EncodeRecord(*message);
  if (auto e = AppendEvent(ctx, tx, ws, event); !e) return Fail(e.error());
  return message;
}

Status AuthorizeDMSource(const Ctx& ctx, qor::pg::Tx& tx, const AgentDMSource& source,
                         std::string_view user_id, bool write) {
  // The user must be a non-guest member and the agent must hold a grant for the source's project.
  if (Status s = RequireNonGuestMember(ctx, tx, source.workspace_id, user_id); !s) return s;
  if (Status s = EnsureAgentScopeGrant(ctx, tx, source.workspace_id, source.agent_id,
                                       source.project_id);
      !s) {
    return s;
  }
  if (source.session_id.empty()) {
    // A source without a session passes only when it names neither project nor channel.
    if (source.project_id.empty() && source.channel_id.empty()) return qor::Ok();
    return Fail(domain::ErrForbidden, "dm source without session");
  }
  auto access = SessionAccessInTx(ctx, tx, source.workspace_id, source.agent_id,
                                  source.session_id, user_id, false);
  if (!access) return Fail(access.error());
  // Read is always needed and write only when asked; the session's project and channel must equal
  // the source's, so a source cannot name a session from elsewhere.
  const bool allowed = access->can_read && (!write || access->can_write) &&
                       access->session.project_id == source.project_id &&
                       access->session.channel_id == source.channel_id;
  if (!allowed) return Fail(domain::ErrForbidden, "dm source session");
  return qor::Ok();
}

Result<std::vector<AgentDMRecipient>> AgentDMRecipients(Postgres& db, const Ctx& ctx,
                                                        const AgentDMSource& source) {
  auto tx = db.BeginEventMutation(ctx, source.workspace_id);
  if (!tx) return Fail(tx.error());
  // The caller needs write access to the source; each candidate below needs only read.
  if (Status s = AuthorizeDMSource(ctx, *tx, source, source.user_id, true); !s) {
    return Fail(s.error());
  }
  auto rows = tx->Query(ctx, kRecipientCandidates, {source.workspace_id});
  if (!rows) return Fail(Classify(rows.error()), "dm recipients");
  std::vector<AgentDMRecipient> out;
  for (const qor::pg::Row& row : *rows) {
    AgentDMRecipient candidate{std::string(row.Text(0)), std::string(row.Text(1))};
    Status s = AuthorizeDMSource(ctx, *tx, source, candidate.user_id, false);
    if (s) {
      out.push_back(std::move(candidate));
    } else if (!IsMentionScopeRefusal(s.error())) {
      // Anything but a refusal left the transaction unusable.
      return Fail(s.error());
    }
  }
  // The list is returned only after the commit succeeds.
  if (Status s = tx->Commit(ctx); !s) return Fail(Classify(s.error()), "dm recipients");
  return out;
}

Result<Created<Message>> SendAgentDM(Postgres& db, const Ctx& ctx, const AgentDMSource& source,
                                     std::string_view recipient_id, std::string_view body,
                                     const Mutation& mutation) {
  // The request body is encoded for db.Idempotent together with the caller's idempotency key.
  std::string request;
  {
    qor::json::Writer w(request);
    w.BeginObject();
    w.Key("userId").String(recipient_id);
    w.Key("body").String(body);
    w.EndObject();
  }
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    // The sender needs write access and the recipient read access to the same source.
    if (Status s = AuthorizeDMSource(ctx, tx, source, source.user_id, true); !s) {
      return Fail(s.error());
    }
    if (Status s = AuthorizeDMSource(ctx, tx, source, recipient_id, false); !s) {
      return Fail(s.error());
    }
    auto dm = EnsureAgentDM(ctx, tx, source.workspace_id, source.agent_id, recipient_id);
    if (!dm) return Fail(dm.error());
    // Posted by the agent with the source session and no run, so it becomes context for a later
    // run of that DM.
    auto message = InsertAgentDMMessage(ctx, tx, dm->conversation, body, "", source.session_id);
    if (!message) return Fail(message.error());
    return std::pair<std::string, int>(EncodeRecord(*message), 201);
  };
  // The idempotency scope names the agent and the session alongside the workspace and caller.
  auto answer = db.Idempotent(ctx, source.workspace_id, source.user_id,
                              StrCat("agent-dm.send:", source.agent_id, ":", source.session_id),
                              mutation.idempotency_key, request, run);
  return DecodeResult<Message>(answer);
}

Result<MessagePage> ReadAgentDM(Postgres& db, const Ctx& ctx, const AgentDMSource& source,
                                const MessageCursor& cursor) {
  // Only the caller's own DM tied to this source session is readable.
  std::string conversation_id;
  {
    // Only decides; nothing is written, so the transaction is left to roll back.
    auto tx = db.BeginEventMutation(ctx, source.workspace_id);
    if (!tx) return Fail(tx.error());
    // Reading also requires write access to the source.
    if (Status s = AuthorizeDMSource(ctx, *tx, source, source.user_id, true); !s) {
      return Fail(s.error());
    }
    auto dm = OptionalConversation(
        tx->Query(ctx, kFindSessionDM,
                  {source.workspace_id, source.agent_id, source.user_id, source.session_id}),
        "dm of session");
    if (!dm) return Fail(dm.error());
    // A source session with no DM for this caller is not found.
    if (!*dm) return Fail(domain::ErrNotFound, "dm of session");
    conversation_id = (*dm)->id;
  }
  // Messages are listed after the deciding transaction's scope has closed.
  return ListMessages(db, ctx, source.workspace_id, conversation_id, "", cursor, kReadPage);
}

// The Service's door for the agent DM endpoint: input rules first, then the repository.

Result<std::vector<AgentDMRecipient>> Service::AgentDMRecipients(const Ctx& ctx,
                                                                 const AgentDMSource& source) {
  // Passes the source straight to the repository function.
  return collaboration::AgentDMRecipients(*repository_, ctx, source);
}

Result<Created<Message>> Service::SendAgentDM(const Ctx& ctx, const AgentDMSource& source,
                                              std::string_view recipient_id,
                                              std::string_view body, const Mutation& mutation) {
  // The body is trimmed before validation, and the trimmed text is what gets sent.
  const std::string trimmed(qor::text::TrimSpace(body));
  // An invalid body or an empty recipient id is refused as conflict before any transaction.
  if (!ValidText(trimmed, kMaxAnswer) || recipient_id.empty()) {
    return Fail(domain::ErrConflict, "agent direct message");
  }
  return collaboration::SendAgentDM(*repository_, ctx, source, recipient_id, trimmed, mutation);
}

Result<MessagePage> Service::ReadAgentDM(const Ctx& ctx, const AgentDMSource& source,
                                         const MessageCursor& cursor) {
  // Passes the source and cursor straight to the repository function.
  return collaboration::ReadAgentDM(*repository_, ctx, source, cursor);
}

}  // namespace keelhouse::collaboration
