#!/usr/bin/env bash
# realtime-fanout: tidewire's event fan-out against its ceiling, keelhouse's authorization
# callback (each delivered frame costs one such exchange).
#   bench/realtime-fanout.sh   (BUILD_DIR defaults to build/main; SOCKETS 100, EVENTS 2000,
#                               IDLE 1000; DURATION and CONNECTIONS for wrk as lib/keelhouse.sh)
# One throwaway PostgreSQL, keelhouse --internal-api and qor-tidewire (with its own
# nats-server) on loopback, one seeded workspace. SOCKETS realtime sockets on it, EVENTS
# events appended with their outbox rows: frames per second and p50/p99 from the append to
# the frame. Then wrk posts the same authorization body to keelhouse's /internal/v1/authorize.
# Last, IDLE idle sockets: tidewire's thread count and resident memory before and after.
set -euo pipefail

BENCH_NAME=realtime-fanout
scripts=$(cd "$(dirname "$0")" && pwd)/realtime-fanout
# shellcheck source=lib/proc.sh
source "$(dirname "$0")/lib/proc.sh"
TIDEWIRE_PORT=$(free_port)
export TIDEWIRE_PORT
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"
tidewire_bin=$build_dir/services/tidewire/cmd/server/qor-tidewire
driver=$build_dir/bench/qor_bench_realtime_fanout
for f in "$tidewire_bin" "$driver"; do
  [[ -x $f ]] || { echo "build first: ninja -C $build_dir qor-tidewire qor_bench_realtime_fanout" >&2; exit 1; }
done
seed_caller owner

tidewire_origin=http://127.0.0.1:$TIDEWIRE_PORT
env -i "PATH=$PATH" "HOME=$data" "LANG=C.UTF-8" "QOR_NATIVE_SERVER=true" \
  "HTTP_ADDR=127.0.0.1:$TIDEWIRE_PORT" \
  "DATABASE_URL=postgres://qor@127.0.0.1:$pg_port/qor?sslmode=disable" \
  "NATS_URL=nats://qor:$(rand)@127.0.0.1:$(free_port)" \
  "AUTHORIZATION_URL=$origin/internal/v1/authorize" "CLIENT_CAPABILITIES_CONTROL_URL=$origin" \
  "INTERNAL_SERVICE_TOKEN_FILE=$keys/collaboration" "TICKET_SIGNING_KEY_FILE=$keys/tickets" \
  "DOCUMENT_SIGNING_KEY_FILE=$keys/documents" "LIVEKIT_API_KEY_FILE=$keys/rtc-key" \
  "LIVEKIT_API_SECRET_FILE=$keys/rtc-secret" "LIVEKIT_PUBLIC_URL=ws://127.0.0.1:1/media" \
  "LIVEKIT_CONTROL_URL=http://127.0.0.1:$(free_port)" "HOCUSPOCUS_CONTROL_URL=http://127.0.0.1:$(free_port)" \
  "HOCUSPOCUS_CONTROL_TOKEN_FILE=$keys/documents" "ALLOWED_ORIGINS=qor-app://renderer" \
  "$tidewire_bin" >"$tmp/tidewire.log" 2>&1 &
tidewire_pid=$!
bench_pids+=("$tidewire_pid")
ready=
for _ in $(seq 1 100); do
  kill -0 "$tidewire_pid" 2>/dev/null || break
  if [[ $(curl -s -o /dev/null -w '%{http_code}' "$tidewire_origin/health/ready" || true) == 200 ]]; then ready=1; break; fi
  sleep 0.2
done
[[ -n $ready ]] || { echo "tidewire did not become ready:" >&2; tail -n 30 "$tmp/tidewire.log" >&2; exit 1; }

"$driver" "$tidewire_origin" "$keys/collaboration" \
  "postgres://qor@127.0.0.1:$pg_port/qor?sslmode=disable" "$workspace" "$user" "$tidewire_pid" \
  "${SOCKETS:-100}" "${EVENTS:-2000}" "${IDLE:-1000}" >"$tmp/driver.out"
read -r _ sockets events fps p50 p99 append_s total_s < <(grep '^fanout ' "$tmp/driver.out")
read -r _ idle threads0 threads1 rss0 rss1 hwm < <(grep '^idle ' "$tmp/driver.out")

export BENCH_TOKEN=$(cat "$keys/collaboration") BENCH_USER=$user
origin_saved=$origin
read -r a_rps a_p50 a_p99 < <(run_wrk authorize "$(( connections < 4 ? connections : 4 ))" "$scripts/authorize.lua")
origin=$origin_saved

printf '\n%s, %s cores, %s sockets x %s events (appended in %s s, all frames after %s s)\n' \
  "$(date -u +%F)" "$(nproc)" "$sockets" "$events" "$append_s" "$total_s"
printf '| measure | tidewire frames/s | p50 | p99 | keelhouse authorize req/s | p50 | p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
awk -v f="$fps" -v a="$p50" -v b="$p99" -v r="$a_rps" -v c="$a_p50" -v d="$a_p99" 'BEGIN {
  printf "| fan-out | %\047.0f | %.2f ms | %.2f ms | %\047.0f | %.2f ms | %.2f ms | **%.2f** |\n",
    f, a / 1000, b / 1000, r, c / 1000, d / 1000, f / r }'
printf '\ntidewire with %s idle sockets: threads %s -> %s, VmRSS %.1f -> %.1f MiB, peak VmHWM %.1f MiB\n' \
  "$idle" "$threads0" "$threads1" "$(echo "$rss0/1024" | bc -l)" "$(echo "$rss1/1024" | bc -l)" "$(echo "$hwm/1024" | bc -l)"
