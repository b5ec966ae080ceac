-- References between agent records also match the agent, so none can cross agents.
ALTER TABLE connections ADD CONSTRAINT connections_identity_workspace_unique UNIQUE (id, workspace_id);
ALTER TABLE agent_sessions ADD CONSTRAINT agent_sessions_agent_identity_unique UNIQUE (workspace_id, agent_id, id);
ALTER TABLE agent_runs ADD CONSTRAINT agent_runs_agent_identity_unique UNIQUE (workspace_id, agent_id, id);
ALTER TABLE agent_workflows ADD CONSTRAINT agent_workflows_agent_identity_unique UNIQUE (workspace_id, agent_id, id);

ALTER TABLE agent_sessions
  DROP CONSTRAINT agent_sessions_thread_root_message_id_fkey,
  ADD CONSTRAINT agent_sessions_thread_root_workspace_fk FOREIGN KEY (workspace_id, thread_root_message_id)
    REFERENCES messages(workspace_id, id) ON DELETE SET NULL (thread_root_message_id);
ALTER TABLE agent_runs
  DROP CONSTRAINT agent_runs_workspace_id_session_id_fkey,
  DROP CONSTRAINT agent_runs_retry_of_fk,
  ADD CONSTRAINT agent_runs_session_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, session_id)
    REFERENCES agent_sessions(workspace_id, agent_id, id) ON DELETE SET NULL (session_id),
  ADD CONSTRAINT agent_runs_retry_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, retry_of_run_id)
    REFERENCES agent_runs(workspace_id, agent_id, id) ON DELETE SET NULL (retry_of_run_id);
ALTER TABLE agent_schedules
  DROP CONSTRAINT agent_schedules_workspace_id_workflow_id_fkey,
  ADD CONSTRAINT agent_schedules_workflow_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, workflow_id)
    REFERENCES agent_workflows(workspace_id, agent_id, id) ON DELETE SET NULL (workflow_id);
ALTER TABLE agent_run_dispatches
  DROP CONSTRAINT agent_run_dispatches_workspace_id_run_id_fkey,
  ADD CONSTRAINT agent_run_dispatches_run_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, run_id)
    REFERENCES agent_runs(workspace_id, agent_id, id) ON DELETE CASCADE;
ALTER TABLE client_capability_bindings
  DROP CONSTRAINT client_capability_bindings_workspace_id_session_id_fkey,
  ADD CONSTRAINT client_capability_bindings_session_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, session_id)
    REFERENCES agent_sessions(workspace_id, agent_id, id) ON DELETE CASCADE;
ALTER TABLE connector_installation_usage_outcomes
  DROP CONSTRAINT connector_installation_usage_outcomes_session_fk,
  ADD CONSTRAINT connector_installation_usage_outcomes_session_agent_scope_fk FOREIGN KEY (workspace_id, agent_id, session_id)
    REFERENCES agent_sessions(workspace_id, agent_id, id);
ALTER TABLE connector_installations
  DROP CONSTRAINT connector_installations_legacy_connection_id_fkey,
  ADD CONSTRAINT connector_installations_legacy_connection_workspace_fk FOREIGN KEY (legacy_connection_id, workspace_id)
    REFERENCES connections(id, workspace_id) ON DELETE SET NULL (legacy_connection_id);
