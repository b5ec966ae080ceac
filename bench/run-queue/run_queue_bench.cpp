// The run queue under load: 5,000 queued runs over 50 workspaces, a dispatcher whose steps
// return at once, four workers ticking on one engine until 5,000 steps were recorded. Prints
// the steps per second and the p50/p99 tick time.
//   qor_bench_run_queue DATABASE_URL [WORKERS]
// The database must be empty; it is migrated and seeded with workspaces
// 00000000-0000-4000-8000-0000000000WW, one owner and one agent agt_bench_WW each, and runs
// run_bench_NNNN (100 per workspace).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/agent_schedule_engine.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace collab = keelhouse::collaboration;

namespace {

// Matches the 5000 runs the seed inserts; workers stop once this many steps have been dispatched.
constexpr int kRuns = 5000;

constexpr std::string_view kSeed =
    "INSERT INTO workspaces (id, name, slug) SELECT "
    "('00000000-0000-4000-8000-0000000000' || lpad(w::text, 2, '0'))::uuid, 'w' || w, 'w-' || w "
    "FROM generate_series(0, 49) w; "
    "INSERT INTO users (id, identity_id, email, name) SELECT "
    "('00000000-0000-4000-9000-0000000000' || lpad(w::text, 2, '0'))::uuid, 'idn-' || w, "
    "'u' || w || '@example.com', 'u' || w FROM generate_series(0, 49) w; "
    "INSERT INTO workspace_memberships (workspace_id, user_id, role) SELECT "
    "('00000000-0000-4000-8000-0000000000' || lpad(w::text, 2, '0'))::uuid, "
    "('00000000-0000-4000-9000-0000000000' || lpad(w::text, 2, '0'))::uuid, 'owner' "
    "FROM generate_series(0, 49) w; "
    "INSERT INTO agents (id, workspace_id, name, status) SELECT 'agt_bench_' || lpad(w::text, 2, "
    "'0'), ('00000000-0000-4000-8000-0000000000' || lpad(w::text, 2, '0'))::uuid, 'a' || w, "
    "'ready' FROM generate_series(0, 49) w; "
    "INSERT INTO agent_runs (id, workspace_id, agent_id, trigger_kind, input, created_by, "
    "created_at) SELECT 'run_bench_' || lpad(n::text, 4, '0'), "
    "('00000000-0000-4000-8000-0000000000' || lpad((n % 50)::text, 2, '0'))::uuid, "
    "'agt_bench_' || lpad((n % 50)::text, 2, '0'), 'manual', '{}', "
    "('00000000-0000-4000-9000-0000000000' || lpad((n % 50)::text, 2, '0'))::uuid, "
    "now() - interval '1 hour' + n * interval '1 millisecond' FROM generate_series(0, 4999) n; "
    "INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id) "
    "SELECT workspace_id, id, agent_id FROM agent_runs;";

// Ready, and every step done at once.
class InstantDispatcher final : public collab::AgentRunDispatcher {
 public:
  // Accepts every dispatch at once, so a tick's time is the engine and database work alone.
  qor::Status DispatchRun(const qor::Ctx&, const collab::AgentRunDispatch&) override {
    return qor::Ok();
  }
  // Reports every runtime as ready, so no run is held back waiting for one.
  qor::Result<bool> RuntimeReady(const qor::Ctx&, std::string_view, std::string_view) override {
    return true;
  }
  qor::Status StopRun(const qor::Ctx&, const collab::AgentRunStop&) override { return qor::Ok(); }
};

// Prints the failing stage and its error, then returns 1 for main to pass on.
int Die(const char* what, const qor::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [WORKERS]\n", argv[0]);
    return 2;
  }
  // A missing count gives 4; zero, a negative number or unparsable text gives 1.
  const int workers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  auto config = qor::pg::ParsePoolURL(argv[1]);
  if (!config) return Die("pool url", config.error());
  // One pool connection per worker thread.
  config->options.max_conns = workers;
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) return Die("pool", pool.error());
  const qor::Ctx ctx = qor::Ctx::Background();
  // Migration must come first so the tables the seed fills exist.
  if (auto s = keelhouse::database::Migrate(ctx, **pool); !s) return Die("migrate", s.error());
  if (auto s = (*pool)->ExecScript(ctx, kSeed); !s) return Die("seed", s.error());

  collab::Postgres db(**pool);
  collab::PostgresAgentScheduleRuns runs(db);
  InstantDispatcher dispatcher;
  auto engine = collab::NewAgentScheduleEngine(&runs, &dispatcher);

  // Summed across workers, so any worker's progress toward kRuns stops them all.
  std::atomic<int64_t> steps{0};
  std::atomic<int64_t> failures{0};
  std::mutex mu;
  std::vector<double> tick_ms;  // guarded by mu
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      // Tick times collect locally and are merged under mu once at the end, so ticks take no lock.
      std::vector<double> mine;
      // Bounded: every run is stepped within a few hundred ticks even at low rates.
      for (int i = 0; i < 100000 && steps.load() < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto now = std::chrono::time_point_cast<qor::Nanos>(std::chrono::system_clock::now());
        // Asks for up to 100 due runs per tick.
        collab::AgentScheduleTickResult r = engine->RunDue(ctx, now, 100);
        mine.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        steps += r.dispatched;
        if (r.error) ++failures;
        // Yields only when a tick found no candidates at all, so workers with nothing due give up
        // the CPU instead of spinning.
        if (r.dispatched == 0 && r.candidates == 0) std::this_thread::yield();
      }
      std::lock_guard lock(mu);
      tick_ms.insert(tick_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(tick_ms.begin(), tick_ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Percentile indexes: with 1000 ticks, p50 is element 500 and p99 element 990. ru_maxrss is this
  // process's own peak, in KiB on Linux.
  std::printf("steps=%lld\nseconds=%.3f\nsteps_per_s=%.1f\nticks=%zu\nfailed_ticks=%lld\n"
              "tick_p50_ms=%.2f\ntick_p99_ms=%.2f\npeak_rss_kib=%ld\n",
              static_cast<long long>(steps.load()), seconds, steps.load() / seconds,
              tick_ms.size(), static_cast<long long>(failures.load()),
              tick_ms[tick_ms.size() / 2], tick_ms[tick_ms.size() * 99 / 100], usage.ru_maxrss);
  return 0;
}
