-- Resource snapshots: resources not seen by a finished snapshot are archived, not deleted.
CREATE TABLE connection_resource_snapshot_runs (
  id uuid PRIMARY KEY,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  stream text NOT NULL CONSTRAINT resource_snapshot_stream CHECK (stream ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  resource_type text NOT NULL CONSTRAINT resource_snapshot_type CHECK (resource_type ~ '^[a-z][a-z0-9_.:-]{0,127}$'),
  status text NOT NULL DEFAULT 'running' CHECK (status IN ('running', 'finalized')),
  begin_idempotency_key text NOT NULL,
  finalize_idempotency_key text,
  started_at timestamptz NOT NULL,
  finalized_at timestamptz,
  archived_count bigint NOT NULL DEFAULT 0 CHECK (archived_count >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (connection_id, id),
  CONSTRAINT resource_snapshot_finalized CHECK (
    (status = 'running' AND finalized_at IS NULL AND finalize_idempotency_key IS NULL)
    OR (status = 'finalized' AND finalized_at IS NOT NULL AND finalize_idempotency_key IS NOT NULL))
);
CREATE UNIQUE INDEX connection_resource_snapshot_running_idx ON connection_resource_snapshot_runs (connection_id, stream)
  WHERE status = 'running';

ALTER TABLE connection_resources
  ADD COLUMN archived_at timestamptz,
  ADD COLUMN last_seen_snapshot_id uuid REFERENCES connection_resource_snapshot_runs(id) ON DELETE SET NULL;
CREATE INDEX connection_resources_active_lookup_idx ON connection_resources (connection_id, resource_type, updated_at DESC)
  WHERE archived_at IS NULL;
