/*
 * Stores and serves channels: the SQL for reading, creating, renaming, archiving and listing
 * members, the JSON encoding of channel types, and Service methods that authorize before calling
 * the repository functions. Every mutation runs in a transaction that appends a channel event;
 * creation goes through Postgres::Idempotent. Each channel has one conversation row linked by
 * channel_id. Its id is read with a separate query because kChannelColumns does not include it.
 * Adding or removing a listed member of a private channel enqueues a realtime revocation when the
 * listing actually changes.
 */
#include "services/keelhouse/internal/collaboration/channels.hpp"

#include <utility>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/json/writer.hpp"
#include "libs/pg/pool.hpp"
#include "libs/pg/rows.hpp"
#include "libs/text/text.hpp"
#include "services/keelhouse/internal/collaboration/access.hpp"
#include "services/keelhouse/internal/collaboration/patterns.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/domain/errors.hpp"

namespace keelhouse::collaboration {
namespace {

// Order must match the indices ScanChannel reads, 0 to 10. COALESCE turns a null project into '',
// so an empty project_id means a workspace-level channel.
constexpr std::string_view kChannelColumns =
    "ch.id, ch.workspace_id::text, COALESCE(ch.project_id, ''), ch.name, ch.topic, ch.kind, "
    "ch.visibility, ch.archived, ch.version, ch.created_at, ch.updated_at";

// Builds every statement that returns channel rows from the same column list, so each one can be
// read with ScanChannel.
std::string ChannelsSql(std::string_view head, std::string_view tail) {
  return qor::StrCat(head, kChannelColumns, tail);
}

// No archived filter, so the Service methods can load an archived channel before they authorize a
// change to it.
const std::string kSelectChannel =
    ChannelsSql("SELECT ", " FROM channels ch WHERE ch.workspace_id = $1::uuid AND ch.id = $2");

// Owners and admins see every channel; others the public ones and those they are listed
// in, inside projects they may read.
const std::string kListChannels = ChannelsSql(
    "SELECT ",
    " FROM channels ch JOIN workspace_memberships wm ON wm.workspace_id = ch.workspace_id "
    "AND wm.user_id = $2::uuid "
    "LEFT JOIN projects p ON p.workspace_id = ch.workspace_id AND p.id = ch.project_id "
    "WHERE ch.workspace_id = $1::uuid AND NOT ch.archived "
    "AND (wm.collaboration_role IN ('owner', 'admin') OR ch.visibility = 'public' "
    "OR EXISTS (SELECT 1 FROM channel_memberships cm WHERE cm.workspace_id = ch.workspace_id "
    "AND cm.channel_id = ch.id AND cm.user_id = wm.user_id)) "
    "AND (wm.collaboration_role IN ('owner', 'admin') OR ch.project_id IS NULL "
    "OR (p.id IS NOT NULL AND (EXISTS (SELECT 1 FROM project_memberships pm "
    "WHERE pm.workspace_id = p.workspace_id AND pm.project_id = p.id "
    "AND pm.user_id = wm.user_id) "
    "OR (p.visibility = 'public' AND wm.collaboration_role = 'member')))) "
    "ORDER BY ch.created_at, ch.id");

// Expects exactly one conversation per channel; QueryRow fails when none exists.
constexpr std::string_view kChannelConversationId =
    "SELECT id FROM conversations WHERE workspace_id = $1::uuid AND channel_id = $2";

// Runs on the pool outside any transaction and overwrites channel.conversation_id.
Status LoadChannelConversationID(Postgres& db, const Ctx& ctx, Channel& channel) {
  auto row = db.pool().QueryRow(ctx, kChannelConversationId,
                                {channel.workspace_id, channel.id});
  if (!row) return qor::Fail(Classify(row.error()), "read channel conversation");
  channel.conversation_id = std::string(row->Text(0));
  return qor::Ok();
}

// Parts that are not known stay empty; GetChannel, for example, passes no project.
ResourceScope ChannelScope(std::string_view workspace_id, std::string_view project_id,
                           std::string_view channel_id) {
  ResourceScope scope;
  scope.workspace_id = std::string(workspace_id);
  scope.project_id = std::string(project_id);
  scope.channel_id = std::string(channel_id);
  return scope;
}

// NULLIF stores an empty project id as NULL. RETURNING gives back the new row with its
// database-set id, version and timestamps.
const std::string kInsertChannel = ChannelsSql(
    "INSERT INTO channels AS ch (workspace_id, project_id, name, topic, kind, visibility, "
    "created_by) VALUES ($1::uuid, NULLIF($2, ''), $3, $4, $5, $6, $7::uuid) RETURNING ",
    "");

// The conversation starts with the channel's name as its title and kind 'channel'.
constexpr std::string_view kInsertChannelConversation =
    "INSERT INTO conversations (workspace_id, project_id, channel_id, kind, title, created_by) "
    "VALUES ($1::uuid, NULLIF($2, ''), $3, 'channel', $4, $5::uuid) RETURNING id";

// Lists one user on a channel; CreateChannel uses it for the creator of a private channel.
constexpr std::string_view kListCreator =
    "INSERT INTO channel_memberships (workspace_id, channel_id, user_id) "
    "VALUES ($1::uuid, $2, $3::uuid)";

// Optimistic update: matches only when the stored version equals $3 and raises the version by one.
// Archived channels are not excluded.
const std::string kRenameChannel = ChannelsSql(
    "UPDATE channels ch SET name = $4, topic = $5, version = ch.version + 1 "
    "WHERE ch.workspace_id = $1::uuid AND ch.id = $2 AND ch.version = $3 RETURNING ",
    "");

// Written only when they change, so an unchanged update rotates no realtime generation.
const std::string kSetChannelFlags = ChannelsSql(
    "UPDATE channels ch SET visibility = $3, archived = $4 "
    "WHERE ch.workspace_id = $1::uuid AND ch.id = $2 RETURNING ",
    "");

// Keeps the conversation title equal to the channel name and raises the conversation's own
// version. The returned id refreshes conversation_id.
constexpr std::string_view kRetitleConversation =
    "UPDATE conversations SET title = $3, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND channel_id = $2 RETURNING id";

// NOT archived means a second archive matches no row. It returns the project and the new version
// that the event needs.
constexpr std::string_view kArchiveChannel =
    "UPDATE channels SET archived = true, version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND NOT archived "
    "RETURNING COALESCE(project_id, ''), version";

// Lists every workspace member who can see the channel, not only rows in channel_memberships.
// Owners and admins always appear. "joined" takes the first non-null of the channel listing,
// project membership and workspace membership times, in that order. An archived channel, or one in
// an archived project, lists nobody.
constexpr std::string_view kListChannelMembers =
    "SELECT ch.id, wm.user_id::text, u.email, u.name, "
    "COALESCE(cm.created_at, pm.created_at, wm.created_at) AS joined "
    "FROM channels ch JOIN workspace_memberships wm ON wm.workspace_id = ch.workspace_id "
    "JOIN users u ON u.id = wm.user_id "
    "LEFT JOIN projects p ON p.workspace_id = ch.workspace_id AND p.id = ch.project_id "
    "LEFT JOIN channel_memberships cm ON cm.workspace_id = ch.workspace_id "
    "AND cm.channel_id = ch.id AND cm.user_id = wm.user_id "
    "LEFT JOIN project_memberships pm ON pm.workspace_id = ch.workspace_id "
    "AND pm.project_id = ch.project_id AND pm.user_id = wm.user_id "
    "WHERE ch.workspace_id = $1::uuid AND ch.id = $2 AND NOT ch.archived "
    "AND (ch.project_id IS NULL OR (p.id IS NOT NULL AND NOT p.archived)) "
    "AND (wm.collaboration_role IN ('owner', 'admin') OR "
    "((ch.visibility = 'public' OR cm.user_id IS NOT NULL) AND (ch.project_id IS NULL "
    "OR pm.user_id IS NOT NULL OR (p.visibility = 'public' AND wm.collaboration_role = "
    "'member')))) "
    "ORDER BY joined, wm.user_id";

// FOR UPDATE holds the channel row until the transaction ends, so a concurrent visibility change
// cannot interleave with the membership change.
constexpr std::string_view kLockChannel =
    "SELECT COALESCE(project_id, ''), visibility FROM channels "
    "WHERE workspace_id = $1::uuid AND id = $2 AND NOT archived FOR UPDATE";

// Returns the target's role and whether the target can read the channel's project; an empty $3
// (workspace-level channel) gives true. No row comes back if the target is not in the workspace.
constexpr std::string_view kTargetAccess =
    "SELECT wm.collaboration_role, ($3 = '' OR EXISTS (SELECT 1 FROM projects p "
    "WHERE p.workspace_id = wm.workspace_id AND p.id = $3 AND NOT p.archived "
    "AND (EXISTS (SELECT 1 FROM project_memberships pm WHERE pm.workspace_id = p.workspace_id "
    "AND pm.project_id = p.id AND pm.user_id = wm.user_id) "
    "OR (p.visibility = 'public' AND wm.collaboration_role = 'member')))) "
    "FROM workspace_memberships wm WHERE wm.workspace_id = $1::uuid AND wm.user_id = $2::uuid";

// The row comes from workspace_memberships, so a user outside the workspace inserts nothing. ON
// CONFLICT makes a repeat add insert zero rows instead of failing.
constexpr std::string_view kAddChannelMember =
    "INSERT INTO channel_memberships (workspace_id, channel_id, user_id) "
    "SELECT wm.workspace_id, $2, wm.user_id FROM workspace_memberships wm "
    "WHERE wm.workspace_id = $1::uuid AND wm.user_id = $3::uuid ON CONFLICT DO NOTHING";

// The count comes back as text and is compared with "0".
constexpr std::string_view kChannelMemberExists =
    "SELECT count(*) FROM channel_memberships "
    "WHERE workspace_id = $1::uuid AND channel_id = $2 AND user_id = $3::uuid";

constexpr std::string_view kRemoveChannelMember =
    "DELETE FROM channel_memberships "
    "WHERE workspace_id = $1::uuid AND channel_id = $2 AND user_id = $3::uuid";

// Raises the version only while the channel is still private and returns the project and version
// for the event.
constexpr std::string_view kRaisePrivateChannelVersion =
    "UPDATE channels SET version = version + 1 "
    "WHERE workspace_id = $1::uuid AND id = $2 AND visibility = 'private' "
    "RETURNING COALESCE(project_id, ''), version";

// The channel id serves as scope, channel and aggregate id, so events of one channel share one
// version sequence.
EventInput ChannelEvent(const EventTemplate& t, std::string_view channel_id,
                        std::string_view project_id, std::string_view conversation_id,
                        int64_t version, std::string_view actor, std::string payload) {
  EventInput in = NewEventInput(t);
  in.scope_id = std::string(channel_id);
  in.channel_id = std::string(channel_id);
  in.project_id = std::string(project_id);
  in.conversation_id = std::string(conversation_id);
  in.aggregate_id = std::string(channel_id);
  in.aggregate_version = version;
  in.actor_user_id = std::string(actor);
  in.payload = std::move(payload);
  return in;
}

// Same lookup as LoadChannelConversationID, but inside the open transaction.
Result<std::string> ConversationIdIn(const Ctx& ctx, qor::pg::Tx& tx,
                                     std::string_view workspace_id,
                                     std::string_view channel_id) {
  auto row = tx.QueryRow(ctx, kChannelConversationId, {workspace_id, channel_id});
  if (!row) return qor::Fail(Classify(row.error()), "read channel conversation");
  return std::string(row->Text(0));
}

// Exactly two values are accepted; the comparison is case-sensitive.
bool ValidChannelVisibility(std::string_view v) { return v == "public" || v == "private"; }

}  // namespace

// projectId is left out for workspace-level channels; conversationId is always written, even when
// empty.
void WriteJson(qor::json::Writer& w, const Channel& c) {
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("workspaceId").String(c.workspace_id);
  if (!c.project_id.empty()) w.Key("projectId").String(c.project_id);
  w.Key("conversationId").String(c.conversation_id);
  w.Key("name").String(c.name);
  w.Key("topic").String(c.topic);
  w.Key("kind").String(c.kind);
  w.Key("visibility").String(c.visibility);
  w.Key("archived").Bool(c.archived);
  w.Key("version").Int(c.version);
  w.Key("createdAt").Time(c.created_at);
  w.Key("updatedAt").Time(c.updated_at);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, Channel& c) {
  o.Field("id", c.id);
  o.Field("workspaceId", c.workspace_id);
  o.Field("projectId", c.project_id);
  o.Field("conversationId", c.conversation_id);
  o.Field("name", c.name);
  o.Field("topic", c.topic);
  o.Field("kind", c.kind);
  o.Field("visibility", c.visibility);
  o.Field("archived", c.archived);
  o.Field("version", c.version);
  o.Field("createdAt", c.created_at);
  o.Field("updatedAt", c.updated_at);
}

// email and name are left out when empty.
void WriteJson(qor::json::Writer& w, const ChannelMember& m) {
  w.BeginObject();
  w.Key("channelId").String(m.channel_id);
  w.Key("userId").String(m.user_id);
  if (!m.email.empty()) w.Key("email").String(m.email);
  if (!m.name.empty()) w.Key("name").String(m.name);
  w.Key("createdAt").Time(m.created_at);
  w.EndObject();
}

void WriteJson(qor::json::Writer& w, const CreateChannelInput& in) {
  w.BeginObject();
  if (!in.project_id.empty()) w.Key("projectId").String(in.project_id);
  w.Key("name").String(in.name);
  w.Key("topic").String(in.topic);
  w.Key("kind").String(in.kind);
  w.Key("visibility").String(in.visibility);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, CreateChannelInput& in) {
  o.Field("projectId", in.project_id);
  o.Field("name", in.name);
  o.Field("topic", in.topic);
  o.Field("kind", in.kind);
  o.Field("visibility", in.visibility);
}

void WriteJson(qor::json::Writer& w, const UpdateChannelInput& in) {
  w.BeginObject();
  w.Key("name").String(in.name);
  w.Key("topic").String(in.topic);
  w.Key("visibility").String(in.visibility);
  w.Key("archived").Bool(in.archived);
  w.Key("version").Int(in.version);
  w.EndObject();
}

void DecodeJson(qor::json::ObjectReader& o, UpdateChannelInput& in) {
  o.Field("name", in.name);
  o.Field("topic", in.topic);
  o.Field("visibility", in.visibility);
  o.Field("archived", in.archived);
  o.Field("version", in.version);
}

// A failed id read is classified. The four typed columns are checked together, and any failure
// gives an internal "malformed row". conversation_id is left empty for the caller to fill.
Result<Channel> ScanChannel(const qor::pg::Row& row) {
  Channel c;
  auto id = row.Get<std::string>(0);
  if (!id) return qor::Fail(Classify(id.error()), "scan channel");
  c.id = std::move(*id);
  c.workspace_id = std::string(row.Text(1));
  c.project_id = std::string(row.Text(2));
  c.name = std::string(row.Text(3));
  c.topic = std::string(row.Text(4));
  c.kind = std::string(row.Text(5));
  c.visibility = std::string(row.Text(6));
  auto archived = row.Get<bool>(7);
  auto version = row.Get<int64_t>(8);
  auto created = row.Get<qor::Time>(9);
  auto updated = row.Get<qor::Time>(10);
  if (!archived || !version || !created || !updated) {
    return qor::Fail(qor::ErrorKind::kInternal, "scan channel: malformed row");
  }
  c.archived = *archived;
  c.version = *version;
  c.created_at = *created;
  c.updated_at = *updated;
  return c;
}

// The channel and conversation reads are two separate pool queries, not one transaction.
Result<Channel> LoadChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                            std::string_view channel_id) {
  auto row = db.pool().QueryRow(ctx, kSelectChannel, {workspace_id, channel_id});
  if (!row) return qor::Fail(Classify(row.error()), "read channel");
  auto channel = ScanChannel(*row);
  if (!channel) return qor::Fail(channel.error());
  if (auto s = LoadChannelConversationID(db, ctx, *channel); !s) return qor::Fail(s.error());
  return channel;
}

