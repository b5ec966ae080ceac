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
cleanup() { stop_pid "$pid"; rm -rf "$tmp"; }
trap cleanup EXIT
# shellcheck source=../lib/proc.sh
source "$(dirname "$0")/../lib/proc.sh"

run() {  # name binary
  "$2" --address 127.0.0.1:0 --network-threads 1 --workers "$workers" >"$tmp/server.log" &
  pid=$!
  local address rps p99
  address=$(listening_address "$tmp/server.log")
  wrk -t2 -c64 -d"$duration" --latency "http://$address/" >"$tmp/wrk"
  stop_pid "$pid"
  pid=
  wrk_check "$1" "$tmp/wrk" -
  read -r rps _ p99 < <(wrk_figures "$tmp/wrk")
  echo "$1 $rps ${p99}us"
}

for _ in $(seq 1 "$rounds"); do
  run old "$old"
  run new "$new"
done
