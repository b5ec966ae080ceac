-- Scope-update webhooks apply in provider-time order against the connection's scope fence.
ALTER TABLE connections
  ADD COLUMN shopify_scopes_updated_at timestamptz,
  ADD CONSTRAINT connections_shopify_scopes_updated_at_provider_check CHECK (shopify_scopes_updated_at IS NULL OR provider = 'shopify');
ALTER TABLE connector_webhook_events
  ADD COLUMN provider_occurred_at timestamptz,
  ADD COLUMN shopify_scope_transition_applied boolean NOT NULL DEFAULT false;
