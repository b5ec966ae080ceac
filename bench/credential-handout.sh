#!/usr/bin/env bash
# credential-handout: portlatch's credential GET of keelhouse against PostgreSQL's own cost
# for the same reads.
#   bench/credential-handout.sh   (BUILD_DIR defaults to build/main; DURATION to 30s;
#                                  CONNECTIONS and PGBENCH_CLIENTS to 32; ROUNDS, wrk then
#                                  pgbench each, to 1; PGBENCH_SCRIPT to credential-handout/
#                                  handout.sql; WARMUP, an untimed load first, to 3s; CPUS
#                                  and LOAD_CPUS as bench/lib)
# One throwaway PostgreSQL, keelhouse --internal-api on loopback, one workspace with one
# Pipeboard connection (an "api_token" credential, so nothing is refreshed) made through the
# typed-in credential route. wrk with portlatch's service token against the credential path,
# then pgbench with the statement keelhouse runs per request and the same client
# count. Prints req/s, p50/p99, the ratios and keelhouse's idle and peak resident memory.
set -euo pipefail

export CONNECTIONS=${CONNECTIONS:-32} PGBENCH_CLIENTS=${PGBENCH_CLIENTS:-32}
BENCH_NAME=credential-handout
scripts=$(cd "$(dirname "$0")" && pwd)/credential-handout
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller owner
installation=$(psql_ -d qor -At -v ws="$workspace" <<'SQL'
INSERT INTO connector_installations (workspace_id, catalog_id, capability, provider, display_name, scope_kind)
VALUES (:'ws', 'pipeboard', 'ads', 'pipeboard', 'Bench ads', 'workspace') RETURNING id;
SQL
)
probe POST "/api/v1/workspaces/$workspace/connector-installations/$installation/credentials" \
  '{"adsProvider":"meta_ads","token":"pb-bench-token"}'
handle=$(psql_ -d qor -At -c "SELECT handle FROM connections WHERE workspace_id = '$workspace' AND provider = 'pipeboard'")
psql_ -d qor -c "ANALYZE"
export BENCH_HANDLE=$handle BENCH_PORTLATCH_TOKEN=$(cat "$keys/connector")

trips=$(round_trips -H "Authorization: Bearer $BENCH_PORTLATCH_TOKEN" \
  "$origin/internal/v1/workspaces/$workspace/connections/$handle/credential")

# pgbench opens its connections before its timed run; keelhouse's pool opens its own (and
# prepares its statement on each) under the first load, so that load is not timed.
"${load_pin[@]}" wrk -t"$(( connections < 4 ? connections : 4 ))" -c"$connections" \
  -d"${WARMUP:-3s}" -s "$scripts/handout.lua" "$origin/" >/dev/null 2>&1 || true

printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s per run, cores %s\n' \
  "$(date -u +%F)" "$(nproc)" "$connections" "$pg_clients" "$duration" "${CPUS:-unpinned}"
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio | p99 ratio | CPU per request |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "${ROUNDS:-1}"); do
  run_wrk handout "$(( connections < 4 ? connections : 4 ))" "$scripts/handout.lua" >"$tmp/handout.res"
  read -r h_rps h_p50 h_p99 <"$tmp/handout.res"
  run_pgbench handout "${PGBENCH_SCRIPT:-$scripts/handout.sql}" -D handle="$handle" >"$tmp/handout.res"
  read -r h_tps h_pg50 h_pg99 <"$tmp/handout.res"
  printf '%s %.2f | %s us |\n' "$(row "credential GET $round" "$h_rps" "$h_p50" "$h_p99" "$h_tps" "$h_pg50" "$h_pg99")" \
    "$(awk -v a="$h_p99" -v b="$h_pg99" 'BEGIN { print a / b }')" "$(cat "$tmp/handout.cpu")"
done
peak_rss=$(status_kb "$api_pid" VmHWM)

printf '\nkeelhouse round trips to PostgreSQL per request: %s\n' "${trips:-unknown (no strace)}"
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "keelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
