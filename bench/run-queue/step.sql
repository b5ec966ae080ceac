-- One claimed step of a random queued run, with the statements of the engine: the pending
-- query and the due-schedule query once per 100 steps (a tick's page), the claim transaction
-- (its update without the due guard, so that every claim changes its row as the engine's do)
-- and the completion.
\set n random(0, 4999)
\set w :n % 50
\set page random(1, 100)
\if :page = 1
SELECT s.workspace_id::text FROM agent_schedules s WHERE s.enabled AND s.deleted_at IS NULL AND (s.next_run_at IS NULL OR s.next_run_at <= now()) AND NOT EXISTS (SELECT 1 FROM agent_automation_migrations am WHERE am.workspace_id = s.workspace_id AND am.agent_id = s.agent_id) AND EXISTS (SELECT 1 FROM agents a WHERE a.workspace_id = s.workspace_id AND a.id = s.agent_id AND a.deleted_at IS NULL) GROUP BY s.workspace_id ORDER BY min(COALESCE(s.next_run_at, s.created_at)), s.workspace_id LIMIT 100;
SELECT r.id FROM agent_runs r JOIN agent_run_dispatches d ON d.workspace_id = r.workspace_id AND d.agent_id = r.agent_id AND d.run_id = r.id LEFT JOIN workspace_memberships m ON m.workspace_id = r.workspace_id AND m.user_id = r.created_by WHERE (m.user_id IS NOT NULL OR (d.stop_requested AND EXISTS (SELECT 1 FROM workspace_memberships sm WHERE sm.workspace_id = r.workspace_id AND sm.user_id = d.stop_requested_by))) AND r.trigger_kind IN ('manual', 'mention', 'retry', 'workflow', 'scheduled') AND r.status IN ('queued', 'running') AND d.next_attempt_at <= now() AND (d.status IN ('pending', 'failed', 'dispatched') OR (d.status = 'dispatching' AND d.lease_until < now())) ORDER BY r.created_at, r.id LIMIT 100;
\endif
BEGIN;
SELECT pg_advisory_xact_lock(hashtextextended('qor:' || 'collaboration-events:' || ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid::text, 0));
SELECT r.status FROM agent_runs r JOIN agent_run_dispatches d ON d.workspace_id = r.workspace_id AND d.agent_id = r.agent_id AND d.run_id = r.id WHERE r.workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND r.agent_id = 'agt_bench_' || lpad(:w::text, 2, '0') AND r.id = 'run_bench_' || lpad(:n::text, 4, '0') FOR UPDATE OF d;
SELECT EXISTS (SELECT 1 FROM agent_runs me JOIN messages mm ON mm.workspace_id = me.workspace_id AND mm.id = me.dm_message_id JOIN agent_runs o ON o.workspace_id = me.workspace_id AND o.agent_id = me.agent_id AND o.session_id = me.session_id AND o.id <> me.id AND o.dm_message_id IS NOT NULL LEFT JOIN messages om ON om.workspace_id = o.workspace_id AND om.id = o.dm_message_id WHERE me.workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND me.agent_id = 'agt_bench_' || lpad(:w::text, 2, '0') AND me.id = 'run_bench_' || lpad(:n::text, 4, '0') AND (o.status = 'running' OR (o.status = 'queued' AND om.dm_sequence < mm.dm_sequence)));
UPDATE agent_run_dispatches d SET status = 'dispatching', attempts = attempts + 1, lease_until = now() + interval '30 seconds', last_error = '', updated_at = now() WHERE d.workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND d.agent_id = 'agt_bench_' || lpad(:w::text, 2, '0') AND d.run_id = 'run_bench_' || lpad(:n::text, 4, '0');
COMMIT;
UPDATE agent_run_dispatches SET status = 'dispatched', lease_until = NULL, last_error = '', next_attempt_at = now() + interval '1 second', updated_at = now() WHERE workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND agent_id = 'agt_bench_' || lpad(:w::text, 2, '0') AND run_id = 'run_bench_' || lpad(:n::text, 4, '0') AND status = 'dispatching';
