# Shared by the benchmarks that start their own server: sourced after `set -euo pipefail`.

# Peak resident set of a process and its children, in KiB.
peak_rss() {  # pid
  local total=0 pid kb
  for pid in $1 $(pgrep -P "$1" || true); do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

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

# CPU time (user + system) of a process and its children so far, in clock ticks.
cpu_ticks() {  # pid
  local total=0 pid t
  for pid in $1 $(pgrep -P "$1" || true); do
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
