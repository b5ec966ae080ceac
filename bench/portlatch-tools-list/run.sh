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
cleanup() { stop_pid "$pid"; rm -rf "$tmp"; }
trap cleanup EXIT
# shellcheck source=../lib/proc.sh
source "$repo/bench/lib/proc.sh"

check() {  # address: the answer lists the tools
  curl -s -X POST "http://$1/mcp/installations/inst-1" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H 'Authorization: Bearer bench-agent-token' \
    -H 'X-QOR-Actor-Context: qor_actor_bench' -H 'MCP-Session-Id: qor_mcp_bench' \
    -d '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | grep -o '"name":"files.bench.tool_[0-9]*"' | wc -l
}
# The server just started as pid, logging to tmp/name.log: checked, measured, then stopped.
# Prints "req/s p50 p99 peak-RSS".
measure() {  # name
  local address out=$tmp/$1.wrk rss
  address=$(listening_address "$tmp/$1.log" 200)
  [[ $(check "$address") == "$tools" ]] || { echo "$1 did not list $tools tools" >&2; exit 1; }
  taskset -c "$wrk_cores" wrk -t2 -c"$connections" -d"$duration" --latency -s "$here/list.lua" \
    "http://$address/mcp/installations/inst-1" >"$out"
  wrk_check "$1" "$out" -
  rss=$(peak_rss "$pid")
  stop_pid "$pid"
  pid=
  echo "$(wrk_figures "$out") $rss"
}

nproc_pinned=$(taskset -c "$cores" nproc)
taskset -c "$cores" "$server_bin" --tools "$tools" --workers "$nproc_pinned" >"$tmp/portlatch.log" 2>&1 &
pid=$!
measure portlatch >"$tmp/res"
read -r p_rps p_p50 p_p99 p_rss <"$tmp/res"

(cd "$standins" && exec taskset -c "$cores" node stateless_list_server.mjs "$tools") >"$tmp/sdk.log" 2>&1 &
pid=$!
measure sdk >"$tmp/res"
read -r s_rps s_p50 s_p99 s_rss <"$tmp/res"

printf '%s tools, cores %s, %s connections, %s per server\n' "$tools" "$cores" "$connections" "$duration"
printf '%-10s %12s %10s %10s %12s\n' "" "req/s" "p50 (us)" "p99 (us)" "peak RSS KiB"
printf '%-10s %12s %10s %10s %12s\n' "portlatch" "$p_rps" "$p_p50" "$p_p99" "$p_rss"
printf '%-10s %12s %10s %10s %12s\n' "sdk" "$s_rps" "$s_p50" "$s_p99" "$s_rss"
awk -v a="$p_rps" -v b="$s_rps" -v c="$p_p99" -v d="$s_p99" -v e="$p_rss" -v f="$s_rss" \
  'BEGIN { printf "ratio      throughput %.2f  p99 %.2f  rss %.2f\n", a / b, c / d, e / f }'
