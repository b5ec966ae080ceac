# Shared by the benchmarks that drive keelhouse --internal-api against pgbench: sourced after
# `set -euo pipefail` with BENCH_NAME set. Starts a throwaway PostgreSQL (database "qor") and
# keelhouse on loopback, both stopped on exit (postgres.sh; with it proc.sh and load.sh);
# defines origin, the seeded caller (seed_caller), probe, run_wrk, run_pgbench and status_kb.
# Settings from the environment: BUILD_DIR (build/main), DURATION (30s), CONNECTIONS (64),
# PGBENCH_CLIENTS (20, the size of keelhouse's pool), PGBENCH_JOBS (pgbench's threads, 4;
# PGBENCH_CLIENTS gives it one thread per client, as keelhouse has one worker per pool
# connection), LOG_SQL=1 (log every statement, keep the
# temporary directory), PERF_DIR (a CPU profile of keelhouse per wrk run), TIDEWIRE_PORT (the
# tidewire origin keelhouse is told; a free port by default), CPUS (cores for keelhouse and
# pgbench, with taskset), LOAD_CPUS (cores for wrk) and PG_CPUS (cores for PostgreSQL), all
# unpinned by default.
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-30s}
connections=${CONNECTIONS:-64}
pg_clients=${PGBENCH_CLIENTS:-20}
keelhouse=$build_dir/services/keelhouse/cmd/server/keelhouse

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages wrk, curl)" >&2; exit 1; }
done
bench=$keelhouse
# shellcheck source=postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/postgres.sh"
psql_ -d postgres -c "CREATE DATABASE qor"
if [[ ${LOG_SQL:-0} == 1 ]]; then
  psql_ -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" -c "SELECT pg_reload_conf()" >/dev/null
fi

# --- keelhouse with the supervisor's environment (as scripts/run), secrets made up here ---
data=$tmp/data
mkdir -p "$data/keys" "$data/logs" "$data/files"
chmod 0700 "$data"
rand() { python3 -c 'import base64,os; print(base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("="))'; }
keys=$data/keys
for f in connector collaboration tickets documents rtc-secret shopify; do rand >"$keys/$f"; done
echo "qor_$(rand)" >"$keys/rtc-key"
printf '{"active_version":1,"keys":{"1":"%s"}}' \
  "$(python3 -c 'import base64,os; print(base64.b64encode(os.urandom(32)).decode())')" >"$keys/connector.json"
