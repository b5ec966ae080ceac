-- Presigned uploads: an intent is issued, then verified against the stored object or aborted.
CREATE TABLE file_upload_intents (
  id text PRIMARY KEY CONSTRAINT file_upload_intents_id_format CHECK (id ~ '^upl_[A-Za-z0-9_-]{24,128}$'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  actor_user_id uuid NOT NULL,
  idempotency_key text NOT NULL
    CONSTRAINT file_upload_intents_idempotency_key_length CHECK (char_length(idempotency_key) BETWEEN 16 AND 200),
  request_fingerprint text NOT NULL CONSTRAINT file_upload_intents_fingerprint_format CHECK (request_fingerprint ~ '^[0-9a-f]{64}$'),
  storage_key text NOT NULL UNIQUE CONSTRAINT file_upload_intents_storage_key_format CHECK (
    storage_key ~ '^objects/[A-Za-z0-9_-]{2}/[A-Za-z0-9_-]{24,128}$'
    AND substr(split_part(storage_key, '/', 3), 1, 2) = split_part(storage_key, '/', 2)),
  file_name text NOT NULL CONSTRAINT file_upload_intents_file_name_length CHECK (char_length(file_name) BETWEEN 1 AND 255),
  content_type text NOT NULL CONSTRAINT file_upload_intents_content_type_length CHECK (char_length(content_type) BETWEEN 3 AND 255),
  size_bytes bigint NOT NULL CONSTRAINT file_upload_intents_size_positive CHECK (size_bytes > 0),
  checksum_sha256 text NOT NULL CONSTRAINT file_upload_intents_checksum_format CHECK (checksum_sha256 ~ '^[0-9a-f]{64}$'),
  issued_at timestamptz NOT NULL,
  expires_at timestamptz NOT NULL,
  status text NOT NULL DEFAULT 'pending' CONSTRAINT file_upload_intents_status CHECK (status IN ('pending', 'verified', 'aborted')),
  verified_etag text CONSTRAINT file_upload_intents_verified_etag_length CHECK (char_length(verified_etag) BETWEEN 1 AND 1024),
  verified_at timestamptz,
  aborted_at timestamptz,
  retention_until timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT file_upload_intents_expiry_window CHECK (expires_at > issued_at AND expires_at <= issued_at + interval '15 minutes'),
  CONSTRAINT file_upload_intents_verified_window CHECK (verified_at IS NULL OR (verified_at >= issued_at AND verified_at < expires_at)),
  CONSTRAINT file_upload_intents_retention_window CHECK (retention_until >= expires_at),
  CONSTRAINT file_upload_intents_terminal_shape CHECK (
    (status = 'pending' AND verified_etag IS NULL AND verified_at IS NULL AND aborted_at IS NULL)
    OR (status = 'verified' AND verified_etag IS NOT NULL AND verified_at IS NOT NULL AND aborted_at IS NULL)
    OR (status = 'aborted' AND verified_etag IS NULL AND verified_at IS NULL AND aborted_at IS NOT NULL)),
  FOREIGN KEY (workspace_id, actor_user_id) REFERENCES workspace_memberships(workspace_id, user_id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX file_upload_intents_idempotency_idx ON file_upload_intents
  (workspace_id, COALESCE(project_id, ''), actor_user_id, idempotency_key);
CREATE INDEX file_upload_intents_pending_expiry_idx ON file_upload_intents (expires_at, id) WHERE status = 'pending';
CREATE INDEX file_upload_intents_retention_idx ON file_upload_intents (retention_until, id);
