#!/usr/bin/env bash
# capability-introspect: tidewire's host introspection of keelhouse (strict decode, the token
# check, the locked validation of the binding and the heartbeat it leaves) against pgbench
# running the same serializable transaction with the same number of clients.
#   bench/capability-introspect.sh   (BUILD_DIR defaults to build/main; DURATION to 20s, since
#                                     host tokens live at most a minute and every round mints
#                                     new ones; ROUNDS to 1; CPUS and LOAD_CPUS as bench/lib)
# Scenarios: 1, 8 and 32 callers on distinct hosts, and 8 callers on one host (where the
# validations queue on one row lock and lose serialization races, which keelhouse retries and
# pgbench retries with --max-tries). Prints req/s, p50/p99, the ratios and keelhouse's idle
# and peak resident memory.
set -euo pipefail

BENCH_NAME=capability-introspect
export DURATION=${DURATION:-20s} BENCH_API_ENV="CLIENT_CAPABILITY_TOKEN_TTL=1m"
scripts=$(cd "$(dirname "$0")" && pwd)/capability-introspect
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller owner
hosts=32
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
call() { probe "$@"; cat "$tmp/probe"; }  # method path [body]: the 2xx reply
base=/api/v1/workspaces/$workspace
agent=$(call POST "$base/agents" '{"name":"Bench"}' | field id)
caps=$base/client-capabilities
: >"$tmp/bindings"
for i in $(seq 1 "$hosts"); do
  session=$(call POST "$base/agents/$agent/sessions" "{\"title\":\"s$i\",\"visibility\":\"workspace\"}" | field id)
  call POST "$caps/hosts" "{\"protocol\":\"client-capabilities/1\",\"deviceId\":\"dev-$i\",\"clientInstanceId\":\"inst-$i\",\"deviceLabel\":\"Bench $i\",\"platform\":\"linux\",\"generation\":1,\"tools\":[{\"server\":\"shell\",\"name\":\"shell_exec\",\"classification\":\"mutating\"}]}" >/dev/null
  call PUT "$caps/hosts/dev-$i/consent" '{"generation":1,"consentVersion":1}' >/dev/null
  call POST "$caps/hosts/dev-$i/heartbeat" '{"generation":1}' >/dev/null
  binding=$(call POST "$caps/bindings" "{\"agentId\":\"$agent\",\"sessionId\":\"$session\",\"deviceId\":\"dev-$i\",\"generation\":1}" | field id)
  echo "$binding $session dev-$i" >>"$tmp/bindings"
done
psql_ -d qor -c "ANALYZE"
export BENCH_TIDEWIRE_TOKEN=$(cat "$keys/collaboration") BENCH_BODIES

# Fresh heartbeats and new tokens: one introspection body per host, in host order.
refresh() {
  : >"$tmp/bodies"
  while read -r binding session device; do
    call POST "$caps/hosts/$device/heartbeat" '{"generation":1}' >/dev/null
    local host_token  # not "token": that is the caller's device token
    # No python here: its start-up would let the first tokens expire before the last is made.
    host_token=$(call POST "$caps/bindings/$binding/tokens" | grep -o '"token":"[^"]*"' | cut -d'"' -f4)
    printf '{"token":"%s","workspaceId":"%s","ownerUserId":"%s","agentId":"%s","sessionId":"%s","deviceId":"%s","generation":1}\n' \
      "$host_token" "$workspace" "$user" "$agent" "$session" "$device" >>"$tmp/bodies"
  done <"$tmp/bindings"
  head -n 1 "$tmp/bodies" >"$tmp/bodies-one"
  local code
  code=$(curl -s -o "$tmp/probe" -w '%{http_code}' -X POST -H "Authorization: Bearer $BENCH_TIDEWIRE_TOKEN" \
    -H 'Content-Type: application/json' --data "$(head -n 1 "$tmp/bodies")" "$origin/internal/v1/client-capabilities/host/introspect")
  [[ $code == 200 ]] || { echo "introspection answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1; }
}

printf '\n%s, %s cores, %s per run, cores %s\n' "$(date -u +%F)" "$(nproc)" "$duration" "${CPUS:-unpinned}"
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio | CPU per request |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "${ROUNDS:-1}"); do
  for scenario in "1 distinct" "8 distinct" "32 distinct" "8 one"; do
    read -r callers spread <<<"$scenario"
    refresh
    if [[ $spread == one ]]; then BENCH_BODIES=$tmp/bodies-one; pg_hosts=1; else BENCH_BODIES=$tmp/bodies; pg_hosts=$callers; fi
    connections=$callers
    run_wrk "introspect-$callers-$spread" "$callers" "$scripts/introspect.lua" >"$tmp/res"
    read -r rps p50 p99 <"$tmp/res"
    psql_ -d qor -c "UPDATE client_capability_hosts SET last_heartbeat_at = now()" >/dev/null
    pg_clients=$callers
    run_pgbench "introspect-$callers-$spread" "$scripts/introspect.sql" -j "$(( callers < 4 ? callers : 4 ))" \
      -D hosts="$pg_hosts" -D seen=0 --max-tries=10 >"$tmp/res"
    read -r tps pg50 pg99 <"$tmp/res"
    printf '%s %s us |\n' "$(row "$callers callers, $spread host(s), round $round" "$rps" "$p50" "$p99" "$tps" "$pg50" "$pg99")" \
      "$(cat "$tmp/introspect-$callers-$spread.cpu")"
  done
done
peak_rss=$(status_kb "$api_pid" VmHWM)
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "\nkeelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
