-- Changing an agent's reach ends the realtime access of every member of the workspace.
CREATE TRIGGER agents_workspace_scope_realtime_generation AFTER UPDATE OF workspace_wide ON agents
  FOR EACH ROW WHEN (OLD.workspace_wide IS DISTINCT FROM NEW.workspace_wide)
  EXECUTE FUNCTION rotate_realtime_access_for_workspace();
CREATE TRIGGER agent_project_grants_realtime_generation AFTER INSERT OR UPDATE OR DELETE ON agent_project_grants
  FOR EACH ROW EXECUTE FUNCTION rotate_realtime_access_for_workspace();
