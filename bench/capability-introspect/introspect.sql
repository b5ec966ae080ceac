-- The transaction keelhouse runs per host introspection (the same texts as
-- services/keelhouse/internal/clientcapabilities/postgres.cpp): the locked validity check of
-- one binding and its host and the heartbeat, in one statement. Client n takes the n-th
-- binding of the bench (modulo :hosts), looked up once per client (pgbench -D seen=0).
\if :seen = 0
\set idx :client_id % :hosts
SELECT id AS bid, session_id AS sid, device_id AS did, access_generation AS gen, owner_user_id AS own, agent_id AS aid FROM client_capability_bindings WHERE workspace_id = :workspace AND revoked_at IS NULL ORDER BY device_id OFFSET :idx LIMIT 1 \gset
\set seen 1
\endif
BEGIN ISOLATION LEVEL SERIALIZABLE;
WITH valid AS (SELECT b.id, b.workspace_id::text, b.owner_user_id::text, b.agent_id, b.session_id, b.device_id, b.host_generation, b.binding_generation, b.access_generation, b.created_at, b.updated_at, b.revoked_at, h.tools::text FROM client_capability_bindings b JOIN client_capability_hosts h ON h.workspace_id = b.workspace_id AND h.device_id = b.device_id AND h.owner_user_id = b.owner_user_id JOIN agents a ON a.workspace_id = b.workspace_id AND a.id = b.agent_id JOIN agent_sessions s ON s.workspace_id = b.workspace_id AND s.id = b.session_id JOIN agent_session_participants p ON p.workspace_id = b.workspace_id AND p.session_id = b.session_id AND p.user_id = b.owner_user_id JOIN workspace_memberships m ON m.workspace_id = b.workspace_id AND m.user_id = b.owner_user_id WHERE b.id = :bid AND b.binding_generation = 1 AND b.workspace_id = :workspace AND b.owner_user_id = :own AND b.agent_id = :aid AND b.session_id = :sid AND b.device_id = :did AND b.host_generation = 1 AND b.access_generation = :gen AND b.revoked_at IS NULL AND h.generation = b.host_generation AND h.consent_enabled AND NOT h.kill_switch_engaged AND h.last_heartbeat_at IS NOT NULL AND h.last_heartbeat_at > now() - interval '30 seconds' AND a.deleted_at IS NULL AND a.local_computer_enabled AND s.agent_id = b.agent_id AND s.archived_at IS NULL AND p.can_write AND m.realtime_access_generation = b.access_generation FOR UPDATE OF b, h) UPDATE client_capability_hosts hb SET last_heartbeat_at = now(), updated_at = now() FROM valid WHERE hb.workspace_id = :workspace AND hb.device_id = :did AND hb.owner_user_id = :own AND hb.generation = 1 RETURNING valid.*;
END;
