-- Legacy workflows and schedules move into the agent runtime, one agent at a time.
CREATE TABLE agent_automation_migrations (
  workspace_id uuid NOT NULL,
  agent_id text NOT NULL,
  migration_id text NOT NULL UNIQUE,
  phase text NOT NULL DEFAULT 'copying' CHECK (phase IN ('copying', 'draining', 'activating', 'complete')),
  source_snapshot jsonb NOT NULL,
  runtime_snapshot jsonb,
  last_error text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  completed_at timestamptz,
  PRIMARY KEY (workspace_id, agent_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE agent_automation_mappings (
  workspace_id uuid NOT NULL,
  agent_id text NOT NULL,
  legacy_kind text NOT NULL CHECK (legacy_kind IN ('workflow', 'schedule')),
  legacy_id text NOT NULL,
  runtime_kind text NOT NULL CHECK (runtime_kind IN ('workflow', 'scheduled_task', 'workflow_schedule')),
  runtime_id text NOT NULL,
  parent_workflow_id text,
  migration_id text NOT NULL REFERENCES agent_automation_migrations(migration_id),
  PRIMARY KEY (workspace_id, agent_id, legacy_kind, legacy_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);

CREATE UNIQUE INDEX agent_automation_request_execution ON agent_automation_executions (workspace_id, agent_id, kind, resource_id)
  WHERE resource_id LIKE 'request:%';
