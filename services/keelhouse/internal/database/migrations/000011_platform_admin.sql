-- Platform feature flags.
CREATE TABLE platform_feature_flags (
  key text PRIMARY KEY CHECK (key ~ '^[a-z][a-z0-9_]{2,63}$'),
  description text NOT NULL CHECK (char_length(description) BETWEEN 1 AND 240),
  enabled boolean NOT NULL DEFAULT false,
  available boolean NOT NULL DEFAULT false,
  updated_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CHECK (available OR NOT enabled)
);
CREATE TRIGGER platform_feature_flags_updated_at BEFORE UPDATE ON platform_feature_flags
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();
INSERT INTO platform_feature_flags (key, description, enabled, available) VALUES
  ('public_workspace_creation', 'Allow authenticated users to create new workspaces.', true, true),
  ('direct_meta_ads', 'Enable the direct Meta Marketing API adapter.', false, false),
  ('direct_google_ads', 'Enable the direct Google Ads API adapter.', false, false);
