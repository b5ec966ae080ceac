-- Outreach: conversations, rules, deliveries, outbox and provider cursors.
CREATE TYPE outreach_rule_action AS ENUM ('ignore', 'notify', 'draft', 'auto_reply');
CREATE TYPE outreach_match_kind AS ENUM ('email', 'domain', 'phone', 'group', 'all');
CREATE TYPE outreach_delivery_status AS ENUM ('received', 'suppressed', 'ignored', 'notified', 'limited', 'drafted', 'queued', 'processing', 'sent', 'failed');
CREATE TYPE outreach_outbox_status AS ENUM ('draft', 'queued', 'leased', 'sent', 'failed', 'unknown');

CREATE TABLE outreach_conversations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'oconv_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  provider text NOT NULL CONSTRAINT outreach_conversation_provider_format CHECK (provider ~ '^[a-z][a-z0-9_-]{1,63}$'),
  external_thread_id text NOT NULL CONSTRAINT outreach_conversation_external_length CHECK (external_thread_id ~ '^othr_[0-9a-f]{32}$'),
  provider_thread_hash bytea NOT NULL,
  reply_target_hash bytea NOT NULL,
  provider_thread_ciphertext bytea NOT NULL,
  provider_thread_nonce bytea NOT NULL,
  provider_thread_key_version integer NOT NULL,
  reply_target_ciphertext bytea NOT NULL,
  reply_target_nonce bytea NOT NULL,
  reply_target_key_version integer NOT NULL,
  conversation_kind text NOT NULL DEFAULT 'direct' CHECK (conversation_kind IN ('direct', 'group', 'mail_thread')),
  participant_hashes bytea[] NOT NULL DEFAULT '{}',
  metadata jsonb NOT NULL DEFAULT '{}',
  last_message_at timestamptz,
  provider_refreshed_at timestamptz,
  cache_expires_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, connection_id, external_thread_id),
  CONSTRAINT outreach_conversation_lookup_hash_lengths CHECK (octet_length(provider_thread_hash) = 32 AND octet_length(reply_target_hash) = 32)
);
CREATE INDEX outreach_conversations_recent_idx ON outreach_conversations (workspace_id, last_message_at DESC NULLS LAST, id DESC);

CREATE TABLE outreach_rules (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'orule_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid REFERENCES connections(id) ON DELETE CASCADE,
  priority integer NOT NULL DEFAULT 100 CHECK (priority BETWEEN 0 AND 100000),
  match_kind outreach_match_kind NOT NULL,
  match_value_hash bytea,
  match_value_ciphertext bytea,
  match_value_nonce bytea,
  match_value_key_version integer,
  action outreach_rule_action NOT NULL,
  instructions text NOT NULL DEFAULT '' CONSTRAINT outreach_rule_instructions_length CHECK (char_length(instructions) <= 8000),
  schedule jsonb NOT NULL DEFAULT '{"always":true}',
  cooldown_seconds integer NOT NULL DEFAULT 300 CHECK (cooldown_seconds BETWEEN 0 AND 86400),
  daily_limit integer NOT NULL DEFAULT 20 CHECK (daily_limit BETWEEN 1 AND 10000),
  catch_all_confirmed boolean NOT NULL DEFAULT false,
  enabled boolean NOT NULL DEFAULT true,
  created_by uuid NOT NULL REFERENCES users(id),
  updated_by uuid NOT NULL REFERENCES users(id),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT outreach_rule_match_shape CHECK ((match_kind = 'all' AND match_value_hash IS NULL AND match_value_ciphertext IS NULL AND match_value_nonce IS NULL AND match_value_key_version IS NULL) OR (match_kind <> 'all' AND match_value_hash IS NOT NULL AND match_value_ciphertext IS NOT NULL AND match_value_nonce IS NOT NULL AND match_value_key_version IS NOT NULL)),
  CONSTRAINT outreach_rule_catch_all_confirmation CHECK (NOT catch_all_confirmed OR match_kind = 'all')
);
CREATE INDEX outreach_rules_match_idx ON outreach_rules (workspace_id, enabled, priority, match_kind);

