/*
 * A connection pool over libpq sessions, plus parsing of URL and keyword connection strings that
 * strips pool_ settings into PoolOptions. PoolImpl keeps idle sessions in a deque and counts total
 * and handed-out sessions under one mutex; a health thread regularly drops expired, long-idle or
 * broken sessions and tops up to min_conns. Conn holds one borrowed session and hands it back
 * through PoolImpl::Release when destroyed. Tx runs on a Conn that it owns or borrows and rolls
 * back if still open on destruction. Pool's one-shot methods acquire a session, run one call and
 * release it.
 */
#include "libs/pg/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/internal/session.hpp"
#include "libs/pg/internal/text.hpp"
#include "libs/timefmt/timefmt.hpp"

namespace qor::pg {

using internal::Session;
using SessionPtr = std::unique_ptr<Session>;

namespace {

// Bounds the clean-up statements that run when a handle is dropped.
constexpr Nanos kCleanupTimeout = std::chrono::seconds(5);
// Bounds connects made by the health check.
constexpr Nanos kBackgroundConnectTimeout = std::chrono::seconds(30);
// An idle connection handed out again within this time is not polled for what the server
// sent meanwhile (a termination notice, say): under load connections go back and forth
// thousands of times a second, and the health check polls every idle one anyway.
constexpr Nanos kRecheckIdleAfter = std::chrono::seconds(1);

// Adds only the clauses not left at default: serializable, read only and deferrable give "BEGIN
// ISOLATION LEVEL SERIALIZABLE READ ONLY DEFERRABLE", and all defaults give plain "BEGIN".
std::string BeginStatement(TxOptions options) {
  std::string sql = "BEGIN";
  switch (options.isolation) {
    case Isolation::kDefault:
      break;
    case Isolation::kReadCommitted:
      sql += " ISOLATION LEVEL READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      sql += " ISOLATION LEVEL REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      sql += " ISOLATION LEVEL SERIALIZABLE";
      break;
  }
  switch (options.access) {
    case AccessMode::kDefault:
      break;
    case AccessMode::kReadWrite:
      sql += " READ WRITE";
      break;
    case AccessMode::kReadOnly:
      sql += " READ ONLY";
      break;
  }
  switch (options.deferrable) {
    case Deferrable::kDefault:
      break;
    case Deferrable::kDeferrable:
      sql += " DEFERRABLE";
      break;
    case Deferrable::kNotDeferrable:
      sql += " NOT DEFERRABLE";
      break;
  }
  return sql;
}

Error InvalidParam(std::string_view key, std::string_view why) {
  return Error(ErrorKind::kInvalidArgument, StrCat("invalid ", key, ": ", why));
}

// Applies one pool_ setting. Counts must be integers from min to 1,000,000, and durations are
// parsed by timefmt and must not be negative. An unknown pool_ key is an error rather than being
// passed on to libpq.
Status ApplyPoolParam(std::string_view key, std::string_view value, PoolOptions& o) {
  auto count = [&](int min, int& out) -> Status {
    auto v = internal::ParseInt(value);
    if (!v) return Fail(InvalidParam(key, "not an integer"));
    // pool_max_conns=0 fails because its minimum is 1, while pool_min_conns=0 is accepted.
    if (*v < min || *v > 1'000'000) return Fail(InvalidParam(key, "out of range"));
    out = static_cast<int>(*v);
    return Ok();
  };
  auto duration = [&](Nanos& out) -> Status {
    auto v = timefmt::ParseDuration(value);
    if (!v) return Fail(InvalidParam(key, v.error().Message()));
    if (*v < Nanos(0)) return Fail(InvalidParam(key, "negative duration"));
    out = *v;
    return Ok();
  };
  if (key == "pool_max_conns") return count(1, o.max_conns);
  if (key == "pool_min_conns") return count(0, o.min_conns);
  if (key == "pool_max_conn_lifetime") return duration(o.max_conn_lifetime);
  if (key == "pool_max_conn_idle_time") return duration(o.max_conn_idle_time);
  if (key == "pool_health_check_period") return duration(o.health_check_period);
  if (key == "pool_max_conn_lifetime_jitter") return duration(o.max_conn_lifetime_jitter);
  return Fail(ErrorKind::kInvalidArgument, StrCat("unknown pool parameter ", key));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in either hex case, so "%2F" becomes '/'; '+' is kept as is.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: in "a%2" the '%' sits at index 1 and 1 + 2 equals the size,
    // so it fails.
    if (i + 2 >= s.size()) {
      return Fail(ErrorKind::kInvalidArgument, "invalid percent-encoding");
    }
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(ErrorKind::kInvalidArgument, "invalid percent-encoding");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<std::string> SplitURL(std::string_view url, PoolOptions& o) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  std::string_view query = url.substr(q + 1);
  std::string kept;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty segments, as from "&&" or a trailing '&', are dropped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key.starts_with("pool_")) {
      // A pool_ key without '=' is an error; other keys without one pass through to libpq
      // unchanged.
      if (eq == std::string_view::npos) return Fail(InvalidParam(key, "no value"));
      auto value = PercentDecode(part.substr(eq + 1));
      if (!value) return Fail(InvalidParam(key, value.error().Message()));
      if (Status s = ApplyPoolParam(key, *value, o); !s) return Fail(s.error());
      continue;
    }
    if (!kept.empty()) kept.push_back('&');
    kept.append(part);
  }
  if (!kept.empty()) StrAppend(out, "?", kept);
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// key = value pairs separated by white space; values bare or single-quoted, with
// backslash escapes (libpq's rules).
Result<std::string> SplitKeywords(std::string_view s, PoolOptions& o) {
  std::string kept;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string key(s.substr(start, i - start));
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      return Fail(ErrorKind::kInvalidArgument, "invalid connection string: missing \"=\"");
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::string value;
    // Inside quotes a backslash takes the next character literally: 'a\'b' gives a'b. A missing
    // closing quote is an error.
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) {
        return Fail(ErrorKind::kInvalidArgument, "invalid connection string: unterminated quote");
      }
    } else {
      // A bare value ends at white space; a backslash escapes the next character, a blank
      // included.
      while (i < s.size() && !IsSpace(s[i])) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
    }
    if (key.starts_with("pool_")) {
      if (Status st = ApplyPoolParam(key, value, o); !st) return Fail(st.error());
      continue;
    }
    if (!kept.empty()) kept.push_back(' ');
    // The raw text from the key through the end of the value is kept, so libpq sees the quoting
    // and escapes exactly as written.
    kept.append(s.substr(start, i - start));
  }
  return kept;
}

}  // namespace

