#!/usr/bin/env bash
# net-hello: our HTTP server against nginx and h2o at equal CPU: every server pinned to the
# same cores, wrk to others, the same JSON body, interleaved rounds.
#   bench/net-hello/run.sh   (BUILD_DIR defaults to build/main, DURATION to 8s, ROUNDS to 3,
#                             CORES to 2,3, WRK_CORES to 4,5; SERVERS to "qor qor-pool nginx
#                             h2o")
# Each round runs three rows: the first core of CORES, all of CORES, and all of CORES with a
# CPU-bound process competing on them. Per row and server: req/s, p50/p99, CPU time per
# request and peak RSS, as one Markdown table line.
#   qor       the route runs on the network thread; network threads = cores
#   qor-pool  every request handed to the worker pool (one network thread, workers = cores)
#   nginx     worker_processes = cores (Debian nginx-light)
#   h2o       num-threads = cores (Debian h2o)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-8s}
rounds=${ROUNDS:-3}
cores=${CORES:-2,3}
wrk_cores=${WRK_CORES:-4,5}
servers=${SERVERS:-qor qor-pool nginx h2o}
server_bin=$build_dir/bench/qor_bench_net_hello
nginx_bin=${NGINX:-/usr/sbin/nginx}
h2o_bin=${H2O:-/usr/bin/h2o}
body='{"hello":"world"}'

for tool in wrk taskset "$nginx_bin" "$h2o_bin"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
[[ -x $server_bin ]] || { echo "build it first: ninja -C $build_dir qor_bench_net_hello" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
busy_pid=
stop() { stop_pid "$pid"; pid=; }
cleanup() {
  stop
  if [[ -n $busy_pid ]]; then kill "$busy_pid" 2>/dev/null || true; wait "$busy_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=../lib/proc.sh
source "$repo/bench/lib/proc.sh"
# server_wrk's settings: wrk on its own cores with 64 connections.
wrk_cpus=$wrk_cores connections=64

wait_port() {  # port
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "server on port $1 did not start" >&2
  exit 1
}

count_cores() {  # list such as 2,3 or 2-5
  local n=0 part
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# Starts server $1 on cores $2 with $3 threads or processes; sets pid and url.
start() {
  local name=$1 set=$2 n=$3 port
  case $name in
    qor|qor-pool)
      local args=(--address 127.0.0.1:0 --network-threads "$n" --workers 1 --never-blocks 1)
      [[ $name == qor-pool ]] && args=(--address 127.0.0.1:0 --network-threads 1 --workers "$n" --never-blocks 0)
      taskset -c "$set" "$server_bin" "${args[@]}" >"$tmp/server.log" 2>&1 &
      pid=$!
      url="http://$(listening_address "$tmp/server.log")/"
      ;;
    nginx)
      port=$(free_port)
      mkdir -p "$tmp/nginx"
      cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $n;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
      taskset -c "$set" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
      pid=$!
      wait_port "$port"
      url="http://127.0.0.1:$port/"
      ;;
    h2o)
      port=$(free_port)
      mkdir -p "$tmp/h2o"
      printf '%s' "$body" >"$tmp/h2o/hello.json"
      cat >"$tmp/h2o/h2o.conf" <<CONF
user: $(id -un)
num-threads: $n
pid-file: $tmp/h2o/h2o.pid
error-log: $tmp/h2o/error.log
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.file: $tmp/h2o/hello.json
        file.mime.setdefaulttype: application/json
CONF
      taskset -c "$set" "$h2o_bin" -c "$tmp/h2o/h2o.conf" >"$tmp/h2o/out.log" 2>&1 &
      pid=$!
      wait_port "$port"
      url="http://127.0.0.1:$port/"
      ;;
    *) echo "unknown server $name" >&2; exit 1 ;;
  esac
}

measure() {  # name row
  local rps p50 p99 cpu rss
  [[ $(curl -s "$url") == "$body" ]] || { echo "$1 answered something else" >&2; exit 1; }
  server_wrk "$1" "$url" "$pid" >"$tmp/res"
  read -r rps p50 p99 cpu <"$tmp/res"
  rss=$(peak_rss "$pid")
  awk -v r="$round" -v row="$2" -v s="$1" -v a="$rps" -v b="$p50" -v c="$p99" -v t="$cpu" -v m="$rss" 'BEGIN {
    printf "| %d | %s | %s | %\047.0f | %.2f / %.2f ms | %.1f µs | %.1f MiB |\n",
      r, row, s, a, b / 1000, c / 1000, t, m / 1024 }'
}

first_core=${cores%%[,-]*}
n_cores=$(count_cores "$cores")
rows=("1 core:$first_core:1:" "$n_cores cores:$cores:$n_cores:" "$n_cores cores + busy:$cores:$n_cores:busy")

printf '| round | cores | server | req/s | p50 / p99 | CPU per request | peak RSS |\n'
printf '|---|---|---|---|---|---|---|\n'
read -ra order <<<"$servers"
for round in $(seq 1 "$rounds"); do
  for row in "${rows[@]}"; do
    IFS=: read -r label set n busy <<<"$row"
    if [[ -n $busy ]]; then
      taskset -c "$set" sh -c 'while :; do :; done' &
      busy_pid=$!
    fi
    for name in "${order[@]}"; do
      start "$name" "$set" "$n"
      measure "$name" "$label"
      stop
    done
    if [[ -n $busy_pid ]]; then kill "$busy_pid"; wait "$busy_pid" 2>/dev/null || true; busy_pid=; fi
  done
  # Rotate the order so that no server always runs first or last in a round.
  order=("${order[@]:1}" "${order[0]}")
done
