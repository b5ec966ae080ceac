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
# SCENARIOS (default "R W M") picks the scenarios to run. M (many users in many workspaces):
# USERS (500) users in WORKSPACES (50) workspaces, each with a device session and a custom
# screen of its own; one wrk connection a user, each walking the request kinds of M_MIX
# ("workspace members screens screen write": 80 % reads, 20 % writes); then M-read, the same
# without the writes. pgbench runs one script per kind, weighted as in the mix.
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

scenarios=" ${SCENARIOS:-R W M} "
want() { [[ $scenarios == *" $1 "* ]]; }
: >"$tmp/rows"
: >"$tmp/cpu"
: >"$tmp/statements"

# R or W: wrk against keelhouse, then pgbench with the same statements; the row, keelhouse's
# CPU per request and pgbench's statement latencies go to the summary. Called in this shell
# (not a process substitution) so that a failure ends the run.
# PostgreSQL's CPU per request under keelhouse and per transaction under pgbench, for the
# summary.
pg_cpu_line() {  # label name
  echo "$1 keelhouse $(cat "$tmp/$2.pgcpu") us, pgbench $(cat "$tmp/$2.pgbench.pgcpu") us" >>"$tmp/pgcpu"
}
one_scenario() {  # name (its .lua and .sql) label wrk-threads
  local name=$1 label=$2 rps p50 p99 tps pg50 pg99
  run_wrk "$name" "$3" "$scripts/$name.lua" >"$tmp/$name.res"
  read -r rps p50 p99 <"$tmp/$name.res"
  run_pgbench "$name" "$scripts/$name.sql" -D prefix="$screen_prefix" -D ver=0 \
    -D lock_prefix=qor:collaboration-events: >"$tmp/$name.res"
  read -r tps pg50 pg99 <"$tmp/$name.res"
  row "$label" "$rps" "$p50" "$p99" "$tps" "$pg50" "$pg99" >>"$tmp/rows"
  echo "${label%% *} $(cat "$tmp/$name.cpu") us" >>"$tmp/cpu"
  pg_cpu_line "${label%% *}" "$name"
  cat "$tmp/$name.statements" >>"$tmp/statements"
}
if want R; then one_scenario read "R (GET workspace)" "$(( connections < 4 ? connections : 4 ))"; fi
if want W; then
  probe PUT "/api/v1/workspaces/$workspace/custom-screens/${screen_prefix}probe/data/metric-01" '{"value":0,"version":1}'
  one_scenario write "W (PUT screen data)" "$connections"
fi

