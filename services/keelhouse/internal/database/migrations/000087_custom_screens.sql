-- Screens that workspaces compose from a fixed set of nodes.
CREATE TABLE custom_screens (
  id text PRIMARY KEY DEFAULT 'screen_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  slug text NOT NULL CHECK (slug ~ '^[a-z0-9][a-z0-9-]{0,62}$'),
  title text NOT NULL CHECK (char_length(title) BETWEEN 1 AND 120),
  icon text NOT NULL DEFAULT 'grid',
  definition jsonb NOT NULL DEFAULT '{"root":{"type":"column"}}',
  data jsonb NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(data) = 'object' AND octet_length(data::text) <= 1048576),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX custom_screens_workspace_slug_idx ON custom_screens (workspace_id, slug)
  WHERE project_id IS NULL AND deleted_at IS NULL;
CREATE UNIQUE INDEX custom_screens_project_slug_idx ON custom_screens (workspace_id, project_id, slug)
  WHERE project_id IS NOT NULL AND deleted_at IS NULL;
CREATE INDEX custom_screens_sidebar_idx ON custom_screens (workspace_id, project_id, created_at, id) WHERE deleted_at IS NULL;
