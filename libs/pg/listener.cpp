/*
 * Runs a background thread that holds one LISTEN connection, passes each notification to the
 * caller's callback and reconnects with a doubling back-off. Start checks the options, builds one
 * LISTEN script with every channel quoted as an identifier, and launches Loop. Stop sets the
 * stopping flag, cancels the shared context and signals the wake descriptor, then joins the
 * thread. Loop polls the libpq socket and the wake descriptor together, so Stop cuts short both an
 * idle wait and a back-off sleep. connected_ and backend_pid_ are atomics written by the thread
 * and read from any other.
 */
#include "libs/pg/listener.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include "libs/base/ctx.hpp"
#include "libs/base/strcat.hpp"
#include "libs/pg/internal/session.hpp"

namespace qor::pg {

// State shared by Start, Loop and Stop. Every connect and LISTEN timeout derives from ctx, so
// cancelling it aborts a connect in progress. stop_mu serialises concurrent Stop calls around the
// join.
struct Listener::Impl {
  ListenerOptions options;
  internal::ConnectParams params;
  std::string listen_sql;
  internal::WakeFd stop_wake;
  std::atomic<bool> stopping{false};
  Ctx ctx = Ctx::Background();  // cancelled by Stop
  CancelFunc cancel;
  std::thread thread;
  std::mutex stop_mu;
};

namespace {

// Swallows any exception from a user callback so that Loop keeps running.
template <class Fn>
void Guarded(const Fn& fn) {
  // A throwing callback must not end the listener thread (std::terminate).
  try {
    fn();
  } catch (...) {
  }
}

// Milliseconds left for poll, rounded up so poll does not wake just short of the deadline and
// spin; 1.2 ms left gives 2. It is 0 once the deadline has passed and clamped to INT_MAX.
int TimeoutMs(SteadyTime until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left <= Nanos(0)) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(ListenerOptions options) {
  if (options.channels.empty()) return Fail(ErrorKind::kInvalidArgument, "listener: no channels");
  auto params = internal::BuildConnectParams(options.conninfo, options.application_name);
  if (!params) return Fail(params.error(), "listener");
  auto impl = std::make_unique<Impl>();
  // A negative descriptor means the wake primitive could not be created, and Stop could then not
  // interrupt poll.
  if (impl->stop_wake.fd < 0) return Fail(ErrorKind::kInternal, "listener: eventfd failed");
  for (const std::string& ch : options.channels) {
    // Quoted as an identifier, so any channel text is safe and case is kept.
    std::string quoted = "\"";
    // Embedded quotes are doubled: channel a"b becomes "a""b", which yields LISTEN "a""b";.
    for (char c : ch) {
      if (c == '"') quoted.push_back('"');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    StrAppend(impl->listen_sql, "LISTEN ", quoted, ";");
  }
  impl->options = std::move(options);
  impl->params = std::move(*params);
  auto [ctx, cancel] = Ctx::Background().WithCancel();
  impl->ctx = ctx;
  impl->cancel = cancel;
  // The thread keeps a raw pointer; the destructor calls Stop, which joins before the object goes
  // away.
  std::unique_ptr<Listener> l(new Listener(std::move(impl)));
  l->impl_->thread = std::thread([p = l.get()] { p->Loop(); });
  return l;
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { Stop(); }

// The flag is set first so no new round starts, cancel aborts a pending connect or LISTEN, and the
// signal wakes any poll; the join then waits out the last callback. A second call finds the thread
// not joinable.
void Listener::Stop() {
  std::lock_guard lock(impl_->stop_mu);
  impl_->stopping.store(true);
  impl_->cancel();
  impl_->stop_wake.Signal();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Listener::Loop() {
  Impl& im = *impl_;
  const ListenerOptions& o = im.options;
  // Current back-off, doubled after each round that never reached LISTEN.
  Nanos delay = o.reconnect_delay;
  while (!im.stopping.load()) {
    bool listened = false;
    {
      // The session lives only in this block, so leaving it closes the connection before the
      // back-off sleep.
      auto session = internal::Connect(im.ctx.WithTimeout(o.connect_timeout), im.params);
      if (session) {
        internal::Session& s = **session;
        auto r = internal::RunScript(s, im.ctx.WithTimeout(o.connect_timeout), im.listen_sql);
        // Checked again so that a LISTEN finishing during Stop reports no "up".
        if (r && !im.stopping.load()) {
          listened = true;
          backend_pid_.store(PQbackendPID(s.raw));
          connected_.store(true);
          if (o.on_state) Guarded([&] { o.on_state(true); });
          PGconn* raw = s.raw;
          bool ping_outstanding = false;
          SteadyTime next_ping = std::chrono::steady_clock::now() + o.ping_interval;
          while (!im.stopping.load()) {
            // PQflush returns 1 while output is still queued (a ping not fully sent), so POLLOUT
            // is requested until it drains.
            bool want_write = PQflush(raw) == 1;
            pollfd fds[2] = {
                {PQsocket(raw), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                {im.stop_wake.fd, POLLIN, 0}};
            int n = poll(fds, 2, TimeoutMs(next_ping));
            if (n < 0 && errno != EINTR) break;
            if (im.stopping.load()) break;
            // A poll timeout sends an empty query as a ping; if the previous ping is still
            // unanswered a whole interval later, the connection counts as lost.
            if (n == 0) {
              if (ping_outstanding) break;  // no answer for a whole interval
              if (PQsendQuery(raw, "") == 0) break;
              ping_outstanding = true;
              next_ping = std::chrono::steady_clock::now() + o.ping_interval;
              continue;
            }
            if (n < 0 || fds[0].revents == 0) continue;
            if (PQconsumeInput(raw) == 0) break;
            bool failed = false;
            // Drains every complete result; a null result ends the current query (the ping) and
            // clears ping_outstanding, while any error result ends the connection.
            while (PQisBusy(raw) == 0) {
              PGresult* res = PQgetResult(raw);
              if (res == nullptr) {
                ping_outstanding = false;
                break;
              }
              ExecStatusType st = PQresultStatus(res);
              PQclear(res);
              if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) failed = true;
            }
            while (PGnotify* note = PQnotifies(raw)) {
              // Copied before PQfreemem; a null channel or payload becomes an empty string.
              Notification nf{note->relname ? note->relname : "", note->extra ? note->extra : "",
                              note->be_pid};
              PQfreemem(note);
              if (o.on_notification) Guarded([&] { o.on_notification(nf); });
            }
            if (failed || PQstatus(raw) != CONNECTION_OK) break;
          }
        }
      }
    }  // the connection closes here
    // Only a connection that reached LISTEN reports "down", so repeated failed connects never
    // produce a false "down".
    if (listened) {
      connected_.store(false);
      backend_pid_.store(0);
      if (!im.stopping.load() && o.on_state) Guarded([&] { o.on_state(false); });
      delay = o.reconnect_delay;
    }
    if (im.stopping.load()) break;
    pollfd stop{im.stop_wake.fd, POLLIN, 0};
    // The sleep also watches the wake descriptor, so Stop ends it at once.
    int n = poll(&stop, 1, TimeoutMs(std::chrono::steady_clock::now() + delay));
    if (n > 0 || im.stopping.load()) break;
    // With a 50 ms start and a 200 ms cap the waits run 50, 100, 200, 200 ms; after a loss the
    // first retry waits reconnect_delay.
    if (!listened) delay = std::min(delay * 2, o.max_reconnect_delay);
  }
}

}  // namespace qor::pg
