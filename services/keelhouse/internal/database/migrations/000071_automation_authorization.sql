-- Automations an agent may run on a person's authority, and each run they start.
CREATE TABLE agent_automation_authorizations (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('workflow', 'scheduled_task', 'event')),
  resource_id text NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 128),
  definition_digest text NOT NULL CHECK (definition_digest ~ '^[0-9a-f]{64}$'),
  author_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  project_id text,
  channel_id text,
  source_session_id text,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  PRIMARY KEY (workspace_id, agent_id, kind, resource_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id),
  FOREIGN KEY (workspace_id, channel_id) REFERENCES channels(workspace_id, id)
);

CREATE TABLE agent_automation_executions (
  workspace_id uuid NOT NULL,
  agent_id text NOT NULL,
  kind text NOT NULL CHECK (kind IN ('workflow', 'scheduled_task', 'event', 'child')),
  resource_id text NOT NULL,
  run_id text NOT NULL,
  session_id text NOT NULL,
  author_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  definition_digest text NOT NULL,
  project_id text,
  channel_id text,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, agent_id, kind, run_id),
  UNIQUE (workspace_id, session_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, session_id) REFERENCES agent_sessions(workspace_id, id) ON DELETE CASCADE
);
