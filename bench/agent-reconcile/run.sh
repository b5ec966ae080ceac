#!/usr/bin/env bash
# agent-reconcile: one ReconcileAll over 1,000 agents of 50 workspaces (a runtime client whose
# observations match) against pgbench running the same statements: the listings of one pass
# once and 1,000 observation transactions, one client, extended protocol.
#   bench/agent-reconcile/run.sh   (BUILD_DIR defaults to build/main; PASSES to 20; ROUNDS to
#                                   3; CPU, the core both clients are pinned to, to 1)
# Prints every round: our median pass, pgbench's time for the same work, the ratio, and our
# peak resident memory. Goal: ratio at most 1.5.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
passes=${PASSES:-20}
rounds=${ROUNDS:-3}
cpu=${CPU:-1}
bench=$build_dir/bench/qor_bench_agent_reconcile
scripts=$repo/bench/agent-reconcile
BENCH_NAME=agent-reconcile
# shellcheck source=../lib/postgres.sh
source "$repo/bench/lib/postgres.sh"

# pgbench's average latency of one script, in ms.
latency() {
  taskset -c "$cpu" "$pgbin/pgbench" -n -M extended -c 1 -j 1 -h 127.0.0.1 -p "$pg_port" -U qor \
    -f "$1" -t "$2" "$3" | awk '/^latency average/ { print $4 }'
}

printf '%-6s %-12s %-14s %-7s %s\n' round ours_ms pgbench_ms ratio peak_rss_kib
for round in $(seq 1 "$rounds"); do
  db=bench_$round
  db_url=$(new_database "$db")
  out=$(taskset -c "$cpu" "$bench" "$db_url" "$passes")
  ours=$(value_of median_ms "$out")
  rss=$(value_of peak_rss_kib "$out")
  list_ms=$(latency "$scripts/listing.sql" "$passes" "$db")
  obs_ms=$(latency "$scripts/observe.sql" $((passes * 1000)) "$db")
  base=$(awk -v l="$list_ms" -v o="$obs_ms" 'BEGIN { printf "%.2f", l + 1000 * o }')
  ratio=$(awk -v a="$ours" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %-12s %-14s %-7s %s\n' "$round" "$ours" "$base" "$ratio" "$rss"
done
