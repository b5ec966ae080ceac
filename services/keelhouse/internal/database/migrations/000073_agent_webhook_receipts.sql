-- Webhook deliveries to agents, recorded once per delivery id.
CREATE TABLE agent_webhook_receipts (
  workspace_id uuid NOT NULL,
  agent_id text NOT NULL,
  event_id text NOT NULL,
  delivery_id text NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, agent_id, delivery_id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);
