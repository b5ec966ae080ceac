#!/usr/bin/env bash
# drive-upload: one 16 MiB resumable Drive upload in 256 KiB chunks through the provider
# adapter and the real HTTP client to a loopback HTTPS sink (testkit stand-in, test CA),
# against curl PUTting the same bytes in the same chunks to the same sink in the same run.
#   bench/drive-upload/run.sh   (BUILD_DIR defaults to build/main; ROUNDS to 5; CPUS, the
#                                cores both uploaders are pinned to, to 0-1; the sink runs on
#                                the others)
# Prints every round: our seconds and MiB/s, curl's, the throughput ratio, and our peak
# resident memory above its idle size as a multiple of the content. Goals: ratio at least
# 0.8, memory multiple under 3.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
rounds=${ROUNDS:-5}
cpus=${CPUS:-0-1}
sink_cpus=${SINK_CPUS:-2-3}
bench=$build_dir/bench/qor_bench_drive_upload
host=www.googleapis.com
total=$((16 << 20))
chunk=$((256 << 10))
# shellcheck source=../lib/load.sh
source "$repo/bench/lib/load.sh"

tmp=$(mktemp -d)
exec 3> >(taskset -c "$sink_cpus" "$bench" sink "$tmp")
sink_pid=$!
cleanup() { exec 3>&-; wait "$sink_pid" 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
for _ in $(seq 1 100); do [[ -s $tmp/port ]] && break; sleep 0.1; done
port=$(cat "$tmp/port")

# One curl run, one connection: the same PUTs our adapter sends (the session opening aside).
config=$tmp/curl.conf
: >"$config"
for ((i = 0; i * chunk < total; i++)); do
  first=$((i * chunk))
  last=$((first + chunk - 1))
  cat >>"$config" <<CONF
url = "https://$host/upload/drive/v3/files?uploadType=resumable&upload_id=b1"
request = "PUT"
header = "Content-Range: bytes $first-$last/$total"
header = "Content-Type: application/octet-stream"
header = "Authorization: Bearer bench-token"
data-binary = "@$tmp/$(printf 'chunk_%03d' "$i")"
cacert = "$tmp/ca.pem"
connect-to = "$host:443:127.0.0.1:$port"
output = "/dev/null"
write-out = "%{time_total}\n"
CONF
  ((first + chunk < total)) && echo next >>"$config"
done

printf '%-6s %-10s %-10s %-10s %-10s %-10s %-7s %-12s %s\n' \
  round ours_s ours_mibs plan_s curl_s curl_mibs ratio peak_kib memory_x
for round in $(seq 1 "$rounds"); do
  out=$(taskset -c "$cpus" "$bench" upload "$tmp")
  ours=$(value_of seconds "$out")
  plan=$(value_of plan_seconds "$out")
  idle=$(value_of idle_rss_kib "$out")
  peak=$(value_of peak_rss_kib "$out")
  theirs=$(taskset -c "$cpus" curl -sS --fail -K "$config" | awk '{ s += $1 } END { print s }')
  awk -v r="$round" -v o="$ours" -v l="$plan" -v c="$theirs" -v i="$idle" -v p="$peak" \
    -v t="$total" 'BEGIN {
    mib = t / 1048576
    printf "%-6s %-10.3f %-10.1f %-10.3f %-10.3f %-10.1f %-7.2f %-12d %.2f\n",
      r, o, mib / o, l, c, mib / c, c / o, p, (p - i) * 1024 / t }'
done
