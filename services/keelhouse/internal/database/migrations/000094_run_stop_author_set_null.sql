-- Removing a user who once asked for a run stop keeps the stop intent without its author.
ALTER TABLE agent_run_dispatches
  DROP CONSTRAINT agent_run_dispatches_stop_requested_by_fkey,
  ADD CONSTRAINT agent_run_dispatches_stop_requested_by_fkey FOREIGN KEY (stop_requested_by)
    REFERENCES users(id) ON DELETE SET NULL;
