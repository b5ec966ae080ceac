-- Approved requests run once from a durable queue; decisions leave workspace events.
ALTER TABLE approval_requests
  ADD COLUMN execution_nonce_hash bytea,
  ADD COLUMN execution_nonce_ciphertext bytea,
  ADD COLUMN execution_nonce_nonce bytea,
  ADD COLUMN execution_nonce_key_version integer,
  ADD COLUMN execution_nonce_issued_at timestamptz,
  ADD COLUMN execution_nonce_consumed_at timestamptz,
  ADD COLUMN policy_id text REFERENCES workspace_action_policies(id) ON DELETE SET NULL,
  ADD COLUMN operator_can_approve boolean NOT NULL DEFAULT false,
  ADD COLUMN connection_snapshot jsonb NOT NULL DEFAULT '{}',
  ADD COLUMN connection_snapshot_hash bytea NOT NULL DEFAULT digest('{}', 'sha256'),
  ADD COLUMN action_fingerprint bytea NOT NULL DEFAULT gen_random_bytes(32),
  ADD CONSTRAINT approval_requests_execution_nonce_shape CHECK (
    (execution_nonce_hash IS NULL AND execution_nonce_ciphertext IS NULL AND execution_nonce_nonce IS NULL
     AND execution_nonce_key_version IS NULL AND execution_nonce_issued_at IS NULL)
    OR (execution_nonce_hash IS NOT NULL AND execution_nonce_ciphertext IS NOT NULL AND execution_nonce_nonce IS NOT NULL
        AND execution_nonce_key_version IS NOT NULL AND execution_nonce_issued_at IS NOT NULL)),
  ADD CONSTRAINT approval_requests_connection_snapshot_shape CHECK (
    jsonb_typeof(connection_snapshot) = 'object' AND octet_length(connection_snapshot::text) <= 262144),
  ADD CONSTRAINT approval_requests_hash_lengths CHECK (
    octet_length(connection_snapshot_hash) = 32 AND octet_length(action_fingerprint) = 32),
  ADD CONSTRAINT approval_requests_id_workspace_unique UNIQUE (id, workspace_id);

-- Canonical JSON (sorted keys, no blanks), needed only for the backfill below.
CREATE FUNCTION qor_canonical_jsonb(doc jsonb) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
  out text;
BEGIN
  CASE jsonb_typeof(doc)
    WHEN 'object' THEN
      SELECT '{' || coalesce(string_agg(to_jsonb(k)::text || ':' || qor_canonical_jsonb(doc -> k), ',' ORDER BY k), '') || '}'
        INTO out FROM jsonb_object_keys(doc) AS k;
    WHEN 'array' THEN
      SELECT '[' || coalesce(string_agg(qor_canonical_jsonb(e), ',' ORDER BY n), '') || ']'
        INTO out FROM jsonb_array_elements(doc) WITH ORDINALITY AS t(e, n);
    ELSE
      out := doc::text;
  END CASE;
  RETURN out;
END;
$$;
UPDATE approval_requests SET
  connection_snapshot_hash = digest(qor_canonical_jsonb(connection_snapshot), 'sha256'),
  action_fingerprint = digest(qor_canonical_jsonb(jsonb_build_object('action', action, 'payload', payload)), 'sha256');
DROP FUNCTION qor_canonical_jsonb(jsonb);

CREATE INDEX approval_requests_pending_expiry_idx ON approval_requests (expires_at, id) WHERE status = 'pending';
CREATE UNIQUE INDEX approval_requests_active_fingerprint_idx ON approval_requests (workspace_id, connection_id, action_fingerprint)
  WHERE connection_id IS NOT NULL AND status IN ('pending', 'approved', 'executing');

