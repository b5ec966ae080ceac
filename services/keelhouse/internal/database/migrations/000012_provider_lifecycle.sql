-- Provider lifecycle of commerce and drive connections, and lifecycle cleanup jobs.
ALTER TABLE connections ADD CONSTRAINT connections_lifecycle_identity_unique UNIQUE (id, workspace_id, provider);

CREATE TABLE connection_provider_lifecycle (
  connection_id uuid PRIMARY KEY,
  workspace_id uuid NOT NULL,
  provider text NOT NULL CHECK (provider IN ('shopify', 'google_drive')),
  desired_state text NOT NULL DEFAULT 'active' CHECK (desired_state IN ('active', 'revoked')),
  status text NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'preparing', 'ready', 'retry_scheduled', 'cleanup_pending', 'removed', 'degraded')),
  generation bigint NOT NULL DEFAULT 0 CHECK (generation >= 0),
  metadata jsonb NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(metadata) = 'object'),
  reconcile_after timestamptz,
  last_error_code text NOT NULL DEFAULT '' CHECK (last_error_code = '' OR last_error_code ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  FOREIGN KEY (connection_id, workspace_id, provider) REFERENCES connections(id, workspace_id, provider) ON DELETE CASCADE
);
CREATE INDEX connection_provider_lifecycle_due_idx ON connection_provider_lifecycle (reconcile_after, updated_at)
  WHERE desired_state = 'active' AND status <> 'removed';
CREATE TRIGGER connection_provider_lifecycle_updated_at BEFORE UPDATE ON connection_provider_lifecycle
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE FUNCTION initialize_connection_provider_lifecycle() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.provider IN ('shopify', 'google_drive') THEN
    INSERT INTO connection_provider_lifecycle (connection_id, workspace_id, provider)
    VALUES (NEW.id, NEW.workspace_id, NEW.provider) ON CONFLICT DO NOTHING;
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER connections_provider_lifecycle_insert AFTER INSERT ON connections
  FOR EACH ROW EXECUTE FUNCTION initialize_connection_provider_lifecycle();

INSERT INTO connection_provider_lifecycle (connection_id, workspace_id, provider, desired_state, status)
SELECT id, workspace_id, provider,
       CASE WHEN revoked_at IS NULL THEN 'active' ELSE 'revoked' END,
       CASE WHEN revoked_at IS NULL THEN 'pending' ELSE 'removed' END
FROM connections WHERE provider IN ('shopify', 'google_drive')
ON CONFLICT DO NOTHING;

ALTER TABLE connector_sync_jobs
  ADD COLUMN job_kind text NOT NULL DEFAULT 'sync' CHECK (job_kind IN ('sync', 'lifecycle_cleanup'));
