-- Fences that keep an erased commerce-platform customer out of every table that may name one.
CREATE FUNCTION qor_jsonb_contains_any(document jsonb, needles text[]) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURNS NULL ON NULL INPUT AS $$
  SELECT EXISTS (
    SELECT 1
    FROM jsonb_path_query(document, 'strict $.**') AS v(value)
    JOIN unnest(needles) AS n(needle) ON btrim(n.needle) <> ''
    WHERE jsonb_typeof(v.value) IN ('string', 'number')
      AND lower(btrim(v.value #>> '{}')) = lower(btrim(n.needle)))
$$;

CREATE FUNCTION qor_jsonb_contains_digest(document jsonb, expected bytea) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURNS NULL ON NULL INPUT AS $$
  SELECT EXISTS (
    SELECT 1 FROM jsonb_path_query(document, 'strict $.**') AS v(value)
    WHERE jsonb_typeof(v.value) = 'string'
      AND digest(convert_to(lower(btrim(v.value #>> '{}')), 'UTF8'), 'sha256') = expected)
$$;

CREATE FUNCTION qor_shopify_redacted_customer_match(candidate_connection uuid, candidate jsonb) RETURNS boolean
LANGUAGE sql STABLE PARALLEL SAFE RETURNS NULL ON NULL INPUT AS $$
  SELECT EXISTS (
    SELECT 1
    FROM shopify_compliance_targets t
    JOIN shopify_compliance_requests r ON r.event_id = t.event_id
    WHERE t.connection_id = candidate_connection AND t.status = 'completed' AND r.topic = 'customers/redact'
      AND (qor_jsonb_contains_any(candidate,
             array_remove(ARRAY[r.customer_id, 'gid://shopify/Customer/' || r.customer_id], NULL)
             || r.order_ids
             || ARRAY(SELECT 'gid://shopify/Order/' || o FROM unnest(r.order_ids) AS o))
           OR (r.customer_email_hash IS NOT NULL AND qor_jsonb_contains_digest(candidate, r.customer_email_hash))))
$$;

CREATE FUNCTION suppress_redacted_shopify_customer_resource() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF qor_shopify_redacted_customer_match(NEW.connection_id,
       jsonb_build_object('external_id', NEW.external_id, 'display_name', NEW.display_name, 'metadata', NEW.metadata)) THEN
    RETURN NULL;
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER connection_resources_customer_privacy_fence BEFORE INSERT OR UPDATE ON connection_resources
  FOR EACH ROW EXECUTE FUNCTION suppress_redacted_shopify_customer_resource();

CREATE FUNCTION suppress_redacted_shopify_customer_metric() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.connection_id IS NOT NULL AND qor_shopify_redacted_customer_match(NEW.connection_id,
       jsonb_build_object('source_key', NEW.source_key, 'dimensions', NEW.dimensions)) THEN
    RETURN NULL;
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER analytics_metrics_customer_privacy_fence BEFORE INSERT OR UPDATE ON analytics_metrics
  FOR EACH ROW EXECUTE FUNCTION suppress_redacted_shopify_customer_metric();

CREATE FUNCTION reject_redacted_shopify_customer_approval() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.connection_id IS NOT NULL AND (
       qor_shopify_redacted_customer_match(NEW.connection_id, NEW.payload)
       OR qor_shopify_redacted_customer_match(NEW.connection_id, NEW.preview)
       OR qor_shopify_redacted_customer_match(NEW.connection_id, coalesce(NEW.result, '{}'))
       OR qor_shopify_redacted_customer_match(NEW.connection_id, coalesce(NEW.error, '{}'))
       OR qor_shopify_redacted_customer_match(NEW.connection_id, NEW.connection_snapshot)) THEN
    RAISE EXCEPTION 'approval contains a privacy-redacted Shopify customer' USING ERRCODE = '23514';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER approval_requests_customer_privacy_fence BEFORE INSERT OR UPDATE ON approval_requests
  FOR EACH ROW EXECUTE FUNCTION reject_redacted_shopify_customer_approval();

CREATE FUNCTION sanitize_redacted_shopify_customer_audit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.connection_id IS NOT NULL AND qor_shopify_redacted_customer_match(NEW.connection_id,
       jsonb_build_object('resource_id', NEW.resource_id, 'metadata', NEW.metadata)) THEN
    NEW.resource_id := 'privacy-redacted';
    NEW.metadata := '{"privacy_redacted": true}';
    NEW.ip_address := NULL;
    NEW.user_agent := '';
    NEW.payload_hash := NULL;
    NEW.approval_id := NULL;
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER audit_events_customer_privacy_fence BEFORE INSERT ON audit_events
  FOR EACH ROW EXECUTE FUNCTION sanitize_redacted_shopify_customer_audit();

CREATE FUNCTION prevent_redacted_shopify_child_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM connections c
             WHERE c.id = NEW.connection_id AND c.provider = 'shopify'
               AND c.last_error ->> 'code' = 'shopify_privacy_redacted') THEN
    RAISE EXCEPTION 'privacy-redacted Shopify connection is immutable' USING ERRCODE = '55000';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER connection_usage_outcomes_privacy_fence BEFORE INSERT OR UPDATE OF connection_id ON connection_usage_outcomes
  FOR EACH ROW EXECUTE FUNCTION prevent_redacted_shopify_child_write();

-- Customer redaction may rewrite an audit row into its redacted form, nothing more.
CREATE OR REPLACE FUNCTION prevent_audit_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  purge_id text := coalesce(current_setting('qor.purge_workspace_id', true), '');
  redact_id text := coalesce(current_setting('qor.shopify_redact_event_id', true), '');
BEGIN
  IF TG_OP = 'DELETE' THEN
    IF OLD.workspace_id IS NOT NULL AND purge_id <> '' AND OLD.workspace_id::text = purge_id
       AND EXISTS (SELECT 1 FROM workspaces w JOIN workspace_runtimes r ON r.workspace_id = w.id
                   WHERE w.id = OLD.workspace_id AND w.deleted_at IS NOT NULL AND r.resource_deleted_at IS NOT NULL) THEN
      RETURN OLD;
    END IF;
  ELSIF redact_id <> ''
     AND NEW.id = OLD.id AND NEW.workspace_id IS NOT DISTINCT FROM OLD.workspace_id
     AND NEW.actor_user_id IS NOT DISTINCT FROM OLD.actor_user_id AND NEW.action = OLD.action
     AND NEW.resource_type = OLD.resource_type AND NEW.resource_id = OLD.resource_id
     AND NEW.event_id IS NOT DISTINCT FROM OLD.event_id AND NEW.invocation_id = OLD.invocation_id
     AND NEW.idempotency_key = OLD.idempotency_key AND NEW.actor_type = OLD.actor_type AND NEW.actor_id = OLD.actor_id
     AND NEW.connection_id IS NOT DISTINCT FROM OLD.connection_id AND NEW.capability IS NOT DISTINCT FROM OLD.capability
     AND NEW.provider = OLD.provider AND NEW.operation = OLD.operation AND NEW.risk_class = OLD.risk_class
     AND NEW.phase = OLD.phase AND NEW.occurred_at = OLD.occurred_at
     AND NEW.metadata = jsonb_build_object('privacy_redacted', true, 'compliance_event_id', redact_id)
     AND NEW.ip_address IS NULL AND NEW.user_agent = '' AND NEW.payload_hash IS NULL AND NEW.approval_id IS NULL THEN
    RETURN NEW;
  END IF;
  RAISE EXCEPTION 'audit events are append-only' USING ERRCODE = '55000';
END;
$$;
