-- Durable run dispatch, run retries and soft-deleted workflows and schedules.
ALTER TABLE agent_runs
  ADD COLUMN retry_of_run_id text,
  ADD COLUMN version bigint NOT NULL DEFAULT 1 CONSTRAINT agent_runs_version_positive CHECK (version > 0),
  ADD CONSTRAINT agent_runs_retry_of_fk FOREIGN KEY (workspace_id, retry_of_run_id) REFERENCES agent_runs(workspace_id, id);

CREATE TABLE IF NOT EXISTS agent_run_dispatches (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  run_id text PRIMARY KEY,
  agent_id text NOT NULL,
  status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'dispatching', 'dispatched', 'failed', 'cancelled')),
  attempts integer NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  lease_until timestamptz,
  last_error text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_run_dispatches_workspace_id_run_id_fkey FOREIGN KEY (workspace_id, run_id)
    REFERENCES agent_runs(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX agent_run_dispatches_pending_idx ON agent_run_dispatches (status, lease_until, updated_at);
INSERT INTO agent_run_dispatches (workspace_id, run_id, agent_id, status)
SELECT workspace_id, id, agent_id,
       CASE status WHEN 'queued' THEN 'pending' WHEN 'cancelled' THEN 'cancelled' ELSE 'dispatched' END
FROM agent_runs
ON CONFLICT (run_id) DO NOTHING;

ALTER TABLE agent_workflows
  ADD COLUMN deleted_at timestamptz,
  DROP CONSTRAINT agent_workflows_workspace_id_agent_id_name_key;
CREATE UNIQUE INDEX agent_workflows_active_name_key ON agent_workflows (workspace_id, agent_id, name) WHERE deleted_at IS NULL;
CREATE INDEX agent_workflows_active_idx ON agent_workflows (workspace_id, agent_id, created_at, id) WHERE deleted_at IS NULL;
ALTER TABLE agent_schedules ADD COLUMN deleted_at timestamptz;
CREATE INDEX agent_schedules_active_idx ON agent_schedules (workspace_id, agent_id, created_at, id) WHERE deleted_at IS NULL;
