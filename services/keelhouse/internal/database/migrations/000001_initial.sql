-- Base schema: identities, workspaces, runtimes, connections, approvals and the audit log.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TYPE workspace_role AS ENUM ('owner', 'admin', 'operator', 'viewer');
CREATE TYPE runtime_status AS ENUM ('pending_capacity', 'provisioning', 'starting', 'ready', 'degraded', 'stopped', 'pending_deletion');
CREATE TYPE connection_category AS ENUM ('commerce', 'files', 'social', 'ads');
CREATE TYPE connection_status AS ENUM ('pending', 'connected', 'degraded', 'revoked');
CREATE TYPE approval_status AS ENUM ('pending', 'approved', 'rejected', 'expired', 'executing', 'succeeded', 'failed', 'cancelled');

CREATE FUNCTION set_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := now();
  RETURN NEW;
END;
$$;

CREATE TABLE users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  identity_id text NOT NULL UNIQUE,
  email text NOT NULL,
  name text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT users_email_normalized CHECK (email = lower(btrim(email)) AND position('@' IN email) > 1)
);
CREATE UNIQUE INDEX users_email_unique ON users (lower(email));
CREATE TRIGGER users_updated_at BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE workspaces (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL,
  slug text NOT NULL,
  runtime_status runtime_status NOT NULL DEFAULT 'pending_capacity',
  deletion_requested_at timestamptz,
  purge_after timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  CONSTRAINT workspaces_slug_key UNIQUE (slug),
  CONSTRAINT workspaces_name_length CHECK (char_length(name) BETWEEN 1 AND 120),
  CONSTRAINT workspaces_slug_format CHECK (slug ~ '^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$')
);
CREATE INDEX workspaces_active_idx ON workspaces (created_at DESC) WHERE deleted_at IS NULL;
CREATE TRIGGER workspaces_updated_at BEFORE UPDATE ON workspaces FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE workspace_memberships (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role workspace_role NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT workspace_memberships_pkey PRIMARY KEY (workspace_id, user_id)
);
CREATE INDEX workspace_memberships_user_idx ON workspace_memberships (user_id, created_at DESC);
CREATE TRIGGER memberships_updated_at BEFORE UPDATE ON workspace_memberships FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- Checked after each statement, so deleting the workspace itself (which cascades) passes.
CREATE FUNCTION enforce_workspace_owner() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM workspaces w WHERE w.id = OLD.workspace_id)
     AND NOT EXISTS (SELECT 1 FROM workspace_memberships m
                     WHERE m.workspace_id = OLD.workspace_id AND m.role = 'owner') THEN
    RAISE EXCEPTION 'workspace % must retain an owner', OLD.workspace_id USING ERRCODE = '23514';
  END IF;
  RETURN NULL;
END;
$$;
CREATE CONSTRAINT TRIGGER workspace_owner_required
  AFTER DELETE OR UPDATE OF role ON workspace_memberships
  DEFERRABLE INITIALLY IMMEDIATE FOR EACH ROW EXECUTE FUNCTION enforce_workspace_owner();

CREATE TABLE workspace_invitations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  email text NOT NULL,
  role workspace_role NOT NULL,
  token_hash bytea NOT NULL UNIQUE,
  invited_by uuid NOT NULL REFERENCES users(id),
  expires_at timestamptz NOT NULL,
  accepted_at timestamptz,
  accepted_by uuid REFERENCES users(id),
  revoked_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT invitations_email_normalized CHECK (email = lower(btrim(email)) AND position('@' IN email) > 1),
  CONSTRAINT invitations_terminal_state CHECK (accepted_at IS NULL OR revoked_at IS NULL)
);
CREATE UNIQUE INDEX invitations_pending_email_idx ON workspace_invitations (workspace_id, lower(email))
  WHERE accepted_at IS NULL AND revoked_at IS NULL;
CREATE INDEX invitations_expiry_idx ON workspace_invitations (expires_at)
  WHERE accepted_at IS NULL AND revoked_at IS NULL;

