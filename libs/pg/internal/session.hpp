#pragma once
// One libpq connection and the non-blocking machinery under every statement: connect,
// send, wait with the context's deadline and cancellation, cancel on the server, collect
// results. Private to libs/pg; only .cpp files include it.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/base/clock.hpp"
#include "libs/base/ctx.hpp"
#include "libs/base/result.hpp"
#include "libs/pg/rows.hpp"

struct pg_conn;
struct pg_result;

namespace qor::pg {
struct Statement;
}  // namespace qor::pg

namespace qor::pg::internal {

// Owns one PGresult.
struct ResultHolder {
  explicit ResultHolder(pg_result* r) : res(r) {}
  ResultHolder(const ResultHolder&) = delete;
  ResultHolder& operator=(const ResultHolder&) = delete;
  ~ResultHolder();
  pg_result* res;
};

// An eventfd that cancellation callbacks write to; shared so that a late callback never
// writes to a closed (and reused) descriptor.
struct WakeFd {
  WakeFd();
  ~WakeFd();
  void Signal() const;
  void Drain() const;
  // Drain without a system call when nothing was signalled since the last one.
  void DrainIfSignaled() const;
  int fd = -1;
  mutable std::atomic<bool> signaled{false};
};

// libpq keyword/value arrays for PQconnectStartParams.
struct ConnectParams {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
};

// Parses conninfo (URL or key=value) with libpq and adds application_name (when not
// empty) and the session options. Invalid argument when libpq refuses the text.
Result<ConnectParams> BuildConnectParams(std::string_view conninfo,
                                         std::string_view application_name);

// Lets the text -> name map below be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // closes the connection

  pg_conn* raw = nullptr;
  std::shared_ptr<WakeFd> wake;
  SteadyTime created{};
  SteadyTime expires{};  // created + lifetime + jitter
  SteadyTime idle_since{};
  bool discard = false;  // close instead of returning to the pool
  bool used = false;     // a statement ran while pinned by a caller
  // Statements prepared on this connection by RunEachInTx: text -> name.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
  int prepared_count = 0;
  // Hashes of texts RunQuery met once on this connection (bounded; see SeenBefore).
  std::unordered_set<size_t> seen_once;
};

// Opens a connection, waiting no longer than the context allows. Unavailable when the
// server cannot be reached or refuses; the context's error when it ends first.
Result<std::unique_ptr<Session>> Connect(const Ctx& ctx, const ConnectParams& params);

// One statement with bound text parameters (extended protocol).
Result<Rows> RunQuery(Session& s, const Ctx& ctx, std::string_view sql,
                      std::span<const Param> params);
// A simple-query text of any number of statements; the rows of the last one.
Result<Rows> RunScript(Session& s, const Ctx& ctx, std::string_view sql);
// Each statement between begin_sql and COMMIT, all sent in one pipeline, one sync per
// transaction; one result per statement. After a failed statement, a rollback and the
// statements behind it in a second pipeline. Statements are prepared on the connection the
// first time it runs them, so their plans are kept.
std::vector<Result<Rows>> RunEachInTx(Session& s, const Ctx& ctx, std::string_view begin_sql,
                                      std::span<const Statement> statements);

// True when the connection is open and outside any transaction.
bool IsIdle(const Session& s);
// Without blocking: reads what the server sent while the connection sat idle (a
// termination notice, say) and reports whether the connection is still usable.
bool StillUsable(Session& s);
int BackendPid(const Session& s);

}  // namespace qor::pg::internal
