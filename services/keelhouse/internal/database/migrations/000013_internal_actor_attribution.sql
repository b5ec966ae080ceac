-- Approvals name their actor: a workspace agent, a user or the system.
ALTER TABLE approval_requests
  ADD COLUMN actor_type text NOT NULL DEFAULT 'workspace_agent',
  ADD COLUMN actor_id text NOT NULL DEFAULT '',
  ADD COLUMN actor_user_id uuid REFERENCES users(id),
  ADD COLUMN capability connection_category,
  ADD COLUMN provider text NOT NULL DEFAULT '',
  ADD COLUMN requested_at timestamptz;

UPDATE approval_requests SET actor_type = 'user', actor_id = requested_by_id,
       actor_user_id = CASE WHEN requested_by_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'
                            THEN requested_by_id::uuid END
WHERE requested_by_kind = 'user';
UPDATE approval_requests SET actor_type = 'system' WHERE requested_by_kind = 'system';

DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM approval_requests a
             WHERE a.actor_type = 'user'
               AND (a.actor_user_id IS NULL OR NOT EXISTS (SELECT 1 FROM users u WHERE u.id = a.actor_user_id))) THEN
    RAISE EXCEPTION 'cannot migrate approval with an unbound user actor';
  END IF;
END;
$$;
UPDATE approval_requests SET actor_id = actor_user_id::text WHERE actor_type = 'user';

ALTER TABLE approval_requests
  ADD CONSTRAINT approval_requests_actor_type_check CHECK (actor_type IN ('workspace_agent', 'user', 'system')),
  ADD CONSTRAINT approval_requests_actor_shape CHECK (
    (actor_type = 'user' AND actor_user_id IS NOT NULL AND actor_id = actor_user_id::text)
    OR (actor_type <> 'user' AND actor_user_id IS NULL));
CREATE INDEX approval_requests_actor_user_idx ON approval_requests (workspace_id, actor_user_id, created_at DESC)
  WHERE actor_user_id IS NOT NULL;
