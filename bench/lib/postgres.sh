# Shared by the benchmarks that run a program of ours against pgbench on one throwaway
# PostgreSQL: sourced after `set -euo pipefail` with repo, build_dir, BENCH_NAME and bench
# (the program) set. Checks the tools, starts PostgreSQL in a temporary directory and defines
# pgbin, tmp, pg_port, psql_ and new_database, with load.sh and proc.sh. On exit, the pids the
# script added to bench_pids are stopped (last first), then PostgreSQL; the temporary
# directory is removed unless LOG_SQL=1.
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
eval "$("$repo/scripts/pg-start" "$tmp/pg")"
pg_port=$(cat "$tmp/pg/port")
psql_() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U qor "$@"; }
# Creates an empty database; prints its connection URL.
new_database() {  # name
  psql_ -d postgres -c "CREATE DATABASE $1" || return  # a command substitution ignores set -e
  echo "postgres://qor@127.0.0.1:$pg_port/$1?sslmode=disable"
}
