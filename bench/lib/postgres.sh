# Shared by the benchmarks that run a program of ours against pgbench on one throwaway
# PostgreSQL: sourced after `set -euo pipefail` with repo, build_dir, BENCH_NAME and bench
# (the program) set. Checks the tools, starts PostgreSQL in a temporary directory (stopped
# on exit) and defines pgbin, tmp, pg_port and psql_.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
for tool in "$pgbin/pgbench" "$pgbin/psql" taskset awk; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian packages postgresql, util-linux)" >&2; exit 1; }
done
[[ -x $bench ]] || { echo "build it first: ninja -C $build_dir $(basename "$bench")" >&2; exit 1; }

tmp=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
chmod 0755 "$tmp"
cleanup() { "$repo/scripts/pg-stop" "$tmp/pg"; rm -rf "$tmp"; }
trap cleanup EXIT
eval "$("$repo/scripts/pg-start" "$tmp/pg")"
pg_port=$(cat "$tmp/pg/port")
psql_() { "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U qor "$@"; }
