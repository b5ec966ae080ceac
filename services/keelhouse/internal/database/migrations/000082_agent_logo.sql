-- Agent logos.
ALTER TABLE file_upload_intents DROP CONSTRAINT file_upload_intents_purpose_check;
ALTER TABLE file_upload_intents ADD CONSTRAINT file_upload_intents_purpose_check
  CHECK (purpose IN ('', 'workspace-logo', 'project-logo', 'agent-logo'));
CREATE INDEX file_upload_agent_logo_lookup ON file_upload_intents (workspace_id, storage_key)
  WHERE purpose = 'agent-logo' AND status = 'verified';
ALTER TABLE agents
  ADD COLUMN logo_file_id text,
  ADD CONSTRAINT agent_logo_file_scope FOREIGN KEY (workspace_id, logo_file_id) REFERENCES files(workspace_id, id)
    DEFERRABLE INITIALLY DEFERRED;