Result<PoolConfig> ParsePoolURL(std::string_view url) {
  PoolConfig config;
  // Only the two URL schemes select URL parsing; any other text is read as key = value pairs.
  Result<std::string> conninfo = url.starts_with("postgres://") || url.starts_with("postgresql://")
                                     ? SplitURL(url, config.options)
                                     : SplitKeywords(url, config.options);
  if (!conninfo) return Fail(conninfo.error(), "parse database URL");
  config.conninfo = std::move(*conninfo);
  // libpq has the last word on the rest; its error names no value.
  if (auto p = internal::BuildConnectParams(config.conninfo, ""); !p) {
    return Fail(p.error(), "parse database URL");
  }
  return config;
}

namespace internal {

// Held by shared_ptr so every Conn keeps it alive and the cancel callback in Acquire can hold a
// weak_ptr. total_ counts sessions that are idle, handed out or being opened, and acquired_ the
// ones taken out of the idle list or being connected by Acquire.
class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  // The configured clock, or the default one; rng_ feeds the lifetime jitter.
  PoolImpl(PoolConfig config, ConnectParams params)
      : config_(std::move(config)),
        params_(std::move(params)),
        clock_(config_.options.clock ? config_.options.clock : &DefaultClock()),
        rng_(std::random_device{}()) {
    auto [ctx, cancel] = Ctx::Background().WithCancel();
    background_ = ctx;
    close_background_ = cancel;
  }

