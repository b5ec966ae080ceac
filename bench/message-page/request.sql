-- One message-page request as keelhouse runs it: the device-token lookup with its last-use
-- update, the conversation read, the "message.read" decision (its own repeatable-read
-- transaction of one statement, sent as one pipeline and prepared, as keelhouse does; the
-- statement is access.cpp's), the page and the five relation reads of all its messages (one
-- pipeline, each read in a transaction of its own, as keelhouse sends them).
-- Variables from bench/message-page.sh: digest, user, workspace, conversation, ids (the
-- page's message ids).
UPDATE device_sessions s SET last_seen_at = now() FROM users u WHERE s.access_token_hash = :digest AND u.id = s.user_id AND s.revoked_at IS NULL AND s.access_expires_at > now() RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, s.created_at, s.revoked_at;
SELECT c.id, c.workspace_id::text, COALESCE(c.project_id, ''), COALESCE(c.channel_id, ''), c.kind, c.title, c.version, c.last_message_at, c.created_at, c.updated_at, COALESCE(c.agent_id, ''), COALESCE(c.agent_session_id, ''), COALESCE(c.dm_user_id::text, '') FROM conversations c WHERE c.workspace_id = :workspace::uuid AND c.id = :conversation;
\startpipeline
BEGIN ISOLATION LEVEL REPEATABLE READ;
WITH m (role, generation, read_at) AS MATERIALIZED (SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE) SELECT m.role, m.generation, m.read_at, s.project, s.agent_id, s.channel, s.visibility, s.participant, c.project, c.channel, c.member, ch.project, ch.visibility, ch.member, d.project, i.project, i.scope_kind, a.id, a.workspace_wide, g.granted, p.role, p.visibility, COALESCE(wc.id, ''), COALESCE(wa.id, ''), COALESCE(wa.project, '') FROM (SELECT 1) one LEFT JOIN m ON true LEFT JOIN LATERAL (SELECT COALESCE(s.project_id, '') AS project, s.agent_id, COALESCE(s.channel_id, '') AS channel, s.visibility, EXISTS (SELECT 1 FROM agent_session_participants sp WHERE sp.workspace_id = s.workspace_id AND sp.session_id = s.id AND sp.user_id = :user::uuid) AS participant FROM agent_sessions s WHERE '' <> '' AND s.workspace_id = :workspace::uuid AND s.id = '' AND s.archived_at IS NULL) s ON true LEFT JOIN LATERAL (SELECT COALESCE(c.project_id, '') AS project, COALESCE(c.channel_id, '') AS channel, EXISTS (SELECT 1 FROM conversation_memberships cm WHERE cm.workspace_id = c.workspace_id AND cm.conversation_id = c.id AND cm.user_id = :user::uuid) AS member FROM conversations c WHERE :conversation <> '' AND c.workspace_id = :workspace::uuid AND c.id = :conversation) c ON true CROSS JOIN LATERAL (SELECT COALESCE(NULLIF('', ''), NULLIF(s.channel, ''), NULLIF(c.channel, '')) AS id) wc LEFT JOIN LATERAL (SELECT COALESCE(ch.project_id, '') AS project, ch.visibility, EXISTS (SELECT 1 FROM channel_memberships chm WHERE chm.workspace_id = ch.workspace_id AND chm.channel_id = ch.id AND chm.user_id = :user::uuid) AS member FROM channels ch WHERE ch.workspace_id = :workspace::uuid AND ch.id = wc.id AND NOT ch.archived) ch ON true LEFT JOIN LATERAL (SELECT COALESCE(d.project_id, '') AS project FROM documents d WHERE '' <> '' AND d.workspace_id = :workspace::uuid AND d.id = '' AND d.deleted_at IS NULL) d ON true LEFT JOIN LATERAL (SELECT COALESCE(i.project_id, '') AS project, i.scope_kind FROM connector_installations i WHERE '' <> '' AND i.workspace_id = :workspace::uuid AND i.id = '' AND i.revoked_at IS NULL) i ON true CROSS JOIN LATERAL (SELECT COALESCE(NULLIF('', ''), NULLIF(s.agent_id, '')) AS id, COALESCE(NULLIF('', ''), NULLIF(s.project, ''), NULLIF(c.project, ''), NULLIF(ch.project, ''), NULLIF(d.project, ''), NULLIF(i.project, '')) AS project) wa LEFT JOIN LATERAL (SELECT a.id, a.workspace_wide FROM agents a WHERE a.workspace_id = :workspace::uuid AND a.id = wa.id AND a.deleted_at IS NULL) a ON true LEFT JOIN LATERAL (SELECT EXISTS (SELECT 1 FROM agent_project_grants ag WHERE ag.workspace_id = :workspace::uuid AND ag.agent_id = a.id AND ag.project_id = wa.project) AS granted WHERE a.id IS NOT NULL AND NOT a.workspace_wide) g ON true LEFT JOIN LATERAL (SELECT COALESCE((SELECT pm.role FROM project_memberships pm WHERE pm.workspace_id = p.workspace_id AND pm.project_id = p.id AND pm.user_id = :user::uuid), '') AS role, p.visibility FROM projects p WHERE p.workspace_id = :workspace::uuid AND p.id = wa.project AND NOT p.archived) p ON true;
COMMIT;
\endpipeline
SELECT m.id, m.workspace_id::text, COALESCE(m.project_id, ''), m.conversation_id, COALESCE(m.author_user_id::text, ''), m.body, COALESCE(m.thread_root_message_id, ''), COALESCE(m.parent_message_id, ''), m.version, m.pinned_at, m.edited_at, m.deleted_at, m.created_at, m.updated_at, COALESCE(m.author_agent_id, ''), COALESCE(m.agent_run_id, '') FROM messages m WHERE m.workspace_id = :workspace::uuid AND m.conversation_id = :conversation AND m.thread_root_message_id IS NULL ORDER BY m.created_at, m.id LIMIT 51;
\startpipeline
BEGIN;
SELECT thread_root_message_id, count(*) FROM messages WHERE workspace_id = :workspace::uuid AND thread_root_message_id = ANY(:ids::text[]) AND deleted_at IS NULL GROUP BY thread_root_message_id;
COMMIT;
BEGIN;
SELECT message_id,emoji,array_agg(user_id::text ORDER BY user_id),count(*) FROM message_reactions WHERE workspace_id=:workspace::uuid AND message_id = ANY(:ids::text[]) GROUP BY message_id,emoji ORDER BY message_id,emoji;
COMMIT;
BEGIN;
SELECT message_id, id, COALESCE(file_id, ''), storage_key, file_name, mime_type, size_bytes, metadata::text FROM message_attachments WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, created_at, id;
COMMIT;
BEGIN;
SELECT message_id, user_id::text FROM message_mentions WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, user_id;
COMMIT;
BEGIN;
SELECT message_id, agent_id, COALESCE(run_id, ''), status FROM message_agent_mentions WHERE workspace_id = :workspace::uuid AND message_id = ANY(:ids::text[]) ORDER BY message_id, agent_id;
COMMIT;
\endpipeline
