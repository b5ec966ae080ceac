#pragma once
// A libpq connection pool with pinned connections and RAII transactions.
//
//   auto config = pg::ParsePoolURL(url);          // pool_* parameters removed
//   config->options.max_conns = 20;               // values the program fixes
//   auto pool = pg::Pool::Create(*config);
//   auto rows = (*pool)->Query(ctx, "SELECT id FROM t WHERE k = $1", {key});

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/querier.hpp"
#include "libs/pg/rows.hpp"

namespace qor::pg {

struct PoolOptions {
  int max_conns = 4;
  int min_conns = 0;  // kept open by the health check
  Nanos max_conn_lifetime = std::chrono::hours(1);
  // Each connection's lifetime is max_conn_lifetime plus a random part of this, so that
  // connections made together do not all expire together.
  Nanos max_conn_lifetime_jitter = Nanos(0);
  Nanos max_conn_idle_time = std::chrono::minutes(30);
  Nanos health_check_period = std::chrono::minutes(1);
  // The application_name of every connection; empty keeps the URL's (or libpq's) value.
  std::string application_name;
  // Time source for lifetimes and idle times (tests inject a FakeClock). Not owned; must
  // outlive the pool.
  const Clock* clock = nullptr;  // null: the system clock
};

struct PoolConfig {
  // What libpq sees: the URL (or key=value string) without the pool_* parameters.
  std::string conninfo;
  PoolOptions options;
};

// Splits the pool-level parameters off a connection string: pool_max_conns,
// pool_min_conns (integers) and pool_max_conn_lifetime, pool_max_conn_idle_time,
// pool_health_check_period, pool_max_conn_lifetime_jitter (durations such as "90s",
// "1h30m"). Accepts postgres:// and postgresql:// URLs and key=value strings. Values not
// given keep the PoolOptions defaults. Invalid argument on a malformed or unknown pool_*
// parameter or an unparsable connection string; messages never contain the string itself
// (it may hold a password).
Result<PoolConfig> ParsePoolURL(std::string_view url);

// Every connection the pool and Listener open sets these session parameters, so that
// times decode exactly.
inline constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO";

struct PoolStats {
  int total_conns = 0;  // open or being opened
  int idle_conns = 0;
  int acquired_conns = 0;
  int64_t new_conns = 0;      // connections opened since creation
  int64_t acquire_waits = 0;  // acquisitions that had to wait for a release
};

enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };
enum class AccessMode { kDefault, kReadWrite, kReadOnly };
enum class Deferrable { kDefault, kDeferrable, kNotDeferrable };

struct TxOptions {
  Isolation isolation = Isolation::kDefault;  // server default: read committed
  AccessMode access = AccessMode::kDefault;
  Deferrable deferrable = Deferrable::kDefault;
};

// One statement with its parameters, for the calls that send several together.
struct Statement {
  std::string_view sql;
  std::span<const Param> params;
};

namespace internal {
class PoolImpl;
struct Session;
}  // namespace internal

class Tx;

// A connection taken from the pool until destroyed (or Release). Not thread-safe. Session
// state is the caller's to manage, with one exception: session advisory locks are released
// (pg_advisory_unlock_all) before the connection goes back to the pool; a connection on
// which that fails, or which is mid-transaction or broken, is closed instead.
class Conn final : public Querier {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Status ExecScript(const Ctx& ctx, std::string_view sql) override;

  // Begins a transaction on this connection; the Tx borrows it and must not outlive it.
  Result<Tx> Begin(const Ctx& ctx, TxOptions options = {});

  // Session advisory locks keyed by hashtextextended(key, 0). AdvisoryLock waits (until
  // the context ends); TryAdvisoryLock reports whether it got the lock.
  Status AdvisoryLock(const Ctx& ctx, std::string_view key);
  Result<bool> TryAdvisoryLock(const Ctx& ctx, std::string_view key);
  // Reports whether the lock was held.
  Result<bool> AdvisoryUnlock(const Ctx& ctx, std::string_view key);

  // The server process id of this connection.
  int BackendPid() const;
  // Returns the connection to the pool now; the Conn is empty afterwards.
  void Release();

 protected:
  Result<Rows> DoQuery(const Ctx& ctx, std::string_view sql,
                       std::span<const Param> params) override;

