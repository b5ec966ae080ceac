-- Agents bring their own models; the platform model plane is retired.
ALTER TABLE agents
  DROP CONSTRAINT agents_default_model_length,
  DROP COLUMN model_profile_id,
  DROP COLUMN default_model;
DROP TABLE usage_ledger;
DROP TABLE model_credentials;
DROP TABLE model_profiles;
