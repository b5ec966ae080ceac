#!/usr/bin/env bash
# front-proxy: GET /health/live of keelhouse --internal-api through the front listener, against
# nginx (one worker) as a reverse proxy to the same API port, in the same run.
#   bench/front-proxy.sh   (BUILD_DIR defaults to build/main; DURATION to 20s; CONNECTIONS to
#                           64; ROUNDS to 1; PROXY_CPUS to 2, WRK_CPUS to 0,1, API_CPUS to 3-7)
# Both proxies are pinned to the same cores, the API and wrk to others. Prints req/s, p50/p99
# and peak RSS of both proxies and the front/nginx ratios for each round. Needs wrk, curl and
# nginx (Debian nginx-light), all from scripts/setup.
set -euo pipefail

BENCH_NAME=front-proxy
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

front_pid=
nginx_pid=
stop_proxies() {
  if [[ -n $front_pid ]]; then kill -TERM "$front_pid" 2>/dev/null || true; wait "$front_pid" 2>/dev/null || true; fi
  if [[ -n $nginx_pid ]]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  front_pid= nginx_pid=
}
trap 'stop_proxies; cleanup' EXIT

# shellcheck source=lib/proc.sh
source "$repo/bench/lib/proc.sh"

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
  taskset -c "$proxy_cpus" "$front_bin" --upstream "$origin" >"$tmp/front.log" 2>&1 &
  front_pid=$!
  address=$(listening_address "$tmp/front.log")
  read -r f_rps f_p50 f_p99 f_cpu < <(proxy_wrk front "http://$address/health/live" "$front_pid")
  f_rss=$(peak_rss "$front_pid")
  stop_proxies

  taskset -c "$proxy_cpus" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$nport/health/live" || true) == 200 ]] && break
    sleep 0.05
  done
  read -r n_rps n_p50 n_p99 n_cpu < <(proxy_wrk nginx "http://127.0.0.1:$nport/health/live" "$nginx_pid")
  n_rss=$(peak_rss "$nginx_pid")
  stop_proxies

  awk -v r="$round" -v a="$f_rps" -v b="$f_p50" -v c="$f_p99" -v d="$f_rss" -v fc="$f_cpu" \
      -v e="$n_rps" -v f="$n_p50" -v g="$n_p99" -v h="$n_rss" -v nc="$n_cpu" 'BEGIN {
    printf "| %d | %\047.0f | %.2f / %.2f ms | %.0f µs | %.1f MiB | %\047.0f | %.2f / %.2f ms | %.0f µs | %.1f MiB | **%.2f** | %.2f |\n",
      r, a, b / 1000, c / 1000, fc, d / 1024, e, f / 1000, g / 1000, nc, h / 1024, a / e, c / g }'
done
