-- Lookups of the platform model plane.
CREATE INDEX model_profiles_workspace_idx ON model_profiles (workspace_id, created_at DESC);
CREATE INDEX model_credentials_workspace_idx ON model_credentials (workspace_id, provider);
CREATE INDEX usage_ledger_workspace_idx ON usage_ledger (workspace_id, occurred_at DESC);
