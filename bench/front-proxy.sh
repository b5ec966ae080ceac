#!/usr/bin/env bash
# front-proxy: GET /health/live of keelhouse --internal-api through the front listener, against
# nginx (one worker) as a reverse proxy to the same API port, in the same run.
#   bench/front-proxy.sh   (BUILD_DIR defaults to build/main; DURATION to 20s; CONNECTIONS to
#                           64; ROUNDS to 1; PROXY_CPUS to 2, WRK_CPUS to 0,1, API_CPUS to 3-7)
# Both proxies are pinned to the same cores, the API and wrk to others. Prints req/s, p50/p99
# and peak RSS of both proxies and the front/nginx ratios for each round. Needs wrk, curl and
# nginx (Debian nginx-light), all from scripts/setup.
#   CALLGRIND=1 bench/front-proxy.sh   instead counts the front's instructions per request:
#                                      the front under valgrind's callgrind, instrumented only
#                                      over one wrk run (DURATION, 10s here; CONNECTIONS, 16
#                                      here) after a 3 s warm-up; CALLGRIND_OUT=file keeps
#                                      the profile for callgrind_annotate.
set -euo pipefail

BENCH_NAME=front-proxy
if [[ ${CALLGRIND:-0} == 1 ]]; then
  DURATION=${DURATION:-10s}
  CONNECTIONS=${CONNECTIONS:-16}
fi
DURATION=${DURATION:-20s}
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

front_bin=$build_dir/bench/qor_bench_front_proxy
nginx_bin=${NGINX:-/usr/sbin/nginx}
proxy_cpus=${PROXY_CPUS:-2}
wrk_cpus=${WRK_CPUS:-0,1}
api_cpus=${API_CPUS:-3-7}
rounds=${ROUNDS:-1}
[[ -x $nginx_bin ]] || { echo "missing nginx (Debian nginx-light)" >&2; exit 1; }
[[ -x $front_bin ]] || { echo "build it first: ninja -C $build_dir qor_bench_front_proxy" >&2; exit 1; }
taskset -a -p -c "$api_cpus" "$api_pid" >/dev/null

trap 'stop_proxies; cleanup' EXIT

if [[ ${CALLGRIND:-0} == 1 ]]; then
  command -v valgrind >/dev/null || { echo "missing valgrind" >&2; exit 1; }
  taskset -c "$proxy_cpus" valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$tmp/callgrind.out" "$front_bin" --upstream "$origin" \
    >"$tmp/front.log" 2>"$tmp/valgrind.log" &
  ours_pid=$!
  address=$(listening_address "$tmp/front.log" 600)
  wait_ok "http://$address/health/live"
  taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d3s "http://$address/health/live" >/dev/null
  callgrind_control -i on "$ours_pid" >/dev/null
  taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d"$duration" "http://$address/health/live" \
    >"$tmp/front.wrk"
  callgrind_control -i off "$ours_pid" >/dev/null
  stop_proxies
  wrk_check front "$tmp/front.wrk" -
  [[ -z ${CALLGRIND_OUT:-} ]] || cp "$tmp/callgrind.out" "$CALLGRIND_OUT"
  awk -v r="$(wrk_requests "$tmp/front.wrk")" \
      -v i="$(awk '/^totals:/ {print $2}' "$tmp/callgrind.out")" \
      'BEGIN { printf "front: %d requests, %d instructions, %.0f per request\n", r, i, i / r }'
  exit 0
fi

api_port=${origin##*:}
nport=$(free_port)
mkdir -p "$tmp/nginx"
{ nginx_conf_head "$tmp/nginx"; cat <<CONF
  upstream api {
    server 127.0.0.1:$api_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://api;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-QOR-Client-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_buffering off;
    }
  }
}
CONF
} >"$tmp/nginx/nginx.conf"

printf '| round | front req/s | front p50 / p99 | front CPU/req | front RSS | nginx req/s | nginx p50 / p99 | nginx CPU/req | nginx RSS | throughput ratio | p99 ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "$rounds"); do
  versus_nginx "$round" front /health/live "$nginx_bin" "$tmp/nginx" "127.0.0.1:$nport" \
    "$front_bin" --upstream "$origin"
done
