#pragma once
// tidewire's only durable state, on the PostgreSQL database keelhouse's migrations define:
// the collaboration event log and its outbox, one-use realtime tickets, and the index of
// voice and document grants. One PostgresStore serves every task of the process; all calls
// may run concurrently and block on the database (worker threads only).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/log/log.hpp"
#include "services/tidewire/stores.hpp"
#include "services/tidewire/tickets.hpp"

namespace qor::pg {
class Pool;
class Row;
}  // namespace qor::pg

namespace tidewire::postgres {

class PostgresStore final : public EventStore,
                            public ReplayStore,
                            public OutboxStore,
                            public ActiveGrantStore {
 public:
  // The pool is not owned and must outlive the store; the logger receives the WARN line of
  // each stored event that catch-up cannot read.
  explicit PostgresStore(qor::pg::Pool& pool, qor::log::Logger logger = qor::log::Logger())
      : pool_(pool), log_(std::move(logger)) {}

  // EventStore.
  qor::Status Ready(const qor::Ctx& ctx) override;
  // Failures: the event's validation or completion error; "lock collaboration event
  // workspace: ..." (also for a workspace id that is no UUID); "append collaboration event:
  // ..."; "enqueue collaboration event: ..."; "inspect duplicate collaboration event: ...";
  // "event id collision".
  qor::Result<bool> Append(const qor::Ctx& ctx, const EventEnvelope& event) override;
  // "workspaceId is invalid" for a malformed workspace id. A stored event that cannot be
  // decoded, validated or completed is skipped (one WARN line) and does not count against
  // the limit; the page's cursor moves past it.
  qor::Result<EventPage> CatchUp(const qor::Ctx& ctx, std::string_view workspace_id,
                                 std::string_view cursor, int limit) override;

  // ReplayStore: rows keyed by ticketDigest, never the id itself.
  qor::Status Consume(const qor::Ctx& ctx, std::string_view jti, qor::Time now) override;
  qor::Status Register(const qor::Ctx& ctx, const TicketRecord& record) override;

  // OutboxStore. The stored failure text is cut on a code-point boundary to at most 1000
  // bytes, NUL removed.
  qor::Result<std::vector<OutboxEntry>> ClaimOutbox(const qor::Ctx& ctx, std::string_view owner,
                                                    int limit, qor::Time now,
                                                    qor::Time lease_until) override;
  qor::Status MarkOutboxPublished(const qor::Ctx& ctx, std::string_view event_id,
                                  std::string_view owner, qor::Time published_at) override;
  qor::Status ReleaseOutbox(const qor::Ctx& ctx, std::string_view event_id,
                            std::string_view owner, qor::Time available_at,
                            std::string_view failure) override;

  // ActiveGrantStore. The stored cause text is cut on a code-point boundary to at most 2048
  // bytes, NUL removed.
  qor::Result<std::vector<PersistentGrant>> ActiveGrants(const qor::Ctx& ctx,
                                                         std::string_view workspace_id,
                                                         std::string_view user_id) override;
  qor::Result<std::vector<PersistentGrant>> ClaimExpiredActiveGrants(const qor::Ctx& ctx,
                                                                     std::string_view owner,
                                                                     qor::Time now,
                                                                     qor::Time lease_until,
                                                                     int limit) override;
  qor::Status DeleteActiveGrant(const qor::Ctx& ctx, std::string_view grant_id) override;
  qor::Status PutActiveGrant(const qor::Ctx& ctx, const PersistentGrant& grant) override;
  qor::Status RetryActiveGrantCleanup(const qor::Ctx& ctx, std::string_view grant_id,
                                      std::string_view owner, qor::Time retry_at,
                                      const std::optional<qor::Error>& cause) override;

 private:
  qor::pg::Pool& pool_;
  qor::log::Logger log_;
};

// One row of a grant statement (id, kind, user_id, generation, scope, authorized_at, room,
// identity, disconnect_after) as a PersistentGrant; a read or scope-decoding failure.
qor::Result<PersistentGrant> scanPersistentGrant(const qor::pg::Row& row);

}  // namespace tidewire::postgres
