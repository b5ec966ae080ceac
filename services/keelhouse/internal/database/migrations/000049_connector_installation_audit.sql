-- Tool calls through an installation are audited and their provider outcomes kept append-only.
CREATE TABLE connector_installation_usage_outcomes (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id),
  connector_installation_id text NOT NULL,
  agent_id text NOT NULL,
  session_id text NOT NULL,
  project_id text,
  actor_user_id uuid NOT NULL REFERENCES users(id),
  tool_name text NOT NULL,
  outcome_id text NOT NULL,
  invocation_id text NOT NULL,
  idempotency_key text NOT NULL,
  operation text NOT NULL,
  outcome text NOT NULL CHECK (outcome IN ('succeeded', 'provider_error', 'transport_error')),
  provider_status integer NOT NULL DEFAULT 0 CHECK (provider_status BETWEEN 0 AND 999),
  provider_request_id text NOT NULL DEFAULT '',
  attempt_count integer NOT NULL CHECK (attempt_count BETWEEN 1 AND 100),
  started_at timestamptz NOT NULL,
  finished_at timestamptz NOT NULL,
  request_bytes bigint NOT NULL DEFAULT 0 CHECK (request_bytes >= 0),
  response_bytes bigint NOT NULL DEFAULT 0 CHECK (response_bytes >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT connector_installation_usage_outcomes_time CHECK (finished_at >= started_at),
  CONSTRAINT connector_installation_usage_outcomes_tool CHECK (tool_name = operation),
  CONSTRAINT connector_installation_usage_outcomes_installation_fk FOREIGN KEY (workspace_id, connector_installation_id)
    REFERENCES connector_installations(workspace_id, id),
  CONSTRAINT connector_installation_usage_outcomes_agent_fk FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id),
  CONSTRAINT connector_installation_usage_outcomes_project_fk FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id),
  CONSTRAINT connector_installation_usage_outcomes_session_fk FOREIGN KEY (workspace_id, session_id)
    REFERENCES agent_sessions(workspace_id, id),
  UNIQUE (workspace_id, outcome_id),
  UNIQUE (workspace_id, connector_installation_id, idempotency_key)
);
CREATE INDEX connector_installation_usage_outcomes_scope_idx ON connector_installation_usage_outcomes
  (workspace_id, connector_installation_id, agent_id, session_id, created_at DESC, id DESC);

CREATE FUNCTION prevent_connector_installation_usage_outcome_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'connector installation usage outcomes are append-only' USING ERRCODE = '55000';
END;
$$;
CREATE TRIGGER connector_installation_usage_outcomes_immutable BEFORE UPDATE OR DELETE ON connector_installation_usage_outcomes
  FOR EACH ROW EXECUTE FUNCTION prevent_connector_installation_usage_outcome_mutation();

ALTER TABLE audit_events
  ADD COLUMN connector_installation_id text,
  ADD COLUMN agent_id text,
  ADD COLUMN session_id text,
  ADD COLUMN project_id text,
  ADD COLUMN tool_name text NOT NULL DEFAULT '',
  ADD COLUMN provider_retry_safe boolean NOT NULL DEFAULT false;
CREATE INDEX audit_events_connector_installation_idx ON audit_events
  (workspace_id, connector_installation_id, occurred_at DESC, id DESC) WHERE resource_type = 'connector_installation';
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'audit_events_connector_installation_shape') THEN
    ALTER TABLE audit_events ADD CONSTRAINT audit_events_connector_installation_shape CHECK (
      NOT (resource_type = 'connector_installation' AND event_id IS NOT NULL)
      OR (connector_installation_id IS NOT NULL AND connector_installation_id = resource_id AND agent_id IS NOT NULL
          AND session_id IS NOT NULL AND connection_id IS NULL AND tool_name <> ''));
  END IF;
END;
$$;
