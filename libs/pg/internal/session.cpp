#include "libs/pg/internal/session.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>

#include "libs/base/strcat.hpp"
#include "libs/pg/error.hpp"
#include "libs/pg/internal/errors.hpp"
#include "libs/pg/pool.hpp"

namespace qor::pg::internal {
namespace {

// After PQcancel, how long the server may take to answer before the connection is dropped.
constexpr Nanos kCancelGrace = std::chrono::seconds(2);

enum class Wait { kReady, kWoken, kTimeout, kFailed };

// Waits until the socket has one of events, the wake descriptor fires or the deadline
// passes.
Wait WaitFor(int sock, short events, int wake_fd, std::optional<SteadyTime> deadline) {
  pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int timeout = -1;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= Nanos(0)) return Wait::kTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    int n = poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (fds[1].revents != 0) return Wait::kWoken;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq's messages may quote parts of the connection string (a password among them).
std::string RedactQuoted(std::string s) {
  std::string out;
  bool in_quote = false;
  for (char c : s) {
    if (c == '"') {
      out += in_quote ? "\"" : "\"...";
      in_quote = !in_quote;
    } else if (!in_quote) {
      out.push_back(c);
    }
  }
  return out;
}

void IgnoreNotice(void*, const char*) {}

void DrainNotifies(PGconn* raw) {
  while (PGnotify* n = PQnotifies(raw)) PQfreemem(n);
}

void SendCancel(PGconn* raw) {
  PGcancel* cancel = PQgetCancel(raw);
  if (cancel == nullptr) return;
  char err[256];
  PQcancel(cancel, err, sizeof err);  // best effort: the grace period covers a failure
  PQfreeCancel(cancel);
}

Error Lost(Session& s, std::string_view what) {
  s.discard = true;
  return Error(ErrorKind::kUnavailable,
               StrCat(what, ": connection lost: ", Trimmed(PQerrorMessage(s.raw))));
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? std::string(v) : std::string();
}

ErrorKind KindFor(std::string_view sqlstate, bool connection_bad) {
  if (connection_bad) return ErrorKind::kUnavailable;
  if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
      sqlstate == "57P03" || sqlstate == "53300") {
    return ErrorKind::kUnavailable;
  }
  if (sqlstate == kQueryCanceled) return ErrorKind::kDeadlineExceeded;  // statement_timeout
  return ErrorKind::kInternal;
}

Error ResultError(const PGresult* r, bool connection_bad) {
  PgErrorInfo info;
  info.sqlstate = Field(r, PG_DIAG_SQLSTATE);
  if (info.sqlstate.empty()) {
    // Produced by libpq itself: no server diagnostics.
    std::string msg = Trimmed(PQresultErrorMessage(r));
    if (msg.empty()) msg = "unknown error";
    return Error(connection_bad ? ErrorKind::kUnavailable : ErrorKind::kInternal, msg);
  }
  info.severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (info.severity.empty()) info.severity = Field(r, PG_DIAG_SEVERITY);
  info.message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  info.detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  info.hint = Field(r, PG_DIAG_MESSAGE_HINT);
  info.schema = Field(r, PG_DIAG_SCHEMA_NAME);
  info.table = Field(r, PG_DIAG_TABLE_NAME);
  info.column = Field(r, PG_DIAG_COLUMN_NAME);
  info.constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
  ErrorKind kind = KindFor(info.sqlstate, connection_bad);
  std::string msg = StrCat(info.severity, ": ", info.message, " (SQLSTATE ", info.sqlstate, ")");
  return AttachInfo(Error(kind, std::move(msg)), std::move(info));
}

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Holder = std::unique_ptr<PGresult, ClearResult>;

// One allocation for the result and its count.
Rows Share(Holder h) { return Rows(std::make_shared<const ResultHolder>(h.release())); }

// Sends what is queued on the connection.
Status Flush(Session& s, const Ctx& ctx, const WakeFd& wake, std::string_view what) {
  while (true) {
    int f = PQflush(s.raw);
    if (f == 0) return Ok();
    if (f < 0) return Fail(Lost(s, what));
    Wait w = WaitFor(PQsocket(s.raw), POLLIN | POLLOUT, wake.fd, ctx.Deadline());
    if (w == Wait::kReady) {
      if (PQconsumeInput(s.raw) == 0) return Fail(Lost(s, what));
      continue;
    }
    if (w == Wait::kFailed) return Fail(Lost(s, what));
    if (auto e = ctx.Err()) {
      // A half-sent message cannot be cancelled; the connection goes.
      s.discard = true;
      return Fail(*e, what);
    }
    wake.Drain();
  }
}

// Hands out the server's results one by one. The context's end cancels the running
// statement on the server; a server that does not answer within the grace period loses
// the connection.
class Receiver {
 public:
  Receiver(Session& s, const Ctx& ctx, const WakeFd& wake, std::string_view what)
      : s_(s), ctx_(ctx), wake_(wake), what_(what) {}

