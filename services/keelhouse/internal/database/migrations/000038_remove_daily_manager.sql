-- The daily manager is gone.
ALTER TABLE workspace_growth_settings
  DROP CONSTRAINT workspace_growth_manager_time_format,
  DROP COLUMN manager_enabled,
  DROP COLUMN manager_local_time,
  DROP COLUMN manager_model_alias;
