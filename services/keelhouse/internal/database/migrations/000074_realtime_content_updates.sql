-- Content saves no longer end realtime access; session participants do.
DROP TRIGGER agent_sessions_realtime_generation_update ON agent_sessions;
CREATE TRIGGER agent_sessions_realtime_generation_update AFTER UPDATE OF visibility, project_id, channel_id, archived_at ON agent_sessions
  FOR EACH ROW WHEN (OLD.visibility IS DISTINCT FROM NEW.visibility OR OLD.project_id IS DISTINCT FROM NEW.project_id
                     OR OLD.channel_id IS DISTINCT FROM NEW.channel_id OR OLD.archived_at IS DISTINCT FROM NEW.archived_at)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
DROP TRIGGER connector_installations_realtime_generation_update ON connector_installations;
CREATE TRIGGER connector_installations_realtime_generation_update
  AFTER UPDATE OF scope_kind, project_id, revoked_at ON connector_installations
  FOR EACH ROW WHEN (OLD.scope_kind IS DISTINCT FROM NEW.scope_kind OR OLD.project_id IS DISTINCT FROM NEW.project_id
                     OR OLD.revoked_at IS DISTINCT FROM NEW.revoked_at)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();

-- Adding participants to a session that this transaction created rotates nothing: nobody can
-- have had access to it yet.
CREATE FUNCTION rotate_realtime_access_for_session_participant() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM rotate_realtime_access_generation(OLD.workspace_id, OLD.user_id);
    RETURN NULL;
  END IF;
  IF TG_OP = 'UPDATE' AND NEW IS NOT DISTINCT FROM OLD THEN
    RETURN NULL;
  END IF;
  IF TG_OP = 'INSERT' AND EXISTS (
       SELECT 1 FROM agent_sessions s
       WHERE s.workspace_id = NEW.workspace_id AND s.id = NEW.session_id
         AND s.xmin = pg_current_xact_id()::xid AND s.created_at = transaction_timestamp() AND s.version = 1) THEN
    RETURN NULL;
  END IF;
  PERFORM rotate_realtime_access_generation(NEW.workspace_id, NEW.user_id);
  RETURN NULL;
END;
$$;
CREATE TRIGGER agent_session_participants_realtime_generation AFTER INSERT OR UPDATE OR DELETE ON agent_session_participants
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_session_participant();
