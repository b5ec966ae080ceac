-- Connections and their installations change in lockstep; installations no longer copy credentials.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM connector_installations i JOIN connections c ON c.id = i.legacy_connection_id
             WHERE i.credential_ciphertext IS NOT NULL AND c.credential_ciphertext IS NULL
               AND c.revoked_at IS NULL AND c.status <> 'revoked') THEN
    RAISE EXCEPTION 'active legacy connector credential authority is incomplete';
  END IF;
END;
$$;
CREATE OR REPLACE FUNCTION reconcile_legacy_connector_installation(conn connections) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  target_status text := CASE WHEN conn.revoked_at IS NOT NULL OR conn.status = 'revoked' THEN 'revoked' ELSE conn.status::text END;
  catalog text := CASE conn.provider WHEN 'google_drive' THEN 'google-drive' ELSE conn.provider END;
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
CREATE FUNCTION reconcile_connection_connector_installation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM reconcile_legacy_connector_installation(NEW);
  RETURN NULL;
END;
$$;
CREATE FUNCTION revoke_connector_installation_for_deleted_connection() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  target_installation text;
BEGIN
  UPDATE connector_installations SET
    version = version + CASE WHEN status = 'revoked' THEN 0 ELSE 1 END,
    status = 'revoked', revoked_at = coalesce(revoked_at, now()),
    credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL, config = '{}'
  WHERE workspace_id = OLD.workspace_id AND legacy_connection_id = OLD.id
  RETURNING id INTO target_installation;
  IF target_installation IS NOT NULL THEN
    UPDATE connector_grants SET revoked_at = now()
    WHERE workspace_id = OLD.workspace_id AND installation_id = target_installation AND revoked_at IS NULL;
  END IF;
  RETURN OLD;
END;
$$;
CREATE TRIGGER connections_connector_installation_lifecycle
  AFTER INSERT OR UPDATE OF category, provider, display_name, status, revoked_at ON connections
  FOR EACH ROW EXECUTE FUNCTION reconcile_connection_connector_installation();
CREATE TRIGGER connections_connector_installation_delete BEFORE DELETE ON connections
  FOR EACH ROW EXECUTE FUNCTION revoke_connector_installation_for_deleted_connection();

DO $$
DECLARE
  conn connections%ROWTYPE;
BEGIN
  FOR conn IN SELECT * FROM connections ORDER BY created_at, id LOOP
    PERFORM reconcile_legacy_connector_installation(conn);
  END LOOP;
END;
$$;
UPDATE connector_installations SET credential_ciphertext = NULL, credential_nonce = NULL, credential_key_version = NULL,
  config = '{}'
WHERE legacy_connection_id IS NOT NULL AND (credential_ciphertext IS NOT NULL OR config <> '{}');
