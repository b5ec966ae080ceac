-- Agent runtimes scale between resource tiers; agents with custom resources keep them.
ALTER TABLE agents
  ADD COLUMN runtime_autoscale_enabled boolean NOT NULL DEFAULT true,
  ADD COLUMN runtime_autoscale_candidate_tier smallint,
  ADD COLUMN runtime_autoscale_candidate_since timestamptz,
  ADD COLUMN runtime_autoscale_last_change_at timestamptz;
UPDATE agents SET runtime_autoscale_enabled = false
WHERE runtime_resources <> '{"requests":{"cpu":"250m","memory":"1Gi"},"limits":{"cpu":"2","memory":"4Gi"}}'::jsonb;
