-- One observation transaction of an agent whose status already matches (nothing to write).
\set n random(0, 999)
\set w :n / 20
BEGIN ISOLATION LEVEL SERIALIZABLE;
SELECT operation_generation, operation, phase, legacy_runtime_name, legacy_pvc_name, expected_pvc_uid, observed_pvc_uid, rollback_ready FROM collaboration_pivot_rollouts WHERE workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND default_agent_id = 'agt_bench_' || lpad(:n::text, 4, '0') FOR UPDATE;
SELECT version, runtime_generation, status, memory_vault_ref, pvc_uid FROM agents WHERE workspace_id = ('00000000-0000-4000-8000-0000000000' || lpad(:w::text, 2, '0'))::uuid AND id = 'agt_bench_' || lpad(:n::text, 4, '0') AND deleted_at IS NULL FOR UPDATE;
COMMIT;
