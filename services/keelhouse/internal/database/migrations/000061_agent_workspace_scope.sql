-- An agent may work across the whole workspace instead of granted projects.
ALTER TABLE agents ADD COLUMN workspace_wide boolean NOT NULL DEFAULT false;
UPDATE agents a SET workspace_wide = true
WHERE NOT EXISTS (SELECT 1 FROM agent_project_grants g WHERE g.agent_id = a.id);
