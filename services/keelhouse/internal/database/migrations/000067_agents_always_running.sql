-- Live agents keep a running runtime, except those still adopting a legacy one.
UPDATE agents SET runtime_desired_state = 'Running',
       status = CASE WHEN status = 'stopped' THEN 'provisioning' ELSE status END,
       version = version + 1
WHERE deleted_at IS NULL AND migration_mode <> 'AdoptLegacyDefault'
  AND (runtime_desired_state <> 'Running' OR status = 'stopped');
ALTER TABLE agents
  ALTER COLUMN runtime_desired_state SET DEFAULT 'Running',
  ADD CONSTRAINT agents_active_runtime_running CHECK (
    deleted_at IS NOT NULL OR migration_mode = 'AdoptLegacyDefault' OR runtime_desired_state = 'Running');
