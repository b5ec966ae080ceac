-- Soft deletion has a purge window; the purge may delete a purged workspace's audit rows.
UPDATE workspaces SET purge_after = deleted_at WHERE deleted_at IS NOT NULL AND purge_after IS NULL;
ALTER TABLE workspaces ADD CONSTRAINT workspaces_deletion_window CHECK (
  (deleted_at IS NULL AND purge_after IS NULL)
  OR (deleted_at IS NOT NULL AND purge_after IS NOT NULL AND purge_after >= deleted_at));
CREATE INDEX workspaces_purge_due_idx ON workspaces (purge_after, id) WHERE deleted_at IS NOT NULL AND purge_after IS NOT NULL;

ALTER TABLE workspace_runtimes ADD COLUMN resource_deleted_at timestamptz;
ALTER TABLE oauth_states ADD COLUMN failure jsonb;

CREATE OR REPLACE FUNCTION prevent_audit_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  purge_id text := coalesce(current_setting('qor.purge_workspace_id', true), '');
BEGIN
  IF TG_OP = 'DELETE' AND OLD.workspace_id IS NOT NULL AND purge_id <> ''
     AND OLD.workspace_id::text = purge_id
     AND EXISTS (SELECT 1 FROM workspaces w JOIN workspace_runtimes r ON r.workspace_id = w.id
                 WHERE w.id = OLD.workspace_id AND w.deleted_at IS NOT NULL AND r.resource_deleted_at IS NOT NULL) THEN
    RETURN OLD;
  END IF;
  RAISE EXCEPTION 'audit events are append-only' USING ERRCODE = '55000';
END;
$$;
