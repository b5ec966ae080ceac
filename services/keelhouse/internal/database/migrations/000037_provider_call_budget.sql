-- Reservations against the per-workspace provider call budget.
CREATE TABLE connector_provider_call_reservations (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  provider text NOT NULL CHECK (provider ~ '^[a-z][a-z0-9_-]{1,31}$'),
  source text NOT NULL CHECK (source IN ('sync', 'interactive')),
  operation text NOT NULL CHECK (operation ~ '^[a-z][a-z0-9._-]{2,127}$'),
  reserved_at timestamptz NOT NULL
);
CREATE INDEX connector_provider_call_reservations_window_idx ON connector_provider_call_reservations (workspace_id, provider, reserved_at);