CREATE TABLE outreach_inbound_deliveries (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  fingerprint text NOT NULL CHECK (fingerprint ~ '^oin_[0-9a-f]{32}$'),
  provider_event_hash bytea NOT NULL,
  provider_message_id text NOT NULL CHECK (char_length(provider_message_id) BETWEEN 1 AND 512),
  selected_rule_id uuid REFERENCES outreach_rules(id) ON DELETE SET NULL,
  status outreach_delivery_status NOT NULL DEFAULT 'received',
  disposition_reason text NOT NULL DEFAULT '' CHECK (char_length(disposition_reason) <= 128),
  failure_code text NOT NULL DEFAULT '' CHECK (char_length(failure_code) <= 128),
  received_at timestamptz NOT NULL DEFAULT now(),
  processed_at timestamptz,
  expires_at timestamptz NOT NULL,
  UNIQUE (workspace_id, connection_id, fingerprint),
  UNIQUE (workspace_id, connection_id, provider_event_hash)
);
CREATE INDEX outreach_delivery_queue_idx ON outreach_inbound_deliveries (status, received_at) WHERE status IN ('received', 'queued', 'processing');
CREATE INDEX outreach_delivery_expiry_idx ON outreach_inbound_deliveries (expires_at);

CREATE TABLE outreach_rule_action_reservations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  delivery_id uuid NOT NULL REFERENCES outreach_inbound_deliveries(id) ON DELETE CASCADE,
  rule_id uuid REFERENCES outreach_rules(id) ON DELETE SET NULL,
  rule_key text NOT NULL,
  sender_hash bytea NOT NULL CHECK (octet_length(sender_hash) = 32),
  action outreach_rule_action NOT NULL,
  workspace_day date NOT NULL,
  reserved_at timestamptz NOT NULL,
  UNIQUE (workspace_id, connection_id, delivery_id)
);
CREATE INDEX outreach_rule_action_limit_idx ON outreach_rule_action_reservations (workspace_id, connection_id, rule_key, sender_hash, workspace_day, reserved_at DESC);

CREATE TABLE outreach_auto_reply_authorizations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'oauthz_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  delivery_id uuid NOT NULL REFERENCES outreach_inbound_deliveries(id) ON DELETE CASCADE,
  rule_id uuid NOT NULL REFERENCES outreach_rules(id) ON DELETE CASCADE,
  sender_hash bytea NOT NULL CHECK (octet_length(sender_hash) = 32),
  match_hashes bytea[] NOT NULL CHECK (cardinality(match_hashes) >= 1),
  recipient_ciphertext bytea NOT NULL,
  recipient_nonce bytea NOT NULL,
  recipient_key_version integer NOT NULL,
  provider text NOT NULL CHECK (provider ~ '^[a-z][a-z0-9_-]{1,63}$'),
  external_thread_id text NOT NULL CHECK (external_thread_id ~ '^othr_[0-9a-f]{32}$'),
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL,
  UNIQUE (workspace_id, connection_id, delivery_id)
);
CREATE INDEX outreach_authorization_expiry_idx ON outreach_auto_reply_authorizations (expires_at) WHERE consumed_at IS NULL;

CREATE TABLE outreach_outbox (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'omsg_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  conversation_id uuid REFERENCES outreach_conversations(id) ON DELETE SET NULL,
  rule_id uuid REFERENCES outreach_rules(id) ON DELETE SET NULL,
  authorization_id uuid REFERENCES outreach_auto_reply_authorizations(id) ON DELETE SET NULL,
  manual_authorization_id uuid,
  requested_by_kind text NOT NULL CHECK (requested_by_kind IN ('user', 'agent', 'system')),
  requested_by_id text NOT NULL DEFAULT '',
  provider text NOT NULL DEFAULT '',
  external_thread_id text NOT NULL DEFAULT '' CHECK (external_thread_id = '' OR external_thread_id ~ '^othr_[0-9a-f]{32}$'),
  recipient_ciphertext bytea,
  recipient_nonce bytea,
  recipient_key_version integer,
  subject_ciphertext bytea,
  subject_nonce bytea,
  subject_key_version integer,
  body_ciphertext bytea NOT NULL,
  body_nonce bytea NOT NULL,
  body_key_version integer NOT NULL,
  status outreach_outbox_status NOT NULL DEFAULT 'draft',
  provider_message_id text NOT NULL DEFAULT '',
  provider_status integer NOT NULL DEFAULT 0,
  revision bigint NOT NULL DEFAULT 1 CHECK (revision > 0),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 100),
  last_error_code text NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  send_after timestamptz NOT NULL DEFAULT now(),
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  leased_until timestamptz,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '90 days',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  sent_at timestamptz,
  CONSTRAINT outreach_outbox_authorization_shape CHECK (authorization_id IS NULL OR manual_authorization_id IS NULL),
  CONSTRAINT outreach_outbox_recipient_shape CHECK ((recipient_ciphertext IS NULL AND recipient_nonce IS NULL AND recipient_key_version IS NULL) OR (recipient_ciphertext IS NOT NULL AND recipient_nonce IS NOT NULL AND recipient_key_version IS NOT NULL)),
  CONSTRAINT outreach_outbox_subject_shape CHECK ((subject_ciphertext IS NULL AND subject_nonce IS NULL AND subject_key_version IS NULL) OR (subject_ciphertext IS NOT NULL AND subject_nonce IS NOT NULL AND subject_key_version IS NOT NULL)),
  CONSTRAINT outreach_outbox_lease_shape CHECK (((lease_owner = '' AND lease_token_hash IS NULL AND leased_until IS NULL) OR (lease_owner <> '' AND octet_length(lease_token_hash) = 32 AND leased_until IS NOT NULL)) AND ((lease_owner <> '') = (status = 'leased')))
);
CREATE INDEX outreach_outbox_queue_idx ON outreach_outbox (status, send_after, created_at) WHERE status IN ('queued', 'leased');
CREATE INDEX outreach_outbox_expiry_idx ON outreach_outbox (expires_at);

