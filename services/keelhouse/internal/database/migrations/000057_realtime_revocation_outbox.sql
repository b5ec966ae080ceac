-- Every ended realtime access is queued for delivery; live collaboration grants are tracked.
CREATE TABLE collaboration_realtime_revocation_outbox (
  id text PRIMARY KEY DEFAULT 'rev_' || encode(gen_random_bytes(16), 'hex'),
  transaction_id bigint NOT NULL DEFAULT txid_current(),
  workspace_id uuid NOT NULL,
  actor_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  target_user_id uuid NOT NULL,
  generation text NOT NULL CONSTRAINT collaboration_realtime_revocation_generation
    CHECK (generation ~ '^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$'),
  scope jsonb NOT NULL CONSTRAINT collaboration_realtime_revocation_scope
    CHECK (jsonb_typeof(scope) = 'object' AND scope ->> 'workspaceId' = workspace_id::text),
  revoked_at timestamptz NOT NULL,
  available_at timestamptz NOT NULL DEFAULT now(),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  lease_owner text,
  lease_expires_at timestamptz,
  delivered_at timestamptz,
  last_error text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT collaboration_realtime_revocation_lease CHECK ((lease_owner IS NULL) = (lease_expires_at IS NULL)),
  UNIQUE (transaction_id, workspace_id, target_user_id)
);
CREATE INDEX collaboration_realtime_revocation_pending_idx ON collaboration_realtime_revocation_outbox
  (available_at, revoked_at, id) WHERE delivered_at IS NULL;

CREATE FUNCTION enqueue_workspace_realtime_revocation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  setting text := coalesce(current_setting('qor.actor_user_id', true), '');
  actor uuid;
BEGIN
  IF setting ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' THEN
    actor := setting::uuid;
  END IF;
  INSERT INTO collaboration_realtime_revocation_outbox (workspace_id, actor_user_id, target_user_id, generation, scope, revoked_at)
  VALUES (OLD.workspace_id, actor, OLD.user_id, OLD.realtime_access_generation,
          jsonb_build_object('workspaceId', OLD.workspace_id::text), clock_timestamp())
  ON CONFLICT (transaction_id, workspace_id, target_user_id) DO UPDATE
    SET actor_user_id = coalesce(EXCLUDED.actor_user_id, collaboration_realtime_revocation_outbox.actor_user_id),
        revoked_at = EXCLUDED.revoked_at;
  RETURN NULL;
END;
$$;
CREATE TRIGGER workspace_membership_realtime_revocation_update AFTER UPDATE OF realtime_access_generation ON workspace_memberships
  FOR EACH ROW WHEN (OLD.realtime_access_generation IS DISTINCT FROM NEW.realtime_access_generation)
  EXECUTE FUNCTION enqueue_workspace_realtime_revocation();
CREATE TRIGGER workspace_membership_realtime_revocation_delete AFTER DELETE ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION enqueue_workspace_realtime_revocation();

CREATE TABLE active_collaboration_grants (
  id text PRIMARY KEY,
  kind text NOT NULL CHECK (kind IN ('voice', 'document')),
  user_id text NOT NULL,
  workspace_id text NOT NULL,
  scope jsonb NOT NULL,
  generation text NOT NULL,
  authorized_at timestamptz NOT NULL,
  room text NOT NULL DEFAULT '',
  identity text NOT NULL DEFAULT '',
  disconnect_after timestamptz NOT NULL,
  cleanup_lease_owner text,
  cleanup_lease_expires_at timestamptz,
  last_cleanup_error text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK ((cleanup_lease_owner IS NULL) = (cleanup_lease_expires_at IS NULL)),
  CHECK ((kind = 'voice' AND room <> '' AND identity <> '') OR (kind = 'document' AND room = '' AND identity = ''))
);
CREATE INDEX active_collaboration_grants_revocation_idx ON active_collaboration_grants (workspace_id, user_id, authorized_at);
CREATE INDEX active_collaboration_grants_cleanup_idx ON active_collaboration_grants (disconnect_after, id)
  WHERE cleanup_lease_owner IS NULL;