# --- M: many users in many workspaces, after R and W so that their tables stay as they were ---
m_users=${USERS:-500} m_workspaces=${WORKSPACES:-50}
m_mix=${M_MIX:-workspace members screens screen write}
if want M; then
  (( m_users % m_workspaces == 0 )) || { echo "USERS must be a multiple of WORKSPACES" >&2; exit 1; }
  # One connection a user: two connections writing one screen would refuse each other's version.
  (( connections <= m_users )) || { echo "M needs CONNECTIONS <= USERS" >&2; exit 1; }
  (( pg_clients <= connections )) || { echo "M needs PGBENCH_CLIENTS <= CONNECTIONS" >&2; exit 1; }
  m_per=$(( m_users / m_workspaces ))
  m_prefix=qor_at_m$(python3 -c 'import secrets; print(secrets.token_urlsafe(24)[:30])')_
  psql_ -d qor -v nu="$m_users" -v nw="$m_workspaces" -v tprefix="$m_prefix" -f "$scripts/many-seed.sql"
  export BENCH_M_TOKEN_PREFIX=$m_prefix BENCH_M_USERS=$m_users BENCH_M_WORKSPACES=$m_workspaces
  # The probes run as the last user, whom no connection drives unless every user is driven.
  m_probe() {  # user method path [body]
    local code
    code=$(curl -s -o "$tmp/probe" -w '%{http_code}' -X "$2" -H "Authorization: Bearer $m_prefix$(printf %06d "$1")" \
      -H 'Content-Type: application/json' ${4:+--data "$4"} "$origin$3")
    [[ $code == 2* ]] || { echo "probe $2 $3 answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1; }
  }
  m_user=$(( m_users - 1 ))
  m_base=/api/v1/workspaces/10000000-0000-4000-8000-$(printf %012d $(( m_user % m_workspaces )))
  for path in "" /members /custom-screens "/custom-screens/screen_m_$m_user"; do m_probe "$m_user" GET "$m_base$path"; done
  if (( connections < m_users )); then
    m_probe "$m_user" PUT "$m_base/custom-screens/screen_m_$m_user/data/metric-01" '{"value":0,"version":1}'
  fi
  # The list's script: after the list, one access check per project of its screens; M's
  # screens belong to none, so one check.
  { cat "$scripts/many-screens.sql"; sed '/^--/d' "$scripts/many-access.sql"; } >"$tmp/many-screens.sql"
  m_pgbench_args=(-M prepared -D active="$connections" -D clients="$pg_clients" -D nws="$m_workspaces"
                  -D per="$m_per" -D tprefix="$m_prefix" -D blank=x -D lock_prefix=qor:collaboration-events:)
  # One pgbench script a kind ("file@weight"), weighted by how often the mix names it.
  m_scripts() {  # kinds...
    local kind k weight file
    for kind in workspace members screens screen write; do
      weight=0
      for k in "$@"; do [[ $k == "$kind" ]] && weight=$(( weight + 1 )); done
      (( weight > 0 )) || continue
      file=$scripts/many-$kind.sql
      [[ $kind == screens ]] && file=$tmp/many-screens.sql
      echo "$file@$weight"
    done
  }
  m_run() {  # name label kinds...
    local name=$1 label=$2 rps p50 p99 tps pg50 pg99 list extra=() f
    shift 2
    export BENCH_M_MIX="$*"
    run_wrk "$name" "$connections" "$scripts/many.lua" >"$tmp/$name.res"
    read -r rps p50 p99 <"$tmp/$name.res"
    mapfile -t list < <(m_scripts "$@")
    for f in "${list[@]:0:${#list[@]}-1}"; do extra+=(-f "$f"); done
    run_pgbench "$name" "${list[-1]}" "${m_pgbench_args[@]}" "${extra[@]}" >"$tmp/$name.res"
    read -r tps pg50 pg99 <"$tmp/$name.res"
    row "$label" "$rps" "$p50" "$p99" "$tps" "$pg50" "$pg99" >>"$tmp/rows"
    echo "$name $(cat "$tmp/$name.cpu") us" >>"$tmp/cpu"
    pg_cpu_line "$name" "$name"
    # Per script: its share and average latency, then its statements (pipelines as the time
    # of their \endpipeline, consecutive ones added up on one line).
    awk 'function flush() { if (t != "") printf "    %.3f ms  %s%.70s\n", sum, (c > 1 ? c " x " : ""), t; t = "" }
      /^SQL script [0-9]+:/ {flush(); on = 0; f = $4; sub(/.*\//, "", f); printf "  %s %s:", n, f}
      /^ - [0-9]+ transactions/ {printf " %s transactions,", $2}
      /^ - latency average/ {printf " average %s ms\n", $5}
      /^ - statement latencies/ {on = 1; next}
      on && $1 ~ /^[0-9.]+$/ && $3 !~ /^\\(set|startpipeline)/ && $1 + 0 > 0 {
        s = substr($0, index($0, $3)); if (s == t && s ~ /^\\/) {c++; sum += $1} else {flush(); t = s; c = 1; sum = $1} }
      END {flush()}' \
      n="$name" "$tmp/$name.pgbench" >>"$tmp/statements"
  }
  read -r -a m_kinds <<<"$m_mix"
  m_reads=()
  for k in "${m_kinds[@]}"; do [[ $k == write ]] || m_reads+=("$k"); done
  m_run many "M (mix)" "${m_kinds[@]}"
  m_run many-read "M-read (reads only)" "${m_reads[@]}"
fi
peak_rss=$(status_kb "$api_pid" VmHWM)
end_rss=$(status_kb "$api_pid" VmRSS)

cores=$(nproc)
printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s per run, cores %s (load %s, PostgreSQL %s)\n' \
  "$(date -u +%F)" "$cores" "$connections" "$pg_clients" "$duration" "${CPUS:-unpinned}" "${LOAD_CPUS:-unpinned}" \
  "${PG_CPUS:-unpinned}"
if want M; then printf 'M: %s users in %s workspaces, mix "%s"\n' "$m_users" "$m_workspaces" "$m_mix"; fi
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
cat "$tmp/rows"
printf '\nkeelhouse CPU (user + system) per request: %s\n' "$(paste -sd, "$tmp/cpu" | sed 's/,/, /g')"
awk -v i="$idle_rss" -v p="$peak_rss" -v e="$end_rss" 'BEGIN {
  printf "\nkeelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB, VmRSS at the end %.1f MiB\n",
    i / 1024, p / 1024, e / 1024 }'
printf '\nPostgreSQL CPU (all its processes) per request of keelhouse and per pgbench transaction: %s\n' \
  "$(paste -sd, "$tmp/pgcpu" | sed 's/,/; /g')"
printf '\npgbench per-statement latency (average, ms):\n'
cat "$tmp/statements"
if [[ ${HOLD:-0} == 1 ]]; then
  printf 'holding: PGPORT=%s ORIGIN=%s TOKEN=%s DIGEST=%s KEELHOUSE_PID=%s%s\n' "$pg_port" "$origin" "$token" "$digest" "$api_pid" \
    "${m_prefix:+ BENCH_M_TOKEN_PREFIX=$m_prefix}"
  echo "$tmp/release"
  for _ in $(seq 1 1800); do [[ -e $tmp/release ]] && break; sleep 1; done
fi
