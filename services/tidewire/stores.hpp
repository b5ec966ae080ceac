#pragma once
// The storage roles the gateway uses, declared here by their consumer; PostgresStore
// (internal/postgres) plays all of them on one pool. Every call blocks on the database:
// worker threads only. Database errors come back as the pool reports them unless a call
// says otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "services/tidewire/event.hpp"
#include "services/tidewire/scope.hpp"

namespace tidewire {

// One catch-up page: {"items", "nextCursor"}.
struct EventPage {
  std::vector<EventEnvelope> items;  // oldest first
  std::string next_cursor;           // ask with this next
};

// The event log.
class EventStore {
 public:
  virtual ~EventStore() = default;
  // Validates, completes and appends the event (with its outbox row) under the workspace's
  // event lock. True when inserted; false when the same event was already stored; "event id
  // collision" when another event holds its id.
  virtual qor::Result<bool> Append(const qor::Ctx& ctx, const EventEnvelope& event) = 0;
  // The events after cursor ("" asks only where the log stands; kOriginCursor reads from the
  // start); ErrCursorExpired when the cursor is no event of the workspace. A limit outside
  // 1..1000 counts as 250.
  virtual qor::Result<EventPage> CatchUp(const qor::Ctx& ctx, std::string_view workspace_id,
                                         std::string_view cursor, int limit) = 0;
  virtual qor::Status Ready(const qor::Ctx& ctx) = 0;
};

// One leased outbox row.
struct OutboxEntry {
  std::string event_id;
  std::string subject;
  std::string payload;  // the stored JSON as the database renders it
};

// The event outbox, leased per row across instances.
class OutboxStore {
 public:
  virtual ~OutboxStore() = default;
  // "outbox lease is invalid" for an owner that is no identifier, a limit outside 1..1000 or
  // a lease that does not end after now.
  virtual qor::Result<std::vector<OutboxEntry>> ClaimOutbox(const qor::Ctx& ctx,
                                                            std::string_view owner, int limit,
                                                            qor::Time now,
                                                            qor::Time lease_until) = 0;
  // An empty owner publishes whoever holds the lease. "outbox lease lost" unless exactly one
  // row changed.
  virtual qor::Status MarkOutboxPublished(const qor::Ctx& ctx, std::string_view event_id,
                                          std::string_view owner, qor::Time published_at) = 0;
  // "outbox lease lost" unless exactly one row changed.
  virtual qor::Status ReleaseOutbox(const qor::Ctx& ctx, std::string_view event_id,
                                    std::string_view owner, qor::Time available_at,
                                    std::string_view failure) = 0;
};

inline constexpr std::string_view kPersistentVoiceGrant = "voice";
inline constexpr std::string_view kPersistentDocumentGrant = "document";

// A voice or document grant as stored, so that it can be disconnected later.
struct PersistentGrant {
  std::string id;    // the token's "jti"
  std::string kind;  // "voice" or "document"
  Principal principal;  // the identity id is not stored and reads back empty
  Scope scope;
  std::string generation;
  qor::Time authorized_at{};
  std::string room;      // voice only
  std::string identity;  // voice only
  qor::Time disconnect_after{};

  friend bool operator==(const PersistentGrant&, const PersistentGrant&) = default;
};

// The shared index of voice and document grants.
class ActiveGrantStore {
 public:
  virtual ~ActiveGrantStore() = default;
  // The workspace's grants (only user_id's when not empty), oldest authorization first,
  // ties by id.
  virtual qor::Result<std::vector<PersistentGrant>> ActiveGrants(const qor::Ctx& ctx,
                                                                 std::string_view workspace_id,
                                                                 std::string_view user_id) = 0;
  // "active grant cleanup claim is invalid" for an owner that is no identifier, a lease that
  // does not end after now or a limit outside 1..1000.
  virtual qor::Result<std::vector<PersistentGrant>> ClaimExpiredActiveGrants(
      const qor::Ctx& ctx, std::string_view owner, qor::Time now, qor::Time lease_until,
      int limit) = 0;
  // A missing row is no error.
  virtual qor::Status DeleteActiveGrant(const qor::Ctx& ctx, std::string_view grant_id) = 0;
  // A second grant of the same id fails.
  virtual qor::Status PutActiveGrant(const qor::Ctx& ctx, const PersistentGrant& grant) = 0;
  // "active grant cleanup retry is invalid" for a malformed id or owner, an unset retry time
  // or no cause; "active grant cleanup lease was lost" when the row exists under another
  // owner or none; success when the row is gone.
  virtual qor::Status RetryActiveGrantCleanup(const qor::Ctx& ctx, std::string_view grant_id,
                                              std::string_view owner, qor::Time retry_at,
                                              const std::optional<qor::Error>& cause) = 0;
};

}  // namespace tidewire
