-- Installations carry their capability so that tools are resolved just in time.
UPDATE connector_installations i SET capability = c.category::text
FROM connections c WHERE c.id = i.legacy_connection_id AND i.capability IS NULL;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM connector_installations WHERE capability IS NULL) THEN
    RAISE EXCEPTION 'connector installation capability backfill is incomplete';
  END IF;
END;
$$;
ALTER TABLE connector_installations
  ALTER COLUMN capability SET NOT NULL,
  ADD CONSTRAINT connector_installations_capability_check
    CHECK (capability IN ('commerce', 'files', 'social', 'ads', 'outreach', 'media'));
CREATE INDEX connector_installations_jit_scope_idx ON connector_installations (workspace_id, capability, project_id, id)
  WHERE revoked_at IS NULL AND status = 'connected';
CREATE INDEX connector_grants_jit_idx ON connector_grants (workspace_id, installation_id, agent_id) WHERE revoked_at IS NULL;
ALTER TABLE documents ADD CONSTRAINT documents_workspace_id_project_id_id_key UNIQUE (workspace_id, project_id, id);
