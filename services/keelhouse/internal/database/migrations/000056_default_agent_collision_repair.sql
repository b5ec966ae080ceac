-- Workspaces whose "Default agent" name was already taken get their adopting agent now.
DO $$
DECLARE
  w record;
  agent_key text;
BEGIN
  FOR w IN SELECT ws.id, r.resource_name, r.pvc_name, r.generation, r.storage_gib, r.resources
           FROM workspaces ws JOIN workspace_runtimes r ON r.workspace_id = ws.id
           WHERE ws.deleted_at IS NULL
             AND NOT EXISTS (SELECT 1 FROM collaboration_pivot_rollouts p WHERE p.workspace_id = ws.id)
           ORDER BY ws.id LOOP
    agent_key := 'agt_default_' || replace(w.id::text, '-', '');
    IF EXISTS (SELECT 1 FROM agents a WHERE a.id = agent_key) THEN
      RAISE EXCEPTION 'deterministic Default agent identity is occupied by unrelated data';
    END IF;
    UPDATE agents SET name = 'Default agent (pre-pivot ' || id || ')', version = version + 1
    WHERE workspace_id = w.id AND name = 'Default agent';
    IF w.resources <> '{}' AND NOT validate_agent_runtime_resources(w.resources - 'ephemeral-storage') THEN
      RAISE EXCEPTION 'legacy runtime resources cannot be adopted safely during collision repair';
    END IF;
    INSERT INTO agents (id, workspace_id, name, description, status, migration_mode, runtime_desired_state,
                        legacy_runtime_name, memory_vault_ref, runtime_generation, runtime_storage_gib,
                        runtime_resources, created_by)
    VALUES (agent_key, w.id, 'Default agent', 'Migrated Harrow runtime', 'provisioning', 'AdoptLegacyDefault', 'Running',
            w.resource_name, w.pvc_name, greatest(w.generation, 1), w.storage_gib,
            CASE WHEN w.resources = '{}'
                 THEN '{"requests":{"cpu":"250m","memory":"1Gi"},"limits":{"cpu":"2","memory":"4Gi"}}'::jsonb
                 ELSE w.resources - 'ephemeral-storage' END,
            (SELECT m.user_id FROM workspace_memberships m WHERE m.workspace_id = w.id AND m.role = 'owner'
             ORDER BY m.created_at, m.user_id LIMIT 1));
    INSERT INTO collaboration_pivot_rollouts (workspace_id, default_agent_id, legacy_runtime_name, legacy_pvc_name, legacy_snapshot)
    SELECT w.id, agent_key, r.resource_name, r.pvc_name,
           jsonb_build_object('resourceName', r.resource_name, 'generation', r.generation,
                              'observedGeneration', r.observed_generation, 'status', r.status,
                              'desiredState', r.desired_state, 'environment', r.environment, 'storageGiB', r.storage_gib,
                              'namespace', r.namespace, 'serviceName', r.service_name,
                              'serviceAccountUid', r.service_account_uid, 'pvcName', r.pvc_name)
    FROM workspace_runtimes r WHERE r.workspace_id = w.id;
    IF NOT EXISTS (SELECT 1 FROM agents a JOIN collaboration_pivot_rollouts p
                     ON p.workspace_id = a.workspace_id AND p.default_agent_id = a.id
                   WHERE a.id = agent_key AND a.legacy_runtime_name = w.resource_name
                     AND a.memory_vault_ref = w.pvc_name AND p.legacy_runtime_name = w.resource_name) THEN
      RAISE EXCEPTION 'Default agent collision repair did not preserve exact legacy runtime identity';
    END IF;
  END LOOP;
END;
$$;