  // Pool::Create starts it once the shared_ptr exists; Close joins it.
  void StartHealthThread() {
    health_ = std::thread([this] { HealthLoop(); });
  }

  const PoolConfig& config() const { return config_; }

  // Tries the most recently used idle session first, then opens a new one while total_ is below
  // max_conns, and otherwise waits on cv_ for a release, cancellation or deadline. Counters change
  // under the lock before any slow step, so concurrent callers see the slot as taken.
  Result<SessionPtr> Acquire(const Ctx& ctx) {
    CancelRegistration reg;
    bool registered = false;
    bool counted_wait = false;
    std::vector<SessionPtr> to_close;
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return Fail(ErrPoolClosed);
      if (auto e = ctx.Err()) return Fail(*e, "acquire connection");
      while (!idle_.empty()) {
        SessionPtr s = std::move(idle_.back());
        idle_.pop_back();
        ++acquired_;
        // The check polls the socket: made outside the lock that every acquisition and
        // release takes, so a system call never holds up the others; and only for a
        // connection that sat idle long enough for the server to have gone away meanwhile
        // (Release kept it only when it was idle and not broken).
        lock.unlock();
        // Closes sessions rejected on an earlier turn, outside the lock.
        to_close.clear();
        SteadyTime now = clock_->SteadyNow();
        // A session idle for 0.3 s is handed out without polling; one idle for 5 s is polled
        // first, and an expired one is closed either way.
        if (now < s->expires && (now - s->idle_since < kRecheckIdleAfter || StillUsable(*s))) {
          return s;
        }
        to_close.push_back(std::move(s));
        lock.lock();
        --acquired_;
        --total_;
      }
      // The slot is reserved before connecting so concurrent callers cannot go past max_conns. A
      // failed connect gives it back and wakes waiters so they may use it.
      if (total_ < config_.options.max_conns) {
        ++total_;
        ++acquired_;
        ++new_conns_;
        lock.unlock();
        to_close.clear();
        auto s = NewSession(ctx);
        if (!s) {
          lock.lock();
          --total_;
          --acquired_;
          cv_.notify_all();
          return Fail(s.error(), "acquire connection");
        }
        return s;
      }
      if (!registered) {
        // Registered outside the lock: the callback takes it, and runs at once when the
        // context is already cancelled.
        registered = true;
        lock.unlock();
        std::weak_ptr<PoolImpl> weak = weak_from_this();
        reg = ctx.OnCancel([weak] {
          if (auto self = weak.lock()) {
            std::lock_guard l(self->mu_);
            self->cv_.notify_all();
          }
        });
        lock.lock();
        continue;
      }
      // Counts each caller that had to wait once, not once per wake-up.
      if (!counted_wait) {
        counted_wait = true;
        ++acquire_waits_;
      }
      // After a wake-up the loop checks closed_ and ctx.Err() again before looking for a session.
      if (auto deadline = ctx.Deadline()) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
  }

  // Keeps the session only if it is not marked discard, IsIdle reports it idle, it is not expired
  // and the pool is open; otherwise its slot is freed. A kept session goes to the back and is the
  // next one handed out.
  void Release(SessionPtr s) {
    const SteadyTime now = clock_->SteadyNow();
    bool keep = !s->discard && IsIdle(*s) && now < s->expires;
    {
      std::lock_guard lock(mu_);
      --acquired_;
      if (keep && !closed_) {
        s->idle_since = now;
        s->used = false;
        idle_.push_back(std::move(s));
      } else {
        --total_;
      }
      cv_.notify_all();
    }
    // When the session was kept it has been moved into idle_, and the reset does nothing.
    s.reset();  // closes a connection that was not kept, outside the lock
  }

