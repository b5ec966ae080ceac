-- Agent settings, and the projects an agent may work in.
ALTER TABLE agents
  ADD COLUMN retain_session_memory boolean NOT NULL DEFAULT true,
  ADD COLUMN local_computer_enabled boolean NOT NULL DEFAULT false,
  ADD COLUMN default_model text CONSTRAINT agents_default_model_length CHECK (char_length(default_model) BETWEEN 1 AND 256);

CREATE TABLE agent_project_grants (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  project_id text NOT NULL,
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (agent_id, project_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX agent_project_grants_workspace_project_idx ON agent_project_grants (workspace_id, project_id, agent_id);

INSERT INTO agent_project_grants (workspace_id, agent_id, project_id)
SELECT a.workspace_id, a.id, p.id
FROM agents a JOIN projects p ON p.workspace_id = a.workspace_id AND NOT p.archived
WHERE a.deleted_at IS NULL
ON CONFLICT DO NOTHING;
