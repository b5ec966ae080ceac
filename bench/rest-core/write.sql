-- Scenario W as keelhouse runs it per request: token lookup, membership check, the audit
-- record of the attempt, the screen read, two access checks (read, then write) in their
-- own repeatable-read transactions, then the write: workspace event lock, screen update,
-- event and outbox rows, in one transaction. Each client writes its own screen
-- (prefix || 'pg' || client_id) and carries the version returned by the update.
-- Variables from bench/rest-core.sh: digest, user, workspace, prefix, lock_prefix, ver (0 =
-- not read yet).
\if :ver = 0
SELECT :prefix || 'pg' || :client_id AS screen, version AS ver FROM custom_screens WHERE workspace_id = :workspace::uuid AND id = :prefix || 'pg' || :client_id \gset
\endif
\set k (:ver % 16) + 1
UPDATE device_sessions s SET last_seen_at = now() FROM users u WHERE s.access_token_hash = :digest AND u.id = s.user_id AND s.revoked_at IS NULL AND s.access_expires_at > now() RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, s.created_at, s.revoked_at;
SELECT m.workspace_id::text, m.user_id::text, u.email, u.name, m.role::text, m.created_at, u.title, u.avatar_version, u.profile_version FROM workspace_memberships m JOIN users u ON u.id = m.user_id JOIN workspaces w ON w.id = m.workspace_id WHERE m.workspace_id = :workspace AND m.user_id = :user AND w.deleted_at IS NULL;
INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, metadata, ip_address, user_agent) VALUES (:workspace, :user, 'api.mutation_requested', 'api_route', 'PUT /api/v1/workspaces/{workspaceID}/custom-screens/{screenID}/data/{dataKey}', '{"route": "PUT /api/v1/workspaces/{workspaceID}/custom-screens/{screenID}/data/{dataKey}", "method": "PUT", "requestId": "req_pgbench00000000000000"}'::jsonb, '127.0.0.1'::inet, '');
SELECT id, workspace_id::text, COALESCE(project_id, ''), slug, title, icon, definition::text, data::text, version, created_at, updated_at FROM custom_screens WHERE workspace_id = :workspace::uuid AND id = :screen AND deleted_at IS NULL;
BEGIN ISOLATION LEVEL REPEATABLE READ;
SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE;
COMMIT;
BEGIN ISOLATION LEVEL REPEATABLE READ;
SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE;
COMMIT;
BEGIN;
-- lock_prefix is 'qor:collaboration-events:', passed in since pgbench reads ':name' in literals.
SELECT pg_advisory_xact_lock(hashtextextended(:lock_prefix || :workspace::uuid::text, 0));
UPDATE custom_screens SET data = jsonb_set(data, ARRAY['metric-' || lpad(:k::text, 2, '0')], jsonb_build_object('n', :ver::bigint, 'label', 'sample'), true), version = version + 1, updated_at = now() WHERE workspace_id = :workspace::uuid AND id = :screen AND version = :ver AND deleted_at IS NULL RETURNING id, workspace_id::text, COALESCE(project_id, ''), slug, title, icon, definition::text, data::text, version, created_at, updated_at \gset s_
-- keelhouse sends the payloads as text it built from the row; here the server builds them.
INSERT INTO collaboration_events (workspace_id, scope_kind, scope_id, project_id, channel_id, conversation_id, event_type, aggregate_type, aggregate_id, aggregate_version, actor_user_id, payload) VALUES (:workspace, 'workspace', :workspace, NULL, NULL, NULL, 'custom_screen.updated', 'custom_screen', :screen, :s_version, :user, jsonb_build_object('id', :s_id::text, 'data', :s_data::jsonb, 'icon', :s_icon::text, 'slug', :s_slug::text, 'title', :s_title::text, 'version', :s_version::bigint, 'createdAt', :s_created_at::text, 'updatedAt', :s_updated_at::text, 'definition', :s_definition::jsonb, 'workspaceId', :workspace::text)) RETURNING sequence, id, workspace_id::text, scope_kind, scope_id, COALESCE(project_id, ''), COALESCE(channel_id, ''), COALESCE(conversation_id, ''), event_type, aggregate_type, aggregate_id, aggregate_version, COALESCE(actor_user_id::text, ''), occurred_at, payload::text \gset e_
INSERT INTO collaboration_event_outbox (event_id, workspace_id, subject, payload) VALUES (:e_id, :workspace, 'qx.collaboration.events.' || :workspace, jsonb_build_object('id', :e_id::text, 'type', 'custom_screen.updated', 'payload', :e_payload::jsonb, 'scopeId', :workspace::text, 'scopeKind', 'workspace', 'timestamp', :s_updated_at::text, 'actorUserId', :user::text, 'aggregateId', :screen::text, 'workspaceId', :workspace::text, 'aggregateType', 'custom_screen', 'aggregateVersion', :s_version::bigint));
COMMIT;
\set ver :s_version
