// One reconcile pass over many agents, against a runtime client whose observations always
// match: what the store costs per pass. Prints each timed pass and the median, in ms.
//   qor_bench_agent_reconcile DATABASE_URL [PASSES]
// The database must be empty; it is migrated and seeded with 50 workspaces of 20 agents
// (workspace ids 00000000-0000-4000-8000-0000000000WW, agents agt_bench_NNNN).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/pg/pool.hpp"
#include "services/keelhouse/internal/agentruntimeplane/postgres.hpp"
#include "services/keelhouse/internal/agentruntimeplane/service.hpp"
#include "services/keelhouse/internal/agentruntimeplane/testdata/matching.hpp"
#include "services/keelhouse/internal/database/migrate.hpp"

namespace arp = keelhouse::agentruntimeplane;

namespace {

constexpr std::string_view kSeed =
    "INSERT INTO workspaces (id, name, slug) SELECT "
    "('00000000-0000-4000-8000-0000000000' || lpad(w::text, 2, '0'))::uuid, 'w' || w, 'w-' || w "
    "FROM generate_series(0, 49) w; "
    "INSERT INTO workspace_runtimes (workspace_id, resource_name, legacy_compute, desired_state) "
    "SELECT id, id::text, false, 'Running' FROM workspaces; "
    "INSERT INTO agents (id, workspace_id, name, status) SELECT "
    "'agt_bench_' || lpad(n::text, 4, '0'), "
    "('00000000-0000-4000-8000-0000000000' || lpad((n / 20)::text, 2, '0'))::uuid, "
    "'a' || n, 'stopped' FROM generate_series(0, 999) n;";

// A runtime that took every intent exactly.
class MatchingClient final : public arp::Client {
 public:
  qor::Result<arp::Observed> Apply(const qor::Ctx&, const arp::Intent& i) override {
    return arp::testdata::Matching(i);
  }
  qor::Status EnsureTenant(const qor::Ctx&, const arp::TenantIntent&) override { return qor::Ok(); }
  qor::Result<arp::Observed> ExpandStorage(const qor::Ctx& ctx, const arp::Intent& i,
                                           std::int64_t) override {
    return Apply(ctx, i);
  }
  qor::Result<arp::Observed> Get(const qor::Ctx&, std::string_view, std::string_view) override {
    return qor::Fail(qor::ErrorKind::kNotFound, "not found");
  }
  qor::Status StartLegacy(const qor::Ctx&, const arp::Intent&, const arp::Rollout&) override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
  qor::Result<arp::LegacyStopResult> StopLegacy(const qor::Ctx&, const arp::Intent&,
                                                const arp::Rollout&) override {
    return qor::Fail(qor::ErrorKind::kInternal, "unused");
  }
  qor::Result<arp::Observed> StopRetained(const qor::Ctx&, const arp::RetainedIntent&) override {
    return qor::Fail(qor::ErrorKind::kNotFound, "not found");
  }
};

int Die(const char* what, const qor::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  auto config = qor::pg::ParsePoolURL(argv[1]);
  if (!config) return Die("pool url", config.error());
  config->options.max_conns = 1;  // one pass, one connection at a time, as pgbench -c 1
  auto pool = qor::pg::Pool::Create(*config);
  if (!pool) return Die("pool", pool.error());
  const qor::Ctx ctx = qor::Ctx::Background();
  if (auto s = keelhouse::database::Migrate(ctx, **pool); !s) return Die("migrate", s.error());
  if (auto s = (*pool)->ExecScript(ctx, kSeed); !s) return Die("seed", s.error());

  arp::Postgres store(**pool);
  store.WithLocalWorkspaceLifecycle();
  MatchingClient client;
  arp::Service service(store, client);
  // The first pass moves every agent to "ready"; the timed passes find nothing to write.
  for (const qor::Error& e : service.ReconcileAll(ctx)) return Die("warm-up pass", e);

  std::vector<double> ms;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<qor::Error> errors = service.ReconcileAll(ctx);
    const auto end = std::chrono::steady_clock::now();
    if (!errors.empty()) return Die("pass", errors.front());
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    std::printf("pass %d: %.2f ms\n", i + 1, ms.back());
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("median_ms=%.2f\nmin_ms=%.2f\nmax_ms=%.2f\npeak_rss_kib=%ld\n", ms[ms.size() / 2],
              ms.front(), ms.back(), usage.ru_maxrss);
  return 0;
}
