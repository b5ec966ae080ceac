-- Realtime: tickets, conversation-scoped events and per-member access generations.
CREATE TABLE realtime_tickets (
  jti_hash bytea PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at timestamptz NOT NULL CHECK (expires_at > '-infinity'),
  used_at timestamptz
);
CREATE INDEX realtime_tickets_unused_expires_idx ON realtime_tickets (expires_at) WHERE used_at IS NULL;

-- The update guard would refuse the backfill, so it is lifted for this transaction only.
DROP TRIGGER collaboration_events_no_update ON collaboration_events;
ALTER TABLE collaboration_events RENAME COLUMN type TO event_type;
ALTER TABLE collaboration_events ADD COLUMN conversation_id text;
UPDATE collaboration_events e SET conversation_id = c.id
FROM conversations c
WHERE e.conversation_id IS NULL AND c.workspace_id = e.workspace_id
  AND ((e.aggregate_type = 'conversation' AND c.id = e.aggregate_id)
       OR (e.aggregate_type = 'message' AND c.id = e.payload ->> 'conversationId')
       OR (e.scope_kind = 'channel' AND c.channel_id = e.scope_id));
ALTER TABLE collaboration_events
  ADD CONSTRAINT collaboration_events_conversation_fk FOREIGN KEY (workspace_id, conversation_id)
    REFERENCES conversations(workspace_id, id) ON DELETE CASCADE;
CREATE INDEX collaboration_events_conversation_cursor_idx ON collaboration_events (workspace_id, conversation_id, sequence)
  WHERE conversation_id IS NOT NULL;
CREATE TRIGGER collaboration_events_no_update BEFORE UPDATE ON collaboration_events
  FOR EACH ROW EXECUTE FUNCTION prevent_collaboration_event_mutation();

ALTER TABLE workspace_memberships
  ADD COLUMN realtime_access_generation text NOT NULL DEFAULT 'gen_' || encode(gen_random_bytes(16), 'hex')
    CONSTRAINT workspace_memberships_realtime_generation_format CHECK (realtime_access_generation ~ '^gen_[0-9a-f]{32}$');

CREATE FUNCTION rotate_realtime_access_generation(target_workspace uuid, target_user uuid) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE workspace_memberships
  SET realtime_access_generation = 'gen_' || encode(gen_random_bytes(16), 'hex')
  WHERE workspace_id = target_workspace AND user_id = target_user;
END;
$$;

CREATE FUNCTION rotate_workspace_membership_realtime_access() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.role IS DISTINCT FROM OLD.role OR NEW.collaboration_role IS DISTINCT FROM OLD.collaboration_role THEN
    NEW.realtime_access_generation := 'gen_' || encode(gen_random_bytes(16), 'hex');
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER workspace_membership_realtime_generation BEFORE UPDATE OF role, collaboration_role ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION rotate_workspace_membership_realtime_access();

CREATE FUNCTION rotate_realtime_access_for_membership() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM rotate_realtime_access_generation(OLD.workspace_id, OLD.user_id);
  ELSE
    PERFORM rotate_realtime_access_generation(NEW.workspace_id, NEW.user_id);
  END IF;
  RETURN NULL;
END;
$$;
CREATE TRIGGER project_memberships_realtime_generation AFTER INSERT OR UPDATE OR DELETE ON project_memberships
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_membership();
CREATE TRIGGER channel_memberships_realtime_generation AFTER INSERT OR UPDATE OR DELETE ON channel_memberships
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_membership();
CREATE TRIGGER conversation_memberships_realtime_generation AFTER INSERT OR UPDATE OR DELETE ON conversation_memberships
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_membership();

-- A distinct fresh value per member: gen_random_bytes is evaluated per row.
CREATE FUNCTION rotate_realtime_access_for_workspace() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  target uuid;
BEGIN
  IF TG_OP = 'DELETE' THEN
    target := OLD.workspace_id;
  ELSE
    target := NEW.workspace_id;
  END IF;
  UPDATE workspace_memberships
  SET realtime_access_generation = 'gen_' || encode(gen_random_bytes(16), 'hex')
  WHERE workspace_id = target;
  RETURN NULL;
END;
$$;
CREATE TRIGGER projects_realtime_generation_update AFTER UPDATE OF visibility, archived ON projects
  FOR EACH ROW WHEN (OLD.visibility IS DISTINCT FROM NEW.visibility OR OLD.archived IS DISTINCT FROM NEW.archived)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER projects_realtime_generation_delete AFTER DELETE ON projects
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER channels_realtime_generation_update AFTER UPDATE OF project_id, visibility, archived ON channels
  FOR EACH ROW WHEN (OLD.project_id IS DISTINCT FROM NEW.project_id OR OLD.visibility IS DISTINCT FROM NEW.visibility
                     OR OLD.archived IS DISTINCT FROM NEW.archived)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER channels_realtime_generation_delete AFTER DELETE ON channels
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER conversations_realtime_generation_update AFTER UPDATE OF project_id, channel_id ON conversations
  FOR EACH ROW WHEN (OLD.project_id IS DISTINCT FROM NEW.project_id OR OLD.channel_id IS DISTINCT FROM NEW.channel_id)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER conversations_realtime_generation_delete AFTER DELETE ON conversations
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER documents_realtime_generation_update AFTER UPDATE OF project_id, deleted_at ON documents
  FOR EACH ROW WHEN (OLD.project_id IS DISTINCT FROM NEW.project_id OR OLD.deleted_at IS DISTINCT FROM NEW.deleted_at)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER documents_realtime_generation_delete AFTER DELETE ON documents
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER agent_sessions_realtime_generation_update AFTER UPDATE ON agent_sessions
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER agent_sessions_realtime_generation_delete AFTER DELETE ON agent_sessions
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER connector_installations_realtime_generation_update AFTER UPDATE ON connector_installations
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER connector_installations_realtime_generation_delete AFTER DELETE ON connector_installations
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
