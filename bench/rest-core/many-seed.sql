-- Scenario M's seed, run by bench/rest-core.sh with psql variables nu (users), nw
-- (workspaces) and tprefix (the token prefix). User u (0 <= u < nu) belongs to workspace
-- u % nw, as its owner when u < nw and as a member otherwise; it has one device session
-- whose access token is tprefix || lpad(u, 6, '0') and one custom screen, screen_m_<u>, in
-- its workspace. Ids are made from the indices so that wrk's and pgbench's scripts can name
-- them: workspace 10000000-0000-4000-8000-<w, 12 digits>, user 20000000-...-<u>.
BEGIN;
INSERT INTO workspaces (id, name, slug)
SELECT ('10000000-0000-4000-8000-' || lpad(w::text, 12, '0'))::uuid, 'Bench M ' || w, 'bench-m-' || w
FROM generate_series(0, :nw - 1) AS w;
INSERT INTO users (id, identity_id, email, name)
SELECT ('20000000-0000-4000-8000-' || lpad(u::text, 12, '0'))::uuid, 'bench-m-' || u,
       'm' || u || '@bench.test', 'Bench User ' || u
FROM generate_series(0, :nu - 1) AS u;
INSERT INTO device_sessions (user_id, device_name, access_token_hash, refresh_token_hash,
                             access_expires_at, refresh_expires_at)
SELECT ('20000000-0000-4000-8000-' || lpad(u::text, 12, '0'))::uuid, 'bench',
       sha256(convert_to(:'tprefix' || lpad(u::text, 6, '0'), 'UTF8')),
       sha256(convert_to(:'tprefix' || lpad(u::text, 6, '0') || '-refresh', 'UTF8')),
       now() + interval '1 day', now() + interval '30 days'
FROM generate_series(0, :nu - 1) AS u;
INSERT INTO workspace_memberships (workspace_id, user_id, role)
SELECT ('10000000-0000-4000-8000-' || lpad((u % :nw)::text, 12, '0'))::uuid,
       ('20000000-0000-4000-8000-' || lpad(u::text, 12, '0'))::uuid,
       (CASE WHEN u < :nw THEN 'owner' ELSE 'member' END)::workspace_role
FROM generate_series(0, :nu - 1) AS u;
INSERT INTO custom_screens (id, workspace_id, slug, title, created_by)
SELECT 'screen_m_' || u, ('10000000-0000-4000-8000-' || lpad((u % :nw)::text, 12, '0'))::uuid,
       'm-' || u, 'Bench M ' || u, ('20000000-0000-4000-8000-' || lpad(u::text, 12, '0'))::uuid
FROM generate_series(0, :nu - 1) AS u;
COMMIT;
ANALYZE;