CREATE TABLE outreach_manual_send_authorizations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'omauth_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  outbox_id uuid NOT NULL UNIQUE REFERENCES outreach_outbox(id) ON DELETE CASCADE,
  requested_by_id text NOT NULL CHECK (char_length(requested_by_id) BETWEEN 1 AND 256),
  execution_token_hash bytea NOT NULL CHECK (octet_length(execution_token_hash) = 32),
  draft_revision bigint NOT NULL CHECK (draft_revision > 0),
  content_hash bytea NOT NULL CHECK (octet_length(content_hash) = 32),
  match_hashes bytea[] NOT NULL DEFAULT '{}',
  expires_at timestamptz NOT NULL,
  consumed_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT outreach_manual_send_match_hashes CHECK (consumed_at IS NULL OR cardinality(match_hashes) >= 1)
);
CREATE INDEX outreach_manual_send_authorization_expiry_idx ON outreach_manual_send_authorizations (expires_at) WHERE consumed_at IS NULL;
ALTER TABLE outreach_outbox ADD CONSTRAINT outreach_outbox_manual_authorization_id_fkey FOREIGN KEY (manual_authorization_id) REFERENCES outreach_manual_send_authorizations(id) ON DELETE SET NULL;

CREATE TABLE outreach_message_cache (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'omref_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  external_message_id text NOT NULL CHECK (external_message_id ~ '^omref_[0-9a-f]{32}$'),
  provider_message_hash bytea NOT NULL CHECK (octet_length(provider_message_hash) = 32),
  provider_message_ciphertext bytea NOT NULL,
  provider_message_nonce bytea NOT NULL,
  provider_message_key_version integer NOT NULL,
  direction text NOT NULL CHECK (direction IN ('inbound', 'outbound')),
  body_ciphertext bytea NOT NULL,
  body_nonce bytea NOT NULL,
  body_key_version integer NOT NULL,
  metadata jsonb NOT NULL DEFAULT '{}',
  occurred_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '90 days',
  UNIQUE (workspace_id, conversation_id, provider_message_hash)
);
CREATE INDEX outreach_message_cache_expiry_idx ON outreach_message_cache (expires_at);

CREATE TABLE outreach_attachment_refs (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'oatt_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  message_cache_id uuid NOT NULL REFERENCES outreach_message_cache(id) ON DELETE CASCADE,
  provider_attachment_hash bytea NOT NULL CHECK (octet_length(provider_attachment_hash) = 32),
  provider_attachment_ciphertext bytea NOT NULL,
  provider_attachment_nonce bytea NOT NULL,
  provider_attachment_key_version integer NOT NULL,
  filename_ciphertext bytea,
  filename_nonce bytea,
  filename_key_version integer,
  content_type text NOT NULL DEFAULT 'application/octet-stream' CHECK (char_length(content_type) BETWEEN 1 AND 255),
  size_bytes bigint CHECK (size_bytes IS NULL OR size_bytes BETWEEN 0 AND 26214400),
  expires_at timestamptz NOT NULL DEFAULT now() + interval '90 days',
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, message_cache_id, provider_attachment_hash),
  CONSTRAINT outreach_attachment_refs_filename_shape CHECK ((filename_ciphertext IS NULL AND filename_nonce IS NULL AND filename_key_version IS NULL) OR (filename_ciphertext IS NOT NULL AND filename_nonce IS NOT NULL AND filename_key_version IS NOT NULL))
);
CREATE INDEX outreach_attachment_refs_expiry_idx ON outreach_attachment_refs (expires_at);

