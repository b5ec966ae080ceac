#!/usr/bin/env bash
# managed-state: the managed-state "snapshot" (read by agent runtimes on every turn: portlatch's
# service token, workload introspection, the actor context, the person's access to the
# session, the managed version, the members and the connector installations) against pgbench
# running the same statements with the same number of clients.
#   bench/managed-state.sh   (BUILD_DIR defaults to build/main; DURATION to 20s; ROUNDS to 1;
#                             CPUS for the server and pgbench, LOAD_CPUS for wrk, both
#                             unpinned by default)
# The server is keelhouse_workspace_mcp_peer in its "managed" mode (the real handler chain,
# runtime identity service and actor-context issuer over a fresh database of a throwaway
# PostgreSQL; the owner's turn in a real session of a real agent, six members). Scenarios: 1,
# 8 and 32 clients, one connection each. Prints calls/s, p50/p99, the ratio and the server's
# idle and peak resident memory.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-20s}
bench=$build_dir/services/keelhouse/internal/httpapi/keelhouse_workspace_mcp_peer
BENCH_NAME=managed-state
command -v wrk >/dev/null || { echo "missing wrk (Debian package wrk)" >&2; exit 1; }
# shellcheck source=lib/postgres.sh
source "$repo/bench/lib/postgres.sh"
# shellcheck source=lib/proc.sh
source "$repo/bench/lib/proc.sh"
pin=() load_pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
[[ -n ${LOAD_CPUS:-} ]] && load_pin=(taskset -c "$LOAD_CPUS")

# The server reads standard input until it closes: hold a pipe open for the whole run.
mkfifo "$tmp/in"
exec 3<>"$tmp/in"
QOR_TEST_DATABASE_URL="postgres://qor@127.0.0.1:$pg_port/postgres?sslmode=disable" \
  "${pin[@]}" "$bench" 3600 managed <"$tmp/in" >"$tmp/peer.out" 2>"$tmp/peer.log" &
peer_pid=$!
trap 'exec 3>&-; kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 300); do  # migrations run first: up to 60 s
  [[ -s $tmp/peer.out ]] && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.2
done
[[ -s $tmp/peer.out ]] || { echo "the server did not start:" >&2; tail -n 30 "$tmp/peer.log" >&2; exit 1; }
field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$tmp/peer.out" "$1"; }
base=$(field url) db_url=$(field databaseUrl) workspace=$(field workspaceId) user=$(field userId)
agent=$(field agentId) session=$(field sessionId)
url=${base%/internal/v1/workspace/mcp}/internal/v1/runtime/managed-state/snapshot
export BENCH_SERVICE_TOKEN=$(field serviceToken) BENCH_WORKLOAD_TOKEN=$(field workloadToken) \
  BENCH_ACTOR_CONTEXT=$(field actorContext) BENCH_LIB=$repo/bench/lib

code=$(curl -s -o "$tmp/probe" -w '%{http_code}' -X POST -H "Authorization: Bearer $BENCH_SERVICE_TOKEN" \
  -H "X-QOR-Workspace-Token: $BENCH_WORKLOAD_TOKEN" -H 'Content-Type: application/json' \
  --data "{\"actor_context\":\"$BENCH_ACTOR_CONTEXT\"}" "$url")
if [[ $code != 200 ]] || ! grep -q '"sessionId"' "$tmp/probe"; then
  echo "the endpoint answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1
fi
psql_ -d "$(basename "${db_url%%\?*}")" -c "ANALYZE"
idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$peer_pid/status")

# wrk latency text ("512.00us", "1.20ms", "2.00s") to microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000
  }'
}

run_wrk() {  # name clients
  local out=$tmp/$1.wrk
  "${load_pin[@]}" wrk -t"$2" -c"$2" -d"$duration" --timeout 5s --latency \
    -s "$repo/bench/managed-state/snapshot.lua" "$url" >"$out" 2>"$tmp/$1.err"
  if grep -q "Non-2xx" "$out" || ! grep -q '^script-failures: 0$' "$out" || grep -q "Socket errors" "$out"; then
    echo "scenario $1 failed:" >&2; cat "$out" "$tmp/$1.err" >&2; exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$out") $(to_us "$(awk '$1 == "50%" {print $2}' "$out")")" \
    "$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")"
}

# Prepared statements, as the server's pooled connections keep them.
run_pgbench() {  # name clients
  local out=$tmp/$1.pgbench
  "${pin[@]}" "$pgbin/pgbench" -n -M prepared -c "$2" -j "$(( $2 < 4 ? $2 : 4 ))" -T "${duration%s}" \
    --log --log-prefix="$tmp/pglog-$1" "$db_url" -D workspace="$workspace" -D user="$user" -D agent="$agent" \
    -D session="$session" -D blank=x -f "$repo/bench/managed-state/snapshot.sql" >"$out" 2>"$tmp/$1.pgbench.err" \
    || { echo "pgbench $1 failed:" >&2; cat "$out" "$tmp/$1.pgbench.err" >&2; exit 1; }
  grep -q "number of failed transactions: 0 " "$out" || { echo "pgbench $1 had failures:" >&2; cat "$out" >&2; exit 1; }
  local tps p50 p99
  tps=$(awk '/^tps = / {print $3; exit}' "$out")
  read -r p50 p99 < <(cat "$tmp/pglog-$1".* | awk '$3 ~ /^[0-9]+$/ {print $3}' | sort -n | awk '
    { v[NR] = $1 } END { i50 = int(NR * 0.50); i99 = int(NR * 0.99); if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1
      print v[i50], v[i99] }')
  rm -f "$tmp/pglog-$1".*
  echo "$tps $p50 $p99"
}

printf '\n%s, %s cores, %s per run, cores %s\n' "$(date -u +%F)" "$(nproc)" "$duration" "${CPUS:-unpinned}"
printf '| scenario | calls/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "${ROUNDS:-1}"); do
  for clients in 1 8 32; do
    run_wrk "snapshot-$clients" "$clients" >"$tmp/res"
    read -r rps p50 p99 <"$tmp/res"
    run_pgbench "snapshot-$clients" "$clients" >"$tmp/res"
    read -r tps pg50 pg99 <"$tmp/res"
    awk -v n="$clients clients, round $round" -v a="$rps" -v b="$p50" -v c="$p99" -v d="$tps" \
      -v e="$pg50" -v f="$pg99" 'BEGIN {
      printf "| %s | %\047.0f | %.2f ms | %.2f ms | %\047.0f | %.2f ms | %.2f ms | **%.2f** |\n",
        n, a, b / 1000, c / 1000, d, e / 1000, f / 1000, a / d }'
  done
done
peak=$(peak_rss "$peer_pid")
awk -v i="$idle_rss" -v p="$peak" 'BEGIN {
  printf "\nserver memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
