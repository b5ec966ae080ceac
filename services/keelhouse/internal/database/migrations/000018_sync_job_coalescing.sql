-- Connection sync bookkeeping, and one pending sync job per connection and kind.
ALTER TABLE connections
  ADD COLUMN sync_status text NOT NULL DEFAULT 'idle' CHECK (sync_status IN ('idle', 'queued', 'running', 'succeeded', 'failed')),
  ADD COLUMN sync_requested_at timestamptz,
  ADD COLUMN sync_started_at timestamptz,
  ADD COLUMN sync_completed_at timestamptz,
  ADD COLUMN sync_revision bigint NOT NULL DEFAULT 0 CHECK (sync_revision >= 0);

ALTER TABLE connector_sync_jobs
  ADD COLUMN superseded_by_job_id text REFERENCES connector_sync_jobs(id) ON DELETE CASCADE,
  DROP CONSTRAINT connector_sync_jobs_status_check,
  ADD CONSTRAINT connector_sync_jobs_status_check CHECK (status IN ('queued', 'leased', 'retry_scheduled', 'succeeded', 'dead_letter', 'superseded'));

-- Collapse each connection's backlog per kind into its newest job.
WITH ranked AS (
  SELECT id, connection_id, job_kind,
         first_value(id) OVER (PARTITION BY connection_id, job_kind ORDER BY revision DESC) AS newest
  FROM connector_sync_jobs WHERE status IN ('queued', 'retry_scheduled')
)
UPDATE connector_sync_jobs j SET status = 'superseded', superseded_by_job_id = r.newest,
       completed_at = now(), error_code = 'coalesced_backlog'
FROM ranked r WHERE j.id = r.id AND r.id <> r.newest;

ALTER TABLE connector_sync_jobs ADD CONSTRAINT connector_sync_jobs_supersession_shape CHECK (
  (status = 'superseded' AND superseded_by_job_id IS NOT NULL AND completed_at IS NOT NULL)
  OR (status <> 'superseded' AND superseded_by_job_id IS NULL));
CREATE UNIQUE INDEX connector_sync_jobs_one_successor_per_kind_idx ON connector_sync_jobs (connection_id, job_kind)
  WHERE status IN ('queued', 'retry_scheduled');
CREATE INDEX connector_sync_jobs_connection_superseded_idx ON connector_sync_jobs (connection_id, superseded_by_job_id)
  WHERE status = 'superseded';
