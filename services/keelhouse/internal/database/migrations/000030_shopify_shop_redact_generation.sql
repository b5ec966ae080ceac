-- A shop redaction is bound to the uninstall it follows and covers installs up to it.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM shopify_compliance_requests WHERE topic = 'shop/redact' AND status <> 'completed') THEN
    RAISE EXCEPTION 'non-terminal legacy shop/redact request requires operator reconciliation';
  END IF;
END;
$$;
ALTER TABLE shopify_app_uninstall_events
  ADD CONSTRAINT shopify_app_uninstall_event_time_unique UNIQUE (event_id, occurred_at);
ALTER TABLE shopify_compliance_requests
  ADD COLUMN shopify_uninstall_event_id uuid REFERENCES shopify_app_uninstall_events(event_id) ON DELETE RESTRICT,
  ADD COLUMN installation_cutoff_at timestamptz,
  ADD CONSTRAINT shopify_compliance_uninstall_event_time_fk FOREIGN KEY (shopify_uninstall_event_id, installation_cutoff_at)
    REFERENCES shopify_app_uninstall_events(event_id, occurred_at) ON DELETE RESTRICT,
  ADD CONSTRAINT shopify_compliance_uninstall_binding_shape CHECK (
    (topic = 'shop/redact' AND shopify_uninstall_event_id IS NOT NULL AND installation_cutoff_at IS NOT NULL
     AND installation_cutoff_at <= received_at)
    OR (topic <> 'shop/redact' AND shopify_uninstall_event_id IS NULL AND installation_cutoff_at IS NULL)) NOT VALID;
-- Completed legacy shop redactions keep their history; new rows must satisfy the binding.
CREATE UNIQUE INDEX shopify_compliance_uninstall_binding_idx ON shopify_compliance_requests (shopify_uninstall_event_id)
  WHERE topic = 'shop/redact';

CREATE OR REPLACE FUNCTION prevent_shopify_compliance_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.event_id IS DISTINCT FROM OLD.event_id OR NEW.body_hash IS DISTINCT FROM OLD.body_hash
     OR NEW.topic IS DISTINCT FROM OLD.topic OR NEW.shop_domain IS DISTINCT FROM OLD.shop_domain
     OR NEW.shop_id IS DISTINCT FROM OLD.shop_id OR NEW.customer_id IS DISTINCT FROM OLD.customer_id
     OR NEW.customer_email_hash IS DISTINCT FROM OLD.customer_email_hash OR NEW.order_ids IS DISTINCT FROM OLD.order_ids
     OR NEW.data_request_id IS DISTINCT FROM OLD.data_request_id OR NEW.received_at IS DISTINCT FROM OLD.received_at
     OR NEW.deadline_at IS DISTINCT FROM OLD.deadline_at
     OR NEW.shopify_uninstall_event_id IS DISTINCT FROM OLD.shopify_uninstall_event_id
     OR NEW.installation_cutoff_at IS DISTINCT FROM OLD.installation_cutoff_at THEN
    RAISE EXCEPTION 'Shopify compliance identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  IF OLD.status = 'completed' AND NEW.status IS DISTINCT FROM OLD.status THEN
    RAISE EXCEPTION 'completed Shopify compliance request cannot be reopened' USING ERRCODE = '55000';
  END IF;
  IF OLD.completed_at IS NOT NULL AND NEW.completed_at IS DISTINCT FROM OLD.completed_at THEN
    RAISE EXCEPTION 'Shopify compliance completion cannot be changed' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
