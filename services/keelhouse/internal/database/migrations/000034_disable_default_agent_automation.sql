-- The daily manager no longer runs unless an owner turns it on.
ALTER TABLE workspace_growth_settings ALTER COLUMN manager_enabled SET DEFAULT false;
UPDATE workspace_growth_settings SET manager_enabled = false, updated_at = now() WHERE manager_enabled;
