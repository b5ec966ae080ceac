-- Workspace growth settings and agent messaging channels.
CREATE TYPE agent_channel_kind AS ENUM ('telegram', 'discord', 'slack', 'whatsapp_green_api');
CREATE TYPE agent_channel_runtime_status AS ENUM ('disabled', 'reconciling', 'running', 'error');

CREATE TABLE workspace_growth_settings (
  workspace_id uuid PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,
  timezone text NOT NULL DEFAULT 'UTC' CONSTRAINT workspace_growth_timezone_length CHECK (char_length(timezone) BETWEEN 1 AND 128),
  reporting_currency text NOT NULL DEFAULT '' CONSTRAINT workspace_growth_currency_format CHECK (reporting_currency = '' OR reporting_currency ~ '^[A-Z]{3}$'),
  timezone_source text NOT NULL DEFAULT 'fallback' CHECK (timezone_source IN ('client', 'shopify', 'user', 'fallback')),
  timezone_warning text NOT NULL DEFAULT '',
  manager_enabled boolean NOT NULL DEFAULT true,
  manager_local_time text NOT NULL DEFAULT '09:00',
  manager_model_alias text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  updated_by uuid REFERENCES users(id) ON DELETE SET NULL,
  CONSTRAINT workspace_growth_manager_time_format CHECK (manager_local_time ~ '^(?:[01][0-9]|2[0-3]):[0-5][0-9]$')
);

CREATE TABLE agent_channel_configs (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  kind agent_channel_kind NOT NULL,
  enabled boolean NOT NULL DEFAULT false,
  public_config jsonb NOT NULL DEFAULT '{}',
  allowlist text[] NOT NULL DEFAULT '{}',
  credential_ciphertext bytea,
  credential_nonce bytea,
  credential_key_version integer,
  credential_hint text NOT NULL DEFAULT '' CHECK (char_length(credential_hint) <= 128),
  runtime_status agent_channel_runtime_status NOT NULL DEFAULT 'disabled',
  runtime_generation bigint NOT NULL DEFAULT 0 CHECK (runtime_generation >= 0),
  last_error_code text NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  last_reconciled_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  updated_by uuid REFERENCES users(id) ON DELETE SET NULL,
  PRIMARY KEY (workspace_id, kind),
  CONSTRAINT agent_channel_allowlist_fail_closed CHECK (NOT enabled OR cardinality(allowlist) > 0),
  CONSTRAINT agent_channel_credential_shape CHECK ((credential_ciphertext IS NULL AND credential_nonce IS NULL AND credential_key_version IS NULL) OR (credential_ciphertext IS NOT NULL AND credential_nonce IS NOT NULL AND credential_key_version IS NOT NULL))
);
CREATE INDEX agent_channel_reconcile_idx ON agent_channel_configs (runtime_status, updated_at) WHERE enabled OR runtime_status <> 'disabled';

INSERT INTO workspace_growth_settings (workspace_id, timezone, timezone_source, timezone_warning)
SELECT id, 'UTC', 'fallback', 'Workspace timezone could not be inferred from Shopify; UTC is used until an owner selects a timezone.'
FROM workspaces WHERE deleted_at IS NULL
ON CONFLICT (workspace_id) DO NOTHING;
