# Shared by the benchmarks that start their own server: sourced after `set -euo pipefail`.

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

# The address a server printed as "listening <address>" in its log, waited for up to 5 s.
listening_address() {  # log
  local address=
  for _ in $(seq 1 100); do
    address=$(awk '/^listening / {print $2}' "$1")
    [[ -n $address ]] && break
    sleep 0.05
  done
  [[ -n $address ]] || { echo "the server did not start:" >&2; cat "$1" >&2; exit 1; }
  echo "$address"
}


# One wrk run against a proxy: prints req/s, p50 and p99 (µs) and the proxy's CPU time per
# request (µs); stops the script when anything but 2xx came back. Uses the caller's tmp,
# wrk_cpus, connections, duration and to_us.
proxy_wrk() {  # name url pid
  local out=$tmp/$1.wrk ticks0 ticks1
  ticks0=$(cpu_ticks "$3")
  taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d"$duration" --latency "$2" >"$out"
  ticks1=$(cpu_ticks "$3")
  if grep -q -e "Non-2xx" -e "Socket errors" "$out"; then echo "$1 answered errors:" >&2; cat "$out" >&2; exit 1; fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' "$out") $(to_us "$(awk '$1 == "50%" {print $2}' "$out")") \
$(to_us "$(awk '$1 == "99%" {print $2}' "$out")") \
$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" -v n="$(awk '/requests in/ {print $1}' "$out")" \
  'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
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
