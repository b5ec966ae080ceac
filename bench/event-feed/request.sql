-- The start of one event-feed request as keelhouse runs it: the device-token lookup with its
-- last-use update, the "workspace.read" decision (its own repeatable-read transaction) and
-- the first page of 500 events. Variables from bench/event-feed.sh: digest, user, workspace.
UPDATE device_sessions s SET last_seen_at = now() FROM users u WHERE s.access_token_hash = :digest AND u.id = s.user_id AND s.revoked_at IS NULL AND s.access_expires_at > now() RETURNING u.id::text, u.identity_id, u.email, u.name, u.created_at, u.updated_at, s.id::text, s.user_id::text, s.access_expires_at, s.refresh_expires_at, s.last_seen_at, s.created_at, s.revoked_at;
BEGIN ISOLATION LEVEL REPEATABLE READ;
SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE;
COMMIT;
SELECT sequence, id, workspace_id::text, scope_kind, scope_id, COALESCE(project_id, ''), COALESCE(channel_id, ''), COALESCE(conversation_id, ''), event_type, aggregate_type, aggregate_id, aggregate_version, COALESCE(actor_user_id::text, ''), occurred_at, payload::text FROM collaboration_events WHERE workspace_id = :workspace AND sequence > 0 ORDER BY sequence LIMIT 501;
