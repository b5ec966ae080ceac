#!/usr/bin/env bash
# message-page: GET ".../direct-messages/{conversationID}/messages?limit=50" of a direct
# conversation whose 50 messages each carry two reactions, an attachment and a mention,
# against pgbench running the statements keelhouse runs for that request.
#   bench/message-page.sh    (BUILD_DIR defaults to build/main; DURATION to 30s; CONNECTIONS
#                             to 64; PGBENCH_CLIENTS to 20, the size of keelhouse's pool;
#                             PGBENCH_MODE, pgbench's protocol, to prepared; ROUNDS, wrk
#                             then pgbench each, to 1; PGBENCH_SCRIPT to message-page/
#                             request.sql; CPUS and LOAD_CPUS as bench/lib)
# One throwaway PostgreSQL and keelhouse --internal-api on loopback. Prints req/s, p50/p99 and
# the keelhouse/pgbench ratio. Any reply that is not a 2xx page ending with the last message
# fails the run.
set -euo pipefail

BENCH_NAME=message-page
scripts=$(cd "$(dirname "$0")" && pwd)/message-page
# shellcheck source=lib/keelhouse.sh
source "$(dirname "$0")/lib/keelhouse.sh"

seed_caller member
conversation=cnv_bench
other=bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee
psql_ -d qor -v ws="$workspace" -v usr="$user" -v other="$other" -v cnv="$conversation" <<'SQL'
BEGIN;
INSERT INTO users (id, identity_id, email, name)
VALUES (:'other', 'bench-other', 'other@bench.test', 'Other');
INSERT INTO workspace_memberships (workspace_id, user_id, role) VALUES (:'ws', :'other', 'member');
INSERT INTO conversations (id, workspace_id, kind, title, created_by)
VALUES (:'cnv', :'ws', 'direct', 'Bench', :'usr');
INSERT INTO conversation_memberships (workspace_id, conversation_id, user_id)
VALUES (:'ws', :'cnv', :'usr'), (:'ws', :'cnv', :'other');
INSERT INTO messages (id, workspace_id, conversation_id, author_user_id, body, created_at, updated_at)
SELECT 'msg_bench_' || lpad(s::text, 3, '0'), :'ws', :'cnv',
       CASE WHEN s % 2 = 0 THEN :'usr'::uuid ELSE :'other'::uuid END,
       'Message number ' || s || ' of the bench conversation',
       now() - make_interval(secs => 100 - s), now() - make_interval(secs => 100 - s)
FROM generate_series(1, 50) AS s;
INSERT INTO message_reactions (workspace_id, message_id, user_id, emoji)
SELECT :'ws', m.id, u.id, e.emoji
FROM messages m, (VALUES (:'usr'::uuid), (:'other'::uuid)) AS u(id), (VALUES ('+1'), ('tada')) AS e(emoji)
WHERE m.conversation_id = :'cnv' AND (e.emoji = '+1' OR u.id = :'usr'::uuid);
INSERT INTO message_attachments (workspace_id, message_id, storage_key, file_name, mime_type, size_bytes, metadata)
SELECT :'ws', id, 'objects/' || id, 'notes.txt', 'text/plain', 1234, '{"purpose":"attachment"}'
FROM messages WHERE conversation_id = :'cnv';
INSERT INTO message_mentions (workspace_id, message_id, user_id)
SELECT :'ws', id, :'other' FROM messages WHERE conversation_id = :'cnv';
COMMIT;
ANALYZE;
SQL
export BENCH_CONVERSATION=$conversation
probe GET "/api/v1/workspaces/$workspace/direct-messages/$conversation/messages?limit=50"
grep -q '"msg_bench_050"' "$tmp/probe" || { echo "the probe page is short: $(head -c 300 "$tmp/probe")" >&2; exit 1; }

page_path="/api/v1/workspaces/$workspace/direct-messages/$conversation/messages?limit=50"
trips=$(round_trips -H "Authorization: Bearer $token" "$origin$page_path")
ids="{$(seq -f 'msg_bench_%03g' -s, 1 50)}"

printf '\n%s, %s cores, %s connections to keelhouse, %s pgbench clients, %s per run, cores %s\n' \
  "$(date -u +%F)" "$(nproc)" "$connections" "$pg_clients" "$duration" "${CPUS:-unpinned}"
printf '| scenario | keelhouse req/s | p50 | p99 | pgbench tx/s | pgbench p50 | pgbench p99 | ratio | CPU per request |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for round in $(seq 1 "${ROUNDS:-1}"); do
  run_wrk page 4 "$scripts/page.lua" >"$tmp/page.res"
  read -r p_rps p_p50 p_p99 <"$tmp/page.res"
  # Prepared, as keelhouse runs its pipelines; PGBENCH_MODE=extended plans every statement anew.
  run_pgbench page "${PGBENCH_SCRIPT:-$scripts/request.sql}" -M "${PGBENCH_MODE:-prepared}" \
    -D conversation="$conversation" -D ids="$ids" >"$tmp/page.res"
  read -r p_tps p_pg50 p_pg99 <"$tmp/page.res"
  printf '%s %s us |\n' "$(row "P $round" "$p_rps" "$p_p50" "$p_p99" "$p_tps" "$p_pg50" "$p_pg99")" \
    "$(cat "$tmp/page.cpu")"
done
peak_rss=$(status_kb "$api_pid" VmHWM)

printf '\nkeelhouse round trips to PostgreSQL per request: %s\n' "${trips:-unknown (no strace)}"
awk -v i="$idle_rss" -v p="$peak_rss" 'BEGIN {
  printf "keelhouse memory: idle VmRSS %.1f MiB, peak VmHWM %.1f MiB\n", i / 1024, p / 1024 }'
