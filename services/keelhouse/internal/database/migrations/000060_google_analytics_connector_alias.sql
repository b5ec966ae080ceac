-- The analytics provider key maps to its catalog entry.
CREATE OR REPLACE FUNCTION reconcile_legacy_connector_installation(conn connections) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  target_status text := CASE WHEN conn.revoked_at IS NOT NULL OR conn.status = 'revoked' THEN 'revoked' ELSE conn.status::text END;
  catalog text := CASE conn.provider WHEN 'google_drive' THEN 'google-drive' WHEN 'google_analytics' THEN 'google-analytics' ELSE conn.provider END;
  revoked_time timestamptz := coalesce(conn.revoked_at, conn.updated_at, now());
  installation connector_installations%ROWTYPE;
  result_status text;
BEGIN
  SELECT * INTO installation FROM connector_installations WHERE legacy_connection_id = conn.id FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO connector_installations (workspace_id, legacy_connection_id, catalog_id, capability, provider, display_name,
                                         scope_kind, status, config, created_by, created_at, updated_at, revoked_at)
    VALUES (conn.workspace_id, conn.id, catalog, conn.category::text, conn.provider, conn.display_name, 'workspace',
            target_status, '{}', conn.created_by, conn.created_at, conn.updated_at,
            CASE WHEN target_status = 'revoked' THEN revoked_time END);
    result_status := target_status;
  ELSE
    result_status := CASE WHEN installation.status = 'revoked' THEN 'revoked' ELSE target_status END;
    IF installation.catalog_id IS DISTINCT FROM catalog OR installation.capability IS DISTINCT FROM conn.category::text
       OR installation.provider IS DISTINCT FROM conn.provider OR installation.display_name IS DISTINCT FROM conn.display_name
       OR installation.status IS DISTINCT FROM result_status
       OR installation.revoked_at IS DISTINCT FROM coalesce(installation.revoked_at, CASE WHEN result_status = 'revoked' THEN revoked_time END)
       OR installation.credential_ciphertext IS NOT NULL OR installation.config <> '{}' THEN
      UPDATE connector_installations SET
        catalog_id = catalog, capability = conn.category::text, provider = conn.provider, display_name = conn.display_name,
        status = result_status,
        revoked_at = coalesce(revoked_at, CASE WHEN result_status = 'revoked' THEN revoked_time END),
        credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, config = '{}',
        version = version + 1, updated_at = greatest(updated_at, now())
      WHERE id = installation.id;
    END IF;
  END IF;
  IF result_status = 'revoked' THEN
    UPDATE connector_grants g SET revoked_at = revoked_time
    FROM connector_installations i
    WHERE i.legacy_connection_id = conn.id AND g.installation_id = i.id AND g.workspace_id = i.workspace_id
      AND g.revoked_at IS NULL;
  END IF;
END;
$$;
CREATE OR REPLACE FUNCTION reconcile_connection_connector_installation() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  target_id text := coalesce(current_setting('qor.connector_installation_id', true), '');
  target_status text := CASE WHEN NEW.revoked_at IS NOT NULL OR NEW.status = 'revoked' THEN 'revoked' ELSE NEW.status::text END;
  catalog text := CASE NEW.provider WHEN 'google_drive' THEN 'google-drive' WHEN 'google_analytics' THEN 'google-analytics' WHEN 'slack_import' THEN 'slack-import' ELSE NEW.provider END;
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
