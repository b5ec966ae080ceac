#!/usr/bin/env bash
# net-hello: our HTTP server (one network thread, one JSON route) against nginx (one worker,
# a fixed JSON return) on loopback, measured by wrk in the same run.
#   bench/net-hello/run.sh            (BUILD_DIR defaults to build/main; DURATION to 20s)
# Prints req/s, p50/p99 latency and peak RSS of both, and our/nginx ratios.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-20s}
workers=${WORKERS:-4}
server_bin=$build_dir/bench/qor_bench_net_hello
nginx_bin=${NGINX:-/usr/sbin/nginx}

for tool in wrk "$nginx_bin"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages wrk, nginx-light)" >&2; exit 1; }
done
if [[ ! -x $server_bin ]]; then
  cmake --build "$build_dir" --target qor_bench_net_hello
fi

tmp=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port nobody listens on (bash's /dev/tcp fails to connect to a free one).
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((10000 + RANDOM % 20000))  # below the ephemeral range
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

wait_ready() {  # url
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/${1##*:}) 2>/dev/null; then return; fi
    sleep 0.05
  done
  echo "server at $1 did not start" >&2
  exit 1
}

# shellcheck source=../lib/proc.sh
source "$repo/bench/lib/proc.sh"

# wrk latency text ("512.00us", "1.20ms", "2.00s") to microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000
  }'
}

run_wrk() {  # name url
  local out=$tmp/$1.wrk
  wrk -t2 -c64 -d"$duration" --latency "$2" >"$out"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
  p99=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  if grep -q "Non-2xx" "$out"; then echo "$1 answered errors:" >&2; cat "$out" >&2; exit 1; fi
  echo "$rps $p50 $p99"
}

# Our server, on a port it picks itself.
"$server_bin" --address 127.0.0.1:0 --network-threads 1 --workers "$workers" >"$tmp/server.log" &
server_pid=$!
address=$(listening_address "$tmp/server.log")
read -r our_rps our_p50 our_p99 < <(run_wrk qor "http://$address/")
our_rss=$(peak_rss "$server_pid")
kill "$server_pid"
wait "$server_pid" || true
server_pid=

# nginx with a throwaway configuration.
nport=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nport;
    location / {
      default_type application/json;
      return 200 '{"hello":"world"}';
    }
  }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
wait_ready "127.0.0.1:$nport"
read -r ng_rps ng_p50 ng_p99 < <(run_wrk nginx "http://127.0.0.1:$nport/")
ng_rss=$(peak_rss "$nginx_pid")

printf '%-8s %12s %10s %10s %12s\n' "" "req/s" "p50 (us)" "p99 (us)" "peak RSS KiB"
printf '%-8s %12s %10s %10s %12s\n' "qor" "$our_rps" "$our_p50" "$our_p99" "$our_rss"
printf '%-8s %12s %10s %10s %12s\n' "nginx" "$ng_rps" "$ng_p50" "$ng_p99" "$ng_rss"
awk -v a="$our_rps" -v b="$ng_rps" -v c="$our_p99" -v d="$ng_p99" -v e="$our_rss" -v f="$ng_rss" \
  'BEGIN { printf "ratio    throughput %.2f  p99 %.2f  rss %.2f\n", a / b, c / d, e / f }'
