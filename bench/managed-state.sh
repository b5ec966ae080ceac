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
BENCH_NAME=managed-state PEER_MODE=managed
# shellcheck source=lib/mcp_peer.sh
source "$repo/bench/lib/mcp_peer.sh"
agent=$(field agentId) session=$(field sessionId)
base=$(field url)
url=${base%/internal/v1/workspace/mcp}/internal/v1/runtime/managed-state/snapshot

code=$(peer_post "$url" "{\"actor_context\":\"$BENCH_ACTOR_CONTEXT\"}")
if [[ $code != 200 ]] || ! grep -q '"sessionId"' "$tmp/probe"; then
  echo "the endpoint answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1
fi
psql_ -d "$(basename "${db_url%%\?*}")" -c "ANALYZE"

peer_report snapshot "$url" "$repo/bench/managed-state/snapshot.lua" 5s \
  "$repo/bench/managed-state/snapshot.sql" -D agent="$agent" -D session="$session"