  // Walks the idle sessions from oldest to newest. The idle-time rule applies only while total_
  // exceeds min_conns, and total_ drops with each removal: with min 2 and 4 long-idle sessions,
  // two are closed and two kept.
  void CheckHealth() {
    std::vector<SessionPtr> to_close;
    int need = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      SteadyTime now = clock_->SteadyNow();
      std::deque<SessionPtr> keep;
      while (!idle_.empty()) {
        SessionPtr s = std::move(idle_.front());
        idle_.pop_front();
        bool expired = now >= s->expires;
        bool idle_too_long = total_ > config_.options.min_conns &&
                             now - s->idle_since >= config_.options.max_conn_idle_time;
        if (expired || idle_too_long || !StillUsable(*s)) {
          --total_;
          to_close.push_back(std::move(s));
        } else {
          keep.push_back(std::move(s));
        }
      }
      idle_ = std::move(keep);
      // Slots for the top-up are reserved first. Each connect then runs outside the lock under
      // background_, so Close cancels it.
      need = std::max(0, config_.options.min_conns - total_);
      total_ += need;
      new_conns_ += need;
      if (!to_close.empty()) cv_.notify_all();
    }
    to_close.clear();
    for (int i = 0; i < need; ++i) {
      auto s = NewSession(background_.WithTimeout(kBackgroundConnectTimeout));
      std::lock_guard lock(mu_);
      // A session that fails, or that connects after Close, gives its slot back.
      if (s && !closed_) {
        (*s)->idle_since = clock_->SteadyNow();
        idle_.push_back(std::move(*s));
      } else {
        --total_;
      }
      cv_.notify_all();
    }
  }

  // Marks the pool closed and takes the idle sessions; handed-out ones close when returned, since
  // Release keeps none once closed_ is set. The join is skipped when Close runs on the health
  // thread, which cannot join itself.
  void Close() {
    std::deque<SessionPtr> to_close;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      total_ -= static_cast<int>(idle_.size());
      to_close.swap(idle_);
      cv_.notify_all();
      health_cv_.notify_all();
    }
    close_background_();
    if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) health_.join();
    to_close.clear();
  }

  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    PoolStats s;
    s.total_conns = total_;
    s.idle_conns = static_cast<int>(idle_.size());
    s.acquired_conns = acquired_;
    s.new_conns = new_conns_;
    s.acquire_waits = acquire_waits_;
    return s;
  }

 private:
  // Jitter is uniform between 0 and max_conn_lifetime_jitter, so sessions opened together expire
  // at different times: a 1 h lifetime with 10 min jitter expires 1 h to 1 h 10 min after
  // creation. rng_ is guarded by mu_, hence the lock.
  Result<SessionPtr> NewSession(const Ctx& ctx) {
    auto s = Connect(ctx, params_);
    if (!s) return Fail(s.error());
    Nanos jitter{0};
    if (config_.options.max_conn_lifetime_jitter > Nanos(0)) {
      std::lock_guard lock(mu_);
      std::uniform_int_distribution<int64_t> dist(0,
                                                  config_.options.max_conn_lifetime_jitter.count());
      jitter = Nanos(dist(rng_));
    }
    (*s)->created = clock_->SteadyNow();
    (*s)->expires = (*s)->created + config_.options.max_conn_lifetime + jitter;
    return s;
  }

  // The first check runs at once, filling min_conns at start-up; after that each one follows a
  // health_check_period wait that Close cuts short.
  void HealthLoop() {
    while (true) {
      CheckHealth();
      std::unique_lock lock(mu_);
      health_cv_.wait_for(lock, config_.options.health_check_period, [this] { return closed_; });
      if (closed_) return;
    }
  }

  const PoolConfig config_;
  const ConnectParams params_;
  const Clock* clock_;
  Ctx background_ = Ctx::Background();  // cancelled by Close
  CancelFunc close_background_;

  mutable std::mutex mu_;
  std::condition_variable cv_;         // a connection was released or a slot freed
  std::condition_variable health_cv_;  // Close
  std::deque<SessionPtr> idle_;        // guarded by mu_; back is the most recently used
  int total_ = 0;                      // guarded by mu_
  int acquired_ = 0;                   // guarded by mu_
  int64_t new_conns_ = 0;              // guarded by mu_
  int64_t acquire_waits_ = 0;          // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  std::mt19937_64 rng_;                // guarded by mu_
  std::thread health_;
};

}  // namespace internal