CREATE TABLE outreach_refresh_requests (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'oref_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  provider text NOT NULL CHECK (provider ~ '^[a-z][a-z0-9_-]{1,63}$'),
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'leased', 'completed', 'failed')),
  reason text NOT NULL DEFAULT 'conversation_open' CHECK (reason IN ('conversation_open', 'cache_miss', 'stale_cache')),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 10),
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  last_error_code text NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  requested_at timestamptz NOT NULL DEFAULT now(),
  available_at timestamptz NOT NULL DEFAULT now(),
  completed_at timestamptz,
  expires_at timestamptz NOT NULL DEFAULT now() + interval '1 day',
  CONSTRAINT outreach_refresh_requests_lease_shape CHECK (((lease_owner = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL) OR (lease_owner <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL)) AND ((lease_owner <> '') = (status = 'leased')))
);
CREATE UNIQUE INDEX outreach_refresh_active_idx ON outreach_refresh_requests (workspace_id, conversation_id) WHERE status IN ('queued', 'leased');
CREATE INDEX outreach_refresh_claim_idx ON outreach_refresh_requests (available_at, requested_at) WHERE status IN ('queued', 'leased');

CREATE TABLE outreach_attachment_requests (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  handle text NOT NULL UNIQUE DEFAULT 'oareq_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid NOT NULL REFERENCES connections(id) ON DELETE CASCADE,
  conversation_id uuid NOT NULL REFERENCES outreach_conversations(id) ON DELETE CASCADE,
  message_cache_id uuid NOT NULL REFERENCES outreach_message_cache(id) ON DELETE CASCADE,
  attachment_ref_id uuid NOT NULL REFERENCES outreach_attachment_refs(id) ON DELETE CASCADE,
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'leased', 'ready', 'consumed', 'failed')),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count BETWEEN 0 AND 5),
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  content_ciphertext bytea,
  content_nonce bytea,
  content_key_version integer,
  content_sha256 bytea,
  ready_expires_at timestamptz,
  content_type text NOT NULL DEFAULT 'application/octet-stream',
  filename_ciphertext bytea,
  filename_nonce bytea,
  filename_key_version integer,
  size_bytes bigint CHECK (size_bytes IS NULL OR size_bytes BETWEEN 0 AND 26214400),
  last_error_code text NOT NULL DEFAULT '',
  requested_at timestamptz NOT NULL DEFAULT now(),
  available_at timestamptz NOT NULL DEFAULT now(),
  consumed_at timestamptz,
  CONSTRAINT outreach_attachment_requests_lease_shape CHECK (((lease_owner = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL) OR (lease_owner <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL)) AND ((lease_owner <> '') = (status = 'leased'))),
  CONSTRAINT outreach_attachment_requests_content_shape CHECK ((content_ciphertext IS NULL AND content_nonce IS NULL AND content_key_version IS NULL AND content_sha256 IS NULL AND ready_expires_at IS NULL) OR (content_ciphertext IS NOT NULL AND content_nonce IS NOT NULL AND content_key_version IS NOT NULL AND octet_length(content_sha256) = 32 AND ready_expires_at IS NOT NULL)),
  CONSTRAINT outreach_attachment_requests_filename_shape CHECK ((filename_ciphertext IS NULL AND filename_nonce IS NULL AND filename_key_version IS NULL) OR (filename_ciphertext IS NOT NULL AND filename_nonce IS NOT NULL AND filename_key_version IS NOT NULL))
);
CREATE UNIQUE INDEX outreach_attachment_request_active_idx ON outreach_attachment_requests (workspace_id, attachment_ref_id) WHERE status IN ('queued', 'leased', 'ready');
CREATE INDEX outreach_attachment_request_claim_idx ON outreach_attachment_requests (available_at, requested_at) WHERE status IN ('queued', 'leased');

CREATE TABLE outreach_inbound_reconcile_states (
  connection_id uuid PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  provider text NOT NULL CHECK (provider IN ('gmail', 'imap_smtp')),
  next_poll_at timestamptz NOT NULL DEFAULT now(),
  last_completed_at timestamptz,
  last_processed_count integer NOT NULL DEFAULT 0 CHECK (last_processed_count >= 0),
  last_error_code text NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  consecutive_failures integer NOT NULL DEFAULT 0 CHECK (consecutive_failures BETWEEN 0 AND 20),
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT outreach_inbound_reconcile_states_lease_shape CHECK ((lease_owner = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL) OR (lease_owner <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL))
);
CREATE INDEX outreach_inbound_reconcile_claim_idx ON outreach_inbound_reconcile_states (next_poll_at, updated_at) WHERE lease_expires_at IS NULL;

