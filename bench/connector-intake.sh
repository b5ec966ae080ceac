#!/usr/bin/env bash
# connector-intake: portlatch's audit event and usage outcome of each provider call through
# keelhouse against PostgreSQL's own cost for the same serializable transactions.
#   bench/connector-intake.sh   (BUILD_DIR defaults to build/main; PAIRS to 40000; DURATION
#                                (wrk's cap, pgbench's run) to 20s; CONNECTIONS and PGBENCH_CLIENTS
#                                to 16)
# One throwaway PostgreSQL, keelhouse --internal-api on loopback, one workspace with one
# GitHub connection. wrk with portlatch's service token posts event-then-outcome pairs with
# distinct ids (each thread stops after its share of PAIRS); then pgbench runs the store's
# statements of a pair as two serializable transactions with the same client count. Prints
# pairs/s, per-request p50/p99 (pgbench: per pair), the ratio, keelhouse's CPU per pair, its
# memory, and the serialization failures of both sides.
set -euo pipefail

export CONNECTIONS=${CONNECTIONS:-16} PGBENCH_CLIENTS=${PGBENCH_CLIENTS:-16}
export DURATION=${DURATION:-20s}
pairs=${PAIRS:-40000}
BENCH_NAME=connector-intake
scripts=$(cd "$(dirname "$0")" && pwd)/connector-intake
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller owner
read -r connection handle < <(psql_ -d qor -At -F ' ' -v ws="$workspace" -v usr="$user" <<'SQL'
INSERT INTO connections (workspace_id, category, provider, display_name, status, created_by)
VALUES (:'ws', 'files', 'github', 'Bench repos', 'connected', :'usr') RETURNING id, handle;
SQL
)
psql_ -d qor -c "ANALYZE"
threads=$(( connections < 4 ? connections : 4 ))
export BENCH_HANDLE=$handle BENCH_USER=$user BENCH_PAIRS=$pairs BENCH_THREADS=$threads
export BENCH_PORTLATCH_TOKEN=$(cat "$keys/connector")

run_wrk intake "$threads" "$scripts/intake.lua" >"$tmp/intake.res"
read -r i_rps i_p50 i_p99 <"$tmp/intake.res"
peak_rss=$(status_kb "$api_pid" VmHWM)
stored=$(psql_ -d qor -At -c "SELECT count(*) FROM connection_usage_outcomes WHERE outcome_id LIKE 'out-%'")
serialization=$(grep -c '"error":"[^"]*could not serialize' "$tmp/keelhouse.log" || true)
# pgbench runs for DURATION; one script run is one pair.
run_pgbench intake "$scripts/intake.sql" -D handle="$handle" -D connection="$connection" \
  >"$tmp/intake.res"
read -r p_tps p_p50 p_p99 <"$tmp/intake.res"

printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s pairs\n' \
  "$(date -u +%F)" "$(nproc)" "$connections" "$pg_clients" "$pairs"
printf '| scenario | keelhouse pairs/s | p50 | p99 | pgbench pairs/s | pgbench p50 | pgbench p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row "event + outcome" "$(awk -v r="$i_rps" 'BEGIN { print r / 2 }')" "$i_p50" "$i_p99" \
  "$p_tps" "$p_p50" "$p_p99"
printf 'outcome rows stored by keelhouse: %s of %s pairs; serialization failures logged: %s\n' \
  "$stored" "$pairs" "$serialization"
printf 'keelhouse CPU (user + system) per pair: %s us\n' "$(awk -v c="$(cat "$tmp/intake.cpu")" 'BEGIN { print c * 2 }')"
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "keelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