  // The next result; null after the last result of a statement.
  Result<PGresult*> Next() {
    bool broken = false;
    while (PQisBusy(s_.raw) != 0) {
      Wait w = WaitFor(PQsocket(s_.raw), POLLIN, wake_.fd, cancel_err ? give_up_ : ctx_.Deadline());
      if (w == Wait::kReady) {
        if (PQconsumeInput(s_.raw) == 0) {
          broken = true;
          break;
        }
        continue;
      }
      if (w == Wait::kFailed) return Fail(Lost(s_, what_));
      if (cancel_err) {
        if (w == Wait::kTimeout) {
          s_.discard = true;
          return Fail(*cancel_err, what_);
        }
        wake_.Drain();
        continue;
      }
      auto e = ctx_.Err();
      if (!e) {
        wake_.Drain();  // a late callback from an earlier context
        continue;
      }
      cancel_err = *e;
      SendCancel(s_.raw);
      // A cancel that arrives late could hit the next statement: never reuse this one.
      s_.discard = true;
      give_up_ = std::chrono::steady_clock::now() + kCancelGrace;
    }
    if (broken && PQstatus(s_.raw) != CONNECTION_BAD) return Fail(Lost(s_, what_));
    return PQgetResult(s_.raw);
  }

  // Set once the context ended and the statement was cancelled.
  std::optional<Error> cancel_err;

 private:
  Session& s_;
  const Ctx& ctx_;
  const WakeFd& wake_;
  std::string_view what_;
  std::optional<SteadyTime> give_up_;
};

bool Failed(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

// The error of a failed result; the context's error for a statement its end cancelled.
Error FailedResult(const PGresult* r, bool bad, const std::optional<Error>& cancel_err) {
  if (cancel_err && Field(r, PG_DIAG_SQLSTATE) == kQueryCanceled) return *cancel_err;
  return ResultError(r, bad);
}

// Sends with send (a callable taking the PGconn*), then waits for every result.
template <class Send>
Result<Rows> Run(Session& s, const Ctx& ctx, std::string_view what, const Send& send) {
  if (auto e = ctx.Err()) return Fail(*e, what);
  if (s.raw == nullptr || PQstatus(s.raw) != CONNECTION_OK) return Fail(Lost(s, what));
  s.wake->DrainIfSignaled();
  std::shared_ptr<WakeFd> wake = s.wake;
  CancelRegistration reg = ctx.OnCancel([wake] { wake->Signal(); });

  if (send(s.raw) == 0) {
    if (PQstatus(s.raw) != CONNECTION_OK) return Fail(Lost(s, what));
    return Fail(ErrorKind::kInternal, StrCat(what, ": ", Trimmed(PQerrorMessage(s.raw))));
  }
  if (Status sent = Flush(s, ctx, *wake, what); !sent) return Fail(sent.error());

  Receiver rx(s, ctx, *wake, what);
  Holder first_failed, last;
  bool copy_mode = false;
  while (true) {
    auto r = rx.Next();
    if (!r) return Fail(r.error());
    if (*r == nullptr) break;
    Holder h(*r);
    ExecStatusType st = PQresultStatus(h.get());
    const bool copy = st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH;
    if (!first_failed && Failed(h.get())) {
      first_failed = std::move(h);
    } else {
      last = std::move(h);
    }
    if (copy) {
      copy_mode = true;
      break;
    }
  }
  DrainNotifies(s.raw);
  bool bad = PQstatus(s.raw) != CONNECTION_OK;
  if (bad) s.discard = true;
  if (copy_mode) {
    s.discard = true;
    return Fail(ErrorKind::kInternal, StrCat(what, ": COPY is not supported"));
  }
  if (first_failed) return Fail(FailedResult(first_failed.get(), bad, rx.cancel_err), what);
  if (!last) {
    if (bad) return Fail(Lost(s, what));
    return Fail(ErrorKind::kInternal, StrCat(what, ": no result"));
  }
  if (rx.cancel_err && bad) return Fail(*rx.cancel_err, what);
  return Share(std::move(last));
}

// The results of one pipelined command up to its terminating null: the last one, or the
// first failed one. Null when the command was skipped after an earlier failure.
Result<Holder> Collect(Session& s, Receiver& rx) {
  Holder kept;
  while (true) {
    auto r = rx.Next();
    if (!r) return Fail(r.error());
    if (*r == nullptr) return kept;
    Holder h(*r);
    ExecStatusType st = PQresultStatus(h.get());
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH ||
        st == PGRES_PIPELINE_SYNC) {
      s.discard = true;
      return Fail(ErrorKind::kInternal, "pipeline: unexpected result");
    }
    if (st == PGRES_PIPELINE_ABORTED) continue;
    if (!kept || !Failed(kept.get())) kept = std::move(h);
  }
}

Status ExpectSync(Session& s, Receiver& rx) {
  auto r = rx.Next();
  if (!r) return Fail(r.error());
  Holder h(*r);
  if (!h || PQresultStatus(h.get()) != PGRES_PIPELINE_SYNC) {
    s.discard = true;
    return Fail(ErrorKind::kInternal, "pipeline: out of step");
  }
  return Ok();
}

// The parameter values as libpq takes them, without an allocation for the usual few.
class ParamValues {
 public:
  explicit ParamValues(std::span<const Param> params) : n_(params.size()) {
    if (n_ > kInline) heap_.resize(n_);
    const char** out = heap_.empty() ? inline_ : heap_.data();
    for (size_t i = 0; i < n_; ++i) {
      out[i] = params[i].is_null() ? nullptr : params[i].text().c_str();
    }
  }
  const char* const* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  int size() const { return static_cast<int>(n_); }

