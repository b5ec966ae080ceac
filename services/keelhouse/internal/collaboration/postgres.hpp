#pragma once
// The collaboration repository core: the workspace event lock, the idempotency wrapper, the
// reads of the event log, and the mapping of database errors every repository function of
// the package uses. Repository functions elsewhere in the package take a Postgres& (or the
// Tx of a mutation begun here).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/ctx.hpp"
#include "libs/base/error.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/events.hpp"

namespace keelhouse::collaboration {

// Maps a database error to a domain error:
// - "no rows" of a single-row read: domain::ErrNotFound;
// - SQLSTATE 23503, 23505, 23514, 23P01, 40001: domain::ErrConflict ("conflict: <detail>");
// - anything else (55000 of the append-only trigger, 22P02, errors that did not come from
//   the server): unchanged.
Error Classify(Error err);
// As above for a status; Ok stays Ok.
Status Classify(Status status);

// The answer of an idempotent create: the encoded body and status, fresh or recorded.
// A replayed body is the database's JSON text of the first answer (same content, the
// database's key order and spacing).
struct IdempotentAnswer {
  std::string body;
  int status = 0;
  bool replayed = false;
};

// Takes the workspace's event lock (a transaction advisory lock every event writer of the
// workspace takes first) in the caller's transaction; errors through Classify.
Status LockWorkspaceEvents(const Ctx& ctx, qor::pg::Tx& tx, std::string_view workspace_id);

// The package's repository: holds the pool only (not owned; it must outlive this object).
// Thread-safe because the pool is. Every call blocks on the database.
class Postgres {
 public:
  explicit Postgres(qor::pg::Pool& pool) : pool_(pool) {}

  qor::pg::Pool& pool() { return pool_; }

  // Begins a transaction with the options and takes the workspace event lock (a
  // transaction advisory lock on "qor:collaboration-events:<uuid>"), waiting for it. The
  // caller owns the transaction: commit it, or let it roll back. Every event writer of a
  // workspace goes through this lock, so their events commit in sequence order. Errors:
  // the begin error; a lock failure (a workspace id that is not a UUID, the context ended)
  // is rolled back and returned through Classify.
  Result<qor::pg::Tx> BeginEventMutation(const Ctx& ctx, std::string_view workspace_id,
                                         qor::pg::TxOptions options = {});

  // As BeginEventMutation at read committed, without waiting: nullopt (and no error) when
  // another transaction holds the workspace's lock.
  Result<std::optional<qor::pg::Tx>> TryBeginEventMutation(const Ctx& ctx,
                                                           std::string_view workspace_id);

  // What run returns: the encoded result body and its HTTP status.
  using IdempotentRun = std::function<Result<std::pair<std::string, int>>(qor::pg::Tx&)>;

  // Runs run at most once per (workspace, actor, operation, key) while the key's record
  // lives (24 hours), inside one event mutation: read committed when operation starts with
  // "agent-dm.", serializable otherwise. request_json is the caller's encoding of its
  // request record; its SHA-256 identifies the request. With a live record of the same
  // request the recorded answer is returned (replayed, run not called); of another request
  // domain::ErrConflict. An expired record is replaced by the new answer. An empty key runs
  // run every time and records nothing. run's error is returned unchanged after rollback;
  // lock, record and commit errors through Classify (a serialization failure is the
  // conflict error; nothing is retried).
  Result<IdempotentAnswer> Idempotent(const Ctx& ctx, std::string_view workspace_id,
                                      std::string_view actor_user_id, std::string_view operation,
                                      std::string_view key, std::string_view request_json,
                                      const IdempotentRun& run);

  // Deletes at most limit idempotency records whose expiry has passed (oldest expiry
  // first; limit < 1 deletes nothing) and returns how many went. For a background loop;
  // one statement outside any transaction.
  Result<int64_t> PurgeExpiredIdempotencyKeys(const Ctx& ctx, int limit);

  // The events of the workspace after the event `after` (from the start when empty), in
  // sequence order, at most limit (1..500; any other value means 100). Not found when
  // after names no event of this workspace. No lock, no transaction.
  Result<EventPage> Events(const Ctx& ctx, std::string_view workspace_id, std::string_view after,
                           int limit);

  // The id of the workspace's newest event, or empty text when it has none.
  Result<std::string> LatestCursor(const Ctx& ctx, std::string_view workspace_id);

 private:
  qor::pg::Pool& pool_;
};

}  // namespace keelhouse::collaboration
