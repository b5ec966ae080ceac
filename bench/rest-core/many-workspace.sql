-- Scenario M, GET /api/v1/workspaces/{workspaceID}: token lookup with its last-use update,
-- membership check, the workspace (three autocommit statements). Each client drives users
-- client_id, client_id + clients, ... below active, one picked at random per request; user u
-- is in workspace u % nws. Variables from bench/rest-core.sh: active, clients, nws, tprefix.
\set j random(0, (:active - 1 - :client_id) / :clients)
\set u :client_id + :clients * :j
\set w :u % :nws
UPDATE device_sessions s SET last_seen_at = now() FROM users u WHERE s.access_token_hash = sha256(convert_to(:tprefix || lpad(:u::text, 6, '0'), 'UTF8')) AND u.id = s.user_id AND s.revoked_at IS NULL AND s.access_expires_at > now() RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, s.created_at, s.revoked_at;
SELECT m.workspace_id::text, m.user_id::text, u.email, u.name, m.role::text, m.created_at, u.title, u.avatar_version, u.profile_version FROM workspace_memberships m JOIN users u ON u.id = m.user_id JOIN workspaces w ON w.id = m.workspace_id WHERE m.workspace_id = ('10000000-0000-4000-8000-' || lpad(:w::text, 12, '0'))::uuid AND m.user_id = ('20000000-0000-4000-8000-' || lpad(:u::text, 12, '0'))::uuid AND w.deleted_at IS NULL;
SELECT w.id::text, w.name, w.slug, w.runtime_status::text, w.created_at, w.updated_at, w.deleted_at, w.logo_file_id, (SELECT count(*) FROM workspace_memberships c WHERE c.workspace_id = w.id) FROM workspaces w WHERE w.id = ('10000000-0000-4000-8000-' || lpad(:w::text, 12, '0'))::uuid AND w.deleted_at IS NULL;
