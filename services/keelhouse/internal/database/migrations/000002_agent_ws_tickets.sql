-- One-use tickets for the agent websocket.
CREATE TABLE agent_ws_tickets (
  jti_hash bytea PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at timestamptz NOT NULL,
  used_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX agent_ws_tickets_expiry_idx ON agent_ws_tickets (expires_at) WHERE used_at IS NULL;
