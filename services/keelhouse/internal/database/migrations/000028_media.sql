-- Generated media: settings, jobs and assets.
CREATE TYPE media_job_status AS ENUM ('queued', 'submitted', 'running', 'generated', 'exporting', 'completed', 'generated_export_failed', 'failed', 'cancelled');

CREATE TABLE workspace_media_settings (
  workspace_id uuid PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  media_connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  drive_connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  drive_folder_id text NOT NULL DEFAULT '',
  automatic_generation boolean NOT NULL DEFAULT true,
  daily_credit_limit numeric(20,6),
  per_job_credit_limit numeric(20,6),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  updated_by uuid REFERENCES users(id) ON DELETE SET NULL,
  CONSTRAINT media_credit_limits_positive CHECK ((daily_credit_limit IS NULL OR daily_credit_limit > 0) AND (per_job_credit_limit IS NULL OR per_job_credit_limit > 0))
);

CREATE TABLE media_jobs (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'mjob_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  media_connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  drive_connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE RESTRICT,
  drive_folder_id text NOT NULL,
  requested_by_kind text NOT NULL CHECK (requested_by_kind IN ('user', 'agent', 'system')),
  requested_by_id text NOT NULL DEFAULT '',
  idempotency_key text NOT NULL DEFAULT 'midem_' || encode(gen_random_bytes(16), 'hex') CONSTRAINT media_job_idempotency_key_shape CHECK (idempotency_key ~ '^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$'),
  workflow text NOT NULL CHECK (workflow IN ('image', 'video', 'marketing_studio')),
  provider_model text NOT NULL,
  request jsonb NOT NULL,
  estimated_credits numeric(20,6) CHECK (estimated_credits IS NULL OR estimated_credits >= 0),
  actual_credits numeric(20,6) CHECK (actual_credits IS NULL OR actual_credits >= 0),
  provider_job_id text NOT NULL DEFAULT '',
  status media_job_status NOT NULL DEFAULT 'queued',
  error_code text NOT NULL DEFAULT '',
  revision bigint NOT NULL DEFAULT 1 CHECK (revision > 0),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  max_attempts integer NOT NULL DEFAULT 10 CHECK (max_attempts BETWEEN 1 AND 20),
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  submitted_at timestamptz,
  completed_at timestamptz,
  CONSTRAINT media_job_lease_shape CHECK ((lease_owner = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL) OR (lease_owner <> '' AND lease_token_hash IS NOT NULL AND lease_expires_at IS NOT NULL))
);
CREATE UNIQUE INDEX media_jobs_workspace_idempotency_idx ON media_jobs (workspace_id, idempotency_key);
CREATE UNIQUE INDEX media_jobs_provider_id_idx ON media_jobs (workspace_id, media_connection_id, provider_job_id) WHERE provider_job_id <> '';
CREATE INDEX media_jobs_recent_idx ON media_jobs (workspace_id, created_at DESC, id DESC);
CREATE INDEX media_jobs_worker_idx ON media_jobs (status, lease_expires_at, updated_at) WHERE status IN ('queued', 'submitted', 'running', 'generated', 'exporting', 'generated_export_failed');

CREATE TABLE media_assets (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'asset_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  job_id uuid NOT NULL REFERENCES media_jobs(id) ON DELETE CASCADE,
  media_type text NOT NULL CHECK (media_type IN ('image', 'video')),
  provider_asset_id text NOT NULL DEFAULT '',
  drive_connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE RESTRICT,
  drive_file_id text NOT NULL,
  display_name text NOT NULL DEFAULT '',
  mime_type text NOT NULL DEFAULT '',
  width integer CHECK (width IS NULL OR width > 0),
  height integer CHECK (height IS NULL OR height > 0),
  duration_ms bigint CHECK (duration_ms IS NULL OR duration_ms >= 0),
  provenance jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, drive_connection_id, drive_file_id)
);
CREATE INDEX media_assets_recent_idx ON media_assets (workspace_id, created_at DESC, id DESC);

CREATE TABLE media_oauth_clients (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  environment text NOT NULL,
  issuer text NOT NULL,
  redirect_uri text NOT NULL,
  client_id text NOT NULL,
  client_secret_ciphertext bytea,
  client_secret_nonce bytea,
  client_secret_key_version integer,
  registration_access_token_ciphertext bytea,
  registration_access_token_nonce bytea,
  registration_access_token_key_version integer,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (environment, issuer, redirect_uri),
  CONSTRAINT media_oauth_client_secret_shape CHECK (
    (client_secret_ciphertext IS NULL AND client_secret_nonce IS NULL AND client_secret_key_version IS NULL)
    OR (client_secret_ciphertext IS NOT NULL AND client_secret_nonce IS NOT NULL AND client_secret_key_version IS NOT NULL)),
  CONSTRAINT media_oauth_registration_token_shape CHECK (
    (registration_access_token_ciphertext IS NULL AND registration_access_token_nonce IS NULL AND registration_access_token_key_version IS NULL)
    OR (registration_access_token_ciphertext IS NOT NULL AND registration_access_token_nonce IS NOT NULL
        AND registration_access_token_key_version IS NOT NULL))
);
