-- Workspace action policies and the approval fields that record their decision.
CREATE TABLE workspace_action_policies (
  id text PRIMARY KEY DEFAULT 'pol_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid REFERENCES connections(id) ON DELETE CASCADE,
  capability connection_category,
  provider text NOT NULL DEFAULT '',
  operation text NOT NULL DEFAULT '*',
  risk_class text NOT NULL DEFAULT '*' CHECK (risk_class IN ('*', 'read', 'draft', 'write', 'publish', 'spend', 'destructive', 'raw')),
  decision text NOT NULL CHECK (decision IN ('allow', 'approval_required', 'deny')),
  monetary_threshold numeric(30,8) CHECK (monetary_threshold IS NULL OR monetary_threshold >= 0),
  schedule jsonb NOT NULL DEFAULT '{}',
  operator_can_approve boolean NOT NULL DEFAULT false,
  created_by uuid NOT NULL REFERENCES users(id),
  updated_by uuid NOT NULL REFERENCES users(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz
);
CREATE INDEX workspace_action_policies_match_idx ON workspace_action_policies
  (workspace_id, connection_id, capability, provider, operation, risk_class, updated_at DESC);
CREATE INDEX workspace_action_policies_active_match_idx ON workspace_action_policies
  (workspace_id, connection_id, capability, provider, operation, risk_class, updated_at DESC) WHERE deleted_at IS NULL;
CREATE TRIGGER workspace_action_policies_updated_at BEFORE UPDATE ON workspace_action_policies
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
