/*
 * Stores and reads direct and group conversations between people in Postgres, and routes agent
 * conversations through an AgentDirectMessages hook. Every SQL text is built once from
 * kConversationColumns, so ScanConversation reads columns 0 to 12 of any of them, and the listing
 * appends a member array as column 13. CreateDirectMessage normalises members with
 * DirectMessageMembers and then runs its writes inside Postgres::Idempotent. DecodeResult turns
 * the stored body and status back into the record, so a first call and a replay answer alike. The
 * Service methods validate input, authorize a workspace read and delegate to the free functions.
 */
#include "services/keelhouse/internal/collaboration/direct_messages.hpp"

#include <algorithm>
#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/crypto/token.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/agent_hooks.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {

// COALESCE turns absent optional ids into empty text, so columns 2, 3, 10, 11 and 12 never come
// back null and read as empty strings; only last_message_at (column 7) is left nullable.
const std::string_view kConversationColumns =
    "c.id, c.workspace_id::text, COALESCE(c.project_id, ''), COALESCE(c.channel_id, ''), "
    "c.kind, c.title, c.version, c.last_message_at, c.created_at, c.updated_at, "
    "COALESCE(c.agent_id, ''), COALESCE(c.agent_session_id, ''), "
    "COALESCE(c.dm_user_id::text, '')";

namespace {

// Puts the shared column list between a statement's head and tail; the statements below are
// namespace-scope constants, so each text is built once.
std::string DirectMessagesSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kConversationColumns, tail);
}

// The members travel with the rows (one query, one connection).
const std::string kListDirectMessages = DirectMessagesSql(
    "SELECT ",
    ", ARRAY(SELECT cm.user_id::text FROM conversation_memberships cm "
    "WHERE cm.workspace_id = c.workspace_id AND cm.conversation_id = c.id "
    "ORDER BY cm.user_id::text) "
    "FROM conversations c WHERE c.workspace_id = $1::uuid AND c.kind IN ('direct', 'group') "
    "AND EXISTS (SELECT 1 FROM conversation_memberships m WHERE m.workspace_id = c.workspace_id "
    "AND m.conversation_id = c.id AND m.user_id = $2::uuid) "
    "ORDER BY c.last_message_at DESC NULLS LAST, c.created_at DESC, c.id DESC");

// $2 must be the sorted member list: it is compared with the memberships aggregated in user_id
// text order, so only a conversation with exactly those members matches, and the oldest match
// wins.
const std::string kFindDirectPair =
    DirectMessagesSql("SELECT ",
                      " FROM conversations c WHERE c.workspace_id = $1::uuid AND c.kind = 'direct' "
                      "AND ARRAY(SELECT cm.user_id::text FROM conversation_memberships cm "
                      "WHERE cm.workspace_id = c.workspace_id AND cm.conversation_id = c.id "
                      "ORDER BY cm.user_id::text) = $2::text[] "
                      "ORDER BY c.created_at, c.id LIMIT 1");

const std::string kDirectMessagesSelectConversation = DirectMessagesSql(
    "SELECT ", " FROM conversations c WHERE c.workspace_id = $1::uuid AND c.id = $2");

// The empty tail makes RETURNING end with the shared column list, and the alias c lets those
// c.-qualified columns refer to the inserted row.
const std::string kInsertConversation = DirectMessagesSql(
    "INSERT INTO conversations AS c (workspace_id, kind, title, created_by) "
    "VALUES ($1::uuid, $2, $3, $4::uuid) RETURNING ",
    "");

// Only a workspace member can join: the row is selected from the membership.
constexpr std::string_view kInsertMember =
    "INSERT INTO conversation_memberships (workspace_id, conversation_id, user_id) "
    "SELECT wm.workspace_id, $2, wm.user_id FROM workspace_memberships wm "
    "WHERE wm.workspace_id = $1::uuid AND wm.user_id = $3::uuid";

}  // namespace

