-- Desktop clients that offer local tools to agent sessions, and the bindings that use them.
CREATE TABLE client_capability_hosts (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  device_id text NOT NULL CONSTRAINT client_capability_host_device_format CHECK (device_id ~ '^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$'),
  owner_user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_instance_id text NOT NULL
    CONSTRAINT client_capability_host_instance_format CHECK (client_instance_id ~ '^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$'),
  device_label text NOT NULL CONSTRAINT client_capability_host_label_length CHECK (char_length(device_label) BETWEEN 1 AND 120),
  platform text NOT NULL CHECK (platform IN ('darwin', 'win32', 'linux')),
  protocol text NOT NULL DEFAULT 'client-capabilities/1' CHECK (protocol = 'client-capabilities/1'),
  generation bigint NOT NULL CHECK (generation > 0),
  tools jsonb NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(tools) = 'array'),
  consent_enabled boolean NOT NULL DEFAULT false,
  consent_version integer NOT NULL DEFAULT 1 CHECK (consent_version = 1),
  consent_updated_at timestamptz,
  kill_switch_engaged boolean NOT NULL DEFAULT false,
  last_heartbeat_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, device_id),
  UNIQUE (workspace_id, owner_user_id, client_instance_id),
  UNIQUE (workspace_id, device_id, owner_user_id),
  CONSTRAINT client_capability_host_kill_fence CHECK (NOT (kill_switch_engaged AND consent_enabled))
);
CREATE INDEX client_capability_hosts_owner_idx ON client_capability_hosts (workspace_id, owner_user_id, device_id);
CREATE INDEX client_capability_hosts_heartbeat_idx ON client_capability_hosts (workspace_id, owner_user_id, last_heartbeat_at DESC)
  WHERE consent_enabled AND NOT kill_switch_engaged;

CREATE TABLE client_capability_bindings (
  id text PRIMARY KEY CONSTRAINT client_capability_binding_id_format CHECK (id ~ '^capb_[A-Za-z0-9_-]{20,128}$'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  owner_user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  session_id text NOT NULL,
  device_id text NOT NULL,
  host_generation bigint NOT NULL CHECK (host_generation > 0),
  binding_generation bigint NOT NULL DEFAULT 1 CHECK (binding_generation > 0),
  access_generation text NOT NULL
    CONSTRAINT client_capability_binding_access_generation_format CHECK (access_generation ~ '^gen_[A-Za-z0-9_-]{8,128}$'),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT client_capability_bindings_workspace_id_session_id_fkey FOREIGN KEY (workspace_id, session_id)
    REFERENCES agent_sessions(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, device_id, owner_user_id)
    REFERENCES client_capability_hosts(workspace_id, device_id, owner_user_id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX client_capability_bindings_active_session_idx ON client_capability_bindings
  (workspace_id, owner_user_id, agent_id, session_id) WHERE revoked_at IS NULL;
CREATE INDEX client_capability_bindings_host_idx ON client_capability_bindings (workspace_id, device_id, host_generation)
  WHERE revoked_at IS NULL;

CREATE FUNCTION fence_client_capability_host_generation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.generation IS DISTINCT FROM OLD.generation
     OR (OLD.consent_enabled AND NOT NEW.consent_enabled)
     OR (NOT OLD.kill_switch_engaged AND NEW.kill_switch_engaged) THEN
    UPDATE client_capability_bindings
    SET revoked_at = now(), binding_generation = binding_generation + 1, updated_at = now()
    WHERE workspace_id = NEW.workspace_id AND device_id = NEW.device_id AND revoked_at IS NULL;
  END IF;
  RETURN NULL;
END;
$$;
CREATE TRIGGER client_capability_host_generation_fence
  AFTER UPDATE OF generation, consent_enabled, kill_switch_engaged ON client_capability_hosts
  FOR EACH ROW EXECUTE FUNCTION fence_client_capability_host_generation();

CREATE FUNCTION revoke_client_capability_bindings_for_session() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE client_capability_bindings
  SET revoked_at = now(), binding_generation = binding_generation + 1, updated_at = now()
  WHERE workspace_id = OLD.workspace_id AND session_id = OLD.session_id AND owner_user_id = OLD.user_id
    AND revoked_at IS NULL;
  RETURN NULL;
END;
$$;
CREATE TRIGGER agent_session_participant_client_capability_revoke AFTER DELETE ON agent_session_participants
  FOR EACH ROW EXECUTE FUNCTION revoke_client_capability_bindings_for_session();

CREATE FUNCTION revoke_client_capability_bindings_for_workspace_member() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE client_capability_bindings
  SET revoked_at = now(), binding_generation = binding_generation + 1, updated_at = now()
  WHERE workspace_id = OLD.workspace_id AND owner_user_id = OLD.user_id AND revoked_at IS NULL;
  RETURN NULL;
END;
$$;
CREATE TRIGGER workspace_member_client_capability_revoke AFTER DELETE ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION revoke_client_capability_bindings_for_workspace_member();
