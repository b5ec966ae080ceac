-- Commerce-platform installs that start at the platform and are claimed by a workspace later.
CREATE TABLE shopify_install_states (
  id uuid PRIMARY KEY,
  state_hash bytea NOT NULL UNIQUE,
  browser_nonce_hash bytea NOT NULL UNIQUE,
  shop_domain text NOT NULL CONSTRAINT shopify_install_states_shop_domain CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  redirect_uri text NOT NULL,
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  install_intent_id uuid,
  bound_workspace_id uuid,
  bound_connection_id uuid,
  bound_user_id uuid,
  bound_return_to text,
  CONSTRAINT shopify_install_states_binding_shape CHECK (
    (bound_workspace_id IS NULL AND bound_connection_id IS NULL AND bound_user_id IS NULL AND bound_return_to IS NULL)
    OR (bound_workspace_id IS NOT NULL AND bound_user_id IS NOT NULL AND install_intent_id IS NOT NULL
        AND bound_return_to IS NOT NULL AND char_length(bound_return_to) BETWEEN 1 AND 4096))
);
CREATE INDEX shopify_install_states_expiry_idx ON shopify_install_states (expires_at) WHERE consumed_at IS NULL;
CREATE INDEX shopify_install_states_intent_idx ON shopify_install_states (install_intent_id) WHERE install_intent_id IS NOT NULL;

CREATE TABLE pending_shopify_installs (
  id uuid PRIMARY KEY,
  state_id uuid NOT NULL UNIQUE REFERENCES shopify_install_states(id) ON DELETE CASCADE,
  shop_domain text NOT NULL CONSTRAINT pending_shopify_installs_shop_domain CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  claim_token_hash bytea NOT NULL UNIQUE,
  credential_kind text,
  credential_header text,
  credential_scheme text,
  credential_ciphertext bytea,
  credential_nonce bytea,
  credential_key_version integer,
  credential_expires_at timestamptz,
  oauth_scopes text[] NOT NULL DEFAULT '{}',
  expires_at timestamptz NOT NULL,
  claimed_at timestamptz,
  claimed_workspace_id uuid REFERENCES workspaces(id) ON DELETE SET NULL,
  claimed_by uuid REFERENCES users(id) ON DELETE SET NULL,
  claimed_connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT pending_shopify_installs_credential_shape CHECK (
    (claimed_at IS NULL AND credential_kind IS NOT NULL AND credential_header IS NOT NULL AND credential_scheme IS NOT NULL
     AND credential_ciphertext IS NOT NULL AND credential_nonce IS NOT NULL AND credential_key_version IS NOT NULL)
    OR (claimed_at IS NOT NULL AND credential_kind IS NULL AND credential_header IS NULL AND credential_scheme IS NULL
        AND credential_ciphertext IS NULL AND credential_nonce IS NULL AND credential_key_version IS NULL
        AND credential_expires_at IS NULL))
);
CREATE INDEX pending_shopify_installs_expiry_idx ON pending_shopify_installs (expires_at) WHERE claimed_at IS NULL;
CREATE INDEX pending_shopify_installs_claimed_connection_idx ON pending_shopify_installs (claimed_connection_id)
  WHERE claimed_connection_id IS NOT NULL;
