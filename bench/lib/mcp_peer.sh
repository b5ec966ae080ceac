# Shared by the benchmarks that drive keelhouse_workspace_mcp_peer against pgbench: sourced
# after `set -euo pipefail` with repo, build_dir, duration and BENCH_NAME set, and PEER_MODE
# (the peer's mode; empty for the plain one). Starts PostgreSQL (postgres.sh) and the peer
# on a fresh database, both stopped on exit, and waits for the peer's line of JSON; defines
# field (a member of that line), db_url, workspace and user, and exports the peer's tokens
# (BENCH_SERVICE_TOKEN, BENCH_WORKLOAD_TOKEN, BENCH_ACTOR_CONTEXT) and BENCH_LIB.
bench=${PEER_BIN:-$build_dir/services/keelhouse/internal/httpapi/keelhouse_workspace_mcp_peer}
command -v wrk >/dev/null || { echo "missing wrk (Debian package wrk)" >&2; exit 1; }
# shellcheck source=postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/postgres.sh"

# The peer reads standard input until it closes: hold a pipe open for the whole run.
mkfifo "$tmp/in"
exec 3<>"$tmp/in"
QOR_TEST_DATABASE_URL="postgres://qor@127.0.0.1:$pg_port/postgres?sslmode=disable" \
  "${pin[@]}" "$bench" 3600 ${PEER_MODE:+"$PEER_MODE"} <"$tmp/in" >"$tmp/peer.out" 2>"$tmp/peer.log" &
peer_pid=$!
bench_pids+=("$peer_pid")
for _ in $(seq 1 300); do  # migrations run first: up to 60 s
  [[ -s $tmp/peer.out ]] && break
  kill -0 "$peer_pid" 2>/dev/null || break
  sleep 0.2
done
[[ -s $tmp/peer.out ]] || { echo "the server did not start:" >&2; tail -n 30 "$tmp/peer.log" >&2; exit 1; }
field() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$tmp/peer.out" "$1"; }
db_url=$(field databaseUrl) workspace=$(field workspaceId) user=$(field userId)
BENCH_SERVICE_TOKEN=$(field serviceToken) BENCH_WORKLOAD_TOKEN=$(field workloadToken)
BENCH_ACTOR_CONTEXT=$(field actorContext)
export BENCH_SERVICE_TOKEN BENCH_WORKLOAD_TOKEN BENCH_ACTOR_CONTEXT BENCH_LIB=$repo/bench/lib

# A POST to url with the peer's tokens and body: the answer in $tmp/probe, its status printed.
peer_post() {  # url body
  curl -s -o "$tmp/probe" -w '%{http_code}' -X POST -H "Authorization: Bearer $BENCH_SERVICE_TOKEN" \
    -H "X-QOR-Workspace-Token: $BENCH_WORKLOAD_TOKEN" -H 'Content-Type: application/json' \
    --data "$2" "$1"
}

# wrk against url with script, one connection a client.
peer_wrk() {  # name clients script url timeout
  local out=$tmp/$1.wrk
  "${load_pin[@]}" wrk -t"$2" -c"$2" -d"$duration" --timeout "$5" --latency -s "$3" "$4" \
    >"$out" 2>"$tmp/$1.err"
  wrk_check "$1" "$out" "$tmp/$1.err" scripted
  wrk_figures "$out"
}

# pgbench with prepared statements, as the peer's pooled connections keep them, on its database.
peer_pgbench() {  # name clients script [pgbench options]
  local name=$1 clients=$2 script=$3 out=$tmp/$1.pgbench
  shift 3
  "${pin[@]}" "$pgbin/pgbench" -n -M prepared -c "$clients" -j "$(( clients < 4 ? clients : 4 ))" \
    -T "${duration%s}" --log --log-prefix="$tmp/pglog-$name" "$db_url" -D workspace="$workspace" \
    -D user="$user" -D blank=x "$@" -f "$script" >"$out" 2>"$tmp/$name.pgbench.err" \
    || { echo "pgbench $name failed:" >&2; cat "$out" "$tmp/$name.pgbench.err" >&2; exit 1; }
  pgbench_check "$name" "$out" "$tmp/$name.pgbench.err"
  echo "$(pgbench_tps "$out") $(pgbench_percentiles "$tmp/pglog-$name")"
}

# The whole report: an untimed load of WARMUP (3s), then ROUNDS (1) rounds of 1, 8 and 32
# clients, wrk then pgbench each, and the peer's idle and peak memory.
peer_report() {  # scenario url wrk-script wrk-timeout pgbench-script [pgbench options]
  local scenario=$1 url=$2 lua=$3 timeout=$4 sql=$5 idle_rss peak round clients
  shift 5
  idle_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$peer_pid/status")
  # pgbench opens its connections before its timed run; the peer's pool opens its own (and
  # prepares its statements on each) under the first load, so that load is not timed.
  "${load_pin[@]}" wrk -t8 -c32 -d"${WARMUP:-3s}" --timeout "$timeout" -s "$lua" "$url" \
    >/dev/null 2>&1 || true
  printf '\n%s, %s cores, %s per run, cores %s\n' "$(date -u +%F)" "$(nproc)" "$duration" "${CPUS:-unpinned}"
  printf '| scenario | calls/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio |\n'
  printf '|---|---|---|---|---|---|---|---|\n'
  for round in $(seq 1 "${ROUNDS:-1}"); do
    for clients in 1 8 32; do
      peer_wrk "$scenario-$clients" "$clients" "$lua" "$url" "$timeout" >"$tmp/res"
      read -r rps p50 p99 <"$tmp/res"
      peer_pgbench "$scenario-$clients" "$clients" "$sql" "$@" >"$tmp/res"
      read -r tps pg50 pg99 <"$tmp/res"
      row "$clients clients, round $round" "$rps" "$p50" "$p99" "$tps" "$pg50" "$pg99"
    done
  done
  peak=$(peak_rss "$peer_pid")
  awk -v i="$idle_rss" -v p="$peak" 'BEGIN {
    printf "\nserver memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
}
