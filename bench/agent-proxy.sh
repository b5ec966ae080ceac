#!/usr/bin/env bash
# agent-proxy: GET /api/v1/bench through the agent proxy's ServeAs (on a libs/net server) to
# the agent runtime stand-in, against nginx (proxy_pass, one worker) to the same stand-in, in
# the same run.
#   bench/agent-proxy.sh   (BUILD_DIR defaults to build/main; DURATION to 10s; CONNECTIONS to
#                           64; ROUNDS to 2; PROXY_CPUS to 2, WRK_CPUS to 0,1, RUNTIME_CPUS to
#                           3-5; WORKERS (ours) to 4)
# Both proxies are pinned to the same cores, the stand-in and wrk to others. Prints req/s,
# p50/p99, CPU per request and peak RSS of both proxies and the ratios for every round. Needs
# wrk, curl and nginx (Debian nginx-light), all from scripts/setup.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-2}
proxy_cpus=${PROXY_CPUS:-2}
wrk_cpus=${WRK_CPUS:-0,1}
runtime_cpus=${RUNTIME_CPUS:-3-5}
workers=${WORKERS:-4}
proxy_bin=$build_dir/bench/qor_bench_agent_proxy
harrow_bin=$build_dir/tools/standins/harrow/harrow-standin
nginx_bin=${NGINX:-/usr/sbin/nginx}
for tool in wrk curl python3 "$nginx_bin"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian wrk, curl, nginx-light)" >&2; exit 1; }
done
for bin in "$proxy_bin" "$harrow_bin"; do
  [[ -x $bin ]] || { echo "build first: ninja -C $build_dir qor_bench_agent_proxy harrow-standin" >&2; exit 1; }
done

# shellcheck source=lib/proc.sh
source "$repo/bench/lib/proc.sh"

tmp=$(mktemp -d /tmp/agent-proxy.XXXXXX)
harrow_pid=
cleanup() { stop_proxies; stop_pid "$harrow_pid"; rm -rf "$tmp"; }
trap cleanup EXIT

token=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
HARROW_HTTP_PORT=0 HARROW_HTTP_TOKEN=$token taskset -c "$runtime_cpus" "$harrow_bin" >"$tmp/harrow.log" 2>&1 &
harrow_pid=$!
runtime=
for _ in $(seq 1 100); do
  runtime=$(sed -n 's/.*"msg":"harrow stand-in listening".*"address":"\([^"]*\)".*/\1/p' "$tmp/harrow.log")
  [[ -n $runtime ]] && break
  sleep 0.05
done
[[ -n $runtime ]] || { echo "the stand-in did not start:" >&2; cat "$tmp/harrow.log" >&2; exit 1; }

# nginx does what the proxy does per request that a configuration can: drop the caller's
# credentials, set the runtime token and identity headers (an actor context of the same
# length, fixed), the client address, and hide the runtime's cookies and Server header.
nport=$(free_port)
actor=$(python3 -c 'print("qor_actor_" + "a" * 220 + "." + "b" * 43)')
mkdir -p "$tmp/nginx"
{ nginx_conf_head "$tmp/nginx"; cat <<CONF
  upstream runtime {
    server $runtime;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://runtime;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "";
      proxy_set_header Cookie "";
      proxy_set_header X-Harrow-Token "$token";
      proxy_set_header X-Harrow-Handle "qora:bench-agent:workspace";
      proxy_set_header X-QOR-Workspace "6f1c2a4e-8b3d-4c5e-9f00-112233445566";
      proxy_set_header X-QOR-Agent-ID "bench-agent";
      proxy_set_header X-QOR-Agent-Token-Generation "1";
      proxy_set_header X-QOR-Agent-Service-Account "qor-agent-bench-agent";
      proxy_set_header X-QOR-Agent-Service-Account-UID "0b7e4c2a-5d1f-4e3a-9c8b-7a6f5e4d3c2b";
      proxy_set_header X-QOR-Actor-Context "$actor";
      proxy_set_header X-Forwarded-For "\$remote_addr, \$remote_addr";
      proxy_hide_header Set-Cookie;
      proxy_hide_header Server;
      add_header X-Content-Type-Options nosniff always;
      proxy_buffering off;
    }
  }
}
CONF
} >"$tmp/nginx/nginx.conf"

url_path=/api/v1/bench
printf '| round | ServeAs req/s | ServeAs p50 / p99 | ServeAs CPU/req | ServeAs RSS | nginx req/s | nginx p50 / p99 | nginx CPU/req | nginx RSS | throughput ratio | p99 ratio |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "$rounds"); do
  versus_nginx "$round" serveas "$url_path" "$nginx_bin" "$tmp/nginx" "127.0.0.1:$nport" \
    "$proxy_bin" --runtime "http://$runtime" --token "$token" --workers "$workers"
done
