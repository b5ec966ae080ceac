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
# At 32 clients even pgbench's 30 immediate tries can run out: its failures are reported.
export DURATION=${DURATION:-20s} BENCH_API_ENV="CLIENT_CAPABILITY_TOKEN_TTL=1m" PGBENCH_FAILURES_OK=1
scripts=$(cd "$(dirname "$0")" && pwd)/capability-introspect
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller owner
hosts=32
# The first text member of that name in a reply; no python: under load its start-up alone
# took seconds per call.
field() { grep -o "\"$1\":\"[^\"]*\"" | head -n 1 | cut -d'"' -f4; }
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

# Fresh heartbeats and new tokens: one introspection body per host, in host order. Made in
# parallel and heartbeats set last: made one by one under load, the first hosts' heartbeats
# were over 30 s old before the last token was minted.
beat_all() { psql_ -d qor -c "UPDATE client_capability_hosts SET last_heartbeat_at = now()" >/dev/null; }
refresh() {
  beat_all
  local i=0 binding session device pids=()  # a bare wait would wait for keelhouse too
  while read -r binding session device; do
    i=$((i + 1))
    curl -s -o "$tmp/mint-$i" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' "$origin$caps/bindings/$binding/tokens" >"$tmp/mint-$i.code" &
    pids+=($!)
    if (( i % 8 == 0 )); then wait "${pids[@]}"; pids=(); fi
  done <"$tmp/bindings"
  if (( ${#pids[@]} > 0 )); then wait "${pids[@]}"; fi
  : >"$tmp/bodies"
  i=0
  while read -r binding session device; do
    i=$((i + 1))
    [[ $(cat "$tmp/mint-$i.code") == 201 ]] || { echo "mint $i answered $(cat "$tmp/mint-$i.code"): $(head -c 400 "$tmp/mint-$i")" >&2; exit 1; }
    local host_token  # not "token": that is the caller's device token
    host_token=$(field token <"$tmp/mint-$i")
    printf '{"token":"%s","workspaceId":"%s","ownerUserId":"%s","agentId":"%s","sessionId":"%s","deviceId":"%s","generation":1}\n' \
      "$host_token" "$workspace" "$user" "$agent" "$session" "$device" >>"$tmp/bodies"
  done <"$tmp/bindings"
  head -n 1 "$tmp/bodies" >"$tmp/bodies-one"
  beat_all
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
    beat_all
    pg_clients=$callers
    run_pgbench "introspect-$callers-$spread" "$scripts/introspect.sql" -j "$(( callers < 4 ? callers : 4 ))" \
      -D hosts="$pg_hosts" -D seen=0 --max-tries=30 >"$tmp/res"
    read -r tps pg50 pg99 <"$tmp/res"
    awk '/number of (transactions retried|failed transactions)|total number of retries/' \
      "$tmp/introspect-$callers-$spread.pgbench" | sed "s/^/  pgbench $callers-$spread: /" >>"$tmp/retries"
    printf '%s %s us |\n' "$(row "$callers callers, $spread host(s), round $round" "$rps" "$p50" "$p99" "$tps" "$pg50" "$pg99")" \
      "$(cat "$tmp/introspect-$callers-$spread.cpu")"
  done
done
[[ -s $tmp/retries ]] && { echo; cat "$tmp/retries"; }
peak_rss=$(status_kb "$api_pid" VmHWM)
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "\nkeelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
