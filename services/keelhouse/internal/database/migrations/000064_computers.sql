-- Registered computers that agents may use. This registry requires new, explicit consent of the
-- device owner; hosts and consents of client capabilities are not imported into it.
CREATE TABLE computers (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  id text NOT NULL CHECK (id ~ '^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$'),
  owner_user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name text NOT NULL CHECK (char_length(name) BETWEEN 1 AND 120),
  platform text NOT NULL CONSTRAINT computers_platform_check CHECK (platform IN ('win32', 'darwin')),
  workspace_wide boolean NOT NULL,
  project_ids jsonb NOT NULL DEFAULT '[]' CHECK (jsonb_typeof(project_ids) = 'array'),
  generation bigint NOT NULL DEFAULT 1 CHECK (generation > 0),
  enabled boolean NOT NULL DEFAULT true,
  last_heartbeat_at timestamptz,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (workspace_id, id),
  CONSTRAINT computers_scope_shape CHECK (jsonb_typeof(project_ids) = 'array' AND (
    (workspace_wide AND jsonb_array_length(project_ids) = 0)
    OR (NOT workspace_wide AND jsonb_array_length(project_ids) BETWEEN 1 AND 256)))
);
CREATE INDEX computers_online_idx ON computers (workspace_id, last_heartbeat_at) WHERE enabled;
