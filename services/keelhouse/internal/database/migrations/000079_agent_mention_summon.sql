-- Mentioning an agent in a message queues a run of that agent; chains of agents are bounded.
ALTER TABLE agent_runs
  ADD COLUMN origin_agent_id text REFERENCES agents(id) ON DELETE SET NULL,
  ADD COLUMN chain_depth integer NOT NULL DEFAULT 0 CHECK (chain_depth >= 0 AND chain_depth <= 4),
  ADD COLUMN mention_message_id text REFERENCES messages(id) ON DELETE SET NULL,
  ADD CONSTRAINT agent_run_chain_origin CHECK (origin_agent_id IS NULL OR chain_depth > 0);
CREATE UNIQUE INDEX agent_runs_mention_message_agent ON agent_runs (workspace_id, mention_message_id, agent_id)
  WHERE mention_message_id IS NOT NULL;

CREATE TABLE message_agent_mentions (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  message_id text NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  run_id text REFERENCES agent_runs(id) ON DELETE SET NULL,
  status text NOT NULL CHECK (status IN ('queued', 'self', 'depth_exceeded', 'fanout_exceeded', 'out_of_scope')),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, message_id, agent_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT message_agent_mention_run CHECK ((status = 'queued') = (run_id IS NOT NULL))
);
CREATE INDEX message_agent_mentions_agent ON message_agent_mentions (workspace_id, agent_id, created_at DESC);
