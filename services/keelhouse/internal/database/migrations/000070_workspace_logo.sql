-- Workspace logos are verified uploads recorded as files.
ALTER TABLE file_upload_intents ADD COLUMN purpose text NOT NULL DEFAULT ''
  CONSTRAINT file_upload_intents_purpose_check CHECK (purpose IN ('', 'workspace-logo'));
CREATE INDEX file_upload_logo_lookup ON file_upload_intents (workspace_id, storage_key)
  WHERE purpose = 'workspace-logo' AND status = 'verified';
ALTER TABLE workspaces
  ADD COLUMN logo_file_id text,
  ADD CONSTRAINT workspace_logo_file_scope FOREIGN KEY (id, logo_file_id) REFERENCES files(workspace_id, id)
    DEFERRABLE INITIALLY DEFERRED;
