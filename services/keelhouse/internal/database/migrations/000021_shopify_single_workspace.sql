-- A shop is connected to at most one workspace at a time.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM connections
             WHERE provider = 'shopify' AND revoked_at IS NULL AND external_account_id IS NOT NULL
             GROUP BY lower(external_account_id) HAVING count(*) > 1) THEN
    RAISE EXCEPTION 'duplicate active Shopify installations must be resolved before migration';
  END IF;
END;
$$;
CREATE UNIQUE INDEX connections_shopify_active_shop_unique ON connections (lower(external_account_id))
  WHERE provider = 'shopify' AND revoked_at IS NULL AND external_account_id IS NOT NULL;
