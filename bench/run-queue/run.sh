#!/usr/bin/env bash
# run-queue: four workers on one run queue engine stepping 5,000 queued runs of 50 workspaces
# (a dispatcher that returns at once) against pgbench running the same statements with four
# clients (bench/run-queue/step.sql).
#   bench/run-queue/run.sh   (BUILD_DIR defaults to build/main; ROUNDS to 3; DURATION, the
#                             pgbench seconds, to 10; CPUS, the cores both are pinned to,
#                             to 1-4)
# Prints every round: our steps per second with p50/p99 tick time, pgbench's transactions per
# second, the ratio and our peak resident memory. Goal: ratio at least 0.5.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
rounds=${ROUNDS:-3}
duration=${DURATION:-10}
cpus=${CPUS:-1-4}
bench=$build_dir/bench/qor_bench_run_queue
BENCH_NAME=run-queue
# shellcheck source=../lib/postgres.sh
source "$repo/bench/lib/postgres.sh"

printf '%-6s %-12s %-10s %-10s %-12s %-7s %s\n' round steps_per_s p50_ms p99_ms pgbench_tps ratio peak_rss_kib
for round in $(seq 1 "$rounds"); do
  db=bench_$round
  db_url=$(new_database "$db")
  out=$(taskset -c "$cpus" "$bench" "$db_url" 4)
  ours=$(value_of steps_per_s "$out")
  p50=$(value_of tick_p50_ms "$out")
  p99=$(value_of tick_p99_ms "$out")
  rss=$(value_of peak_rss_kib "$out")
  tps=$(taskset -c "$cpus" "$pgbin/pgbench" -n -M extended -c 4 -j 4 -h 127.0.0.1 -p "$pg_port" \
    -U qor -f "$repo/bench/run-queue/step.sql" -T "$duration" "$db" |
    awk '/^tps = / { print $3 }')
  ratio=$(awk -v a="$ours" -v b="$tps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %-12s %-10s %-10s %-12s %-7s %s\n' "$round" "$ours" "$p50" "$p99" "$tps" "$ratio" "$rss"
done
