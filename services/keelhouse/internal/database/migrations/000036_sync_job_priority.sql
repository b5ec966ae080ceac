-- Interactive syncs are claimed before background ones.
ALTER TABLE connector_sync_jobs ADD COLUMN priority smallint NOT NULL DEFAULT 0 CHECK (priority BETWEEN 0 AND 100);
CREATE INDEX connector_sync_jobs_claim_idx ON connector_sync_jobs (priority DESC, available_at, requested_at, id)
  WHERE status IN ('queued', 'retry_scheduled');
