-- Provider OAuth: sealed credential metadata and the full authorization state.
ALTER TABLE connections
  ADD COLUMN credential_kind text CHECK (credential_kind IN ('oauth2_bearer', 'api_token')),
  ADD COLUMN credential_header text NOT NULL DEFAULT 'Authorization'
    CONSTRAINT connections_credential_header_check CHECK (credential_header IN ('Authorization', 'X-API-Key', 'X-Shopify-Access-Token')),
  ADD COLUMN credential_scheme text NOT NULL DEFAULT 'Bearer',
  ADD COLUMN credential_expires_at timestamptz,
  ADD COLUMN credential_updated_at timestamptz,
  ADD COLUMN disabled_at timestamptz;
UPDATE connections SET credential_kind = 'oauth2_bearer', credential_updated_at = updated_at
WHERE credential_ciphertext IS NOT NULL;
ALTER TABLE connections
  ADD CONSTRAINT connections_credential_metadata CHECK (
    (credential_ciphertext IS NULL AND credential_kind IS NULL AND credential_updated_at IS NULL)
    OR (credential_ciphertext IS NOT NULL AND credential_kind IS NOT NULL AND credential_updated_at IS NOT NULL)),
  ADD CONSTRAINT connections_enabled_state CHECK (revoked_at IS NULL OR (status = 'revoked' AND NOT enabled));
CREATE INDEX connections_active_capability_idx ON connections (workspace_id, category, created_at DESC)
  WHERE revoked_at IS NULL AND enabled;

ALTER TABLE oauth_states
  ADD COLUMN category connection_category,
  ADD COLUMN display_name text NOT NULL DEFAULT '',
  ADD COLUMN tenant text NOT NULL DEFAULT '',
  ADD COLUMN requested_scopes text[] NOT NULL DEFAULT '{}',
  ADD COLUMN config jsonb NOT NULL DEFAULT '{}',
  ADD COLUMN pkce_verifier_nonce bytea,
  ADD COLUMN pkce_verifier_key_version integer,
  ADD COLUMN return_to text NOT NULL DEFAULT '',
  ADD COLUMN connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  ADD CONSTRAINT oauth_states_pkce_shape CHECK (
    (pkce_verifier_ciphertext IS NULL AND pkce_verifier_nonce IS NULL AND pkce_verifier_key_version IS NULL)
    OR (pkce_verifier_ciphertext IS NOT NULL AND pkce_verifier_nonce IS NOT NULL AND pkce_verifier_key_version IS NOT NULL));
CREATE INDEX oauth_states_expiry_idx ON oauth_states (expires_at) WHERE consumed_at IS NULL;
CREATE INDEX oauth_states_workspace_provider_idx ON oauth_states (workspace_id, provider, created_at DESC);
