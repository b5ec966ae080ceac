-- Platform-managed installs (session-token exchange, setup links) and recorded uninstalls.
ALTER TABLE shopify_install_states
  ADD COLUMN exchange_mode text NOT NULL DEFAULT 'authorization_code'
    CONSTRAINT shopify_install_states_exchange_mode CHECK (exchange_mode IN ('authorization_code', 'session_token'));
ALTER TABLE pending_shopify_installs
  ADD COLUMN setup_token_hash bytea,
  ADD COLUMN setup_consumed_at timestamptz,
  ADD CONSTRAINT pending_shopify_installs_setup_shape CHECK (setup_consumed_at IS NULL OR setup_token_hash IS NOT NULL);
CREATE UNIQUE INDEX pending_shopify_installs_setup_token_idx ON pending_shopify_installs (setup_token_hash)
  WHERE setup_token_hash IS NOT NULL;

CREATE TABLE shopify_app_uninstall_events (
  event_id uuid PRIMARY KEY,
  shop_domain text NOT NULL CONSTRAINT shopify_app_uninstall_shop_domain CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  occurred_at timestamptz NOT NULL,
  body_sha256 text NOT NULL CONSTRAINT shopify_app_uninstall_body_sha256 CHECK (body_sha256 ~ '^[0-9a-f]{64}$'),
  received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX shopify_app_uninstall_shop_time_idx ON shopify_app_uninstall_events (shop_domain, occurred_at DESC);
