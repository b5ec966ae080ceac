-- Direct conversations between a person and an agent, and agent-written messages.
ALTER TABLE conversations
  ADD COLUMN agent_id text REFERENCES agents(id),
  ADD COLUMN agent_session_id text REFERENCES agent_sessions(id),
  ADD COLUMN dm_user_id uuid REFERENCES users(id),
  ADD COLUMN dm_context_cursor bigint NOT NULL DEFAULT 0,
  ADD CONSTRAINT agent_dm_binding CHECK (
    (agent_id IS NULL AND agent_session_id IS NULL AND dm_user_id IS NULL)
    OR (agent_id IS NOT NULL AND agent_session_id IS NOT NULL AND dm_user_id IS NOT NULL
        AND kind = 'direct' AND project_id IS NULL AND channel_id IS NULL));
CREATE UNIQUE INDEX conversations_agent_dm_pair ON conversations (workspace_id, dm_user_id, agent_id) WHERE agent_id IS NOT NULL;
CREATE UNIQUE INDEX conversations_agent_dm_session ON conversations (agent_session_id) WHERE agent_session_id IS NOT NULL;

ALTER TABLE messages
  ADD COLUMN author_agent_id text REFERENCES agents(id),
  ADD COLUMN agent_run_id text REFERENCES agent_runs(id),
  ADD COLUMN source_session_id text REFERENCES agent_sessions(id),
  ADD COLUMN dm_sequence bigserial NOT NULL,
  ADD CONSTRAINT message_single_author CHECK (author_agent_id IS NULL OR author_user_id IS NULL);
CREATE UNIQUE INDEX messages_agent_run_reply ON messages (agent_run_id) WHERE agent_run_id IS NOT NULL AND author_agent_id IS NOT NULL;
CREATE INDEX messages_dm_order ON messages (conversation_id, dm_sequence);

ALTER TABLE agent_runs
  ADD COLUMN dm_message_id text REFERENCES messages(id),
  ADD COLUMN dm_context_cursor bigint;
