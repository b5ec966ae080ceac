-- Renaming a session (title, version, stamp) is not a managed-state change.
CREATE OR REPLACE FUNCTION notify_runtime_managed_workspace() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  old_workspace uuid;
  new_workspace uuid;
BEGIN
  IF TG_OP = 'UPDATE' AND NEW IS NOT DISTINCT FROM OLD THEN
    RETURN NULL;
  END IF;
  IF TG_TABLE_NAME = 'agent_sessions' AND TG_OP = 'UPDATE'
     AND (to_jsonb(NEW) - 'title' - 'updated_at' - 'version') = (to_jsonb(OLD) - 'title' - 'updated_at' - 'version') THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    old_workspace := OLD.workspace_id;
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN
    new_workspace := NEW.workspace_id;
  END IF;
  IF old_workspace IS NOT NULL THEN
    PERFORM bump_runtime_managed_version(old_workspace);
  END IF;
  IF new_workspace IS NOT NULL AND new_workspace IS DISTINCT FROM old_workspace THEN
    PERFORM bump_runtime_managed_version(new_workspace);
  END IF;
  RETURN NULL;
END;
$$;