 private:
  static constexpr size_t kInline = 16;
  size_t n_;
  const char* inline_[kInline];
  std::vector<const char*> heap_;
};

int SendParams(PGconn* raw, const char* sql, std::span<const Param> params) {
  ParamValues values(params);
  return PQsendQueryParams(raw, sql, values.size(), nullptr, values.data(), nullptr, nullptr, 0);
}

// How one statement of a pipeline is sent: by the name it was prepared under on this
// connection, after preparing it in the same pipeline when it is new; unnamed (planned
// every time) once the connection holds its share.
struct Prepared {
  std::string name;
  bool prepare = false;
};

constexpr size_t kMaxPrepared = 64;
// "cached plan must not change result type"
constexpr std::string_view kPlanResultChanged = "0A000";

// Drops the name a text was prepared under, so that it is prepared afresh or runs unnamed.
void ForgetPrepared(Session& s, std::string_view sql) {
  if (auto it = s.prepared.find(sql); it != s.prepared.end()) s.prepared.erase(it);
}

Prepared PreparedFor(Session& s, std::string_view sql) {
  if (auto it = s.prepared.find(sql); it != s.prepared.end()) {
    return {it->second, false};
  }
  if (s.prepared.size() >= kMaxPrepared) return {};
  return {StrCat("qor_", ++s.prepared_count), true};
}

int SendPrepared(PGconn* raw, const Prepared& p, std::span<const Param> params) {
  ParamValues values(params);
  return PQsendQueryPrepared(raw, p.name.c_str(), values.size(), values.data(), nullptr, nullptr,
                             0);
}

// Sends every statement as BEGIN, [prepare], the statement, COMMIT, sync: one message to
// the server per transaction, as a client writing them by hand would. A failed statement
// leaves its transaction aborted past the sync, so the transactions behind it fail to
// begin; RunEachInTx rolls back and sends those again.
Status SendEachInTx(Session& s, std::string_view begin_sql, std::span<const Statement> statements,
                    std::span<const Prepared> plans, std::string_view what) {
  const std::string begin(begin_sql);
  std::string sql;
  for (size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    const Prepared& p = plans[i];
    // libpq takes the text only where it is parsed: when preparing, or for an unnamed one.
    if (p.prepare || p.name.empty()) sql.assign(st.sql);
    // BEGIN comes first: parsing a query takes the transaction's snapshot.
    bool sent = SendParams(s.raw, begin.c_str(), {}) != 0;
    sent = sent && (!p.prepare || PQsendPrepare(s.raw, p.name.c_str(), sql.c_str(),
                                                static_cast<int>(st.params.size()), nullptr) != 0);
    sent = sent && (p.name.empty() ? SendParams(s.raw, sql.c_str(), st.params)
                                   : SendPrepared(s.raw, p, st.params)) != 0;
    sent = sent && SendParams(s.raw, "COMMIT", {}) != 0 && PQpipelineSync(s.raw) != 0;
    if (!sent) {
      s.discard = true;
      if (PQstatus(s.raw) != CONNECTION_OK) return Fail(Lost(s, what));
      return Fail(ErrorKind::kInternal, StrCat(what, ": ", Trimmed(PQerrorMessage(s.raw))));
    }
  }
  return Ok();
}

// The results of one statement of a pipeline.
struct Answer {
  Holder begin, prepare, statement, commit;
};

Result<Rows> Outcome(Answer a, bool bad, const std::optional<Error>& cancel_err,
                     std::string_view what) {
  for (const Holder* h : {&a.begin, &a.prepare, &a.statement, &a.commit}) {
    if (*h && Failed(h->get())) return Fail(FailedResult(h->get(), bad, cancel_err), what);
  }
  if (!a.statement || !a.commit) return Fail(ErrorKind::kInternal, "pipeline: no result");
  if (std::string_view(PQcmdStatus(a.commit.get())) == "ROLLBACK") {
    return Fail(ErrTxCommitRollback, what);
  }
  return Share(std::move(a.statement));
}

}  // namespace

