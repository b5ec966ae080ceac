#!/usr/bin/env bash
# rest-core: keelhouse's REST core against PostgreSQL's own cost for the same statements.
#   bench/rest-core.sh     (BUILD_DIR defaults to build/main; DURATION to 30s; CONNECTIONS to
#                           64; PGBENCH_CLIENTS to 20, the size of keelhouse's pool)
# One throwaway PostgreSQL, keelhouse --internal-api on loopback, one seeded workspace. Per
# scenario (R: authenticated workspace read, W: custom screen data write), wrk against
# keelhouse, then pgbench with the statements keelhouse runs per request. Prints req/s,
# p50/p99, the keelhouse/pgbench ratio, and keelhouse's idle and peak resident memory.
# Any non-2xx reply fails the run. LOG_SQL=1 also logs every statement to postgres.log and
# keeps the temporary directory (for checking the pgbench scripts against the real traffic).
# HOLD=1 keeps everything running after the figures (at most 30 minutes) until the file
# named in the last line of output exists, for experiments against the same setup.
# PERF_DIR=DIR records a CPU profile of keelhouse (perf, cpu-clock, call graphs) per scenario.
set -euo pipefail

BENCH_NAME=rest-core
scripts=$(cd "$(dirname "$0")" && pwd)/rest-core
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

# --- seed: the owner with a device session, one workspace, one screen per connection ---
seed_caller owner
screen_prefix=screen_bench_
psql_ -d qor -v ws="$workspace" -v usr="$user" -v n="$connections" \
  -v prefix="$screen_prefix" -v pgn="$pg_clients" <<'SQL'
BEGIN;
INSERT INTO custom_screens (id, workspace_id, slug, title, created_by)
SELECT :'prefix' || i, :'ws', 'bench-' || i, 'Bench ' || i, :'usr'
FROM generate_series(0, :n - 1) AS i;
INSERT INTO custom_screens (id, workspace_id, slug, title, created_by)
VALUES (:'prefix' || 'probe', :'ws', 'bench-probe', 'Bench probe', :'usr');
-- pgbench's clients write screens of their own.
INSERT INTO custom_screens (id, workspace_id, slug, title, created_by)
SELECT :'prefix' || 'pg' || i, :'ws', 'bench-pg-' || i, 'Bench pgbench ' || i, :'usr'
FROM generate_series(0, :pgn - 1) AS i;
COMMIT;
ANALYZE;
SQL
export BENCH_SCREEN_PREFIX=$screen_prefix
probe GET "/api/v1/workspaces/$workspace"
idle_rss=$(status_kb "$api_pid" VmRSS)

# Run in this shell (not a process substitution) so that a failure ends the run.
run_wrk read "$(( connections < 4 ? connections : 4 ))" "$scripts/read.lua" >"$tmp/read.res"
read -r r_rps r_p50 r_p99 <"$tmp/read.res"
run_pgbench read "$scripts/read.sql" -D prefix="$screen_prefix" -D ver=0 \
  -D lock_prefix=qor:collaboration-events: >"$tmp/read.res"
read -r r_tps r_pg50 r_pg99 <"$tmp/read.res"

probe PUT "/api/v1/workspaces/$workspace/custom-screens/${screen_prefix}probe/data/metric-01" '{"value":0,"version":1}'
run_wrk write "$connections" "$scripts/write.lua" >"$tmp/write.res"
read -r w_rps w_p50 w_p99 <"$tmp/write.res"
peak_rss=$(status_kb "$api_pid" VmHWM)
end_rss=$(status_kb "$api_pid" VmRSS)
run_pgbench write "$scripts/write.sql" -D prefix="$screen_prefix" -D ver=0 \
  -D lock_prefix=qor:collaboration-events: >"$tmp/write.res"
read -r w_tps w_pg50 w_pg99 <"$tmp/write.res"

cores=$(nproc)
printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s per run\n' \
  "$(date -u +%F)" "$cores" "$connections" "$pg_clients" "$duration"
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row "R (GET workspace)" "$r_rps" "$r_p50" "$r_p99" "$r_tps" "$r_pg50" "$r_pg99"
row "W (PUT screen data)" "$w_rps" "$w_p50" "$w_p99" "$w_tps" "$w_pg50" "$w_pg99"
printf '\nkeelhouse CPU (user + system) per request: R %s us, W %s us\n' "$(cat "$tmp/read.cpu")" "$(cat "$tmp/write.cpu")"
awk -v i="$idle_rss" -v p="$peak_rss" -v e="$end_rss" 'BEGIN {
  printf "\nkeelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB, VmRSS after W %.1f MiB\n",
    i / 1024, p / 1024, e / 1024 }'
printf '\npgbench per-statement latency (average, ms):\n'
cat "$tmp/read.statements" "$tmp/write.statements"
if [[ ${HOLD:-0} == 1 ]]; then
  printf 'holding: PGPORT=%s ORIGIN=%s TOKEN=%s DIGEST=%s KEELHOUSE_PID=%s\n' "$pg_port" "$origin" "$token" "$digest" "$api_pid"
  echo "$tmp/release"
  for _ in $(seq 1 1800); do [[ -e $tmp/release ]] && break; sleep 1; done
fi