// ---- Conn ----

Conn::Conn(std::shared_ptr<internal::PoolImpl> pool, SessionPtr session, bool pinned)
    : pool_(std::move(pool)), session_(std::move(session)), pinned_(pinned) {}

Conn::Conn(Conn&& o) noexcept = default;

// The current session goes back to the pool before this object takes over the other one.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    session_ = std::move(o.session_);
    pinned_ = o.pinned_;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!session_) return;
  // Only pinned Conns that ran something get session advisory locks dropped before the session is
  // returned. If the unlock fails, the session is marked discard, and Release then closes it.
  if (pinned_ && session_->used && !session_->discard && internal::IsIdle(*session_)) {
    // Session advisory locks must not travel to the connection's next user.
    auto r = internal::RunQuery(*session_, Ctx::Background().WithTimeout(kCleanupTimeout),
                                "SELECT pg_advisory_unlock_all()", {});
    if (!r) session_->discard = true;
  }
  pool_->Release(std::move(session_));
  pool_.reset();
}

Result<Rows> Conn::DoQuery(const Ctx& ctx, std::string_view sql, std::span<const Param> params) {
  if (!session_) return Fail(ErrPoolClosed, "connection released");
  // Read by Release to decide whether the advisory unlock is needed.
  session_->used = true;
  return internal::RunQuery(*session_, ctx, sql, params);
}