echo '{"providers":[]}' >"$data/oauth-providers.json"
chmod 0600 "$keys"/* "$data/oauth-providers.json"

api_port=$(free_port)
origin=http://127.0.0.1:$api_port
redirects=$(python3 - "$origin" <<'PY'
import json, sys
providers = ["shopify", "google_drive", "github", "slack_import", "gmail", "postiz", "meta_ads",
             "google_analytics", "google_ads", "higgsfield", "clickup"]
print(json.dumps({p: f"{sys.argv[1]}/api/v1/oauth/{p}/callback" for p in sorted(providers)},
                 separators=(",", ":")), end="")
PY
)
api_env=(
  "PATH=$PATH" "HOME=$data" "LANG=C.UTF-8" "QOR_NATIVE_SERVER=true"
  "QOR_DATA_DIR=$data" "QOR_BUNDLE_DIR=$build_dir"
  "QOR_ENROLLMENT_KEY=$(rand)" "QOR_ENV=development" "QOR_LOCAL_DEVELOPMENT=true"
  "HTTP_ADDR=127.0.0.1:$api_port"
  "DATABASE_URL=postgres://qor@127.0.0.1:$pg_port/qor?sslmode=disable"
  "KRATOS_PUBLIC_URL=$origin" "ALLOWED_ORIGINS=qor-app://renderer,$origin" "APP_PUBLIC_URL=$origin"
  "WS_TICKET_SIGNING_KEY=$(rand)" "CLIENT_CAPABILITY_TOKEN_KEY=$(rand)" "HARROW_TOKEN_KEY=$(rand)"
  "WORKSPACE_NAMESPACE_PREFIX=qor-ws-"
  "PORTLATCH_SERVICE_TOKEN_FILE=$keys/connector"
  "PORTLATCH_INTERNAL_URL=http://127.0.0.1:$(free_port)"
  "TIDEWIRE_SERVICE_TOKEN_FILE=$keys/collaboration"
  "TIDEWIRE_INTERNAL_URL=http://127.0.0.1:${TIDEWIRE_PORT:-$(free_port)}"
  "DOCUMENT_COLLABORATION_PUBLIC_URL=ws://127.0.0.1:$api_port/documents"
  "CONNECTOR_CREDENTIAL_KEYS_FILE=$keys/connector.json"
  "OAUTH_PROVIDERS_FILE=$data/oauth-providers.json"
  "OAUTH_RETURN_URLS=qor://connectors,qor://integrations"
  "OAUTH_PROVIDER_REDIRECTS_JSON=$redirects"
  "MAINTENANCE_SCHEDULER_TICK=5s"
)
# A benchmark's own settings (space-separated NAME=value), after the ones above.
read -r -a bench_api_env <<<"${BENCH_API_ENV:-}"
api_env+=("${bench_api_env[@]}")
"${pin[@]}" env -i "${api_env[@]}" "$keelhouse" --internal-api >"$tmp/keelhouse.log" 2>&1 &
api_pid=$!
bench_pids+=("$api_pid")
ready=
for _ in $(seq 1 300); do  # migrations run first: up to 60 s
  kill -0 "$api_pid" 2>/dev/null || break
  if [[ $(curl -s -o /dev/null -w '%{http_code}' "$origin/health/ready" || true) == 200 ]]; then ready=1; break; fi
  sleep 0.2
done
[[ -n $ready ]] || { echo "keelhouse did not become ready:" >&2; tail -n 30 "$tmp/keelhouse.log" >&2; exit 1; }

# --- the caller: a user with a device session and a membership of one workspace ---
token=qor_at_$(python3 -c 'import secrets; print(secrets.token_urlsafe(32)[:43])')
workspace=11111111-2222-4333-8444-555555555555
user=aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee
digest='\x'$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)
export BENCH_WORKSPACE=$workspace BENCH_TOKEN=$token BENCH_LIB=$repo/bench/lib
seed_caller() {  # workspace role of the caller
  psql_ -d qor -v token="$token" -v ws="$workspace" -v usr="$user" -v role="$1" <<'SQL'
BEGIN;
INSERT INTO users (id, identity_id, email, name) VALUES (:'usr', 'bench-owner', 'owner@bench.test', 'Bench Owner');
INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash,
                             access_expires_at, refresh_expires_at)
VALUES (:'usr', 'bench', sha256(convert_to(:'token', 'UTF8')), sha256(convert_to(:'token' || '-refresh', 'UTF8')),
        now() + interval '1 day', now() + interval '30 days');
INSERT INTO workspaces (id, name, slug) VALUES (:'ws', 'Bench', 'bench');
INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES (:'ws', :'usr', :'role');
COMMIT;
SQL
}

# Fail early, with the answer, when a single request of a scenario does not succeed.
probe() {  # method path [body]
  local code
  code=$(curl -s -o "$tmp/probe" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' ${3:+--data "$3"} "$origin$2")
  [[ $code == 2* ]] || { echo "probe $1 $2 answered $code: $(head -c 400 "$tmp/probe")" >&2; exit 1; }
}

# Round trips to PostgreSQL of one request while curl makes it: on the worker thread that
# answered (it sends the reply with sendmsg), each run of libpq sends (sendto) that ends in a
# receive (recvfrom) is one. The fewest of five tries, so that a background loop sharing the
# worker does not count. Empty without strace.
round_trips() {  # curl arguments
  command -v strace >/dev/null || return 0
  local best= n
  for _ in 1 2 3 4 5; do
    strace -f -qq -e trace=sendto,recvfrom,sendmsg -p "$api_pid" -o "$tmp/strace" 2>/dev/null &
    local strace_pid=$!
    sleep 0.5  # attached
    curl -s -o /dev/null "$@"
    kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
    n=$(awk '{ call = $2; sub(/\(.*/, "", call) }
      call == "sendmsg" { answered[$1] = 1 }
      call == "sendto" && last[$1] != "sendto" { trips[$1]++ }
      call == "sendto" || call == "recvfrom" { last[$1] = call }
      END { n = 0; for (t in answered) n += trips[t]; print n }' "$tmp/strace")
    if [[ -z $best || $n -lt $best ]]; then best=$n; cp "$tmp/strace" "$tmp/strace.best"; fi
  done
  echo "$best"
}

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
idle_rss=$(status_kb "$api_pid" VmRSS)

