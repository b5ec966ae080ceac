-- The code exchange of an install is leased and recorded, so that a retry resumes it.
ALTER TABLE shopify_install_states
  ADD COLUMN exchange_status text NOT NULL DEFAULT 'ready',
  ADD COLUMN exchange_code_hash bytea,
  ADD COLUMN exchange_lease_hash bytea,
  ADD COLUMN exchange_started_at timestamptz,
  ADD COLUMN pending_install_id uuid,
  ADD COLUMN claim_token_ciphertext bytea,
  ADD COLUMN claim_token_nonce bytea,
  ADD COLUMN claim_token_key_version integer,
  ADD COLUMN claim_expires_at timestamptz,
  ADD COLUMN bound_credential_promoted_at timestamptz;
UPDATE shopify_install_states SET exchange_status = 'legacy' WHERE consumed_at IS NOT NULL;
ALTER TABLE shopify_install_states
  ADD CONSTRAINT shopify_install_states_exchange_status CHECK (
    exchange_status IN ('ready', 'exchanging', 'completed', 'failed', 'cancelled', 'legacy')),
  ADD CONSTRAINT shopify_install_states_exchange_shape CHECK (
    (exchange_status = 'ready' AND consumed_at IS NULL AND exchange_code_hash IS NULL AND exchange_lease_hash IS NULL
     AND exchange_started_at IS NULL AND pending_install_id IS NULL AND claim_token_ciphertext IS NULL
     AND claim_token_nonce IS NULL AND claim_token_key_version IS NULL AND claim_expires_at IS NULL
     AND bound_credential_promoted_at IS NULL)
    OR (exchange_status = 'exchanging' AND consumed_at IS NULL AND octet_length(exchange_code_hash) = 32
        AND octet_length(exchange_lease_hash) = 32 AND exchange_started_at IS NOT NULL AND pending_install_id IS NULL
        AND claim_token_ciphertext IS NULL AND claim_token_nonce IS NULL AND claim_token_key_version IS NULL
        AND claim_expires_at IS NULL AND bound_credential_promoted_at IS NULL)
    OR (exchange_status = 'completed' AND consumed_at IS NOT NULL AND octet_length(exchange_code_hash) = 32
        AND octet_length(exchange_lease_hash) = 32 AND exchange_started_at IS NOT NULL AND pending_install_id IS NOT NULL
        AND claim_token_ciphertext IS NOT NULL AND claim_token_nonce IS NOT NULL AND claim_token_key_version IS NOT NULL
        AND claim_expires_at IS NOT NULL AND (bound_credential_promoted_at IS NULL OR bound_connection_id IS NOT NULL))
    OR (exchange_status IN ('failed', 'cancelled', 'legacy') AND consumed_at IS NOT NULL));
CREATE INDEX shopify_install_states_shop_exchange_idx ON shopify_install_states (lower(shop_domain), exchange_status, expires_at);
