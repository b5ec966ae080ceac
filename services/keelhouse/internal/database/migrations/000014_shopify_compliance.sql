-- Commerce-platform privacy requests and their per-connection targets.
CREATE TABLE shopify_compliance_requests (
  event_id text PRIMARY KEY CHECK (event_id ~ '^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$'),
  body_hash bytea NOT NULL CHECK (octet_length(body_hash) = 32),
  topic text NOT NULL CHECK (topic IN ('customers/data_request', 'customers/redact', 'shop/redact')),
  shop_domain text NOT NULL CHECK (shop_domain ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.myshopify\.com$'),
  shop_id text NOT NULL CHECK (shop_id ~ '^[1-9][0-9]{0,31}$'),
  customer_id text CHECK (customer_id ~ '^[1-9][0-9]{0,31}$'),
  customer_email_hash bytea CHECK (octet_length(customer_email_hash) = 32),
  order_ids text[] NOT NULL DEFAULT '{}' CHECK (cardinality(order_ids) <= 10000 AND array_position(order_ids, NULL) IS NULL),
  data_request_id text CHECK (data_request_id ~ '^[1-9][0-9]{0,31}$'),
  status text NOT NULL CHECK (status IN ('pending', 'completed', 'failed', 'retained_legal')),
  redacted_resource_count bigint NOT NULL DEFAULT 0 CHECK (redacted_resource_count >= 0),
  target_count integer NOT NULL DEFAULT 0 CHECK (target_count >= 0),
  received_at timestamptz NOT NULL,
  deadline_at timestamptz NOT NULL,
  completed_at timestamptz,
  failure_code text NOT NULL DEFAULT '' CHECK (failure_code = '' OR failure_code ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT shopify_compliance_deadline CHECK (deadline_at = received_at + interval '30 days'),
  CONSTRAINT shopify_compliance_completion CHECK (
    (status = 'completed' AND completed_at IS NOT NULL AND failure_code = '')
    OR (status = 'pending' AND completed_at IS NULL AND failure_code = '')
    OR status IN ('failed', 'retained_legal')),
  CONSTRAINT shopify_compliance_topic_shape CHECK (
    (topic = 'customers/data_request' AND data_request_id IS NOT NULL AND (customer_id IS NOT NULL OR customer_email_hash IS NOT NULL))
    OR (topic = 'customers/redact' AND data_request_id IS NULL AND (customer_id IS NOT NULL OR customer_email_hash IS NOT NULL))
    OR (topic = 'shop/redact' AND customer_id IS NULL AND customer_email_hash IS NULL AND data_request_id IS NULL AND cardinality(order_ids) = 0))
);
CREATE INDEX shopify_compliance_deadline_idx ON shopify_compliance_requests (deadline_at, event_id)
  WHERE status IN ('pending', 'failed', 'retained_legal');
CREATE TRIGGER shopify_compliance_requests_updated_at BEFORE UPDATE ON shopify_compliance_requests
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE FUNCTION prevent_shopify_compliance_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.event_id IS DISTINCT FROM OLD.event_id OR NEW.body_hash IS DISTINCT FROM OLD.body_hash
     OR NEW.topic IS DISTINCT FROM OLD.topic OR NEW.shop_domain IS DISTINCT FROM OLD.shop_domain
     OR NEW.shop_id IS DISTINCT FROM OLD.shop_id OR NEW.customer_id IS DISTINCT FROM OLD.customer_id
     OR NEW.customer_email_hash IS DISTINCT FROM OLD.customer_email_hash OR NEW.order_ids IS DISTINCT FROM OLD.order_ids
     OR NEW.data_request_id IS DISTINCT FROM OLD.data_request_id OR NEW.received_at IS DISTINCT FROM OLD.received_at
     OR NEW.deadline_at IS DISTINCT FROM OLD.deadline_at THEN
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
CREATE TRIGGER shopify_compliance_requests_identity_immutable BEFORE UPDATE ON shopify_compliance_requests
  FOR EACH ROW EXECUTE FUNCTION prevent_shopify_compliance_identity_mutation();

CREATE TABLE shopify_compliance_targets (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  event_id text NOT NULL REFERENCES shopify_compliance_requests(event_id) ON DELETE CASCADE,
  workspace_id uuid REFERENCES workspaces(id) ON DELETE SET NULL,
  connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  status text NOT NULL CHECK (status IN ('pending', 'completed', 'retained_legal')),
  redacted_resource_count bigint NOT NULL DEFAULT 0 CHECK (redacted_resource_count >= 0),
  completed_at timestamptz,
  completed_by_user_id uuid REFERENCES users(id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT shopify_compliance_target_completion CHECK (
    (status = 'completed' AND completed_at IS NOT NULL)
    OR (status IN ('pending', 'retained_legal') AND completed_at IS NULL AND completed_by_user_id IS NULL)),
  UNIQUE (event_id, connection_id)
);
CREATE INDEX shopify_compliance_targets_workspace_idx ON shopify_compliance_targets (workspace_id, event_id)
  WHERE workspace_id IS NOT NULL;

-- The purge may clear a target's workspace and connection; nothing else may change its identity.
CREATE FUNCTION prevent_shopify_compliance_target_identity_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  purge_id text := coalesce(current_setting('qor.purge_workspace_id', true), '');
  workspace_ok boolean;
  connection_ok boolean;
BEGIN
  workspace_ok := NEW.workspace_id IS NOT DISTINCT FROM OLD.workspace_id
    OR (NEW.workspace_id IS NULL AND purge_id <> '' AND OLD.workspace_id::text = purge_id);
  connection_ok := NEW.connection_id IS NOT DISTINCT FROM OLD.connection_id
    OR (NEW.connection_id IS NULL AND purge_id <> ''
        AND (OLD.workspace_id::text = purge_id
             OR EXISTS (SELECT 1 FROM connections c WHERE c.id = OLD.connection_id AND c.workspace_id::text = purge_id)));
  IF NEW.id IS DISTINCT FROM OLD.id OR NEW.event_id IS DISTINCT FROM OLD.event_id
     OR NEW.created_at IS DISTINCT FROM OLD.created_at OR NOT workspace_ok OR NOT connection_ok THEN
    RAISE EXCEPTION 'Shopify compliance target identity cannot be changed' USING ERRCODE = '55000';
  END IF;
  IF OLD.status = 'completed' AND (NEW.status IS DISTINCT FROM OLD.status
     OR NEW.completed_at IS DISTINCT FROM OLD.completed_at
     OR NEW.completed_by_user_id IS DISTINCT FROM OLD.completed_by_user_id) THEN
    RAISE EXCEPTION 'completed Shopify compliance target cannot be changed' USING ERRCODE = '55000';
  END IF;
  IF NEW.status IS DISTINCT FROM OLD.status AND OLD.status <> 'pending' THEN
    RAISE EXCEPTION 'invalid Shopify compliance target transition' USING ERRCODE = '55000';
  END IF;
  IF OLD.status = 'pending' AND NEW.status = 'completed'
     AND (NEW.completed_at IS NULL OR NEW.completed_by_user_id IS NULL) THEN
    RAISE EXCEPTION 'human completion requires actor attribution' USING ERRCODE = '23514';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER shopify_compliance_targets_identity_immutable BEFORE UPDATE ON shopify_compliance_targets
  FOR EACH ROW EXECUTE FUNCTION prevent_shopify_compliance_target_identity_mutation();
