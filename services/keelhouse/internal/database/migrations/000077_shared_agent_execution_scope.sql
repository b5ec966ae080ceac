-- Automation runs remember the session they were started from; automation changes are managed state.
ALTER TABLE agent_automation_executions
  ADD COLUMN source_session_id text,
  ADD CONSTRAINT agent_execution_source_session_fk FOREIGN KEY (workspace_id, source_session_id)
    REFERENCES agent_sessions(workspace_id, id);
UPDATE agent_automation_executions e SET source_session_id = a.source_session_id
FROM agent_automation_authorizations a
WHERE a.workspace_id = e.workspace_id AND a.agent_id = e.agent_id AND a.kind = e.kind AND a.resource_id = e.resource_id
  AND e.source_session_id IS NULL AND a.source_session_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM agent_sessions s WHERE s.workspace_id = a.workspace_id AND s.id = a.source_session_id);
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agent_automation_authorizations
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
CREATE TRIGGER runtime_managed_changed AFTER INSERT OR UPDATE OR DELETE ON agent_automation_executions
  FOR EACH ROW EXECUTE FUNCTION notify_runtime_managed_workspace();