// Optional ids, lastMessageAt and an empty memberIds are left out; every other key is always
// written, in a fixed order.
void WriteJson(qor::json::Writer& w, const Conversation& c) {
  w.BeginObject();
  if (!c.agent_id.empty()) w.Key("agentId").String(c.agent_id);
  if (!c.agent_session_id.empty()) w.Key("agentSessionId").String(c.agent_session_id);
  if (!c.dm_user_id.empty()) w.Key("dmUserId").String(c.dm_user_id);
  w.Key("id").String(c.id);
  w.Key("workspaceId").String(c.workspace_id);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  if (!c.channel_id.empty()) w.Key("channelId").String(c.channel_id);
  w.Key("kind").String(c.kind);
  w.Key("title").String(c.title);
  w.Key("version").Int(c.version);
  if (c.last_message_at) w.Key("lastMessageAt").Time(*c.last_message_at);
  if (!c.member_ids.empty()) {
    w.Key("memberIds").BeginArray();
    for (const std::string& id : c.member_ids) w.String(id);
    w.EndArray();
  }
  w.Key("createdAt").Time(c.created_at);
  w.Key("updatedAt").Time(c.updated_at);
  w.EndObject();
}

// Fields are matched by name, so the key order of a stored body does not matter.
void DecodeJson(qor::json::ObjectReader& o, Conversation& c) {
  o.Field("agentId", c.agent_id);
  o.Field("agentSessionId", c.agent_session_id);
  o.Field("dmUserId", c.dm_user_id);
  o.Field("id", c.id);
  o.Field("workspaceId", c.workspace_id);
  o.Field("projectId", c.project_id);
  o.Field("channelId", c.channel_id);
  o.Field("kind", c.kind);
  o.Field("title", c.title);
  o.Field("version", c.version);
  o.Field("lastMessageAt", c.last_message_at);
  o.Field("memberIds", c.member_ids);
  o.Field("createdAt", c.created_at);
  o.Field("updatedAt", c.updated_at);
}

// Unlike the record, memberIds is always written, even when empty; this text is the request that
// is passed to Idempotent together with the key.
void WriteJson(qor::json::Writer& w, const CreateDirectMessageInput& in) {
  w.BeginObject();
  if (!in.agent_id.empty()) w.Key("agentId").String(in.agent_id);
  w.Key("title").String(in.title);
  w.Key("memberIds").BeginArray();
  for (const std::string& id : in.member_ids) w.String(id);
  w.EndArray();
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateDirectMessageInput& in) {
  o.Field("agentId", in.agent_id);
  o.Field("title", in.title);
  o.Field("memberIds", in.member_ids);
}

// Only the id read reports a classified error; a failure on version or on any of the three times
// becomes one internal malformed-row error. Columns 1 to 5 and 10 to 12 are copied as text without
// checks.
Result<Conversation> ScanConversation(const qor::pg::Row& row) {
  Conversation c;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan conversation");
  c.id = std::move(*id);
  c.workspace_id = std::string(row.Text(1));
  c.project_id = std::string(row.Text(2));
  c.channel_id = std::string(row.Text(3));
  c.kind = std::string(row.Text(4));
  c.title = std::string(row.Text(5));
  auto version = row.Get<int64_t>(6);
  auto last = row.Get<std::optional<qor::Time>>(7);
  auto created = row.Get<qor::Time>(8);
  auto updated = row.Get<qor::Time>(9);
  if (!version || !last || !created || !updated) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan conversation: malformed row");
  }
  c.version = *version;
  c.last_message_at = *last;
  c.created_at = *created;
  c.updated_at = *updated;
  c.agent_id = std::string(row.Text(10));
  c.agent_session_id = std::string(row.Text(11));
  c.dm_user_id = std::string(row.Text(12));
  return c;
}

