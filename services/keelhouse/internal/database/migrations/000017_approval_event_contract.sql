-- An execution records when the provider call started and whether it may be retried.
ALTER TABLE approval_execution_jobs
  ADD COLUMN provider_started_at timestamptz,
  ADD COLUMN provider_retry_safe boolean,
  ADD CONSTRAINT approval_execution_jobs_provider_start_shape CHECK ((provider_started_at IS NULL) = (provider_retry_safe IS NULL));