// Visibility is decided in SQL for user_id. Rows come ordered by creation time, then id.
Result<std::vector<Channel>> ListChannels(Postgres& db, const Ctx& ctx,
                                          std::string_view workspace_id,
                                          std::string_view user_id) {
  auto rows = db.pool().Query(ctx, kListChannels, {workspace_id, user_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list channels");
  std::vector<Channel> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    auto c = ScanChannel(row);
    if (!c) return qor::Fail(c.error());
    out.push_back(std::move(*c));
  }
  // After the rows are read, so only one connection is in use at a time.
  for (Channel& c : out) {
    if (auto s = LoadChannelConversationID(db, ctx, c); !s) return qor::Fail(s.error());
  }
  return out;
}

// Uses the conversation columns and ScanConversation, with alias c, so the result reads like any
// other conversation.
Result<Conversation> ChannelConversation(Postgres& db, const Ctx& ctx,
                                         std::string_view workspace_id,
                                         std::string_view channel_id) {
  std::string sql = "SELECT ";
  sql += kConversationColumns;
  sql += " FROM conversations c WHERE c.workspace_id = $1::uuid AND c.channel_id = $2";
  auto row = db.pool().QueryRow(ctx, sql, {workspace_id, channel_id});
  if (!row) return qor::Fail(Classify(row.error()), "read channel conversation");
  return ScanConversation(*row);
}

Result<Created<Channel>> CreateChannel(Postgres& db, const Ctx& ctx,
                                       std::string_view workspace_id,
                                       std::string_view actor_user_id,
                                       const CreateChannelInput& input,
                                       const Mutation& mutation) {
  const std::string ws(workspace_id);
  const std::string actor(actor_user_id);
  // Only the project id is trimmed here; Service::CreateChannel has already trimmed the name and
  // topic.
  const std::string project_id(qor::text::TrimSpace(input.project_id));
  // Runs inside the transaction given by Idempotent. It inserts the channel, then its
  // conversation, then the creator listing (private only), then the event, and returns the
  // response body with status 201.
  auto run = [&](qor::pg::Tx& tx) -> Result<std::pair<std::string, int>> {
    auto row = tx.QueryRow(ctx, kInsertChannel,
                           {ws, project_id, input.name, input.topic, input.kind, input.visibility,
                            actor});
    if (!row) return qor::Fail(Classify(row.error()), "insert channel");
    auto channel = ScanChannel(*row);
    if (!channel) return qor::Fail(channel.error());
    auto conversation =
        tx.QueryRow(ctx, kInsertChannelConversation, {ws, project_id, channel->id, channel->name,
                                                      actor});
    if (!conversation) return qor::Fail(Classify(conversation.error()), "insert conversation");
    channel->conversation_id = std::string(conversation->Text(0));
    // Without this row a private channel would be hidden from its own creator unless the creator
    // is an owner or admin.
    if (input.visibility == "private") {
      auto n = tx.Exec(ctx, kListCreator, {ws, channel->id, actor});
      if (!n) return qor::Fail(Classify(n.error()), "list channel creator");
    }
    // One encoding serves as both the event payload and the stored response body.
    std::string body = EncodeRecord(*channel);
    auto event = AppendEvent(ctx, tx, ws,
                             ChannelEvent(kChannelCreated, channel->id, channel->project_id,
                                          channel->conversation_id, channel->version, actor,
                                          body));
    if (!event) return qor::Fail(event.error());
    return std::pair<std::string, int>(std::move(body), 201);
  };
  // The operation name "channel.create", the idempotency key and the encoded input are passed
  // along with workspace and actor. DecodeResult turns the stored answer into Created<Channel>.
  auto answer = db.Idempotent(ctx, ws, actor, "channel.create", mutation.idempotency_key,
                              EncodeRecord(input), run);
  return DecodeResult<Channel>(answer);
}

Result<Channel> UpdateChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                              std::string_view channel_id, std::string_view actor_user_id,
                              const UpdateChannelInput& input) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  auto rows = tx->Query(ctx, kRenameChannel,
                        {workspace_id, channel_id, input.version, input.name, input.topic});
  if (!rows) return qor::Fail(Classify(rows.error()), "update channel");
  // No row means either no such channel or a version that does not match; both report not found.
  if (rows->empty()) return qor::Fail(domain::ErrNotFound, "update channel");
  auto channel = ScanChannel(rows->front());
  if (!channel) return qor::Fail(channel.error());
  // kSetChannelFlags does not raise the version, so the event carries the version from the rename.
  // For example, input.version 3 becomes 4, and a visibility change in the same call leaves it at
  // 4.
  if (input.visibility != channel->visibility || input.archived != channel->archived) {
    auto row = tx->QueryRow(ctx, kSetChannelFlags,
                            {workspace_id, channel_id, input.visibility, input.archived});
    if (!row) return qor::Fail(Classify(row.error()), "update channel");
    channel = ScanChannel(*row);
    if (!channel) return qor::Fail(channel.error());
  }
  // Runs on every update, even when the name is unchanged.
  auto conversation =
      tx->QueryRow(ctx, kRetitleConversation, {workspace_id, channel_id, channel->name});
  if (!conversation) return qor::Fail(Classify(conversation.error()), "retitle conversation");
  channel->conversation_id = std::string(conversation->Text(0));
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ChannelEvent(kChannelUpdated, channel->id, channel->project_id,
                                        channel->conversation_id, channel->version,
                                        actor_user_id, EncodeRecord(*channel)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "update channel");
  return channel;
}

