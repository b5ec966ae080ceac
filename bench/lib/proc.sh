# Shared by the benchmarks that start their own server: sourced after `set -euo pipefail`.
# shellcheck source=load.sh
source "$(dirname "${BASH_SOURCE[0]}")/load.sh"

# Ends a process this script started (TERM, then waits); nothing for an empty pid.
stop_pid() {  # pid|""
  if [[ -n $1 ]]; then kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}

# A loopback port free at the time of asking.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 5 s for a 200 from url; stops the run otherwise.
wait_ok() {  # url
  for _ in $(seq 1 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]] && return 0
    sleep 0.05
  done
  echo "no 200 from $1" >&2
  exit 1
}

# Sums what `reader PID` prints over a process and its children.
sum_over_children() {  # pid reader
  local total=0 pid value
  for pid in $1 $(pgrep -P "$1" || true); do
    value=$("$2" "$pid" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
peak_kib_of() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
cpu_ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Peak resident set of a process and its children, in KiB.
peak_rss() { sum_over_children "$1" peak_kib_of; }

# CPU time (user + system) of a process and its children so far, in clock ticks.
cpu_ticks() { sum_over_children "$1" cpu_ticks_of; }

# The address a server printed as "listening <address>" in its log, waited for up to 5 s
# (or tries x 50 ms).
listening_address() {  # log [tries]
  local address=
  for _ in $(seq 1 "${2:-100}"); do
    address=$(awk '/^listening / {print $2}' "$1")
    [[ -n $address ]] && break
    sleep 0.05
  done
  [[ -n $address ]] || { echo "the server did not start:" >&2; cat "$1" >&2; exit 1; }
  echo "$address"
}

# One wrk run (two threads, the caller's connections and duration, wrk on wrk_cpus) against
# the server with pid: prints req/s, p50 and p99 (µs) and the server's CPU time per request
# (µs); stops the script when anything but 2xx came back. Keeps wrk's output in the caller's
# tmp.
server_wrk() {  # name url pid
  local out=$tmp/$1.wrk ticks0 ticks1
  ticks0=$(cpu_ticks "$3")
  taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d"$duration" --latency "$2" >"$out"
  ticks1=$(cpu_ticks "$3")
  wrk_check "$1" "$out" -
  echo "$(wrk_figures "$out") $(us_per_request $((ticks1 - ticks0)) "$(wrk_requests "$out")" %.1f)"
}

# What versus_nginx starts; stop_proxies ends it.
ours_pid=
nginx_pid=
stop_proxies() { stop_pid "$ours_pid"; stop_pid "$nginx_pid"; ours_pid= nginx_pid=; }

# One round of our server against nginx, one after the other, each alone on proxy_cpus and
# answering path with a 200 before server_wrk measures it. Ours is the command after the
# arguments (its log says "listening <address>"); nginx runs dir/nginx.conf, listening on
# nginx_address. Prints one Markdown line: round, then req/s, p50 / p99, CPU per request and
# peak RSS of each, then the throughput and p99 ratios.
versus_nginx() {  # round name path nginx_bin dir nginx_address command...
  local round=$1 name=$2 path=$3 nginx_bin=$4 dir=$5 nginx_address=$6 address ours_rss nginx_rss
  shift 6
  taskset -c "$proxy_cpus" "$@" >"$tmp/$name.log" 2>&1 &
  ours_pid=$!
  address=$(listening_address "$tmp/$name.log")
  wait_ok "http://$address$path"
  server_wrk "$name" "http://$address$path" "$ours_pid" >"$tmp/$name.res"
  ours_rss=$(peak_rss "$ours_pid")
  stop_proxies

  taskset -c "$proxy_cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  wait_ok "http://$nginx_address$path"
  server_wrk nginx "http://$nginx_address$path" "$nginx_pid" >"$tmp/nginx.res"
  nginx_rss=$(peak_rss "$nginx_pid")
  stop_proxies

  local a b c ac e f g ec
  read -r a b c ac <"$tmp/$name.res"
  read -r e f g ec <"$tmp/nginx.res"
  awk -v r="$round" -v a="$a" -v b="$b" -v c="$c" -v ac="$ac" -v d="$ours_rss" \
      -v e="$e" -v f="$f" -v g="$g" -v ec="$ec" -v h="$nginx_rss" 'BEGIN {
    printf "| %d | %\047.0f | %.2f / %.2f ms | %.0f µs | %.1f MiB | %\047.0f | %.2f / %.2f ms | %.0f µs | %.1f MiB | **%.2f** | %.2f |\n",
      r, a, b / 1000, c / 1000, ac, d / 1024, e, f / 1000, g / 1000, ec, h / 1024, a / e, c / g }'
}

# The start of an nginx configuration with one worker, in the foreground, keeping its pid,
# log and temporary files under dir; the caller writes the rest of the http block.
nginx_conf_head() {  # dir
  cat <<CONF
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
CONF
}
