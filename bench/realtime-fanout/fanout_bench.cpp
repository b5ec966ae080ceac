// The realtime fan-out driver: sockets on one workspace of a running qor-tidewire, events
// appended to the log with their outbox rows, and the time from each append to each frame.
// Then idle sockets, for tidewire's memory and thread count.
//   qor_bench_realtime_fanout ORIGIN TOKEN_FILE DATABASE_URL WORKSPACE USER PID
//                             [SOCKETS=100] [EVENTS=2000] [IDLE=1000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/crypto/crypto.hpp"
#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/net/client.hpp"
#include "libs/net/websocket.hpp"
#include "libs/net/ws_client.hpp"
#include "libs/pg/pool.hpp"
#include "services/tidewire/internal/postgres/store.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string origin, token, database_url, workspace, user;
  int pid = 0, sockets = 100, events = 2000, idle = 1000;
};

// Drops trailing newlines and spaces only, so a token file ending in "abc \n" yields "abc"; tabs
// and other whitespace stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Scans /proc/PID/status word by word for "KEY:" and returns the number after it, discarding the
// rest of each non-matching line; returns -1 when the key is absent or the file cannot be read.
// VmRSS and VmHWM come back in kB, Threads as a plain count.
long StatusKB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = 0;
  while (in >> k) {
    if (k == key + ":") {
      in >> v;
      return v;
    }
    std::getline(in, k);
  }
  return -1;
}

class Driver {
 public:
  explicit Driver(Args a) : args_(std::move(a)), http_(*qor::net::Client::Create({})) {}

  // Requests a ticket for the configured user and workspace, connects offering the subprotocol
  // named in the ticket response, and waits up to 20 s for a first message that mentions "ready".
  // Any failure returns nullptr, which both callers turn into exit code 1.
  std::shared_ptr<qor::net::WebSocket> Open() {
    std::string body;
    qor::json::Writer w(body);
    w.BeginObject().Key("principal").BeginObject().Key("userId").String(args_.user).EndObject();
    w.Key("scope").BeginObject().Key("workspaceId").String(args_.workspace).EndObject();
    w.EndObject();
    qor::net::ClientRequest req;
    req.method = "POST";
    req.url = args_.origin + "/internal/v1/realtime/tickets";
    req.headers = {{"Authorization", "Bearer " + args_.token}, {"Content-Type", "application/json"}};
    req.body = body;
    auto res = http_->Do(qor::Ctx::Background().WithTimeout(10s), req);
    if (!res || res->status() != 201) {
      std::fprintf(stderr, "ticket refused: %s\n", res ? res->body.c_str() : res.error().Message().c_str());
      return nullptr;
    }
    auto v = qor::json::Parse(res->body);
    qor::net::WsConnectOptions o;
    o.subprotocols = {v->Find("subprotocol")->string_value()};
    std::string url = args_.origin;
    url.replace(0, 4, "ws");
    auto ws = clients_.Connect(qor::Ctx::Background().WithTimeout(20s), url + "/v1/realtime/ws", o);
    if (!ws) {
      std::fprintf(stderr, "socket refused: %s\n", ws.error().Message().c_str());
      return nullptr;
    }
    auto ready = (*ws)->Receive(20s);
    if (!ready || ready->data.find("\"ready\"") == std::string::npos) return nullptr;
    return *ws;
  }