CREATE TABLE outreach_gmail_states (
  connection_id uuid PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  history_id text NOT NULL DEFAULT '' CHECK (history_id = '' OR history_id ~ '^[0-9]{1,32}$'),
  watch_expires_at timestamptz,
  history_gap_at timestamptz,
  history_gap_cursor text NOT NULL DEFAULT '' CHECK (history_gap_cursor = '' OR history_gap_cursor ~ '^[0-9]{1,32}$'),
  reset_required boolean NOT NULL DEFAULT false,
  reset_window_start timestamptz,
  reset_not_before timestamptz,
  reset_attempts integer NOT NULL DEFAULT 0 CHECK (reset_attempts BETWEEN 0 AND 5),
  revision bigint NOT NULL DEFAULT 0 CHECK (revision >= 0),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE outreach_imap_cursors (
  connection_id uuid PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  mailbox text NOT NULL DEFAULT 'INBOX' CHECK (char_length(mailbox) BETWEEN 1 AND 512),
  uid_validity bigint NOT NULL DEFAULT 0 CHECK (uid_validity BETWEEN 0 AND 4294967295),
  last_uid bigint NOT NULL DEFAULT 0 CHECK (last_uid BETWEEN 0 AND 4294967295),
  gap_uid_validity bigint NOT NULL DEFAULT 0 CHECK (gap_uid_validity BETWEEN 0 AND 4294967295),
  gap_last_uid bigint NOT NULL DEFAULT 0 CHECK (gap_last_uid BETWEEN 0 AND 4294967295),
  history_gap_at timestamptz,
  gap_mailbox text NOT NULL DEFAULT '',
  reset_required boolean NOT NULL DEFAULT false,
  reset_window_start timestamptz,
  reset_not_before timestamptz,
  reset_attempts integer NOT NULL DEFAULT 0 CHECK (reset_attempts BETWEEN 0 AND 5),
  revision bigint NOT NULL DEFAULT 0 CHECK (revision >= 0),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE whatsapp_qr_sessions (
  connection_id uuid PRIMARY KEY REFERENCES connections(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  status text NOT NULL DEFAULT 'disconnected' CHECK (status IN ('disconnected', 'pending_scan', 'connected', 'error')),
  risk_accepted boolean NOT NULL DEFAULT false,
  qr_ciphertext bytea,
  qr_nonce bytea,
  qr_key_version integer,
  qr_expires_at timestamptz,
  session_ciphertext bytea,
  session_nonce bytea,
  session_key_version integer,
  lease_owner text NOT NULL DEFAULT '',
  lease_token_hash bytea,
  lease_expires_at timestamptz,
  last_error_code text NOT NULL DEFAULT '' CHECK (char_length(last_error_code) <= 128),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT whatsapp_qr_sessions_qr_shape CHECK ((qr_ciphertext IS NULL AND qr_nonce IS NULL AND qr_key_version IS NULL AND qr_expires_at IS NULL) OR (qr_ciphertext IS NOT NULL AND qr_nonce IS NOT NULL AND qr_key_version IS NOT NULL AND qr_expires_at IS NOT NULL)),
  CONSTRAINT whatsapp_qr_sessions_session_shape CHECK ((session_ciphertext IS NULL AND session_nonce IS NULL AND session_key_version IS NULL) OR (session_ciphertext IS NOT NULL AND session_nonce IS NOT NULL AND session_key_version IS NOT NULL)),
  CONSTRAINT whatsapp_qr_sessions_lease_shape CHECK ((lease_owner = '' AND lease_token_hash IS NULL AND lease_expires_at IS NULL) OR (lease_owner <> '' AND octet_length(lease_token_hash) = 32 AND lease_expires_at IS NOT NULL))
);
CREATE INDEX whatsapp_qr_claim_idx ON whatsapp_qr_sessions (updated_at, connection_id) WHERE risk_accepted AND status <> 'disconnected';

ALTER TABLE workspace_event_outbox DROP CONSTRAINT workspace_event_outbox_topic_check;
ALTER TABLE workspace_event_outbox ADD CONSTRAINT workspace_event_outbox_topic_check CHECK (topic IN (
  'approval.approved', 'approval.rejected', 'approval.expired', 'approval.execution_queued',
  'approval.execution_succeeded', 'approval.execution_failed', 'approval.execution_expired', 'outreach.notification'));
