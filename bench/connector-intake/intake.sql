-- The statements of one audit event and one usage outcome as the store runs them (the same
-- text as services/keelhouse/internal/store/connection_audit.cpp), each pair in its own
-- serializable transaction, with distinct ids per client and transaction.
\set r random(1, 9000000000000000)
BEGIN ISOLATION LEVEL SERIALIZABLE;
SELECT c.id::text, c.category::text, c.provider, c.oauth_scopes FROM connections c WHERE c.workspace_id = :workspace::uuid AND (c.handle = :handle OR c.id::text = :handle) AND c.revoked_at IS NULL AND c.enabled FOR SHARE;
SELECT wm.user_id::text FROM workspace_memberships wm JOIN workspaces w ON w.id = wm.workspace_id AND w.deleted_at IS NULL WHERE wm.workspace_id = :workspace::uuid AND wm.user_id::text = :user FOR SHARE OF wm, w;
INSERT INTO audit_events (workspace_id, actor_user_id, action, resource_type, resource_id, metadata, event_id, invocation_id, idempotency_key, actor_type, actor_id, connection_id, capability, provider, operation, risk_class, phase, approval_id, payload_hash, occurred_at) VALUES (:workspace::uuid, :user::uuid, 'connector.files.github.repos.list.provider_started', 'connection', :handle, '{"page":1,"tool":"repos.list"}'::jsonb, 'pg-ev-' || :client_id || '-' || :r, 'pg-inv-' || :client_id || '-' || :r, 'pg-key-' || :client_id || '-' || :r, 'user', :user, :connection::uuid, 'files'::connection_category, 'github', 'files.github.repos.list', 'read', 'provider_started', NULL, decode(repeat('ab', 32), 'hex'), '2026-12-15T10:00:00.123456Z'::timestamptz) ON CONFLICT (workspace_id, event_id) WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL DO NOTHING RETURNING id;
COMMIT;
BEGIN ISOLATION LEVEL SERIALIZABLE;
SELECT c.id::text, c.category::text, c.provider, c.oauth_scopes FROM connections c WHERE c.workspace_id = :workspace::uuid AND (c.handle = :handle OR c.id::text = :handle) AND c.revoked_at IS NULL AND c.enabled FOR SHARE;
INSERT INTO connection_usage_outcomes (workspace_id, connection_id, outcome_id, invocation_id, idempotency_key, operation, outcome, provider_status, provider_request_id, attempt_count, started_at, finished_at, request_bytes, response_bytes) VALUES (:workspace::uuid, :connection::uuid, 'pg-out-' || :client_id || '-' || :r, 'pg-inv-' || :client_id || '-' || :r, 'pg-key-' || :client_id || '-' || :r, 'files.github.repos.list', 'succeeded', 200, 'req', 1, '2026-12-15T10:00:00.123456Z'::timestamptz, '2026-12-15T10:00:00.523456Z'::timestamptz, 120, 4096) ON CONFLICT DO NOTHING RETURNING id;
UPDATE approval_requests SET status = 'succeeded'::approval_status WHERE workspace_id = :workspace::uuid AND connection_id = :connection::uuid AND invocation_id = 'pg-inv-' || :client_id || '-' || :r AND idempotency_key = 'pg-key-' || :client_id || '-' || :r AND status = 'executing' RETURNING id;
COMMIT;
