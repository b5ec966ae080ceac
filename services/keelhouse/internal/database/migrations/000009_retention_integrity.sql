-- Lookups that the retention sweeps rely on.
CREATE INDEX device_sessions_refresh_expiry_idx ON device_sessions (refresh_expires_at) WHERE revoked_at IS NULL;
CREATE INDEX oauth_states_created_idx ON oauth_states (created_at);