ResultHolder::~ResultHolder() {
  if (res) PQclear(res);
}

WakeFd::WakeFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
WakeFd::~WakeFd() {
  if (fd >= 0) close(fd);
}
void WakeFd::Signal() const {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  signaled.store(true, std::memory_order_release);
}
void WakeFd::DrainIfSignaled() const {
  // A write not yet flagged is read later: the wait sees the descriptor ready and drains it.
  if (signaled.exchange(false, std::memory_order_acq_rel)) Drain();
}
void WakeFd::Drain() const {
  signaled.store(false, std::memory_order_relaxed);
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(fd, &v, sizeof v);
}

Result<ConnectParams> BuildConnectParams(std::string_view conninfo,
                                         std::string_view application_name) {
  char* err = nullptr;
  std::string text(conninfo);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? RedactQuoted(Trimmed(err)) : "out of memory";
    if (err) PQfreemem(err);
    return Fail(ErrorKind::kInvalidArgument, StrCat("invalid connection string: ", msg));
  }
  ConnectParams p;
  std::string user_options;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0') continue;
    std::string_view kw = o->keyword;
    if (kw == "options") {
      user_options = o->val;
      continue;
    }
    if (kw == "application_name" && !application_name.empty()) continue;
    p.keywords.emplace_back(kw);
    p.values.emplace_back(o->val);
  }
  PQconninfoFree(opts);
  if (!application_name.empty()) {
    p.keywords.emplace_back("application_name");
    p.values.emplace_back(application_name);
  }
  p.keywords.emplace_back("options");
  p.values.push_back(user_options.empty() ? std::string(kSessionOptions)
                                          : StrCat(user_options, " ", kSessionOptions));
  return p;
}

Session::~Session() {
  if (raw) PQfinish(raw);
}

