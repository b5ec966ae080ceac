-- Privacy webhooks are received into an inbox and processed in order per shop.
CREATE TABLE shopify_compliance_inbox (
  id bigint GENERATED ALWAYS AS IDENTITY UNIQUE,
  event_id text PRIMARY KEY CHECK (event_id ~ '^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$'),
  body_hash bytea NOT NULL CHECK (octet_length(body_hash) = 32),
  topic text NOT NULL CHECK (topic IN ('customers/data_request', 'customers/redact', 'shop/redact')),
  shop_domain text NOT NULL CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  shop_id text NOT NULL CHECK (shop_id ~ '^[1-9][0-9]{0,31}$'),
  customer_id text CHECK (customer_id ~ '^[1-9][0-9]{0,31}$'),
  customer_email_hash bytea CHECK (octet_length(customer_email_hash) = 32),
  order_ids text[] NOT NULL DEFAULT '{}' CHECK (cardinality(order_ids) <= 10000 AND array_position(order_ids, NULL) IS NULL),
  data_request_id text CHECK (data_request_id ~ '^[1-9][0-9]{0,31}$'),
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'leased', 'retry_scheduled', 'processed', 'dead_letter')),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 128),
  max_attempts integer NOT NULL DEFAULT 128 CHECK (max_attempts BETWEEN 1 AND 128),
  available_at timestamptz NOT NULL,
  worker_id text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  last_error_code text NOT NULL DEFAULT '' CHECK (last_error_code = '' OR last_error_code ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  received_at timestamptz NOT NULL,
  deadline_at timestamptz NOT NULL,
  completed_at timestamptz,
  result_status text NOT NULL DEFAULT '',
  result_target_count integer NOT NULL DEFAULT 0 CHECK (result_target_count >= 0),
  result_redacted_resource_count bigint NOT NULL DEFAULT 0 CHECK (result_redacted_resource_count >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT shopify_compliance_inbox_deadline CHECK (deadline_at = received_at + interval '30 days'),
  CHECK (attempt_count <= max_attempts),
  CHECK (
    (topic = 'customers/data_request' AND data_request_id IS NOT NULL AND (customer_id IS NOT NULL OR customer_email_hash IS NOT NULL))
    OR (topic = 'customers/redact' AND data_request_id IS NULL AND (customer_id IS NOT NULL OR customer_email_hash IS NOT NULL))
    OR (topic = 'shop/redact' AND customer_id IS NULL AND customer_email_hash IS NULL AND data_request_id IS NULL AND cardinality(order_ids) = 0)),
  CHECK (
    (status = 'leased' AND worker_id <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL)
    OR (status <> 'leased' AND worker_id = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL)),
  CHECK (
    (status = 'processed' AND completed_at IS NOT NULL AND result_status <> '' AND last_error_code = '')
    OR (status = 'dead_letter' AND completed_at IS NOT NULL AND result_status = '' AND last_error_code <> '')
    OR (status IN ('queued', 'leased', 'retry_scheduled') AND completed_at IS NULL AND result_status = ''))
);
CREATE INDEX shopify_compliance_inbox_claim_idx ON shopify_compliance_inbox (available_at, id)
  WHERE status IN ('queued', 'leased', 'retry_scheduled');
CREATE INDEX shopify_compliance_inbox_shop_fifo_idx ON shopify_compliance_inbox (shop_domain, id)
  WHERE status NOT IN ('processed', 'dead_letter');
CREATE INDEX shopify_compliance_inbox_dead_letter_idx ON shopify_compliance_inbox (completed_at, id) WHERE status = 'dead_letter';
CREATE TRIGGER shopify_compliance_inbox_updated_at BEFORE UPDATE ON shopify_compliance_inbox
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE FUNCTION prevent_shopify_compliance_inbox_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.id IS DISTINCT FROM OLD.id OR NEW.event_id IS DISTINCT FROM OLD.event_id
     OR NEW.body_hash IS DISTINCT FROM OLD.body_hash OR NEW.topic IS DISTINCT FROM OLD.topic
     OR NEW.shop_domain IS DISTINCT FROM OLD.shop_domain OR NEW.shop_id IS DISTINCT FROM OLD.shop_id
     OR NEW.customer_id IS DISTINCT FROM OLD.customer_id OR NEW.customer_email_hash IS DISTINCT FROM OLD.customer_email_hash
     OR NEW.order_ids IS DISTINCT FROM OLD.order_ids OR NEW.data_request_id IS DISTINCT FROM OLD.data_request_id
     OR NEW.max_attempts IS DISTINCT FROM OLD.max_attempts OR NEW.received_at IS DISTINCT FROM OLD.received_at
     OR NEW.deadline_at IS DISTINCT FROM OLD.deadline_at OR NEW.created_at IS DISTINCT FROM OLD.created_at THEN
    RAISE EXCEPTION 'Shopify compliance inbox identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  IF OLD.status IN ('processed', 'dead_letter') THEN
    RAISE EXCEPTION 'terminal Shopify compliance inbox receipt cannot be changed' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER shopify_compliance_inbox_identity_immutable BEFORE UPDATE ON shopify_compliance_inbox
  FOR EACH ROW EXECUTE FUNCTION prevent_shopify_compliance_inbox_identity_mutation();
