#!/usr/bin/env bash
# Compares two builds of qor_bench_net_hello under the net-hello load, interleaved so that
# the drift of a shared machine hits both alike (no nginx; run.sh gives the ratio to it).
#   bench/net-hello/ab.sh OLD_BINARY NEW_BINARY [ROUNDS=4] [DURATION=5s]
# WORKERS overrides the worker count (4). Prints one "old|new req/s p99" line per run.
set -euo pipefail

old=$1
new=$2
rounds=${3:-4}
duration=${4:-5s}
workers=${WORKERS:-4}
tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

run() {  # name binary
  "$2" --address 127.0.0.1:0 --network-threads 1 --workers "$workers" >"$tmp/server.log" &
  pid=$!
  local address=
  for _ in $(seq 1 100); do
    address=$(awk '/^listening / {print $2}' "$tmp/server.log")
    [[ -n $address ]] && break
    sleep 0.05
  done
  [[ -n $address ]] || { echo "$1 did not start" >&2; exit 1; }
  wrk -t2 -c64 -d"$duration" --latency "http://$address/" >"$tmp/wrk"
  kill "$pid"
  wait "$pid" || true
  pid=
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk")
  echo "$1 $rps $p99"
}

for _ in $(seq 1 "$rounds"); do
  run old "$old"
  run new "$new"
done