Result<std::unique_ptr<Session>> Connect(const Ctx& ctx, const ConnectParams& params) {
  if (auto e = ctx.Err()) return Fail(*e, "connect");
  std::vector<const char*> kw, vals;
  for (size_t i = 0; i < params.keywords.size(); ++i) {
    kw.push_back(params.keywords[i].c_str());
    vals.push_back(params.values[i].c_str());
  }
  kw.push_back(nullptr);
  vals.push_back(nullptr);
  auto s = std::make_unique<Session>();
  s->wake = std::make_shared<WakeFd>();
  if (s->wake->fd < 0) {
    return Fail(ErrorKind::kInternal, StrCat("connect: eventfd: ", std::strerror(errno)));
  }
  s->raw = PQconnectStartParams(kw.data(), vals.data(), 0);
  if (s->raw == nullptr) return Fail(ErrorKind::kInternal, "connect: out of memory");
  if (PQstatus(s->raw) == CONNECTION_BAD) {
    return Fail(ErrorKind::kUnavailable,
                StrCat("connect: ", RedactQuoted(Trimmed(PQerrorMessage(s->raw)))));
  }
  std::shared_ptr<WakeFd> wake = s->wake;
  CancelRegistration reg = ctx.OnCancel([wake] { wake->Signal(); });
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      return Fail(ErrorKind::kUnavailable, StrCat("connect: ", Trimmed(PQerrorMessage(s->raw))));
    }
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    Wait w = WaitFor(PQsocket(s->raw), events, wake->fd, ctx.Deadline());
    if (w == Wait::kFailed) {
      return Fail(ErrorKind::kInternal, StrCat("connect: poll: ", std::strerror(errno)));
    }
    if (w != Wait::kReady) {
      if (auto e = ctx.Err()) return Fail(*e, "connect");
      wake->Drain();
      continue;
    }
    st = PQconnectPoll(s->raw);
  }
  wake->Drain();
  PQsetnonblocking(s->raw, 1);
  PQsetNoticeProcessor(s->raw, IgnoreNotice, nullptr);
  return s;
}

// A text is prepared the second time the connection runs it: one-off texts (built with a
// varying number of values, say) stay unnamed and leave the slots to the repeated ones.
bool SeenBefore(Session& s, std::string_view sql) {
  constexpr size_t kMaxSeen = 512;
  const size_t h = std::hash<std::string_view>{}(sql);
  if (s.seen_once.contains(h)) return true;
  if (s.seen_once.size() >= kMaxSeen) s.seen_once.clear();
  s.seen_once.insert(h);
  return false;
}

Result<Rows> RunQuery(Session& s, const Ctx& ctx, std::string_view sql,
                      std::span<const Param> params) {
  Prepared p = PreparedFor(s, sql);
  if (p.prepare && !SeenBefore(s, sql)) p = {};
  // libpq wants the text only where the server parses it, terminated: not for a run by name.
  std::string text;
  if (p.prepare || p.name.empty()) text.assign(sql);
  if (p.prepare) {
    // Planning errors come from here exactly as from an unnamed statement.
    auto prepared = Run(s, ctx, "query", [&](PGconn* raw) {
      return PQsendPrepare(raw, p.name.c_str(), text.c_str(), static_cast<int>(params.size()),
                           nullptr);
    });
    if (!prepared) return prepared;
    s.prepared.emplace(text, p.name);
  }
  if (p.name.empty()) {
    return Run(s, ctx, "query", [&](PGconn* raw) { return SendParams(raw, text.c_str(), params); });
  }
  auto rows = Run(s, ctx, "query", [&](PGconn* raw) { return SendPrepared(raw, p, params); });
  if (rows || !HasSqlState(rows.error(), kPlanResultChanged)) return rows;
  // The schema changed under the plan (a column added to a table read with *): the text
  // is prepared afresh later, and run unnamed now unless a transaction already failed.
  ForgetPrepared(s, sql);
  if (!IsIdle(s)) return rows;
  text.assign(sql);
  return Run(s, ctx, "query", [&](PGconn* raw) { return SendParams(raw, text.c_str(), params); });
}

Result<Rows> RunScript(Session& s, const Ctx& ctx, std::string_view sql) {
  std::string text(sql);
  return Run(s, ctx, "script", [&](PGconn* raw) { return PQsendQuery(raw, text.c_str()); });
}