  // Opens every socket before any event is appended, starts one reader thread per socket, appends
  // the events in order, then waits for every reader to see its full share. Prints sockets,
  // events, frames per second, p50 and p99 latency in microseconds, append seconds and total
  // seconds.
  int Fanout() {
    std::vector<std::shared_ptr<qor::net::WebSocket>> sockets;
    for (int i = 0; i < args_.sockets; ++i) {
      auto ws = Open();
      if (!ws) return 1;
      sockets.push_back(ws);
    }
    auto config = qor::pg::ParsePoolURL(args_.database_url);
    auto pool = qor::pg::Pool::Create(*config);
    tidewire::postgres::PostgresStore store(**pool);

    // Every socket should receive every event: 100 sockets and 2000 events expect 200000 frames.
    const std::size_t want = static_cast<std::size_t>(args_.sockets) * args_.events;
    std::mutex mu;
    std::map<std::string, Clock::time_point> appended;  // guarded by mu
    std::vector<double> latencies_us;                   // guarded by mu
    std::atomic<std::size_t> frames{0};
    // Also guarded by mu; holds the latest receive time across all readers.
    Clock::time_point last_frame;
    std::vector<std::thread> readers;
    for (auto& ws : sockets) {
      // Each reader holds its own copy of its socket pointer; everything else is shared by
      // reference.
      readers.emplace_back([&, ws] {
        for (int n = 0; n < args_.events;) {
          auto m = ws->Receive(300s);
          if (!m) {
            auto closed = ws->close_info();
            std::fprintf(stderr, "socket ended after %d events: %d %s\n", n,
                         closed ? closed->code : 0, closed ? closed->reason.c_str() : "open");
            return;
          }
          const auto at = Clock::now();
          auto v = qor::json::Parse(m->data);
          // Frames that are not events are skipped without counting toward n.
          if (!v || !v->Find("type") || v->Find("type")->string_value() != "event") continue;
          ++n;
          const std::string id = v->Find("cursor")->string_value();
          std::lock_guard lock(mu);
          auto it = appended.find(id);
          // A latency is recorded only when the cursor names an event this run appended; the frame
          // still counts either way.
          if (it != appended.end()) {
            latencies_us.push_back(std::chrono::duration<double, std::micro>(at - it->second).count());
          }
          last_frame = std::max(last_frame, at);
          frames.fetch_add(1);
        }
      });
    }
    const auto start = Clock::now();
    for (int i = 0; i < args_.events; ++i) {
      tidewire::EventEnvelope e;
      e.id = "evt_" + qor::crypto::HexEncode(*qor::crypto::RandomBytes(16));
      e.workspace_id = args_.workspace;
      e.scope_kind = "workspace";
      e.scope_id = args_.workspace;
      e.type = "work_item.updated";
      e.aggregate_type = "work_item";
      e.aggregate_id = "wi_bench";
      // Versions rise 1, 2, 3, and so on, on the single aggregate wi_bench, one per event in
      // append order.
      e.aggregate_version = i + 1;
      e.actor_user_id = args_.user;
      e.timestamp = qor::DefaultClock().Now();
      e.payload.text = "{\"n\":" + std::to_string(i) + "}";
      {
        std::lock_guard lock(mu);
        // Stamped before Append, so the map entry exists before any frame for the event can
        // arrive, and each latency includes the database write as well as delivery.
        appended[e.id] = Clock::now();
      }
      auto inserted = store.Append(qor::Ctx::Background(), e);
      if (!inserted) {
        std::fprintf(stderr, "append failed: %s\n", inserted.error().Message().c_str());
        return 1;
      }
    }
    const auto appended_all = Clock::now();
    for (auto& t : readers) t.join();
    if (frames.load() != want) {
      std::fprintf(stderr, "only %zu of %zu frames arrived\n", frames.load(), want);
      return 1;
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    // Throughput runs from the first append to the last frame: 200000 frames with the last one 10
    // s after start gives 20000 frames/s.
    const double secs = std::chrono::duration<double>(last_frame - start).count();
    // Percentiles index the sorted latencies: with 200000 samples, p50 is element 100000 and p99
    // element 198000.
    std::printf("fanout %d %d %.0f %.0f %.0f %.2f %.2f\n", args_.sockets, args_.events,
                static_cast<double>(want) / secs, latencies_us[latencies_us.size() / 2],
                latencies_us[latencies_us.size() * 99 / 100],
                std::chrono::duration<double>(appended_all - start).count(), secs);
    return 0;
  }

  // Samples tidewire's thread count and resident memory, opens the idle sockets, and keeps them
  // open for two seconds. It then prints the values before and after along with the peak resident
  // size. The sockets live in the vector until the method returns.
  int Idle() {
    const long threads0 = StatusKB(args_.pid, "Threads");
    const long rss0 = StatusKB(args_.pid, "VmRSS");
    std::vector<std::shared_ptr<qor::net::WebSocket>> sockets;
    for (int i = 0; i < args_.idle; ++i) {
      auto ws = Open();
      if (!ws) return 1;
      sockets.push_back(ws);
    }
    std::this_thread::sleep_for(2s);
    std::printf("idle %d %ld %ld %ld %ld %ld\n", args_.idle, threads0,
                StatusKB(args_.pid, "Threads"), rss0, StatusKB(args_.pid, "VmRSS"),
                StatusKB(args_.pid, "VmHWM"));
    return 0;
  }

 private:
  Args args_;
  std::unique_ptr<qor::net::Client> http_;
  qor::net::WsClient clients_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s ORIGIN TOKEN_FILE DATABASE_URL WORKSPACE USER PID [SOCKETS EVENTS IDLE]\n", argv[0]);
    return 2;
  }
  Args a;
  a.origin = argv[1];
  // Only the first line of the token file is read.
  std::ifstream token(argv[2]);
  std::getline(token, a.token);
  a.token = Trimmed(a.token);
  a.database_url = argv[3];
  a.workspace = argv[4];
  a.user = argv[5];
  // std::stoi throws on a PID or count that is not a number.
  a.pid = std::stoi(argv[6]);
  if (argc > 7) a.sockets = std::stoi(argv[7]);
  if (argc > 8) a.events = std::stoi(argv[8]);
  if (argc > 9) a.idle = std::stoi(argv[9]);
  Driver d(a);
  // The idle phase runs only after the fan-out succeeds, once Fanout's sockets have gone out of
  // scope.
  if (int rc = d.Fanout(); rc != 0) return rc;
  return d.Idle();
}
