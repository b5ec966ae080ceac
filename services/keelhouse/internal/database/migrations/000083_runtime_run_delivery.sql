-- Runs are delivered to the agent runtime and their events recorded in order.
ALTER TABLE agent_run_dispatches
  ADD COLUMN runtime_request jsonb,
  ADD COLUMN runtime_accepted boolean NOT NULL DEFAULT false,
  ADD COLUMN runtime_status text NOT NULL DEFAULT '',
  ADD COLUMN runtime_cursor bigint NOT NULL DEFAULT 0 CHECK (runtime_cursor >= 0),
  ADD COLUMN stop_requested boolean NOT NULL DEFAULT false,
  ADD COLUMN stop_requested_by uuid REFERENCES users(id),
  ADD COLUMN next_attempt_at timestamptz NOT NULL DEFAULT now();
CREATE INDEX agent_run_dispatches_reconcile_idx ON agent_run_dispatches (next_attempt_at, lease_until) WHERE status <> 'cancelled';

CREATE TABLE agent_runtime_events (
  workspace_id uuid NOT NULL,
  agent_id text NOT NULL,
  run_id text NOT NULL,
  cursor bigint NOT NULL CHECK (cursor > 0),
  kind text NOT NULL,
  payload jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, run_id, cursor),
  FOREIGN KEY (workspace_id, run_id) REFERENCES agent_runs(workspace_id, id) ON DELETE CASCADE
);
