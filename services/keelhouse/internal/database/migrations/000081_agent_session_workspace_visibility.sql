-- Sessions visible to the whole workspace.
ALTER TABLE agent_sessions DROP CONSTRAINT agent_sessions_visibility_check;
ALTER TABLE agent_sessions
  ADD CONSTRAINT agent_sessions_visibility_check
    CHECK (visibility IN ('private', 'workspace', 'project', 'channel', 'custom')),
  ADD CONSTRAINT agent_session_scope_shape CHECK (
    (visibility IN ('private', 'workspace') AND project_id IS NULL AND channel_id IS NULL)
    OR (visibility = 'project' AND project_id IS NOT NULL AND channel_id IS NULL)
    OR (visibility = 'channel' AND channel_id IS NOT NULL)
    OR visibility = 'custom');
