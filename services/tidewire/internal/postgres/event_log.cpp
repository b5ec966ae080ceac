// The event log and the ticket table of PostgresStore.
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/json/decode.hpp"
#include "libs/pg/pool.hpp"
#include "services/tidewire/codec.hpp"
#include "services/tidewire/errors.hpp"
#include "services/tidewire/event.hpp"
#include "services/tidewire/internal/postgres/store.hpp"
#include "services/tidewire/patterns.hpp"

namespace tidewire::postgres {
namespace {

using qor::ErrorKind;
using qor::Fail;
using qor::pg::Param;

// Outbox subjects are this prefix followed by the workspace id.
constexpr std::string_view kSubjectPrefix = "qx.collaboration.events.";
// CatchUp falls back to 250 for any limit below 1 or above 1000.
constexpr int kDefaultPageLimit = 250;
constexpr int kMaxPageLimit = 1000;

// The same key keelhouse's event writers lock, so appends of one workspace run one after
// another across programs.
constexpr std::string_view kLockWorkspace =
    "SELECT pg_advisory_xact_lock(hashtextextended('qor:collaboration-events:' || "
    "$1::uuid::text, 0))";

// The event's parameters, shared by the insert and the duplicate comparison so that the
// database rounds the timestamp (to microseconds) identically in both.
constexpr std::string_view kInsertEvent =
    "INSERT INTO collaboration_events (id, workspace_id, project_id, channel_id, "
    "conversation_id, scope_kind, scope_id, event_type, aggregate_type, aggregate_id, "
    "aggregate_version, actor_user_id, occurred_at, payload) "
    "VALUES ($1, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::uuid, $13::timestamptz, "
    "$14::jsonb) ON CONFLICT (id) DO NOTHING";

// Returns one boolean: whether the stored row with id $1 matches every parameter of kInsertEvent.
// COALESCE makes a NULL column equal an absent parameter, and jsonb equality ignores key order and
// spacing, so a replay with the same content is recognised as the same event.
constexpr std::string_view kSameEvent =
    "SELECT workspace_id = $2::uuid "
    "AND COALESCE(project_id, '') = COALESCE($3, '') "
    "AND COALESCE(channel_id, '') = COALESCE($4, '') "
    "AND COALESCE(conversation_id, '') = COALESCE($5, '') "
    "AND COALESCE(scope_kind, '') = COALESCE($6, '') "
    "AND COALESCE(scope_id, '') = COALESCE($7, '') "
    "AND event_type = $8 AND aggregate_type = $9 AND aggregate_id = $10 "
    "AND aggregate_version = $11 "
    "AND COALESCE(actor_user_id::text, '') = COALESCE($12::uuid::text, '') "
    "AND occurred_at = $13::timestamptz AND payload = $14::jsonb "
    "FROM collaboration_events WHERE id = $1";

// Keyed by event id, so a second enqueue of the same event is dropped.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO collaboration_event_outbox (event_id, workspace_id, subject, payload) "
    "VALUES ($1, $2::uuid, $3, $4::jsonb) ON CONFLICT (event_id) DO NOTHING";

// The id with the highest sequence in the workspace, so an empty cursor starts a reader at the
// current end.
constexpr std::string_view kNewestEvent =
    "SELECT id FROM collaboration_events WHERE workspace_id = $1::uuid "
    "ORDER BY sequence DESC LIMIT 1";

// Scoped to the workspace, so a cursor from another workspace is not found and is treated as
// expired.
constexpr std::string_view kCursorSequence =
    "SELECT sequence FROM collaboration_events WHERE workspace_id = $1::uuid AND id = $2";

// Rows strictly after the cursor's sequence, so the cursor event itself is never returned again.
// CatchUp and ReadEvent read the columns by these indices.
constexpr std::string_view kReadEvents =
    "SELECT sequence, id, workspace_id::text, COALESCE(project_id, ''), "
    "COALESCE(channel_id, ''), COALESCE(conversation_id, ''), COALESCE(scope_kind, ''), "
    "COALESCE(scope_id, ''), event_type, aggregate_type, aggregate_id, aggregate_version, "
    "COALESCE(actor_user_id::text, ''), occurred_at, payload::text "
    "FROM collaboration_events WHERE workspace_id = $1::uuid AND sequence > $2 "
    "ORDER BY sequence LIMIT $3";

constexpr std::string_view kRegisterTicket =
    "INSERT INTO realtime_tickets (jti_hash, workspace_id, user_id, expires_at) "
    "VALUES ($1::bytea, $2::uuid, $3::uuid, $4::timestamptz)";

// One conditional update both checks and marks the ticket, so among concurrent consumers only one
// can change the row. An expiry equal to now already fails.
constexpr std::string_view kConsumeTicket =
    "UPDATE realtime_tickets SET used_at = $2::timestamptz "
    "WHERE jti_hash = $1::bytea AND used_at IS NULL AND expires_at > $2::timestamptz";

// Empty strings reach the database as NULL.
Param OptionalText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A row of kReadEvents (after its sequence) as a checked, completed event.
qor::Result<EventEnvelope> ReadEvent(const qor::pg::Row& row) {
  // Columns 1 to 10 fill the text fields in this array's order, which matches kReadEvents.
  EventEnvelope e;
  std::string* texts[] = {&e.id, &e.workspace_id, &e.project_id, &e.channel_id,
                          &e.conversation_id, &e.scope_kind, &e.scope_id, &e.type,
                          &e.aggregate_type, &e.aggregate_id};
  int col = 1;
  for (std::string* field : texts) {
    auto v = row.Get<std::string>(col++);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  auto version = row.Get<std::int64_t>(11);
  if (!version) return Fail(version.error());
  e.aggregate_version = *version;
  auto actor = row.Get<std::string>(12);
  if (!actor) return Fail(actor.error());
  e.actor_user_id = std::move(*actor);
  auto at = row.Get<qor::Time>(13);
  if (!at) return Fail(at.error());
  e.timestamp = *at;
  auto payload = row.Get<std::string>(14);
  if (!payload) return Fail(payload.error());
  // The payload is the stored jsonb text, decoded with the lenient options.
  if (qor::Status s = qor::json::Decode(*payload, e.payload, kLenientDecode); !s) {
    return Fail(s.error());
  }
  // A row that fails validation or scope enrichment is returned as an error, which CatchUp logs
  // and skips.
  if (qor::Status s = e.Validate(); !s) return Fail(s.error());
  if (qor::Status s = enrichEventScope(e); !s) return Fail(s.error());
  return e;
}

}  // namespace

qor::Status PostgresStore::Ready(const qor::Ctx& ctx) { return pool_.Ping(ctx); }

// Returns true when the event was stored and enqueued, false when an identical event with this id
// already exists, and a conflict error when the id holds a different event. The event is validated
// and its scope completed before any database call.
qor::Result<bool> PostgresStore::Append(const qor::Ctx& ctx, const EventEnvelope& event) {
  if (qor::Status s = event.Validate(); !s) return Fail(s.error());
  EventEnvelope e = event;
  if (qor::Status s = enrichEventScope(e); !s) return Fail(s.error());

  // The lock, insert, outbox row and duplicate check share one transaction; any early return
  // leaves it uncommitted.
  auto tx = pool_.Begin(ctx);
  if (!tx) return Fail(tx.error());
  // The lock is held until the transaction ends, so appends to one workspace run one at a time.
  if (auto r = tx->Query(ctx, kLockWorkspace, {e.workspace_id}); !r) {
    return Fail(r.error(), "lock collaboration event workspace");
  }
  // kInsertEvent and kSameEvent take this one parameter list, so both see the timestamp rounded
  // the same way.
  const std::vector<Param> params = {
      e.id, e.workspace_id, OptionalText(e.project_id), OptionalText(e.channel_id),
      OptionalText(e.conversation_id), OptionalText(e.scope_kind), OptionalText(e.scope_id),
      e.type, e.aggregate_type, e.aggregate_id, e.aggregate_version,
      OptionalText(e.actor_user_id), e.timestamp, e.payload.text};
  auto inserted = tx->Exec(ctx, kInsertEvent, params);
  if (!inserted) return Fail(inserted.error(), "append collaboration event");

  // One affected row means the id was new; ON CONFLICT DO NOTHING gives zero for an id that
  // exists.
  if (*inserted == 1) {
    // The outbox gets the event encoded from memory, so its timestamp keeps full precision, unlike
    // the table row.
    auto json = EncodeEvent(e);
    if (!json) return Fail(json.error());
    const std::string subject = qor::StrCat(kSubjectPrefix, e.workspace_id);
    if (auto r = tx->Exec(ctx, kInsertOutbox, {e.id, e.workspace_id, subject, *json}); !r) {
      return Fail(r.error(), "enqueue collaboration event");
    }
    if (qor::Status s = tx->Commit(ctx); !s) return Fail(s.error());
    return true;
  }

  // Nothing was inserted, so compare the stored row with this event.
  auto same = tx->QueryRow(ctx, kSameEvent, params);
  if (!same) return Fail(same.error(), "inspect duplicate collaboration event");
  auto equal = same->Get<bool>(0);
  if (!equal) return Fail(equal.error(), "inspect duplicate collaboration event");
  if (!*equal) return Fail(ErrorKind::kConflict, "event id collision");
  if (qor::Status s = tx->Commit(ctx); !s) return Fail(s.error());
  return false;
}

// An empty cursor returns no events, only the newest id as the cursor, which is empty for an empty
// log. The origin cursor reads from the start. Any other cursor must be an event of this
// workspace, or ErrCursorExpired is returned.
qor::Result<EventPage> PostgresStore::CatchUp(const qor::Ctx& ctx,
                                              std::string_view workspace_id,
                                              std::string_view cursor, int limit) {
  if (!validIdentifier(workspace_id)) {
    return Fail(ErrorKind::kInvalidArgument, "workspaceId is invalid");
  }
  EventPage page;
  if (cursor.empty()) {
    auto rows = pool_.Query(ctx, kNewestEvent, {workspace_id});
    if (!rows) return Fail(rows.error());
    if (!rows->empty()) {
      auto id = rows->front().Get<std::string>(0);
      if (!id) return Fail(id.error());
      page.next_cursor = std::move(*id);
    }
    return page;
  }

  std::int64_t after = 0;
  // For the origin cursor after stays 0, so reading begins with sequences above 0.
  if (cursor != kOriginCursor) {
    auto rows = pool_.Query(ctx, kCursorSequence, {workspace_id, cursor});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(ErrCursorExpired);
    auto sequence = rows->front().Get<std::int64_t>(0);
    if (!sequence) return Fail(sequence.error());
    after = *sequence;
  }
  // For example, 0, -1 or 1001 become 250, while 1000 stays.
  if (limit < 1 || limit > kMaxPageLimit) limit = kDefaultPageLimit;

  // Starting from the given cursor keeps it when there are no newer rows.
  page.next_cursor = std::string(cursor);
  // Unreadable rows are skipped and do not count, so read on until the page is full or the
  // log ends; every pass moves past at least one row.
  while (static_cast<int>(page.items.size()) < limit) {
    const int want = limit - static_cast<int>(page.items.size());
    auto rows = pool_.Query(ctx, kReadEvents, {workspace_id, after, want});
    if (!rows) return Fail(rows.error());
    for (const qor::pg::Row& row : *rows) {
      auto sequence = row.Get<std::int64_t>(0);
      auto id = row.Get<std::string>(1);
      if (!sequence) return Fail(sequence.error());
      if (!id) return Fail(id.error());
      // The cursor advances over every row read, readable or not, so a page that ends in skipped
      // rows still moves past them.
      after = *sequence;
      page.next_cursor = *id;
      auto event = ReadEvent(row);
      if (!event) {
        log_.Warn("discarded unreadable collaboration event",
                  {{"eventId", *id}, {"workspaceId", workspace_id}, {"error", event.error()}});
        continue;
      }
      page.items.push_back(std::move(*event));
    }
    // A short result means the log is exhausted. A full result may have more rows behind the
    // skipped ones, so query again for the remainder.
    if (rows->size() < want) break;
  }
  return page;
}

// Only the digest of the jti is stored, and registering the same jti a second time fails in the
// database.
qor::Status PostgresStore::Register(const qor::Ctx& ctx, const TicketRecord& record) {
  auto r = pool_.Exec(ctx, kRegisterTicket,
                      {qor::pg::Bytea(ticketDigest(record.jti)), record.workspace_id,
                       record.user_id, record.expires_at});
  if (!r) return Fail(r.error());
  return qor::Ok();
}

qor::Status PostgresStore::Consume(const qor::Ctx& ctx, std::string_view jti, qor::Time now) {
  auto r = pool_.Exec(ctx, kConsumeTicket, {qor::pg::Bytea(ticketDigest(jti)), now});
  if (!r) return Fail(r.error());
  // Zero rows means the ticket is unknown, already used or expired; all three are reported as
  // ErrAlreadyUsed.
  if (*r != 1) return Fail(ErrAlreadyUsed);
  return qor::Ok();
}

}  // namespace tidewire::postgres
