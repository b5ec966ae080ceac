#!/usr/bin/env bash
# workspace-mcp: a "projects" list through the workspace MCP endpoint (portlatch's service
# token, workload introspection, the actor context, the person's membership, the list) against
# pgbench running the same statements with the same number of clients.
#   bench/workspace-mcp.sh   (BUILD_DIR defaults to build/main; DURATION to 20s; ROUNDS to 1;
#                             CPUS for the server and pgbench, LOAD_CPUS for wrk, both
#                             unpinned by default)
# The server is keelhouse_workspace_mcp_peer (the real handler chain, runtime identity service
# and actor-context issuer; only the local-runtime lookup behind the workload token is its
# own), over a fresh database of a throwaway PostgreSQL, with 10 projects the owner can see.
# Scenarios: 1, 8 and 32 clients, one connection each. Prints calls/s, p50/p99, the ratio and
# the server's idle and peak resident memory.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-20s}
BENCH_NAME=workspace-mcp PEER_MODE=
# shellcheck source=lib/mcp_peer.sh
source "$repo/bench/lib/mcp_peer.sh"
url=$(field url)

call() {  # JSON-RPC request: the 200 reply, which must not be a tool error
  local code
  code=$(peer_post "$url" "{\"actorContext\":\"$BENCH_ACTOR_CONTEXT\",\"request\":$1}")
  if [[ $code != 200 ]] || grep -q '"isError":true' "$tmp/probe"; then
    echo "the endpoint answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1
  fi
}
for i in $(seq 1 10); do
  call "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"projects\",\"arguments\":{\"operation\":\"create\",\"input\":{\"slug\":\"bench-$i\",\"name\":\"Bench $i\",\"visibility\":\"public\"}}}}"
done
call '{"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"projects","arguments":{"operation":"list"}}}'
grep -q 'bench-10' "$tmp/probe" || { echo "the list misses a project: $(head -c 400 "$tmp/probe")" >&2; exit 1; }
psql_ -d "$(basename "${db_url%%\?*}")" -c "ANALYZE"

# Prepared statements: the server keeps the principal's statement prepared per connection (its
# planning alone costs about 10 ms), and pgbench cannot prepare only that one.
peer_report list "$url" "$repo/bench/workspace-mcp/projects-list.lua" 2s \
  "$repo/bench/workspace-mcp/projects-list.sql"
