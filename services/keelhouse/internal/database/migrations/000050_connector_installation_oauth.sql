-- OAuth flows started for an installation bind the resulting connection to that installation.
ALTER TABLE oauth_states
  ADD COLUMN connector_installation_id text,
  ADD CONSTRAINT oauth_states_connector_installation_fk FOREIGN KEY (workspace_id, connector_installation_id)
    REFERENCES connector_installations(workspace_id, id) ON DELETE CASCADE;
CREATE INDEX oauth_states_connector_installation_pending_idx ON oauth_states (workspace_id, connector_installation_id, expires_at)
  WHERE consumed_at IS NULL AND connector_installation_id IS NOT NULL;

CREATE OR REPLACE FUNCTION reconcile_connection_connector_installation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  target_id text := coalesce(current_setting('qor.connector_installation_id', true), '');
  target_status text := CASE WHEN NEW.revoked_at IS NOT NULL OR NEW.status = 'revoked' THEN 'revoked' ELSE NEW.status::text END;
  catalog text := CASE NEW.provider WHEN 'google_drive' THEN 'google-drive' WHEN 'slack_import' THEN 'slack-import' ELSE NEW.provider END;
BEGIN
  IF target_id = '' THEN
    PERFORM reconcile_legacy_connector_installation(NEW);
    RETURN NULL;
  END IF;
  UPDATE connector_installations SET
    legacy_connection_id = NEW.id, catalog_id = catalog, capability = NEW.category::text, provider = NEW.provider,
    display_name = NEW.display_name, status = target_status,
    credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, config = '{}',
    version = version + 1, updated_at = greatest(updated_at, NEW.updated_at, now()),
    revoked_at = CASE WHEN target_status = 'revoked' THEN coalesce(NEW.revoked_at, NEW.updated_at, now()) END
  WHERE id = target_id AND workspace_id = NEW.workspace_id AND provider = NEW.provider
    AND capability = NEW.category::text AND catalog_id = catalog AND status IN ('pending', 'degraded')
    AND revoked_at IS NULL AND legacy_connection_id IS NULL;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'connector installation OAuth binding is no longer valid' USING ERRCODE = '23514';
  END IF;
  RETURN NULL;
END;
$$;