CREATE TABLE device_authorizations (
  id uuid PRIMARY KEY,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_name text NOT NULL,
  redirect_uri text NOT NULL,
  code_challenge text NOT NULL,
  code_challenge_method text NOT NULL DEFAULT 'S256' CHECK (code_challenge_method = 'S256'),
  code_hash bytea NOT NULL UNIQUE,
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX device_authorizations_expiry_idx ON device_authorizations (expires_at) WHERE consumed_at IS NULL;

CREATE TABLE device_sessions (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_name text NOT NULL,
  access_token_hash bytea NOT NULL UNIQUE,
  refresh_token_hash bytea NOT NULL UNIQUE,
  access_expires_at timestamptz NOT NULL,
  refresh_expires_at timestamptz NOT NULL,
  last_seen_at timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz
);
CREATE INDEX device_sessions_user_idx ON device_sessions (user_id, created_at DESC);

CREATE TABLE workspace_runtimes (
  workspace_id uuid PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  resource_name text NOT NULL UNIQUE,
  generation bigint NOT NULL DEFAULT 0,
  observed_generation bigint NOT NULL DEFAULT 0,
  status runtime_status NOT NULL DEFAULT 'pending_capacity',
  last_error text,
  ready_at timestamptz,
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE TRIGGER runtimes_updated_at BEFORE UPDATE ON workspace_runtimes FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE connections (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  category connection_category NOT NULL,
  provider text NOT NULL,
  display_name text NOT NULL,
  external_account_id text,
  status connection_status NOT NULL DEFAULT 'pending',
  credential_ciphertext bytea,
  credential_nonce bytea,
  credential_key_version integer,
  oauth_scopes text[] NOT NULL DEFAULT '{}',
  config jsonb NOT NULL DEFAULT '{}',
  sync_cursor jsonb NOT NULL DEFAULT '{}',
  last_synced_at timestamptz,
  last_error jsonb,
  created_by uuid NOT NULL REFERENCES users(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  CONSTRAINT connections_provider_format CHECK (provider ~ '^[a-z][a-z0-9_-]{1,63}$'),
  CONSTRAINT connections_credentials_complete CHECK (
    (credential_ciphertext IS NULL AND credential_nonce IS NULL AND credential_key_version IS NULL)
    OR (credential_ciphertext IS NOT NULL AND credential_nonce IS NOT NULL AND credential_key_version IS NOT NULL)),
  CONSTRAINT connections_id_workspace_unique UNIQUE (id, workspace_id)
);
CREATE UNIQUE INDEX connections_external_account_idx ON connections (workspace_id, provider, external_account_id)
  WHERE external_account_id IS NOT NULL AND revoked_at IS NULL;
CREATE INDEX connections_workspace_category_idx ON connections (workspace_id, category, created_at DESC);
CREATE TRIGGER connections_updated_at BEFORE UPDATE ON connections FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE connection_resources (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  external_id text NOT NULL,
  resource_type text NOT NULL,
  display_name text NOT NULL DEFAULT '',
  metadata jsonb NOT NULL DEFAULT '{}',
  selected boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (connection_id, resource_type, external_id)
);
CREATE TRIGGER resources_updated_at BEFORE UPDATE ON connection_resources FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE oauth_states (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider text NOT NULL,
  state_hash bytea NOT NULL UNIQUE,
  pkce_verifier_ciphertext bytea,
  redirect_uri text NOT NULL,
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE approval_requests (
  id text PRIMARY KEY DEFAULT 'apr_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  requested_by_kind text NOT NULL CHECK (requested_by_kind IN ('agent', 'user', 'system')),
  requested_by_id text NOT NULL,
  action text NOT NULL,
  risk_class text NOT NULL CHECK (risk_class IN ('read', 'draft', 'write', 'publish', 'spend', 'destructive', 'raw')),
  payload jsonb NOT NULL,
  payload_hash bytea NOT NULL,
  preview jsonb NOT NULL DEFAULT '{}',
  status approval_status NOT NULL DEFAULT 'pending',
  decided_by uuid REFERENCES users(id),
  decision_reason text,
  expires_at timestamptz NOT NULL,
  decided_at timestamptz,
  execution_started_at timestamptz,
  completed_at timestamptz,
  result jsonb,
  error jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX approval_requests_pending_idx ON approval_requests (workspace_id, created_at) WHERE status = 'pending';
CREATE TRIGGER approvals_updated_at BEFORE UPDATE ON approval_requests FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE audit_events (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid REFERENCES workspaces(id) ON DELETE SET NULL,
  actor_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  action text NOT NULL,
  resource_type text NOT NULL,
  resource_id text NOT NULL DEFAULT '',
  metadata jsonb NOT NULL DEFAULT '{}',
  ip_address inet,
  user_agent text NOT NULL DEFAULT '',
  occurred_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX audit_events_workspace_idx ON audit_events (workspace_id, occurred_at DESC, id DESC);

CREATE FUNCTION prevent_audit_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'audit events are append-only' USING ERRCODE = '55000';
END;
$$;
CREATE TRIGGER audit_events_immutable BEFORE UPDATE OR DELETE ON audit_events
  FOR EACH ROW EXECUTE FUNCTION prevent_audit_mutation();

-- Platform model plane; retired again later.
CREATE TABLE model_profiles (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name text NOT NULL,
  provider text NOT NULL,
  model text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE model_credentials (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  provider text NOT NULL,
  credential_ciphertext bytea NOT NULL,
  credential_nonce bytea NOT NULL,
  credential_key_version integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE usage_ledger (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  model_profile_id uuid REFERENCES model_profiles(id) ON DELETE SET NULL,
  input_tokens bigint NOT NULL DEFAULT 0,
  output_tokens bigint NOT NULL DEFAULT 0,
  occurred_at timestamptz NOT NULL DEFAULT now()
);