Status DeleteChannel(Postgres& db, const Ctx& ctx, std::string_view workspace_id,
                     std::string_view channel_id, std::string_view actor_user_id) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // QueryRow fails when the channel is missing or already archived, before any event is written.
  auto row = tx->QueryRow(ctx, kArchiveChannel, {workspace_id, channel_id});
  if (!row) return qor::Fail(Classify(row.error()), "archive channel");
  const std::string project_id(row->Text(0));
  auto version = row->Get<int64_t>(1);
  if (!version) return qor::Fail(version.error(), "archive channel");
  auto conversation_id = ConversationIdIn(ctx, *tx, workspace_id, channel_id);
  if (!conversation_id) return qor::Fail(conversation_id.error());
  // The archive event carries only id, conversation id and the archived flag, not the full
  // channel.
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("id").String(channel_id);
  w.Key("conversationId").String(*conversation_id);
  w.Key("archived").Bool(true);
  w.EndObject();
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ChannelEvent(kChannelArchived, channel_id, project_id,
                                        *conversation_id, *version, actor_user_id,
                                        std::move(payload)));
  if (!event) return qor::Fail(event.error());
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "archive channel");
  return qor::Ok();
}

// Performs no authorization; the Service wrapper checks "channel.read" first.
Result<std::vector<ChannelMember>> ListChannelMembers(Postgres& db, const Ctx& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view channel_id) {
  auto rows = db.pool().Query(ctx, kListChannelMembers, {workspace_id, channel_id});
  if (!rows) return qor::Fail(Classify(rows.error()), "list channel members");
  std::vector<ChannelMember> out;
  out.reserve(rows->size());
  for (const qor::pg::Row& row : *rows) {
    ChannelMember m;
    m.channel_id = std::string(row.Text(0));
    m.user_id = std::string(row.Text(1));
    m.email = std::string(row.Text(2));
    m.name = std::string(row.Text(3));
    auto at = row.Get<qor::Time>(4);
    if (!at) return qor::Fail(at.error(), "list channel members");
    m.created_at = *at;
    out.push_back(std::move(m));
  }
  return out;
}

