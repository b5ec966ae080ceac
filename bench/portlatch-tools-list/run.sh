#!/usr/bin/env bash
# portlatch-tools-list: tools/list on one installation through portlatch's Server (with its
# keelhouse calls to an in-process stand-in answering from memory) against the MCP SDK's own
# stateless server answering a list of the same size; both driven by wrk with the same body
# and headers, one after the other, each pinned to the same core(s), wrk on others.
#   bench/portlatch-tools-list/run.sh  (BUILD_DIR defaults to build/main; DURATION to 20s;
#                                       TOOLS to 32; CORES to 2; WRK_CORES to 4-5;
#                                       CONNECTIONS to 32)
# Prints req/s, p50/p99 and peak RSS of both and the portlatch/SDK ratios.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
here=$repo/bench/portlatch-tools-list
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-20s}
tools=${TOOLS:-32}
cores=${CORES:-2}
wrk_cores=${WRK_CORES:-4-5}
connections=${CONNECTIONS:-32}
server_bin=$build_dir/bench/qor_bench_portlatch_tools_list
standins=$repo/tools/standins/mcp

for tool in wrk node taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[[ -d $standins/node_modules ]] || { echo "run scripts/setup (npm ci in tools/standins/mcp)" >&2; exit 1; }
[[ -x $server_bin ]] || cmake --build "$build_dir" --target qor_bench_portlatch_tools_list

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

peak_rss() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000
  }'
}
started() {  # log file: the address after "listening "
  local address=
  for _ in $(seq 1 200); do
    address=$(awk '/^listening / {print $2}' "$1")
    [[ -n $address ]] && break
    sleep 0.05
  done
  [[ -n $address ]] || { echo "server did not start: $(cat "$1")" >&2; exit 1; }
  echo "$address"
}
run_wrk() {  # name address
  local out=$tmp/$1.wrk
  taskset -c "$wrk_cores" wrk -t2 -c"$connections" -d"$duration" --latency -s "$here/list.lua" \
    "http://$2/mcp/installations/inst-1" >"$out"
  if grep -q "Non-2xx" "$out"; then echo "$1 answered errors:" >&2; cat "$out" >&2; exit 1; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$out") $(to_us "$(awk '$1 == "50%" {print $2}' "$out")") $(to_us "$(awk '$1 == "99%" {print $2}' "$out")")"
}
check() {  # address: the answer lists the tools
  curl -s -X POST "http://$1/mcp/installations/inst-1" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H 'Authorization: Bearer bench-agent-token' \
    -H 'X-QOR-Actor-Context: qor_actor_bench' -H 'MCP-Session-Id: qor_mcp_bench' \
    -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | grep -o '"name":"files.bench.tool_[0-9]*"' | wc -l
}

nproc_pinned=$(taskset -c "$cores" nproc)
taskset -c "$cores" "$server_bin" --tools "$tools" --workers "$nproc_pinned" >"$tmp/portlatch.log" 2>&1 &
pid=$!
address=$(started "$tmp/portlatch.log")
[[ $(check "$address") == "$tools" ]] || { echo "portlatch did not list $tools tools" >&2; exit 1; }
read -r p_rps p_p50 p_p99 < <(run_wrk portlatch "$address")
p_rss=$(peak_rss "$pid")
kill "$pid"; wait "$pid" || true; pid=

(cd "$standins" && exec taskset -c "$cores" node stateless_list_server.mjs "$tools") >"$tmp/sdk.log" 2>&1 &
pid=$!
address=$(started "$tmp/sdk.log")
[[ $(check "$address") == "$tools" ]] || { echo "the SDK server did not list $tools tools" >&2; exit 1; }
read -r s_rps s_p50 s_p99 < <(run_wrk sdk "$address")
s_rss=$(peak_rss "$pid")

printf '%s tools, cores %s, %s connections, %s per server\n' "$tools" "$cores" "$connections" "$duration"
printf '%-10s %12s %10s %10s %12s\n' "" "req/s" "p50 (us)" "p99 (us)" "peak RSS KiB"
printf '%-10s %12s %10s %10s %12s\n' "portlatch" "$p_rps" "$p_p50" "$p_p99" "$p_rss"
printf '%-10s %12s %10s %10s %12s\n' "sdk" "$s_rps" "$s_p50" "$s_p99" "$s_rss"
awk -v a="$p_rps" -v b="$s_rps" -v c="$p_p99" -v d="$s_p99" -v e="$p_rss" -v f="$s_rss" \
  'BEGIN { printf "ratio      throughput %.2f  p99 %.2f  rss %.2f\n", a / b, c / d, e / f }'
