-- One message-page request as keelhouse runs it: the device-token lookup with its last-use
-- update, the conversation read, the "message.read" decision (its own repeatable-read
-- transaction), the page and the five relation reads of all its messages. Variables from
-- bench/message-page.sh: digest, user, workspace, conversation, ids (the page's message ids).
UPDATE device_sessions s SET last_seen_at = now() FROM users u WHERE s.access_token_hash = :digest AND u.id = s.user_id AND s.revoked_at IS NULL AND s.access_expires_at > now() RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, s.created_at, s.revoked_at;
SELECT c.id, c.workspace_id::text, COALESCE(c.project_id, ''), COALESCE(c.channel_id, ''), c.kind, c.title, c.version, c.last_message_at, c.created_at, c.updated_at, COALESCE(c.agent_id, ''), COALESCE(c.agent_session_id, ''), COALESCE(c.dm_user_id::text, '') FROM conversations c WHERE c.workspace_id = :workspace::uuid AND c.id = :conversation;
BEGIN ISOLATION LEVEL REPEATABLE READ;
SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE;
SELECT COALESCE(c.project_id, ''), COALESCE(c.channel_id, ''), EXISTS (SELECT 1 FROM conversation_memberships m WHERE m.workspace_id = c.workspace_id AND m.conversation_id = c.id AND m.user_id = :user::uuid) FROM conversations c WHERE c.workspace_id = :workspace::uuid AND c.id = :conversation;
COMMIT;
SELECT m.id, m.workspace_id::text, COALESCE(m.project_id, ''), m.conversation_id, COALESCE(m.author_user_id::text, ''), m.body, COALESCE(m.thread_root_message_id, ''), COALESCE(m.parent_message_id, ''), m.version, m.pinned_at, m.edited_at, m.deleted_at, m.created_at, m.updated_at, COALESCE(m.author_agent_id, ''), COALESCE(m.agent_run_id, '') FROM messages m WHERE m.workspace_id = :workspace::uuid AND m.conversation_id = :conversation AND m.thread_root_message_id IS NULL ORDER BY m.created_at, m.id LIMIT 51;
SELECT thread_root_message_id, count(*) FROM messages WHERE workspace_id = :workspace::uuid AND thread_root_message_id = ANY(:ids::text[]) AND deleted_at IS NULL GROUP BY thread_root_message_id;
SELECT message_id,emoji,array_agg(user_id::text ORDER BY user_id),count(*) FROM message_reactions WHERE workspace_id=:workspace::uuid AND message_id = ANY(:ids::text[]) GROUP BY message_id,emoji ORDER BY message_id,emoji;
SELECT message_id, id, COALESCE(file_id, ''), storage_key, file_name, mime_type, size_bytes, metadata::text FROM message_attachments WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, created_at, id;
SELECT message_id, user_id::text FROM message_mentions WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, user_id;
SELECT message_id, agent_id, COALESCE(run_id, ''), status FROM message_agent_mentions WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, agent_id;