Result<RealtimeRevocation> SetChannelMember(Postgres& db, const Ctx& ctx,
                                            std::string_view workspace_id,
                                            std::string_view channel_id,
                                            std::string_view user_id,
                                            std::string_view actor_user_id, bool add) {
  auto tx = db.BeginEventMutation(ctx, workspace_id);
  if (!tx) return qor::Fail(tx.error());
  // Read first, before the channel lock; the value goes into the revocation when the listing
  // changes.
  auto generation = LockRealtimeGeneration(ctx, *tx, workspace_id, user_id);
  if (!generation) return qor::Fail(generation.error());
  auto locked = tx->QueryRow(ctx, kLockChannel, {workspace_id, channel_id});
  if (!locked) return qor::Fail(Classify(locked.error()), "lock channel");
  const std::string project_id(locked->Text(0));
  // Checked again under the row lock, because visibility can change after the Service-level check.
  if (locked->Text(1) != "private") return qor::Fail(domain::ErrConflict, "channel not private");
  auto target = tx->QueryRow(ctx, kTargetAccess, {workspace_id, user_id, project_id});
  if (!target) return qor::Fail(Classify(target.error()), "read channel member access");
  const std::string role(target->Text(0));
  auto readable = target->Get<bool>(1);
  if (!readable) return qor::Fail(readable.error(), "read channel member access");
  if (role == "owner" || role == "admin") {
    // Owners and admins see every channel: an add changes nothing (rolled back).
    if (add) return RealtimeRevocation{};
    return qor::Fail(domain::ErrConflict, "unlist an owner or admin");
  }
  bool changed = false;
  if (add) {
    // A user who cannot read the channel's project cannot be listed on the channel.
    if (!*readable) return qor::Fail(domain::ErrForbidden, "channel member cannot read project");
    auto n = tx->Exec(ctx, kAddChannelMember, {workspace_id, channel_id, user_id});
    if (!n) return qor::Fail(Classify(n.error()), "list channel member");
    changed = *n == 1;
    if (!changed) {
      auto existing = tx->QueryRow(ctx, kChannelMemberExists, {workspace_id, channel_id, user_id});
      if (!existing) return qor::Fail(Classify(existing.error()), "read channel member");
      // Zero inserted rows either means the user was already listed (changed stays false) or that
      // no workspace membership matched; the count tells which.
      if (existing->Text(0) == "0") return qor::Fail(domain::ErrNotFound, "channel member");
    }
  } else {
    // Removing a user who was not listed deletes nothing, and changed stays false.
    auto n = tx->Exec(ctx, kRemoveChannelMember, {workspace_id, channel_id, user_id});
    if (!n) return qor::Fail(Classify(n.error()), "unlist channel member");
    changed = *n == 1;
  }
  // The version is raised and an event appended even when the listing did not change.
  auto raised = tx->QueryRow(ctx, kRaisePrivateChannelVersion, {workspace_id, channel_id});
  if (!raised) return qor::Fail(Classify(raised.error()), "raise channel version");
  auto version = raised->Get<int64_t>(1);
  if (!version) return qor::Fail(version.error(), "raise channel version");
  auto conversation_id = ConversationIdIn(ctx, *tx, workspace_id, channel_id);
  if (!conversation_id) return qor::Fail(conversation_id.error());
  std::string payload;
  qor::json::Writer w(payload);
  w.BeginObject();
  w.Key("userId").String(user_id);
  w.Key("conversationId").String(*conversation_id);
  w.Key("member").Bool(add);
  w.EndObject();
  // The project id comes from the raised row, which was read under the lock.
  auto event = AppendEvent(ctx, *tx, workspace_id,
                           ChannelEvent(kChannelMemberUpdated, channel_id, raised->Text(0),
                                        *conversation_id, *version, actor_user_id,
                                        std::move(payload)));
  if (!event) return qor::Fail(event.error());
  RealtimeRevocation rev;
  // A revocation is enqueued and returned only when a row was actually inserted or deleted;
  // otherwise an empty RealtimeRevocation is returned after commit.
  if (changed) {
    auto now = RealtimeMutationTimestamp(ctx, *tx);
    if (!now) return qor::Fail(now.error());
    rev.target_user_id = std::string(user_id);
    rev.generation = std::move(*generation);
    rev.scope.workspace_id = std::string(workspace_id);
    rev.revoked_at = *now;
    if (auto s = EnqueueRealtimeRevocation(ctx, *tx, actor_user_id, &rev); !s) {
      return qor::Fail(s.error());
    }
  }
  if (auto s = tx->Commit(ctx); !s) return qor::Fail(Classify(s.error()), "set channel member");
  return rev;
}

