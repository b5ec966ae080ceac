// tidewire's event append and outbox cycle, driven as the internal event route and the
// dispatcher drive them: per cycle, 100 Appends, then one ClaimOutbox of 100 and a
// MarkOutboxPublished per claimed row. Prints "cycles events p50_us p99_us seconds".
//
// Environment: DATABASE_URL, WORKSPACE and USER (existing rows), THREADS (4), SECONDS (20).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/strcat.hpp"
#include "libs/pg/pool.hpp"
#include "services/tidewire/internal/postgres/store.hpp"

namespace {

// Serves as both the appends per cycle and the claim limit, so one claim can take every row the
// cycle wrote.
constexpr int kCycleEvents = 100;

// Unset and empty variables both fall back to the default.
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

}  // namespace

int main() {
  const std::string url = Env("DATABASE_URL", "");
  const std::string workspace = Env("WORKSPACE", "");
  const std::string user = Env("USER_ID", "");
  const int threads = std::atoi(Env("THREADS", "4").c_str());
  const int seconds = std::atoi(Env("SECONDS", "20").c_str());
  auto config = qor::pg::ParsePoolURL(url);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().Message().c_str());
    return 1;
  }
  // One pool connection per worker thread.
  config->options.max_conns = threads;
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  tidewire::postgres::PostgresStore store(**pool);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // One vector per worker, written only by its own thread, so no lock is needed before the merge
  // after join.
  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::atomic<std::int64_t> events{0};
  // Set by any worker on failure; every worker checks it before starting another cycle.
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const qor::Ctx ctx = qor::Ctx::Background();
      // Each worker claims and publishes under its own owner name.
      const std::string owner = qor::StrCat("rtg_bench_", t);
      for (std::int64_t cycle = 0; !failed && std::chrono::steady_clock::now() < deadline;
           ++cycle) {
        const auto began = std::chrono::steady_clock::now();
        for (int k = 0; k < kCycleEvents; ++k) {
          tidewire::EventEnvelope e;
          // Unique per worker, cycle and index: worker 2, cycle 5, event 7 gives "evt_tw_2_5_7".
          // The id also serves as the aggregate, so every version is 1.
          e.id = qor::StrCat("evt_tw_", t, "_", cycle, "_", k);
          e.workspace_id = workspace;
          e.scope_kind = "workspace";
          e.scope_id = workspace;
          e.type = "work_item.updated";
          e.aggregate_type = "work_item";
          e.aggregate_id = e.id;
          e.aggregate_version = 1;
          e.actor_user_id = user;
          e.timestamp = qor::DefaultClock().Now();
          e.payload.text = R"({"title":"bench"})";
          auto r = store.Append(ctx, e);
          // A false result, reported as "not inserted", ends the run just as an error does.
          if (!r || !*r) {
            std::fprintf(stderr, "append: %s\n", r ? "not inserted" : r.error().Message().c_str());
            failed = true;
            return;
          }
        }
        const qor::Time now = qor::DefaultClock().Now();
        // Claims up to 100 rows with a 15-second lease; rows appended by other workers may be
        // among them.
        auto claimed = store.ClaimOutbox(ctx, owner, kCycleEvents, now, now + std::chrono::seconds(15));
        if (!claimed) {
          std::fprintf(stderr, "claim: %s\n", claimed.error().Message().c_str());
          failed = true;
          return;
        }
        for (const tidewire::OutboxEntry& entry : *claimed) {
          // Another worker may have taken a row over meanwhile; the dispatcher logs and goes on.
          (void)store.MarkOutboxPublished(ctx, entry.event_id, owner, qor::DefaultClock().Now());
        }
        // Counts appended events, not published rows.
        events += kCycleEvents;
        // Cycle time in microseconds, covering the appends, the claim and the marks.
        latencies[t].push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - began)
                                   .count());
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::vector<std::int64_t> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // No completed cycle leaves no latency to report.
  if (all.empty()) return 1;
  // Clamps the index to the last element: with 10 cycles, q 0.99 gives 9.9, truncated to 9.
  auto at = [&](double q) { return all[std::min(all.size() - 1, std::size_t(all.size() * q))]; };
  std::printf("%zu %lld %lld %lld %.3f\n", all.size(), static_cast<long long>(events.load()),
              static_cast<long long>(at(0.50)), static_cast<long long>(at(0.99)), elapsed);
  return 0;
}