CREATE FUNCTION prevent_approval_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.workspace_id IS DISTINCT FROM OLD.workspace_id OR NEW.connection_id IS DISTINCT FROM OLD.connection_id
     OR NEW.requested_by_kind IS DISTINCT FROM OLD.requested_by_kind OR NEW.requested_by_id IS DISTINCT FROM OLD.requested_by_id
     OR NEW.action IS DISTINCT FROM OLD.action OR NEW.risk_class IS DISTINCT FROM OLD.risk_class
     OR NEW.payload IS DISTINCT FROM OLD.payload OR NEW.payload_hash IS DISTINCT FROM OLD.payload_hash
     OR NEW.preview IS DISTINCT FROM OLD.preview OR NEW.invocation_id IS DISTINCT FROM OLD.invocation_id
     OR NEW.idempotency_key IS DISTINCT FROM OLD.idempotency_key OR NEW.actor_type IS DISTINCT FROM OLD.actor_type
     OR NEW.actor_id IS DISTINCT FROM OLD.actor_id OR NEW.actor_user_id IS DISTINCT FROM OLD.actor_user_id
     OR NEW.capability IS DISTINCT FROM OLD.capability OR NEW.provider IS DISTINCT FROM OLD.provider
     OR NEW.policy_id IS DISTINCT FROM OLD.policy_id OR NEW.operator_can_approve IS DISTINCT FROM OLD.operator_can_approve
     OR NEW.connection_snapshot IS DISTINCT FROM OLD.connection_snapshot
     OR NEW.connection_snapshot_hash IS DISTINCT FROM OLD.connection_snapshot_hash
     OR NEW.action_fingerprint IS DISTINCT FROM OLD.action_fingerprint OR NEW.expires_at IS DISTINCT FROM OLD.expires_at THEN
    RAISE EXCEPTION 'approval immutable identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER approval_requests_identity_immutable BEFORE UPDATE ON approval_requests
  FOR EACH ROW EXECUTE FUNCTION prevent_approval_identity_mutation();

CREATE TABLE approval_execution_jobs (
  approval_id text PRIMARY KEY REFERENCES approval_requests(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL,
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'leased', 'retry_scheduled', 'succeeded', 'failed', 'expired')),
  available_at timestamptz NOT NULL DEFAULT now(),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 8),
  max_attempts integer NOT NULL DEFAULT 5 CHECK (max_attempts BETWEEN 1 AND 8),
  worker_id text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  last_error_code text NOT NULL DEFAULT '',
  last_outcome_id text NOT NULL DEFAULT '',
  completed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (approval_id, workspace_id) REFERENCES approval_requests(id, workspace_id) ON DELETE CASCADE,
  FOREIGN KEY (connection_id, workspace_id) REFERENCES connections(id, workspace_id) ON DELETE CASCADE,
  CONSTRAINT approval_execution_jobs_lease_shape CHECK (
    (status = 'leased' AND worker_id <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL)
    OR (status <> 'leased' AND worker_id = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL))
);
CREATE INDEX approval_execution_jobs_available_idx ON approval_execution_jobs (available_at, created_at)
  WHERE status IN ('queued', 'retry_scheduled', 'leased');
CREATE TRIGGER approval_execution_jobs_updated_at BEFORE UPDATE ON approval_execution_jobs
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE workspace_event_outbox (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  event_key text NOT NULL,
  topic text NOT NULL CONSTRAINT workspace_event_outbox_topic_check CHECK (topic IN ('approval.execution_queued',
    'approval.execution_succeeded', 'approval.execution_failed', 'approval.execution_expired')),
  aggregate_type text NOT NULL DEFAULT 'approval',
  aggregate_id text NOT NULL,
  payload jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  available_at timestamptz NOT NULL DEFAULT now(),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  worker_id text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  last_error text NOT NULL DEFAULT '',
  delivered_at timestamptz,
  UNIQUE (workspace_id, event_key),
  CONSTRAINT workspace_event_outbox_lease_shape CHECK (
    (worker_id = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL)
    OR (worker_id <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL))
);
CREATE INDEX workspace_event_outbox_available_idx ON workspace_event_outbox (available_at, id) WHERE delivered_at IS NULL;

CREATE FUNCTION prevent_workspace_event_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.workspace_id IS DISTINCT FROM OLD.workspace_id OR NEW.event_key IS DISTINCT FROM OLD.event_key
     OR NEW.topic IS DISTINCT FROM OLD.topic OR NEW.aggregate_type IS DISTINCT FROM OLD.aggregate_type
     OR NEW.aggregate_id IS DISTINCT FROM OLD.aggregate_id OR NEW.payload IS DISTINCT FROM OLD.payload
     OR NEW.created_at IS DISTINCT FROM OLD.created_at THEN
    RAISE EXCEPTION 'workspace event identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER workspace_event_outbox_identity_immutable BEFORE UPDATE ON workspace_event_outbox
  FOR EACH ROW EXECUTE FUNCTION prevent_workspace_event_identity_mutation();