run_wrk() {  # name threads script
  local out=$tmp/$1.wrk perf_pid=
  if [[ -n ${PERF_DIR:-} ]]; then
    mkdir -p "$PERF_DIR"
    perf record -q -e cpu-clock -g -p "$api_pid" -o "$PERF_DIR/$1.data" 2>"$tmp/$1.perf.err" &
    perf_pid=$!
  fi
  local cpu0 ticks pg0 pg
  cpu0=$(cpu_ticks "$api_pid") pg0=$(pg_ticks)
  "${load_pin[@]}" wrk -t"$2" -c"$connections" -d"$duration" --timeout "${WRK_TIMEOUT:-2s}" --latency -s "$3" "$origin/" >"$out" 2>"$tmp/$1.err"
  ticks=$(( $(cpu_ticks "$api_pid") - cpu0 )) pg=$(( $(pg_ticks) - pg0 ))
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  if ! (wrk_check "$1" "$out" "$tmp/$1.err" scripted); then
    grep -E '"level":"(WARN|ERROR)"' "$tmp/keelhouse.log" | tail -n 20 >&2 || true
    exit 1
  fi
  us_per_request "$ticks" "$(wrk_requests "$out")" >"$tmp/$1.cpu"  # microseconds per request
  us_per_request "$pg" "$(wrk_requests "$out")" >"$tmp/$1.pgcpu"  # PostgreSQL's, likewise
  wrk_figures "$out"
}

# pgbench with keelhouse's statements, extended protocol (unnamed statements, as libs/pg).
run_pgbench() {  # name script [extra pgbench options]
  local name=$1 script=$2
  shift 2
  local out=$tmp/$name.pgbench pg0 pg_procs
  pg_procs=$(pgrep -c -P "$pg_pid" || true) pg0=$(pg_ticks)
  "${pin[@]}" "$pgbin/pgbench" -n -M extended -c "$pg_clients" -j "${PGBENCH_JOBS:-4}" -T "${duration%s}" -r \
    --log --log-prefix="$tmp/pglog-$name" -h 127.0.0.1 -p "$pg_port" -U qor \
    -D workspace="$workspace" -D user="$user" -D digest="$digest" \
    "$@" -f "$script" qor >"$out" 2>"$tmp/$name.pgbench.err" \
    || { echo "pgbench $name failed:" >&2; cat "$out" "$tmp/$name.pgbench.err" >&2; exit 1; }
  pg_settle "$pg_procs"
  us_per_request "$(( $(pg_ticks) - pg0 ))" \
    "$(awk '/^number of transactions actually processed:/ {print $6}' "$out")" >"$tmp/$name.pgbench.pgcpu"
  # Per-statement latencies, kept for the summary.
  awk '/^statement latencies/ {on = 1; next} on && NF {printf "  %s %s ms  %.70s\n", n, $1, substr($0, index($0, $3))}' \
    n="$name" "$out" >"$tmp/$name.statements"
  # PGBENCH_FAILURES_OK=1: a baseline whose retries can run out reports its failures
  # ("$tmp/$name.pgfail") instead of stopping the run.
  if [[ ${PGBENCH_FAILURES_OK:-0} == 1 ]]; then
    awk '/^number of failed transactions:/ {print $5}' "$out" >"$tmp/$name.pgfail"
  else
    pgbench_check "$name" "$out" "$tmp/$name.pgbench.err"
  fi
  echo "$(pgbench_tps "$out") $(pgbench_percentiles "$tmp/pglog-$name")"
}
