-- Runtime intent and placement, connection handles, usage outcomes, sync cursors and metrics.
ALTER TABLE workspace_runtimes
  ADD COLUMN desired_state text NOT NULL DEFAULT 'Running' CHECK (desired_state IN ('Running', 'Stopped')),
  ADD COLUMN environment text NOT NULL DEFAULT 'production' CHECK (environment IN ('staging', 'production')),
  ADD COLUMN storage_gib integer NOT NULL DEFAULT 10 CHECK (storage_gib BETWEEN 10 AND 25),
  ADD COLUMN resources jsonb NOT NULL DEFAULT '{}',
  ADD COLUMN namespace text NOT NULL DEFAULT '',
  ADD COLUMN service_name text NOT NULL DEFAULT '',
  ADD COLUMN service_account_uid text NOT NULL DEFAULT '',
  ADD COLUMN pvc_name text NOT NULL DEFAULT '',
  ADD COLUMN last_reconciled_at timestamptz;

ALTER TABLE connections
  ADD COLUMN handle text NOT NULL DEFAULT 'conn_' || encode(gen_random_bytes(16), 'hex'),
  ADD COLUMN enabled boolean NOT NULL DEFAULT true,
  ADD CONSTRAINT connections_handle_unique UNIQUE (handle);

CREATE TABLE connection_usage_outcomes (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  outcome_id text NOT NULL,
  invocation_id text NOT NULL,
  idempotency_key text NOT NULL,
  operation text NOT NULL,
  outcome text NOT NULL CHECK (outcome IN ('succeeded', 'provider_error', 'transport_error')),
  provider_status integer NOT NULL DEFAULT 0 CHECK (provider_status BETWEEN 0 AND 999),
  provider_request_id text NOT NULL DEFAULT '',
  attempt_count integer NOT NULL CHECK (attempt_count BETWEEN 1 AND 100),
  started_at timestamptz NOT NULL,
  finished_at timestamptz NOT NULL,
  request_bytes bigint NOT NULL DEFAULT 0 CHECK (request_bytes >= 0),
  response_bytes bigint NOT NULL DEFAULT 0 CHECK (response_bytes >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  CHECK (finished_at >= started_at),
  UNIQUE (workspace_id, outcome_id),
  UNIQUE (workspace_id, connection_id, idempotency_key)
);

CREATE TABLE connection_sync_cursors (
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  stream text NOT NULL CHECK (stream ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  cursor text NOT NULL DEFAULT '',
  version bigint NOT NULL DEFAULT 0 CHECK (version >= 0),
  last_idempotency_key text NOT NULL DEFAULT '',
  checkpoint_at timestamptz,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (connection_id, stream)
);

CREATE TABLE analytics_metrics (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  category connection_category NOT NULL,
  provider text NOT NULL,
  metric text NOT NULL,
  period_start timestamptz NOT NULL,
  period_end timestamptz NOT NULL,
  value numeric(30,8) NOT NULL,
  unit text NOT NULL DEFAULT '',
  dimensions jsonb NOT NULL DEFAULT '{}',
  source_key text NOT NULL,
  recorded_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT analytics_metrics_period CHECK (period_end > period_start),
  UNIQUE (workspace_id, source_key)
);
CREATE INDEX analytics_metrics_summary_idx ON analytics_metrics (workspace_id, period_start DESC, category, metric);

ALTER TABLE approval_requests
  ADD COLUMN invocation_id text NOT NULL DEFAULT '',
  ADD COLUMN idempotency_key text NOT NULL DEFAULT '';
CREATE UNIQUE INDEX approval_requests_idempotency_idx ON approval_requests (workspace_id, connection_id, idempotency_key)
  WHERE connection_id IS NOT NULL AND idempotency_key <> '';
CREATE INDEX approval_requests_invocation_idx ON approval_requests (workspace_id, invocation_id, created_at DESC)
  WHERE invocation_id <> '';

ALTER TABLE audit_events
  ADD COLUMN event_id text,
  ADD COLUMN invocation_id text NOT NULL DEFAULT '',
  ADD COLUMN idempotency_key text NOT NULL DEFAULT '',
  ADD COLUMN actor_type text NOT NULL DEFAULT 'user',
  ADD COLUMN actor_id text NOT NULL DEFAULT '',
  ADD COLUMN connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  ADD COLUMN capability connection_category,
  ADD COLUMN provider text NOT NULL DEFAULT '',
  ADD COLUMN operation text NOT NULL DEFAULT '',
  ADD COLUMN risk_class text NOT NULL DEFAULT '',
  ADD COLUMN phase text NOT NULL DEFAULT '',
  ADD COLUMN approval_id text REFERENCES approval_requests(id) ON DELETE SET NULL,
  ADD COLUMN payload_hash bytea;
CREATE UNIQUE INDEX audit_events_idempotency_idx ON audit_events (workspace_id, event_id)
  WHERE workspace_id IS NOT NULL AND event_id IS NOT NULL;
CREATE INDEX audit_events_invocation_idx ON audit_events (workspace_id, invocation_id, occurred_at DESC)
  WHERE invocation_id <> '';
