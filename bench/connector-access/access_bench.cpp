// ResolveConnectorInstallationAccess, the question the connector tool service asks before
// every tool call, from several threads at once. Prints the calls per second, the p50 and
// p99 latency in microseconds and the CPU time (user and system) per call.
//   qor_bench_connector_access DATABASE_URL [SECONDS] [THREADS]
// The database must be empty; it is migrated and seeded with one workspace
// (00000000-0000-4000-8000-000000000001) whose owner (00000000-0000-4000-8000-0000000000aa)
// takes part in one session (ses_bench_AA) of each of 20 workspace-wide agents (agt_bench_AA),
// and 50 connected custom MCP installations (cni_bench_II) each granted to every agent.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/collaboration/postgres.hpp"
#include "services/keelhouse/internal/collaboration/service.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace collab = keelhouse::collaboration;

namespace {

// These counts must match the seed: agents are agt_bench_00..19 and installations
// cni_bench_00..49, and the workers draw random indices only within these ranges.
constexpr int kAgents = 20;
constexpr int kInstallations = 50;
constexpr const char* kWorkspace = "00000000-0000-4000-8000-000000000001";
constexpr const char* kUser = "00000000-0000-4000-8000-0000000000aa";

// The grant insert crosses all 50 installations with all 20 agents, 1000 rows, so any pair the
// workers draw resolves to granted access.
constexpr std::string_view kSeed =
    "INSERT INTO users (id, identity_id, email, name) VALUES "
    "('00000000-0000-4000-8000-0000000000aa', 'idn-bench', 'bench@example.com', 'Bench'); "
    "INSERT INTO workspaces (id, name, slug) VALUES "
    "('00000000-0000-4000-8000-000000000001', 'Bench', 'bench'); "
    "INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES "
    "('00000000-0000-4000-8000-000000000001', '00000000-0000-4000-8000-0000000000aa', 'owner'); "
    "INSERT INTO agents (id, workspace_id, name, status, workspace_wide) SELECT "
    "'agt_bench_' || lpad(n::text, 2, '0'), '00000000-0000-4000-8000-000000000001', 'a' || n, "
    "'ready', true FROM generate_series(0, 19) n; "
    "INSERT INTO agent_sessions (id, workspace_id, agent_id, title, visibility, created_by) "
    "SELECT 'ses_bench_' || lpad(n::text, 2, '0'), '00000000-0000-4000-8000-000000000001', "
    "'agt_bench_' || lpad(n::text, 2, '0'), 'S', 'workspace', "
    "'00000000-0000-4000-8000-0000000000aa' FROM generate_series(0, 19) n; "
    "INSERT INTO agent_session_participants (workspace_id, session_id, user_id, can_write) "
    "SELECT '00000000-0000-4000-8000-000000000001', 'ses_bench_' || lpad(n::text, 2, '0'), "
    "'00000000-0000-4000-8000-0000000000aa', true FROM generate_series(0, 19) n; "
    "INSERT INTO connector_installations (id, workspace_id, catalog_id, capability, provider, "
    "display_name, scope_kind, status, config) SELECT 'cni_bench_' || lpad(n::text, 2, '0'), "
    "'00000000-0000-4000-8000-000000000001', 'custom-mcp', 'files', 'custom_mcp', 'c' || n, "
    "'workspace', 'connected', '{\"endpoint\":\"https://mcp.example.com/v1\"}' "
    "FROM generate_series(0, 49) n; "
    "INSERT INTO connector_grants (workspace_id, installation_id, agent_id, tool_names, "
    "access_class) SELECT '00000000-0000-4000-8000-000000000001', "
    "'cni_bench_' || lpad(i::text, 2, '0'), 'agt_bench_' || lpad(a::text, 2, '0'), "
    "ARRAY['qor_custom_mcp_all_tools'], 'write' "
    "FROM generate_series(0, 49) i, generate_series(0, 19) a;";

// Formats the ids the seed builds with lpad(n, 2, '0'): Id("agt_bench_", 7) gives "agt_bench_07"
// and Id("cni_bench_", 42) gives "cni_bench_42".
std::string Id(const char* prefix, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d", prefix, n);
  return buf;
}

int Die(const char* what, const qor::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [SECONDS] [THREADS]\n", argv[0]);
    return 2;
  }
  // A non-numeric or non-positive argument becomes 1 through std::max, so a run always lasts at
  // least one second and uses at least one thread.
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  auto config = qor::pg::ParsePoolURL(argv[1]);
  if (!config) return Die("pool url", config.error());
  // One pooled connection per worker thread, so callers never queue for a connection.
  config->options.max_conns = threads;  // one connection per caller, as pgbench -c
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) return Die("pool", pool.error());
  const qor::Ctx ctx = qor::Ctx::Background();
  if (auto s = keelhouse::database::Migrate(ctx, **pool); !s) return Die("migrate", s.error());
  if (auto s = (*pool)->ExecScript(ctx, kSeed); !s) return Die("seed", s.error());

  collab::Postgres repository(**pool);
  auto service = collab::Service::New(&repository, {});
  if (!service) return Die("service", service.error());
  (*service)->DisableChannels();
  keelhouse::domain::Principal principal;
  principal.user_id = kUser;
  // The agent index picks both the agent and its session, because the seed gives session
  // ses_bench_NN to agent agt_bench_NN with the owner as participant.
  auto call = [&](int agent, int installation) {
    return (*service)->ResolveConnectorInstallationAccess(
        ctx, principal, kWorkspace, Id("cni_bench_", installation), Id("agt_bench_", agent),
        Id("ses_bench_", agent), "");
  };
  // A single call before timing confirms that the seed and the service agree; failing here stops
  // the run before any worker starts.
  if (auto warm = call(0, 0); !warm) return Die("warm-up call", warm.error());

  // CPU usage is sampled here so that migration, seeding and the warm-up call are left out of the
  // per-call figure.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Each thread appends only to its own vector, so recording needs no lock; the vectors are merged
  // after every thread has joined.
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Seeding with t + 1 gives every thread a distinct but repeatable sequence of agent and
      // installation pairs.
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<int> agent(0, kAgents - 1);
      std::uniform_int_distribution<int> installation(0, kInstallations - 1);
      // Relaxed loads are enough because stop is only a flag; the joins below order everything the
      // workers wrote before it is read.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto begin = std::chrono::steady_clock::now();
        auto access = call(agent(rng), installation(rng));
        const auto end = std::chrono::steady_clock::now();
        if (!access) {
          std::fprintf(stderr, "call: %s\n", access.error().Message().c_str());
          // A failing call ends only this worker; the others keep going until the timer expires,
          // and main then exits with 1 without printing results.
          failed = true;
          return;
        }
        latencies[t].push_back(std::chrono::duration<double, std::micro>(end - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  // Elapsed time is taken after the joins, so it includes the calls that were still running when
  // stop was set.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Converts a timeval to microseconds, for example 2 s and 500 us gives 2000500.
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  const double cpu_us = micros(usage.ru_utime) + micros(usage.ru_stime) - micros(before.ru_utime) -
                        micros(before.ru_stime);
  // p50 is the element at size/2 of the sorted latencies; p99 is at size*99/100, clamped to the
  // last index, so 1000 calls read index 990 and a single call reads index 0.
  std::printf(
      "calls=%zu\ncalls_per_second=%.0f\np50_us=%.0f\np99_us=%.0f\ncpu_us_per_call=%.0f\n"
      "peak_rss_kib=%ld\n",
      all.size(), all.size() / elapsed, all[all.size() / 2],
      all[std::min(all.size() - 1, all.size() * 99 / 100)], cpu_us / all.size(), usage.ru_maxrss);
  return 0;
}