// A workspace-level channel needs "workspace.write" and a project channel needs "project.manage";
// the scope carries the stored project and channel ids.
Status Service::AuthorizeChannelChange(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id, const Channel& channel) {
  std::string_view action =
      channel.project_id.empty() ? kActionWorkspaceWrite : kActionProjectManage;
  return authorizer_->Authorize(ctx, principal, action,
                                ChannelScope(workspace_id, channel.project_id, channel.id));
}

Result<std::vector<Channel>> Service::ListChannels(const Ctx& ctx,
                                                   const domain::Principal& principal,
                                                   std::string_view workspace_id) {
  // Authorized before the disabled check, so outsiders still get the authorizer's error when
  // channels are off.
  if (auto s = authorizer_->Authorize(ctx, principal, kActionWorkspaceRead,
                                      ChannelScope(workspace_id, {}, {}));
      !s) {
    return qor::Fail(s.error());
  }
  // LoadBootstrap relies on this empty list when channels are disabled.
  if (authorizer_->ChannelsDisabled()) return std::vector<Channel>{};
  return collaboration::ListChannels(*repository_, ctx, workspace_id, principal.user_id);
}

Result<Channel> Service::GetChannel(const Ctx& ctx, const domain::Principal& principal,
                                    std::string_view workspace_id, std::string_view channel_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionChannelRead,
                                      ChannelScope(workspace_id, {}, channel_id));
      !s) {
    return qor::Fail(s.error());
  }
  return LoadChannel(*repository_, ctx, workspace_id, channel_id);
}