 private:
  friend class internal::PoolImpl;
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<internal::PoolImpl> pool, std::unique_ptr<internal::Session> session,
       bool pinned);

  std::shared_ptr<internal::PoolImpl> pool_;
  std::unique_ptr<internal::Session> session_;
  bool pinned_ = true;  // handed to a caller: may hold session locks
};

// A transaction, rolled back when destroyed without Commit. Not thread-safe. Statements
// after a failed one fail until rollback (the server's rule).
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Status ExecScript(const Ctx& ctx, std::string_view sql) override;

  // Commits. ErrTxCommitRollback when the server rolled back instead (an earlier
  // statement had failed). The transaction is over whatever the result.
  Status Commit(const Ctx& ctx);
  // Rolls back; a no-op once the transaction is over.
  Status Rollback(const Ctx& ctx);
  bool Open() const { return open_; }

  // SELECT set_config($1, $2, true): a setting that ends with the transaction.
  Status SetLocal(const Ctx& ctx, std::string_view name, std::string_view value);
  // Transaction advisory locks keyed by hashtextextended(key, 0), released at the end.
  Status AdvisoryXactLock(const Ctx& ctx, std::string_view key);
  Result<bool> TryAdvisoryXactLock(const Ctx& ctx, std::string_view key);

 protected:
  Result<Rows> DoQuery(const Ctx& ctx, std::string_view sql,
                       std::span<const Param> params) override;

 private:
  friend class Conn;
  friend class Pool;
  Tx(std::optional<Conn> owned, Conn* conn) : owned_(std::move(owned)), conn_(conn) {
    if (owned_) conn_ = &*owned_;
  }
  static Result<Tx> Start(const Ctx& ctx, std::optional<Conn> owned, Conn* conn, TxOptions options);
  Status End(const Ctx& ctx, std::string_view sql);

  std::optional<Conn> owned_;  // set when the transaction came from the pool
  Conn* conn_ = nullptr;
  bool open_ = false;
};

// Thread-safe. Blocking: calls wait for the server on the calling thread.
class Pool final : public Querier {
 public:
  // Checks the connection string (no connection is opened here; the health check opens
  // min_conns in the background). Invalid argument on bad options or conninfo.
  static Result<std::unique_ptr<Pool>> Create(PoolConfig config);
  ~Pool() override;  // Close()

  // Takes a connection: an idle one that is still usable, or a new one while fewer than
  // max_conns exist, or the next one released. An idle connection is checked for what the
  // server sent while it sat idle (a termination notice, say) once it has sat for a second;
  // one released less than a second ago is handed out as it was released. Fails with the
  // context's error (deadline exceeded / canceled) when the context ends first,
  // ErrPoolClosed after Close, or the connect error (unavailable when the server cannot be
  // reached).
  Result<Conn> Acquire(const Ctx& ctx);
  Result<Tx> Begin(const Ctx& ctx, TxOptions options = {});
  // Round trip to the server on a pooled connection.
  Status Ping(const Ctx& ctx);

  // Runs each statement in a transaction of its own with the options (BEGIN, the
  // statement, COMMIT), all sent together on one pooled connection and answered in one
  // round trip. One result per statement, in order: its rows, or its error, whose
  // transaction is then rolled back without touching the others (the statements behind a
  // failed one are sent again after the rollback, one more round trip). Acquisition failures, a
  // lost connection and the context's end fail them all. Each text is prepared on the
  // connection the first time it runs there (up to 64 per connection), so the server plans
  // it again only as it sees fit: pass the program's own fixed texts.
  std::vector<Result<Rows>> QueryEachInTx(const Ctx& ctx, TxOptions options,
                                          std::span<const Statement> statements);

  Status ExecScript(const Ctx& ctx, std::string_view sql) override;

  // Closes idle connections and refuses new acquisitions; connections in use are closed
  // when released. Idempotent.
  void Close();

  // One health-check pass now (the background thread runs one every
  // health_check_period): closes idle connections past their lifetime or idle time, then
  // opens connections up to min_conns.
  void CheckHealth();

  PoolStats Stats() const;
  const PoolConfig& Config() const;

 protected:
  Result<Rows> DoQuery(const Ctx& ctx, std::string_view sql,
                       std::span<const Param> params) override;

 private:
  explicit Pool(std::shared_ptr<internal::PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<internal::PoolImpl> impl_;
};

}  // namespace qor::pg
