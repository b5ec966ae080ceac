-- Durable sync jobs, resource batches and provider webhooks.
CREATE TABLE connector_sync_jobs (
  id text PRIMARY KEY DEFAULT 'job_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  revision bigint NOT NULL CHECK (revision > 0),
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'leased', 'retry_scheduled', 'succeeded', 'dead_letter')),
  attempt integer NOT NULL DEFAULT 0 CHECK (attempt >= 0),
  max_attempts integer NOT NULL DEFAULT 8 CHECK (max_attempts BETWEEN 1 AND 32),
  available_at timestamptz NOT NULL DEFAULT now(),
  worker_id text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  requested_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  completed_at timestamptz,
  error_code text NOT NULL DEFAULT '',
  stats jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (connection_id, revision),
  CONSTRAINT connector_sync_jobs_lease_shape CHECK (
    (status = 'leased' AND worker_id <> '' AND lease_token_hash IS NOT NULL AND lease_expires_at IS NOT NULL)
    OR (status <> 'leased' AND lease_token_hash IS NULL AND lease_expires_at IS NULL))
);
CREATE INDEX connector_sync_jobs_expired_lease_idx ON connector_sync_jobs (lease_expires_at) WHERE status = 'leased';
CREATE UNIQUE INDEX connector_sync_jobs_one_lease_per_connection_idx ON connector_sync_jobs (connection_id) WHERE status = 'leased';
CREATE TRIGGER connector_sync_jobs_updated_at BEFORE UPDATE ON connector_sync_jobs FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE connection_resource_batches (
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  source_key text NOT NULL,
  idempotency_key text NOT NULL,
  payload_hash bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (connection_id, source_key, idempotency_key)
);

CREATE TABLE connector_webhooks (
  provider text NOT NULL,
  hook_id text NOT NULL,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  secret_ciphertext bytea NOT NULL,
  secret_nonce bytea NOT NULL,
  secret_key_version integer NOT NULL,
  version text NOT NULL,
  enabled boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (provider, hook_id),
  UNIQUE (connection_id, provider, hook_id)
);
CREATE TRIGGER connector_webhooks_updated_at BEFORE UPDATE ON connector_webhooks FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE connector_webhook_events (
  provider text NOT NULL,
  hook_id text NOT NULL,
  event_id text NOT NULL,
  topic text NOT NULL,
  occurred_at timestamptz NOT NULL,
  accepted_at timestamptz NOT NULL DEFAULT now(),
  job_id text REFERENCES connector_sync_jobs(id) ON DELETE SET NULL,
  PRIMARY KEY (provider, hook_id, event_id),
  FOREIGN KEY (provider, hook_id) REFERENCES connector_webhooks(provider, hook_id) ON DELETE CASCADE,
  CONSTRAINT connector_webhook_events_provider_event_unique UNIQUE (provider, event_id)
);
CREATE INDEX connector_webhook_events_job_idx ON connector_webhook_events (job_id) WHERE job_id IS NOT NULL;
