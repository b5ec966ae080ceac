#!/usr/bin/env bash
# event-feed: GET ".../realtime/events?limit=100" where the caller may see one event in ten,
# against pgbench running the statements keelhouse runs for that request.
#   bench/event-feed.sh    (BUILD_DIR defaults to build/main; DURATION to 30s; CONNECTIONS to
#                           64; PGBENCH_CLIENTS to 20, the size of keelhouse's pool)
# One throwaway PostgreSQL and keelhouse --internal-api on loopback. The caller is a plain
# member of a workspace with 5,000 project events: every tenth in a public project, the rest
# in a private project the caller is not in. A page of 100 visible events scans 1,000 events
# (two reads of 500), each with its own access decision. Prints req/s, p50/p99 and the
# keelhouse/pgbench ratio. Any reply that is not a full 2xx page fails the run.
set -euo pipefail

BENCH_NAME=event-feed
# A page costs a thousand access decisions: far above wrk's default 2 s on a busy machine.
WRK_TIMEOUT=${WRK_TIMEOUT:-60s}
scripts=$(cd "$(dirname "$0")" && pwd)/event-feed
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller member
public=prj_00000000000000000000000000000001
private=prj_00000000000000000000000000000002
psql_ -d qor -v ws="$workspace" -v pub="$public" -v priv="$private" <<'SQL'
BEGIN;
INSERT INTO users (id, identity_id, email, name)
VALUES ('bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'bench-writer', 'writer@bench.test', 'Writer');
INSERT INTO workspace_memberships (workspace_id, user_id, role)
VALUES (:'ws', 'bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee', 'owner');
INSERT INTO projects (id, workspace_id, slug, name, visibility)
VALUES (:'pub', :'ws', 'open', 'Open', 'public'), (:'priv', :'ws', 'closed', 'Closed', 'private');
INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, project_id, event_type,
                                  aggregate_type, aggregate_id, aggregate_version, actor_user_id)
SELECT :'ws', 'project', p, p, 'project.updated', 'project', p, s, 'bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee'
FROM (SELECT s, CASE WHEN s % 10 = 0 THEN :'pub' ELSE :'priv' END AS p
      FROM generate_series(1, 5000) AS s ORDER BY s) AS e;
COMMIT;
ANALYZE;
SQL
cursor=$(psql_ -d qor -At -c "SELECT id FROM collaboration_events ORDER BY sequence OFFSET 499 LIMIT 1")
probe GET "/api/v1/workspaces/$workspace/realtime/events?limit=100"
grep -q '"nextCursor"' "$tmp/probe" || { echo "the probe page is not full: $(head -c 300 "$tmp/probe")" >&2; exit 1; }

# One request's statements: the first page and its 500 decisions, the second page and its.
access() {  # first last
  local s
  for s in $(seq "$1" "$2"); do
    if (( s % 10 == 0 )); then sed 's/:PROJECT/:pub/' "$scripts/access.sql"; else sed 's/:PROJECT/:priv/' "$scripts/access.sql"; fi
  done | grep -v '^--'
}
{
  grep -v '^--' "$scripts/request.sql"
  access 1 500
  grep -v '^--' "$scripts/next-page.sql"
  access 501 1000
} >"$tmp/feed.sql"

idle_rss=$(status_kb "$api_pid" VmRSS)
run_wrk feed 4 "$scripts/feed.lua" >"$tmp/feed.res"
read -r f_rps f_p50 f_p99 <"$tmp/feed.res"
peak_rss=$(status_kb "$api_pid" VmHWM)
run_pgbench feed "$tmp/feed.sql" -D pub="$public" -D priv="$private" -D cursor="$cursor" >"$tmp/feed.res"
read -r f_tps f_pg50 f_pg99 <"$tmp/feed.res"

printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s per run\n' \
  "$(date -u +%F)" "$(nproc)" "$connections" "$pg_clients" "$duration"
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
row "F (event page, 1 in 10 visible)" "$f_rps" "$f_p50" "$f_p99" "$f_tps" "$f_pg50" "$f_pg99"
printf '\nkeelhouse CPU (user + system) per request: %s us\n' "$(cat "$tmp/feed.cpu")"
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "keelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
