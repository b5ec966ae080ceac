-- Embedded installs may also hold the reviewed financial scope set.
ALTER TABLE shopify_scope_reconciliations DROP CONSTRAINT shopify_scope_reconciliations_exact_reviewed_scopes;
ALTER TABLE shopify_scope_reconciliations ADD CONSTRAINT shopify_scope_reconciliations_exact_reviewed_scopes CHECK (
  observed_scopes = ARRAY['read_inventory', 'read_products']
  OR observed_scopes = ARRAY['read_inventory', 'read_orders', 'read_products']);
