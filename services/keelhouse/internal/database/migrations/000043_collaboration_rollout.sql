-- Per-agent runtimes: each legacy workspace runtime is adopted by a "Default agent".
ALTER TABLE agents
  ADD COLUMN migration_mode text NOT NULL DEFAULT 'None'
    CONSTRAINT agents_migration_mode_check CHECK (migration_mode IN ('None', 'AdoptLegacyDefault')),
  ADD COLUMN legacy_runtime_name text NOT NULL DEFAULT '',
  ADD COLUMN runtime_desired_state text NOT NULL DEFAULT 'Stopped'
    CONSTRAINT agents_runtime_desired_state_check CHECK (runtime_desired_state IN ('Running', 'Stopped')),
  ADD COLUMN runtime_storage_gib integer NOT NULL DEFAULT 10
    CONSTRAINT agents_runtime_storage_gib_check CHECK (runtime_storage_gib BETWEEN 10 AND 25);

CREATE TABLE collaboration_pivot_rollouts (
  workspace_id uuid PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  default_agent_id text NOT NULL,
  legacy_runtime_name text NOT NULL,
  legacy_pvc_name text NOT NULL DEFAULT '',
  legacy_snapshot jsonb NOT NULL DEFAULT '{}',
  phase text NOT NULL DEFAULT 'pending'
    CHECK (phase IN ('pending', 'legacy_stopped', 'adopting', 'ready', 'rollback_ready', 'verified', 'blocked')),
  expected_pvc_uid text NOT NULL DEFAULT '',
  observed_pvc_uid text NOT NULL DEFAULT '',
  rollback_ready boolean NOT NULL DEFAULT false,
  verified_at timestamptz,
  recovery_until timestamptz NOT NULL DEFAULT now() + interval '30 days',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (workspace_id, default_agent_id) REFERENCES agents(workspace_id, id),
  CONSTRAINT collaboration_pivot_rollout_uid_match CHECK (
    observed_pvc_uid = '' OR (expected_pvc_uid <> '' AND observed_pvc_uid = expected_pvc_uid)),
  CONSTRAINT collaboration_pivot_rollout_cleanup_gate CHECK (verified_at IS NULL OR (phase = 'verified' AND rollback_ready))
);
CREATE TRIGGER collaboration_pivot_rollouts_set_updated_at BEFORE UPDATE ON collaboration_pivot_rollouts
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE VIEW collaboration_pivot_cleanup_blockers AS
  SELECT workspace_id, phase, recovery_until, rollback_ready, expected_pvc_uid, observed_pvc_uid
  FROM collaboration_pivot_rollouts
  WHERE phase <> 'verified' OR NOT rollback_ready OR recovery_until > now()
     OR expected_pvc_uid = '' OR observed_pvc_uid <> expected_pvc_uid;

INSERT INTO agents (id, workspace_id, name, description, status, migration_mode, runtime_desired_state,
                    legacy_runtime_name, memory_vault_ref, runtime_generation, runtime_storage_gib, created_by)
SELECT 'agt_default_' || replace(w.id::text, '-', ''), w.id, 'Default agent', 'Migrated Harrow runtime', 'provisioning',
       'AdoptLegacyDefault', 'Running', r.resource_name, r.pvc_name, greatest(r.generation, 1), r.storage_gib,
       (SELECT m.user_id FROM workspace_memberships m WHERE m.workspace_id = w.id AND m.role = 'owner'
        ORDER BY m.created_at, m.user_id LIMIT 1)
FROM workspaces w JOIN workspace_runtimes r ON r.workspace_id = w.id
WHERE w.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM collaboration_pivot_rollouts p WHERE p.workspace_id = w.id)
ON CONFLICT DO NOTHING;
INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, legacy_runtime_name, legacy_pvc_name, legacy_snapshot)
SELECT w.id, 'agt_default_' || replace(w.id::text, '-', ''), r.resource_name, r.pvc_name,
       jsonb_build_object('resourceName', r.resource_name, 'generation', r.generation,
                          'observedGeneration', r.observed_generation, 'status', r.status,
                          'desiredState', r.desired_state, 'environment', r.environment, 'storageGiB', r.storage_gib,
                          'namespace', r.namespace, 'serviceName', r.service_name,
                          'serviceAccountUid', r.service_account_uid, 'pvcName', r.pvc_name)
FROM workspaces w JOIN workspace_runtimes r ON r.workspace_id = w.id
WHERE w.deleted_at IS NULL
  AND EXISTS (SELECT 1 FROM agents a WHERE a.id = 'agt_default_' || replace(w.id::text, '-', '') AND a.workspace_id = w.id)
ON CONFLICT (workspace_id) DO NOTHING;
