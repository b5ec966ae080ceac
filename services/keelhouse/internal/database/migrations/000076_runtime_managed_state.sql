-- Managed state: a version per workspace that agent runtimes follow, bumped by every change
-- that alters what an agent may see or use.
CREATE TABLE runtime_managed_versions (
  workspace_id uuid PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  changed_at timestamptz NOT NULL DEFAULT clock_timestamp()
);
INSERT INTO runtime_managed_versions (workspace_id) SELECT id FROM workspaces ON CONFLICT DO NOTHING;

CREATE TABLE runtime_managed_applied (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  version bigint NOT NULL CHECK (version > 0),
  observed_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (workspace_id, agent_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);

-- The notification is delivered at commit, so listeners never see an uncommitted version.
CREATE FUNCTION bump_runtime_managed_version(target uuid) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM workspaces WHERE id = target) THEN
    RETURN;
  END IF;
  INSERT INTO runtime_managed_versions (workspace_id) VALUES (target)
  ON CONFLICT (workspace_id) DO UPDATE
    SET version = runtime_managed_versions.version + 1, changed_at = clock_timestamp();
  PERFORM pg_notify('qor_managed_state', target::text);
END;
$$;

CREATE FUNCTION notify_runtime_managed_workspace() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  old_workspace uuid;
  new_workspace uuid;
BEGIN
  IF TG_OP = 'UPDATE' AND NEW IS NOT DISTINCT FROM OLD THEN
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

CREATE FUNCTION notify_runtime_managed_user() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  target uuid;
BEGIN
  IF NEW.name IS NOT DISTINCT FROM OLD.name AND NEW.email IS NOT DISTINCT FROM OLD.email THEN
    RETURN NULL;
  END IF;
  FOR target IN SELECT workspace_id FROM workspace_memberships WHERE user_id = NEW.id ORDER BY workspace_id LOOP
    PERFORM bump_runtime_managed_version(target);
  END LOOP;
  RETURN NULL;
END;
$$;
CREATE TRIGGER runtime_managed_user_changed AFTER UPDATE OF name, email ON users
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_user();

CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON project_memberships
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON projects
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON channel_memberships
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON channels
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON conversation_memberships
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON conversations
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agents
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agent_project_grants
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agent_sessions
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agent_session_participants
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON connector_installations
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON connector_grants
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON connections
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
