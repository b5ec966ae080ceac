-- Turning off an agent's local computer access ends its client-capability bindings.
UPDATE client_capability_bindings b
SET revoked_at = now(), binding_generation = b.binding_generation + 1, updated_at = now()
FROM agents a
WHERE a.workspace_id = b.workspace_id AND a.id = b.agent_id AND NOT a.local_computer_enabled AND b.revoked_at IS NULL;

CREATE FUNCTION revoke_client_capability_bindings_for_agent_disable() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF OLD.local_computer_enabled AND NOT NEW.local_computer_enabled THEN
    UPDATE client_capability_bindings
    SET revoked_at = now(), binding_generation = binding_generation + 1, updated_at = now()
    WHERE workspace_id = NEW.workspace_id AND agent_id = NEW.id AND revoked_at IS NULL;
  END IF;
  RETURN NULL;
END;
$$;
CREATE TRIGGER agent_local_computer_binding_revoke AFTER UPDATE OF local_computer_enabled ON agents
  FOR EACH ROW EXECUTE FUNCTION revoke_client_capability_bindings_for_agent_disable();