namespace {

// One pipeline of RunEachInTx: a result per statement, or the error that fails them all.
// left_open is set to the first statement whose transaction was left aborted (it began,
// but its COMMIT never ran), or npos.
Result<std::vector<Result<Rows>>> RunPipeline(Session& s, const Ctx& ctx,
                                              std::string_view begin_sql,
                                              std::span<const Statement> statements,
                                              size_t& left_open) {
  constexpr std::string_view what = "pipeline";
  left_open = std::string_view::npos;
  if (auto e = ctx.Err()) return Fail(*e, what);
  if (s.raw == nullptr || PQstatus(s.raw) != CONNECTION_OK) return Fail(Lost(s, what));
  s.wake->DrainIfSignaled();
  std::shared_ptr<WakeFd> wake = s.wake;
  CancelRegistration reg = ctx.OnCancel([wake] { wake->Signal(); });
  if (PQenterPipelineMode(s.raw) == 0) {
    s.discard = true;
    return Fail(ErrorKind::kInternal, "cannot enter pipeline mode");
  }
  std::vector<Prepared> plans;
  plans.reserve(statements.size());
  for (const Statement& st : statements) {
    plans.push_back(PreparedFor(s, st.sql));
    // The same text twice in one pipeline is prepared once.
    if (plans.back().prepare) s.prepared.emplace(std::string(st.sql), plans.back().name);
  }
  if (Status sent = SendEachInTx(s, begin_sql, statements, plans, what); !sent) {
    return Fail(sent.error());
  }
  if (Status sent = Flush(s, ctx, *wake, what); !sent) return Fail(sent.error());

  Receiver rx(s, ctx, *wake, what);
  std::vector<Answer> answers(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    Answer& a = answers[i];
    for (Holder* h : {&a.begin, &a.prepare, &a.statement, &a.commit}) {
      if (h == &a.prepare && !plans[i].prepare) continue;
      auto got = Collect(s, rx);
      if (!got) return Fail(got.error());
      *h = std::move(*got);
    }
    if (Status synced = ExpectSync(s, rx); !synced) return Fail(synced.error());
  }
  if (PQexitPipelineMode(s.raw) == 0) s.discard = true;
  DrainNotifies(s.raw);
  bool bad = PQstatus(s.raw) != CONNECTION_OK;
  if (bad) s.discard = true;
  if (rx.cancel_err) return Fail(*rx.cancel_err);
  // A name stays only for a statement the server prepared.
  for (size_t i = 0; i < statements.size(); ++i) {
    const Holder& p = answers[i].prepare;
    if (plans[i].prepare && (!p || Failed(p.get()))) ForgetPrepared(s, statements[i].sql);
  }
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    const Answer& a = answers[i];
    if (left_open == std::string_view::npos && a.begin && !Failed(a.begin.get()) && !a.commit) {
      left_open = i;
    }
    out.push_back(Outcome(std::move(answers[i]), bad, rx.cancel_err, what));
    if (!out.back() && HasSqlState(out.back().error(), kPlanResultChanged)) {
      ForgetPrepared(s, statements[i].sql);
    }
  }
  return out;
}

}  // namespace

std::vector<Result<Rows>> RunEachInTx(Session& s, const Ctx& ctx, std::string_view begin_sql,
                                      std::span<const Statement> statements) {
  constexpr std::string_view what = "pipeline";
  auto all = [&](const Error& e) {
    return std::vector<Result<Rows>>(statements.size(), Result<Rows>(Fail(e, what)));
  };
  std::vector<Result<Rows>> out;
  out.reserve(statements.size());
  std::span<const Statement> rest = statements;
  while (!rest.empty()) {
    size_t left_open = std::string_view::npos;
    auto run = RunPipeline(s, ctx, begin_sql, rest, left_open);
    if (!run) return all(run.error());
    const size_t answered = left_open == std::string_view::npos ? rest.size() : left_open + 1;
    for (size_t i = 0; i < answered; ++i) out.push_back(std::move((*run)[i]));
    if (left_open == std::string_view::npos) break;
    // The failed statement's transaction is still open, aborted; the ones sent behind it
    // could not begin and go again after the rollback.
    auto rolled_back =
        Run(s, ctx, what, [](PGconn* raw) { return SendParams(raw, "ROLLBACK", {}); });
    if (!rolled_back) return all(rolled_back.error());
    rest = rest.subspan(answered);
  }
  return out;
}

bool IsIdle(const Session& s) {
  return s.raw != nullptr && PQstatus(s.raw) == CONNECTION_OK &&
         PQtransactionStatus(s.raw) == PQTRANS_IDLE;
}

bool StillUsable(Session& s) {
  if (s.discard || !IsIdle(s)) return false;
  // A server ending the session sends its notice and then closes: libpq reads one of them
  // per call, and only the close makes the connection bad.
  constexpr int kReads = 4;
  pollfd p{PQsocket(s.raw), POLLIN, 0};
  for (int i = 0; i < kReads && poll(&p, 1, 0) > 0; ++i) {
    if (PQconsumeInput(s.raw) == 0) return false;
    DrainNotifies(s.raw);
  }
  return IsIdle(s);
}

int BackendPid(const Session& s) { return s.raw ? PQbackendPID(s.raw) : 0; }

}  // namespace qor::pg::internal
