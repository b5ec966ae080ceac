-- Observed scopes of embedded installs; a probe that shows a reduced scope may purge audit detail.
CREATE TABLE shopify_scope_reconciliations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  shop_domain text NOT NULL CONSTRAINT shopify_scope_reconciliations_shop CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  expected_credential_updated_at timestamptz NOT NULL,
  expected_provider_scopes_updated_at timestamptz,
  observed_at timestamptz NOT NULL,
  observed_scopes text[] NOT NULL CONSTRAINT shopify_scope_reconciliations_exact_reviewed_scopes
    CHECK (observed_scopes = ARRAY['read_inventory', 'read_products']),
  sync_job_id text REFERENCES connector_sync_jobs(id) ON DELETE SET NULL,
  applied_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT shopify_scope_reconciliations_apply_shape CHECK (applied_at IS NOT NULL OR sync_job_id IS NULL)
);
CREATE INDEX shopify_scope_reconciliations_connection_time_idx ON shopify_scope_reconciliations (connection_id, observed_at DESC);

-- True when the transition id names current evidence of a scope reduction for the connection.
CREATE OR REPLACE FUNCTION prevent_audit_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  purge_id text := coalesce(current_setting('qor.purge_workspace_id', true), '');
  redact_id text := coalesce(current_setting('qor.shopify_redact_event_id', true), '');
  transition_id text := coalesce(current_setting('qor.shopify_scope_transition_id', true), '');
  same_identity boolean;
  conn connections%ROWTYPE;
  evidence text;
BEGIN
  IF TG_OP = 'DELETE' THEN
    IF OLD.workspace_id IS NOT NULL AND purge_id <> '' AND OLD.workspace_id::text = purge_id
       AND EXISTS (SELECT 1 FROM workspaces w JOIN workspace_runtimes r ON r.workspace_id = w.id
                   WHERE w.id = OLD.workspace_id AND w.deleted_at IS NOT NULL AND r.resource_deleted_at IS NOT NULL) THEN
      RETURN OLD;
    END IF;
    RAISE EXCEPTION 'audit events are append-only' USING ERRCODE = '55000';
  END IF;

  same_identity := NEW.id = OLD.id AND NEW.workspace_id IS NOT DISTINCT FROM OLD.workspace_id
     AND NEW.actor_user_id IS NOT DISTINCT FROM OLD.actor_user_id AND NEW.action = OLD.action
     AND NEW.resource_type = OLD.resource_type
     AND NEW.event_id IS NOT DISTINCT FROM OLD.event_id AND NEW.invocation_id = OLD.invocation_id
     AND NEW.idempotency_key = OLD.idempotency_key AND NEW.actor_type = OLD.actor_type AND NEW.actor_id = OLD.actor_id
     AND NEW.connection_id IS NOT DISTINCT FROM OLD.connection_id AND NEW.capability IS NOT DISTINCT FROM OLD.capability
     AND NEW.provider = OLD.provider AND NEW.operation = OLD.operation AND NEW.risk_class = OLD.risk_class
     AND NEW.phase = OLD.phase AND NEW.occurred_at = OLD.occurred_at
     AND NEW.ip_address IS NULL AND NEW.user_agent = '' AND NEW.payload_hash IS NULL AND NEW.approval_id IS NULL;

  IF redact_id <> '' AND same_identity AND NEW.resource_id = OLD.resource_id
     AND NEW.metadata = jsonb_build_object('privacy_redacted', true, 'compliance_event_id', redact_id) THEN
    RETURN NEW;
  END IF;

  IF transition_id <> '' AND same_identity AND NEW.resource_id = 'privacy-redacted'
     AND NEW.metadata = jsonb_build_object('privacy_redacted', true, 'reason', 'shopify_scope_revoked',
                                           'scope_transition_id', transition_id) THEN
    SELECT c.* INTO conn FROM connections c
    WHERE c.id = coalesce(OLD.connection_id, (SELECT a.connection_id FROM approval_requests a WHERE a.id = OLD.approval_id));
    IF FOUND AND conn.provider = 'shopify' THEN
      IF transition_id LIKE 'webhook:%' THEN
        evidence := substr(transition_id, length('webhook:') + 1);
        IF EXISTS (SELECT 1 FROM connector_webhook_events e JOIN connector_webhooks h
                     ON h.provider = e.provider AND h.hook_id = e.hook_id
                   WHERE h.connection_id = conn.id AND e.event_id = evidence AND e.shopify_scope_transition_applied
                     AND e.provider_occurred_at = conn.shopify_scopes_updated_at AND e.job_id IS NULL) THEN
          RETURN NEW;
        END IF;
      ELSIF transition_id LIKE 'pending-install:%' THEN
        evidence := substr(transition_id, length('pending-install:') + 1);
        IF EXISTS (SELECT 1 FROM pending_shopify_installs p
                   WHERE p.id::text = evidence AND p.claimed_at IS NULL AND p.expires_at > now()
                     AND lower(p.shop_domain) = lower(conn.external_account_id)) THEN
          RETURN NEW;
        END IF;
      ELSIF transition_id LIKE 'install-state:%' THEN
        evidence := substr(transition_id, length('install-state:') + 1);
        IF EXISTS (SELECT 1 FROM shopify_install_states s
                   WHERE s.id::text = evidence AND s.exchange_status = 'exchanging'
                     AND s.bound_connection_id = conn.id AND s.bound_workspace_id = conn.workspace_id
                     AND lower(s.shop_domain) = lower(conn.external_account_id)) THEN
          RETURN NEW;
        END IF;
      ELSIF transition_id LIKE 'credential-probe:%' THEN
        evidence := substr(transition_id, length('credential-probe:') + 1);
        IF EXISTS (SELECT 1 FROM shopify_scope_reconciliations o
                   WHERE o.id::text = evidence AND o.connection_id = conn.id AND o.applied_at IS NULL
                     AND o.expected_credential_updated_at = conn.credential_updated_at
                     AND o.expected_provider_scopes_updated_at IS NOT DISTINCT FROM conn.shopify_scopes_updated_at
                     AND o.observed_scopes = conn.oauth_scopes) THEN
          RETURN NEW;
        END IF;
      END IF;
    END IF;
  END IF;
  RAISE EXCEPTION 'audit events are append-only' USING ERRCODE = '55000';
END;
$$;
