-- Project logos.
ALTER TABLE file_upload_intents DROP CONSTRAINT file_upload_intents_purpose_check;
ALTER TABLE file_upload_intents ADD CONSTRAINT file_upload_intents_purpose_check
  CHECK (purpose IN ('', 'workspace-logo', 'project-logo'));
ALTER TABLE projects
  ADD COLUMN logo_file_id text,
  ADD CONSTRAINT project_logo_file_scope FOREIGN KEY (workspace_id, logo_file_id) REFERENCES files(workspace_id, id)
    DEFERRABLE INITIALLY DEFERRED;
