#!/usr/bin/env bash
# tidewire-store: tidewire's event append and outbox cycle against PostgreSQL's own cost for
# the same statements.
#   bench/tidewire-store.sh   (BUILD_DIR defaults to build/main; SECONDS_PER_RUN to 20;
#                              CLIENTS to 4, the workers of ours and pgbench's clients;
#                              CORES to 0-1, the CPUs both clients are pinned to)
# One throwaway PostgreSQL with keelhouse's schema (its migration files applied by psql), one
# seeded workspace and user. A cycle is 100 event appends (each: workspace event lock, event
# insert, outbox insert, commit), one claim of up to 100 outbox rows and a mark per row.
# Ours runs PostgresStore through qor_bench_tidewire_store; pgbench runs a generated script
# with the same statements. Prints events/s, p50/p99 per cycle and the ratio.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$repo/build/main}
duration=${SECONDS_PER_RUN:-20}
clients=${CLIENTS:-4}
# Ours and pgbench get the same CPUs; the database server is shared by both.
cores=${CORES:-0-1}
bench=$build_dir/bench/qor_bench_tidewire_store
BENCH_NAME=tidewire-store
# shellcheck source=lib/postgres.sh
source "$repo/bench/lib/postgres.sh"
db_url=$(new_database qor)
for f in "$repo"/services/keelhouse/internal/database/migrations/*.sql; do
  psql_ -d qor -1 -f "$f" >/dev/null
done
workspace=$(psql_ -d qor -tA -c "INSERT INTO workspaces (name, slug) VALUES ('Bench', 'bench') RETURNING id")
user=$(psql_ -d qor -tA -c "INSERT INTO users (identity_id, email) VALUES ('bench', 'bench@example.test') RETURNING id")

# The pgbench cycle: the statements PostgresStore sends, one client's ids made from its
# client id and a per-client counter.
python3 - "$tmp/cycle.sql" <<'PY'
import sys
lines = [r"\set it :it + 1"]
for k in range(100):
    eid = f"'evt_pg_' || :client_id || '_' || :it || '_{k}'"
    lines += [
        "BEGIN;",
        "SELECT pg_advisory_xact_lock(hashtextextended(:lock_prefix || :workspace::uuid::text, 0));",
        "INSERT INTO collaboration_events (id, workspace_id, project_id, channel_id, conversation_id, "
        "scope_kind, scope_id, event_type, aggregate_type, aggregate_id, aggregate_version, actor_user_id, "
        f"occurred_at, payload) VALUES ({eid}, :workspace::uuid, NULL, NULL, NULL, 'workspace', :workspace, "
        f"'work_item.updated', 'work_item', {eid}, 1, :user::uuid, now(), '{{\"title\":\"bench\"}}'::jsonb) "
        "ON CONFLICT (id) DO NOTHING;",
        "INSERT INTO collaboration_event_outbox (event_id, workspace_id, subject, payload) VALUES "
        f"({eid}, :workspace::uuid, 'qx.collaboration.events.' || :workspace, "
        f"('{{\"id\":\"' || {eid} || '\",\"workspaceId\":\"' || :workspace || '\",\"scopeKind\":\"workspace\","
        f"\"scopeId\":\"' || :workspace || '\",\"type\":\"work_item.updated\",\"aggregateType\":\"work_item\","
        f"\"aggregateId\":\"' || {eid} || '\",\"aggregateVersion\":1,\"actorUserId\":\"' || :user || '\","
        f"\"timestamp\":\"2026-01-01T00:00:00.123456789Z\",\"payload\":{{\"title\":\"bench\"}}}}')::jsonb) "
        "ON CONFLICT (event_id) DO NOTHING;",
        "COMMIT;",
    ]
lines.append(
    "WITH due AS (SELECT event_id FROM collaboration_event_outbox WHERE published_at IS NULL "
    "AND available_at <= now() AND (lease_expires_at IS NULL OR lease_expires_at <= now()) "
    "ORDER BY available_at, event_id LIMIT 100 FOR UPDATE SKIP LOCKED) "
    "UPDATE collaboration_event_outbox o SET lease_owner = 'rtg_pg_' || :client_id, "
    "lease_expires_at = now() + interval '15 seconds', attempt_count = o.attempt_count + 1 "
    "FROM due WHERE o.event_id = due.event_id RETURNING o.event_id, o.subject, o.payload::text;")
for k in range(100):
    eid = f"'evt_pg_' || :client_id || '_' || :it || '_{k}'"
    lines.append(
        "UPDATE collaboration_event_outbox SET published_at = now(), lease_owner = NULL, "
        f"lease_expires_at = NULL, last_error = '' WHERE event_id = {eid} AND published_at IS NULL "
        "AND (lease_owner = 'rtg_pg_' || :client_id);")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY

read -r cycles events p50 p99 secs < <(DATABASE_URL=$db_url WORKSPACE=$workspace USER_ID=$user \
  THREADS=$clients SECONDS=$duration taskset -c "$cores" "$bench")
ours_eps=$(awk -v e="$events" -v s="$secs" 'BEGIN { printf "%.0f", e / s }')

taskset -c "$cores" "$pgbin/pgbench" -n -M extended -c "$clients" -j "$clients" -T "$duration" \
  --log --log-prefix="$tmp/pglog" -h 127.0.0.1 -p "$pg_port" -U qor \
  -D workspace="$workspace" -D user="$user" -D it=0 -D lock_prefix=qor:collaboration-events: \
  -f "$tmp/cycle.sql" qor >"$tmp/pgbench.out" 2>"$tmp/pgbench.err" \
  || { cat "$tmp/pgbench.out" "$tmp/pgbench.err" >&2; exit 1; }
pg_tps=$(pgbench_tps "$tmp/pgbench.out")
read -r pg50 pg99 < <(pgbench_percentiles "$tmp/pglog")

printf '\n%s, clients pinned to CPUs %s, %s workers / pgbench clients, %ss per run, cycle = 100 appends + claim + marks\n' \
  "$(date -u +%F)" "$cores" "$clients" "$duration"
printf '| | events/s | cycle p50 | cycle p99 |\n|---|---|---|---|\n'
awk -v e="$ours_eps" -v a="$p50" -v b="$p99" 'BEGIN { printf "| tidewire | %.0f | %.1f ms | %.1f ms |\n", e, a / 1000, b / 1000 }'
awk -v t="$pg_tps" -v a="$pg50" -v b="$pg99" 'BEGIN { printf "| pgbench | %.0f | %.1f ms | %.1f ms |\n", t * 100, a / 1000, b / 1000 }'
awk -v e="$ours_eps" -v t="$pg_tps" 'BEGIN { printf "\nratio (tidewire / pgbench events/s): **%.2f**\n", e / (t * 100) }'
