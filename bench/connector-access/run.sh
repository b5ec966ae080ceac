#!/usr/bin/env bash
# connector-access: ResolveConnectorInstallationAccess over 50 installations and 20 agents
# with live grants and sessions, 8 concurrent callers, against pgbench running the answer's
# reachability and grant statements with 8 clients in the same run.
#   bench/connector-access/run.sh   (BUILD_DIR defaults to build/main; SECONDS_PER_RUN to 20;
#                                    ROUNDS to 3; CLIENTS to 8; CPUS, the cores both clients
#                                    are pinned to, to 0-3)
# Prints every round: our calls per second with p50/p99 and CPU time per call, pgbench's
# transactions per second and average latency, the ratio, and our peak resident memory.
# Goal: ratio at least 0.6.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
secs=${SECONDS_PER_RUN:-20}
rounds=${ROUNDS:-3}
clients=${CLIENTS:-8}
cpus=${CPUS:-0-3}
bench=$build_dir/bench/qor_bench_connector_access
scripts=$repo/bench/connector-access
BENCH_NAME=connector-access
# shellcheck source=../lib/postgres.sh
source "$repo/bench/lib/postgres.sh"

printf '%-6s %-10s %-8s %-8s %-8s %-12s %-14s %-7s %s\n' \
  round ours_cps p50_us p99_us cpu_us pgbench_tps pgbench_lat_ms ratio peak_rss_kib
for round in $(seq 1 "$rounds"); do
  db=bench_$round
  db_url=$(new_database "$db")
  out=$(taskset -c "$cpus" "$bench" "$db_url" \
    "$secs" "$clients")
  cps=$(value_of calls_per_second "$out")
  p50=$(value_of p50_us "$out")
  p99=$(value_of p99_us "$out")
  cpu=$(value_of cpu_us_per_call "$out")
  rss=$(value_of peak_rss_kib "$out")
  pg=$(taskset -c "$cpus" "$pgbin/pgbench" -n -M extended -c "$clients" -j "$clients" \
    -h 127.0.0.1 -p "$pg_port" -U qor -f "$scripts/access.sql" -T "$secs" "$db")
  tps=$(awk '/^tps = / { printf "%.0f", $3 }' <<<"$pg")
  lat=$(awk '/^latency average/ { print $4 }' <<<"$pg")
  ratio=$(awk -v a="$cps" -v b="$tps" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %-10s %-8s %-8s %-8s %-12s %-14s %-7s %s\n' \
    "$round" "$cps" "$p50" "$p99" "${cpu:--}" "$tps" "$lat" "$ratio" "$rss"
done