Result<Created<Channel>> Service::CreateChannel(const Ctx& ctx,
                                                const domain::Principal& principal,
                                                std::string_view workspace_id,
                                                CreateChannelInput input,
                                                const Mutation& mutation) {
  // Disabled channels refuse creation before any validation or authorization.
  if (authorizer_->ChannelsDisabled()) return qor::Fail(domain::ErrForbidden);
  input.name = std::string(qor::text::TrimSpace(input.name));
  input.topic = std::string(qor::text::TrimSpace(input.topic));
  // Defaults fill empty fields; for example, name " Ops " with empty kind and visibility becomes
  // "Ops", "text", "public".
  if (input.kind.empty()) input.kind = "text";
  if (input.visibility.empty()) input.visibility = "public";
  if (!ValidText(input.name, 80) || (input.kind != "text" && input.kind != "voice") ||
      !ValidChannelVisibility(input.visibility)) {
    // Every validation failure is reported as a conflict, with no detail.
    return qor::Fail(domain::ErrConflict);
  }
  // The action depends on the trimmed project id; the scope has no channel yet.
  std::string project_id(qor::text::TrimSpace(input.project_id));
  std::string_view action = project_id.empty() ? kActionWorkspaceWrite : kActionProjectManage;
  if (auto s = authorizer_->Authorize(ctx, principal, action,
                                      ChannelScope(workspace_id, project_id, {}));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::CreateChannel(*repository_, ctx, workspace_id, principal.user_id, input,
                                      mutation);
}

Result<Channel> Service::UpdateChannel(const Ctx& ctx, const domain::Principal& principal,
                                       std::string_view workspace_id,
                                       std::string_view channel_id,
                                       const UpdateChannelInput& input) {
  // Input is checked before the load; a version of 0 or below can never match a stored row.
  if (!ValidText(input.name, 80) || !ValidChannelVisibility(input.visibility) ||
      input.version <= 0) {
    return qor::Fail(domain::ErrConflict);
  }
  // Loads the stored channel so authorization uses its real project, not one the caller supplies.
  auto channel = LoadChannel(*repository_, ctx, workspace_id, channel_id);
  if (!channel) return qor::Fail(channel.error());
  if (auto s = AuthorizeChannelChange(ctx, principal, workspace_id, *channel); !s) {
    return qor::Fail(s.error());
  }
  return collaboration::UpdateChannel(*repository_, ctx, workspace_id, channel_id,
                                      principal.user_id, input);
}

Status Service::DeleteChannel(const Ctx& ctx, const domain::Principal& principal,
                              std::string_view workspace_id, std::string_view channel_id) {
  auto channel = LoadChannel(*repository_, ctx, workspace_id, channel_id);
  if (!channel) return qor::Fail(channel.error());
  if (auto s = AuthorizeChannelChange(ctx, principal, workspace_id, *channel); !s) return s;
  return collaboration::DeleteChannel(*repository_, ctx, workspace_id, channel_id,
                                      principal.user_id);
}

Result<std::vector<ChannelMember>> Service::ListChannelMembers(
    const Ctx& ctx, const domain::Principal& principal, std::string_view workspace_id,
    std::string_view channel_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionChannelRead,
                                      ChannelScope(workspace_id, {}, channel_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ListChannelMembers(*repository_, ctx, workspace_id, channel_id);
}

Result<RealtimeRevocation> Service::SetChannelMember(const Ctx& ctx,
                                                     const domain::Principal& principal,
                                                     std::string_view workspace_id,
                                                     std::string_view channel_id,
                                                     std::string_view user_id, bool add) {
  auto channel = LoadChannel(*repository_, ctx, workspace_id, channel_id);
  if (!channel) return qor::Fail(channel.error());
  if (auto s = AuthorizeChannelChange(ctx, principal, workspace_id, *channel); !s) {
    return qor::Fail(s.error());
  }
  // Rejected early here, and the repository checks again under the row lock.
  if (channel->visibility != "private") return qor::Fail(domain::ErrConflict);
  return collaboration::SetChannelMember(*repository_, ctx, workspace_id, channel_id, user_id,
                                         principal.user_id, add);
}

Result<Conversation> Service::ChannelConversation(const Ctx& ctx,
                                                  const domain::Principal& principal,
                                                  std::string_view workspace_id,
                                                  std::string_view channel_id) {
  if (auto s = authorizer_->Authorize(ctx, principal, kActionChannelRead,
                                      ChannelScope(workspace_id, {}, channel_id));
      !s) {
    return qor::Fail(s.error());
  }
  return collaboration::ChannelConversation(*repository_, ctx, workspace_id, channel_id);
}

}  // namespace keelhouse::collaboration