Status Conn::ExecScript(const Ctx& ctx, std::string_view sql) {
  if (!session_) return Fail(ErrPoolClosed, "connection released");
  session_->used = true;
  auto r = internal::RunScript(*session_, ctx, sql);
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Tx> Conn::Begin(const Ctx& ctx, TxOptions options) {
  // The transaction borrows this Conn, which must outlive it.
  return Tx::Start(ctx, std::nullopt, this, options);
}

Status Conn::AdvisoryLock(const Ctx& ctx, std::string_view key) {
  // The key text is hashed with hashtextextended (seed 0) into the bigint lock key, so the same
  // text maps to the same lock in every Conn and Tx lock function.
  auto r = Query(ctx, "SELECT pg_advisory_lock(hashtextextended($1, 0))", {key});
  if (!r) return Fail(r.error(), "advisory lock");
  return Ok();
}

Result<bool> Conn::TryAdvisoryLock(const Ctx& ctx, std::string_view key) {
  auto row = QueryRow(ctx, "SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {key});
  if (!row) return Fail(row.error(), "try advisory lock");
  return row->Get<bool>(0);
}

Result<bool> Conn::AdvisoryUnlock(const Ctx& ctx, std::string_view key) {
  auto row = QueryRow(ctx, "SELECT pg_advisory_unlock(hashtextextended($1, 0))", {key});
  if (!row) return Fail(row.error(), "advisory unlock");
  return row->Get<bool>(0);
}

int Conn::BackendPid() const { return session_ ? internal::BackendPid(*session_) : 0; }

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept
    : owned_(std::move(o.owned_)), conn_(owned_ ? &*owned_ : o.conn_), open_(o.open_) {
  // conn_ points at this object's own owned_ when there is one, since the source pointer addressed
  // the source's copy. The source is left closed, so its destructor does nothing.
  o.conn_ = nullptr;
  o.open_ = false;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // An open transaction is rolled back, bounded by kCleanupTimeout and ignoring errors, before
    // taking over the other one.
    if (open_) (void)Rollback(Ctx::Background().WithTimeout(kCleanupTimeout));
    owned_ = std::move(o.owned_);
    conn_ = owned_ ? &*owned_ : o.conn_;
    open_ = o.open_;
    o.conn_ = nullptr;
    o.open_ = false;
  }
  return *this;
}

Tx::~Tx() {
  if (open_) (void)Rollback(Ctx::Background().WithTimeout(kCleanupTimeout));
}

// Sends BEGIN on the owned or borrowed Conn; on failure an owned Conn is destroyed and its session
// goes back to the pool.
Result<Tx> Tx::Start(const Ctx& ctx, std::optional<Conn> owned, Conn* conn, TxOptions options) {
  const std::string sql = BeginStatement(options);
  Conn* target = owned ? &*owned : conn;
  auto r = target->Query(ctx, sql);
  if (!r) return Fail(r.error(), "begin transaction");
  Tx tx(std::move(owned), conn);
  tx.open_ = true;
  return tx;
}

Result<Rows> Tx::DoQuery(const Ctx& ctx, std::string_view sql, std::span<const Param> params) {
  if (!open_) return Fail(ErrorKind::kInternal, "transaction already closed");
  return conn_->DoQuery(ctx, sql, params);
}

Status Tx::ExecScript(const Ctx& ctx, std::string_view sql) {
  if (!open_) return Fail(ErrorKind::kInternal, "transaction already closed");
  return conn_->ExecScript(ctx, sql);
}

Status Tx::End(const Ctx& ctx, std::string_view sql) {
  // Cleared first, so End runs at most once and a later Rollback is a no-op even when this call
  // fails.
  open_ = false;
  auto r = conn_->DoQuery(ctx, sql, {});
  Session* s = conn_->session_.get();
  if (!r && s && !internal::IsIdle(*s) && !s->discard) {
    // The statement never reached the server (the context had ended): end the
    // transaction anyway so a borrowed connection stays usable.
    auto rb =
        internal::RunQuery(*s, Ctx::Background().WithTimeout(kCleanupTimeout), "ROLLBACK", {});
    if (!rb) s->discard = true;
  }
  // Hands an owned session back now rather than when the Tx is destroyed.
  owned_.reset();  // back to the pool now
  conn_ = nullptr;
  if (!r) return Fail(r.error(), sql == "COMMIT" ? "commit" : "rollback");
  // The server answers COMMIT of a failed transaction with the tag ROLLBACK; that case is reported
  // as ErrTxCommitRollback.
  if (sql == "COMMIT" && r->CommandTag() == "ROLLBACK") return Fail(ErrTxCommitRollback);
  return Ok();
}

Status Tx::Commit(const Ctx& ctx) {
  if (!open_) return Fail(ErrorKind::kInternal, "commit: transaction already closed");
  return End(ctx, "COMMIT");
}

Status Tx::Rollback(const Ctx& ctx) {
  // Succeeds on a closed transaction, so clean-up paths may call it freely.
  if (!open_) return Ok();
  return End(ctx, "ROLLBACK");
}

Status Tx::SetLocal(const Ctx& ctx, std::string_view name, std::string_view value) {
  // The third argument true makes the setting last only until the transaction ends.
  auto r = Query(ctx, "SELECT set_config($1, $2, true)", {name, value});
  if (!r) return Fail(r.error(), "set_config");
  return Ok();
}

Status Tx::AdvisoryXactLock(const Ctx& ctx, std::string_view key) {
  // The lock is held until the transaction ends; the key is hashed as in Conn::AdvisoryLock.
  auto r = Query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key});
  if (!r) return Fail(r.error(), "advisory lock");
  return Ok();
}

Result<bool> Tx::TryAdvisoryXactLock(const Ctx& ctx, std::string_view key) {
  auto row = QueryRow(ctx, "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))", {key});
  if (!row) return Fail(row.error(), "try advisory lock");
  return row->Get<bool>(0);
}

