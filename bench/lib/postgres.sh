# Shared by the benchmarks that run a program of ours against pgbench on one throwaway
# PostgreSQL: sourced after `set -euo pipefail` with repo, build_dir, BENCH_NAME and bench
# (the program) set. Checks the tools, starts PostgreSQL in a temporary directory and defines
# pgbin, tmp, pg_port, pg_ticks, psql_ and new_database, with load.sh and proc.sh. PG_CPUS pins
# PostgreSQL (the postmaster and every backend it starts) to cores of its own with taskset;
# unpinned by default. On exit, the pids the script added to bench_pids are stopped (last
# first), then PostgreSQL; the temporary directory is removed unless LOG_SQL=1.
# shellcheck source=proc.sh
source "$(dirname "${BASH_SOURCE[0]}")/proc.sh"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
for tool in "$pgbin/pgbench" "$pgbin/psql" taskset awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages postgresql, util-linux)" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "build it first: ninja -C $build_dir $(basename "$bench")" >&2; exit 1; }

tmp=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
chmod 0755 "$tmp"
bench_pids=()
cleanup() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do stop_pid "${bench_pids[i]}"; done
  "$repo/scripts/pg-stop" "$tmp/pg"
  if [[ ${LOG_SQL:-0} == 1 ]]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
pg_pin=()
if [[ -n ${PG_CPUS:-} ]]; then pg_pin=(taskset -c "$PG_CPUS"); fi
eval "$("${pg_pin[@]}" "$repo/scripts/pg-start" "$tmp/pg")"
pg_port=$(cat "$tmp/pg/port")
pg_pid=$(head -n 1 "$tmp/pg/data/postmaster.pid")
# CPU time of PostgreSQL so far, in clock ticks: the postmaster, its live backends, and the
# backends that have ended (the postmaster's children's time, once it has reaped them).
pg_ticks() { echo $(( $(awk '{print $16 + $17}' "/proc/$pg_pid/stat") + $(cpu_ticks "$pg_pid") )); }
# Waits (up to 5 s) until PostgreSQL has at most n processes under the postmaster: backends
# whose client has just left still run, and are counted in neither sum while they end.
pg_settle() {  # n
  for _ in $(seq 1 100); do
    (( $(pgrep -c -P "$pg_pid" || true) <= $1 )) && return 0
    sleep 0.05
  done
}
psql_() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U qor "$@"; }
# Creates an empty database; prints its connection URL.
new_database() {  # name
  psql_ -d postgres -c "CREATE DATABASE $1" || return  # a command substitution ignores set -e
  echo "postgres://qor@127.0.0.1:$pg_port/$1?sslmode=disable"
}