Result<std::vector<Conversation>> ListDirectMessages(Postgres& db, const Ctx& ctx,
                                                     std::string_view workspace_id,
                                                     std::string_view user_id) {
  auto rows = db.pool().Query(ctx, kListDirectMessages, {workspace_id, user_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list direct messages");
  std::vector<Conversation> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto c = ScanConversation(row);
    // Any row that fails to scan aborts the whole listing, so no partial list is returned, and the
    // scan error keeps its own context.
    if (!c) return qor::Fail(c.error());
    // Column 13 is the ARRAY(...) appended after the thirteen shared columns, already ordered by
    // user id text.
    auto members = row.Get<std::vector<std::string>>(13);
    if (!members) return qor::Fail(members.error(), "list direct messages");
    c->member_ids = std::move(*members);
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<std::string>> DirectMessageMembers(std::string_view actor_user_id,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size() + 1);
  // Returns true for a blank, which is skipped, or for a valid UUID, which is kept lower-cased; it
  // returns false only for non-blank text that is not a UUID.
  auto add = [&out](std::string_view raw) -> bool {
    std::string id = qor::text::ToLowerAscii(qor::text::TrimSpace(raw));
    if (id.empty()) return true;
    // Lower-cased and checked before the pair lock: the same pair always hashes alike,
    // and a malformed id never reaches the database.
    if (!qor::crypto::IsUuidText(id)) return false;
    out.push_back(std::move(id));
    return true;
  };
  // A malformed id names no workspace member, so it is refused like any other non-member.
  for (const std::string& id : ids) {
    // Members are checked before the actor, so a bad member id gives ErrNotFound even when the
    // actor id is malformed as well.
    if (!add(id)) return qor::Fail(domain::ErrNotFound, "direct message member id");
  }
  // A malformed actor id is a conflict rather than not-found, while a blank actor is skipped like
  // any other blank.
  if (!add(actor_user_id)) return qor::Fail(domain::ErrConflict, "direct message actor id");
  // Sorting and then unique drops repeats. Example: actor "A" with ids {" B ", "", "b"} collects
  // b, b, a, sorts to a, b, b and ends as {a, b}. kFindDirectPair and the lock key both depend on
  // this order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Created<Conversation>> CreateDirectMessage(Postgres& db, const Ctx& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view actor_user_id,
                                                  CreateDirectMessageInput input,
                                                  const Mutation& mutation,
                                                  AgentDirectMessages* agent_dms) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  // Agent path: member ids play no part here, and the service layer refuses an agent id that comes
  // with member ids.
  if (!input.agent_id.empty()) {
    // With no hook configured the agent is reported as not found, before any transaction starts.
    if (agent_dms == nullptr) return qor::Fail(domain::ErrNotFound, "agent direct message");
    const std::string agent_id = input.agent_id;
    auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
      auto dm = agent_dms->EnsureAgentDM(ctx, tx, ws, agent_id, actor);
      if (!dm) return qor::Fail(dm.error());
      auto row = tx.QueryRow(ctx, kDirectMessagesSelectConversation, {ws, dm->conversation_id});
      if (!row) return qor::Fail(Classify(row.error()), "read agent direct message");
      auto conversation = ScanConversation(*row);
      if (!conversation) return qor::Fail(conversation.error());
      // The scan leaves members empty, so the actor is set as the only listed member.
      conversation->member_ids = {actor};
      // The hook's own status is stored as the answer's status, so replays report it as well.
      return std::pair<std::string, int>(EncodeRecord(*conversation), dm->status);
    };
    // The test shows that a replay with the same key is answered without calling the hook again.
    auto answer = db.Idempotent(ctx, ws, actor, "agent-dm.create", mutation.idempotency_key,
                                EncodeRecord(input), run);
    return DecodeResult<Conversation>(answer);
  }
  // Normalising before EncodeRecord(input) means a later call that lists the same people in
  // another case, order or spacing sends the same member list.
  auto members = DirectMessageMembers(actor_user_id, input.member_ids);
  if (!members) return qor::Fail(members.error());
  input.member_ids = std::move(*members);
  const std::vector<std::string>& ids = input.member_ids;
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    // Checked inside the run: a list that holds only the actor (size 1) fails with ErrConflict.
    if (ids.size() < 2) return qor::Fail(domain::ErrConflict, "direct message members");
    const bool direct = ids.size() == 2;
    if (direct) {
      // The lock key is the workspace id followed by each sorted member id, e.g. "ws:a:b". Because
      // both sides of a pair sort alike, concurrent creates of one pair contend for one lock
      // before the lookup.
      std::string key = ws;
      for (const std::string& id : ids) key += ":" + id;
      if (auto s = tx.AdvisoryXactLock(ctx, key); !s) {
        return qor::Fail(Classify(s.error()), "lock direct message pair");
      }
      auto rows = tx.Query(ctx, kFindDirectPair, {ws, ids});
      if (!rows) return qor::Fail(Classify(rows.error()), "find direct message");
      // A pair that already exists answers 200 with the normalised member list and writes no
      // conversation, membership or event.
      if (!rows->empty()) {
        auto existing = ScanConversation(rows->front());
        if (!existing) return qor::Fail(existing.error());
        existing->member_ids = ids;
        return std::pair<std::string, int>(EncodeRecord(*existing), 200);
      }
    }
    // Two members make a "direct" conversation and three or more a "group"; groups are never
    // looked up, so each create makes a new one.
    auto row = tx.QueryRow(ctx, kInsertConversation,
                           {ws, direct ? "direct" : "group", input.title, actor});
    if (!row) return qor::Fail(Classify(row.error()), "insert conversation");
    auto conversation = ScanConversation(*row);
    if (!conversation) return qor::Fail(conversation.error());
    for (const std::string& id : ids) {
      // The insert selects from workspace_memberships, so a user outside the workspace, or a
      // well-formed id that belongs to nobody, inserts zero rows; that becomes ErrNotFound and
      // fails the whole run.
      auto n = tx.Exec(ctx, kInsertMember, {ws, conversation->id, id});
      if (!n) return qor::Fail(Classify(n.error()), "insert conversation member");
      if (*n != 1) return qor::Fail(domain::ErrNotFound, "conversation member");
      conversation->member_ids.push_back(id);
    }
    // The same JSON serves as the event payload and as the answer body.
    std::string body = EncodeRecord(*conversation);
    EventInput event = NewEventInput(kConversationCreated);
    event.scope_id = ws;
    event.conversation_id = conversation->id;
    event.aggregate_id = conversation->id;
    event.aggregate_version = conversation->version;
    event.actor_user_id = actor;
    event.payload = body;
    if (auto e = AppendEvent(ctx, tx, ws, event); !e) return qor::Fail(e.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  auto answer = db.Idempotent(ctx, ws, actor, "direct-message.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  return DecodeResult<Conversation>(answer);
}

Result<std::vector<Conversation>> Service::ListDirectMessages(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  if (auto s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead, scope); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListDirectMessages(*repository_, ctx, workspace_id, principal.user_id);
}

Result<Created<Conversation>> Service::CreateDirectMessage(const Ctx& ctx,
                                                           const domain::Principal& principal,
                                                           std::string_view workspace_id,
                                                           CreateDirectMessageInput input,
                                                           const Mutation& mutation) {
  // Normalisation runs before the count checks, so the limits apply to the processed list; the
  // actor is added later, so 49 requested ids can reach 50 members.
  input.member_ids = NormalizedIdentifiers(input.member_ids);
  input.title = std::string(qor::text::TrimSpace(input.title));
  input.agent_id = std::string(qor::text::TrimSpace(input.agent_id));
  if (input.agent_id.empty()) {
    // People path: at least one id, at most 49, and a title that ValidText accepts with limit 256.
    // Agent path: no member ids and an agent id that ValidText accepts with limit 128. Both fail
    // with ErrConflict before authorization.
    if (input.member_ids.empty() || input.member_ids.size() > 49 ||
        !ValidText(input.title, 256)) {
      return qor::Fail(domain::ErrConflict);
    }
  } else if (!input.member_ids.empty() || !ValidText(input.agent_id, 128)) {
    return qor::Fail(domain::ErrConflict);
  }
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  // Creating needs only workspace read permission; each person's membership is checked later by
  // the member inserts.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead, scope); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::CreateDirectMessage(*repository_, ctx, workspace_id, principal.user_id,
                                            std::move(input), mutation, agent_dms_);
}

}  // namespace keelhouse::collaboration
