-- A queued run may steer a run that is already in progress.
ALTER TABLE agent_run_dispatches
  ADD COLUMN steer_run_id text,
  ADD CONSTRAINT agent_run_dispatches_steer_scope_fk FOREIGN KEY (workspace_id, steer_run_id) REFERENCES agent_runs(workspace_id, id);
