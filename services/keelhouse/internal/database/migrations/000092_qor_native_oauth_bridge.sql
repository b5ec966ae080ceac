-- Hand-over of a provider OAuth flow from the native client to its browser.
CREATE TABLE qor_native_oauth_bridges (
  continuation_hash bytea PRIMARY KEY,
  device_session_id uuid NOT NULL REFERENCES device_sessions(id) ON DELETE CASCADE,
  oauth_state_id uuid REFERENCES oauth_states(id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  cookie_hash bytea UNIQUE,
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz
);
CREATE INDEX qor_native_oauth_bridge_expiry ON qor_native_oauth_bridges (expires_at);
