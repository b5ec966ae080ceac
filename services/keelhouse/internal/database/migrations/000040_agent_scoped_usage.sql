-- Agent activity is read per agent, newest first.
CREATE INDEX agent_runs_agent_recent_idx ON agent_runs (workspace_id, agent_id, created_at DESC, id DESC);
CREATE INDEX agent_sessions_agent_recent_idx ON agent_sessions (workspace_id, agent_id, updated_at DESC, id DESC);