// ---- Pool ----

Result<std::unique_ptr<Pool>> Pool::Create(PoolConfig config) {
  const PoolOptions& o = config.options;
  // min_conns must lie between 0 and max_conns (min 5 with max 3 is rejected); jitter may be zero,
  // while every other duration must be positive.
  if (o.max_conns < 1) return Fail(ErrorKind::kInvalidArgument, "pool: max_conns must be >= 1");
  if (o.min_conns < 0 || o.min_conns > o.max_conns) {
    return Fail(ErrorKind::kInvalidArgument, "pool: min_conns must be between 0 and max_conns");
  }
  if (o.max_conn_lifetime <= Nanos(0) || o.max_conn_idle_time <= Nanos(0) ||
      o.health_check_period <= Nanos(0) || o.max_conn_lifetime_jitter < Nanos(0)) {
    return Fail(ErrorKind::kInvalidArgument, "pool: durations must be positive");
  }
  auto params = internal::BuildConnectParams(config.conninfo, o.application_name);
  if (!params) return Fail(params.error(), "pool");
  auto impl = std::make_shared<internal::PoolImpl>(std::move(config), std::move(*params));
  impl->StartHealthThread();
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::~Pool() { Close(); }

Result<Conn> Pool::Acquire(const Ctx& ctx) {
  auto s = impl_->Acquire(ctx);
  if (!s) return Fail(s.error());
  // Only Conns handed to callers here are pinned; the others serve one call or one transaction,
  // and Release skips the advisory unlock for them.
  return Conn(impl_, std::move(*s), /*pinned=*/true);
}

Result<Tx> Pool::Begin(const Ctx& ctx, TxOptions options) {
  auto s = impl_->Acquire(ctx);
  if (!s) return Fail(s.error(), "begin transaction");
  return Tx::Start(ctx, Conn(impl_, std::move(*s), /*pinned=*/false), nullptr, options);
}

Status Pool::Ping(const Ctx& ctx) {
  auto s = impl_->Acquire(ctx);
  if (!s) return Fail(s.error(), "ping");
  Conn conn(impl_, std::move(*s), /*pinned=*/false);
  // An empty script makes a round trip to the server.
  if (Status st = conn.ExecScript(ctx, ""); !st) return Fail(st.error(), "ping");
  return Ok();
}

std::vector<Result<Rows>> Pool::QueryEachInTx(const Ctx& ctx, TxOptions options,
                                              std::span<const Statement> statements) {
  auto s = impl_->Acquire(ctx);
  if (!s) {
    // Every statement gets the same acquire error, so there are as many results as statements.
    return std::vector<Result<Rows>>(statements.size(), Result<Rows>(Fail(s.error())));
  }
  Conn conn(impl_, std::move(*s), /*pinned=*/false);
  // Runs on the session directly; conn hands it back when the function returns.
  return internal::RunEachInTx(*conn.session_, ctx, BeginStatement(options), statements);
}

Status Pool::ExecScript(const Ctx& ctx, std::string_view sql) {
  auto s = impl_->Acquire(ctx);
  if (!s) return Fail(s.error());
  Conn conn(impl_, std::move(*s), /*pinned=*/false);
  return conn.ExecScript(ctx, sql);
}

Result<Rows> Pool::DoQuery(const Ctx& ctx, std::string_view sql, std::span<const Param> params) {
  auto s = impl_->Acquire(ctx);
  if (!s) return Fail(s.error());
  Conn conn(impl_, std::move(*s), /*pinned=*/false);
  return conn.DoQuery(ctx, sql, params);
}

void Pool::Close() { impl_->Close(); }
void Pool::CheckHealth() { impl_->CheckHealth(); }
PoolStats Pool::Stats() const { return impl_->Stats(); }
const PoolConfig& Pool::Config() const { return impl_->config(); }

}  // namespace qor::pg
