-- Comments on work items and documents.
CREATE TABLE resource_comments (
  id text PRIMARY KEY DEFAULT 'cmt_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text NOT NULL,
  work_item_id text,
  document_id text,
  author_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  body text NOT NULL CHECK (char_length(btrim(body)) BETWEEN 1 AND 10000),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, id),
  CONSTRAINT resource_comments_target_shape CHECK ((work_item_id IS NULL) <> (document_id IS NULL)),
  FOREIGN KEY (workspace_id, work_item_id) REFERENCES work_items(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, document_id) REFERENCES documents(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX resource_comments_work_item_idx ON resource_comments (workspace_id, work_item_id, created_at, id)
  WHERE deleted_at IS NULL;
CREATE INDEX resource_comments_document_idx ON resource_comments (workspace_id, document_id, created_at, id)
  WHERE deleted_at IS NULL;

CREATE FUNCTION check_resource_comment_content_scope() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.work_item_id IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM work_items w
       WHERE w.workspace_id = NEW.workspace_id AND w.id = NEW.work_item_id AND w.project_id IS NOT DISTINCT FROM NEW.project_id) THEN
    RAISE EXCEPTION 'work item belongs to another content scope' USING ERRCODE = '23503';
  END IF;
  IF NEW.document_id IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM documents d
       WHERE d.workspace_id = NEW.workspace_id AND d.id = NEW.document_id AND d.project_id IS NOT DISTINCT FROM NEW.project_id) THEN
    RAISE EXCEPTION 'document belongs to another content scope' USING ERRCODE = '23503';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER resource_comments_content_scope
  BEFORE INSERT OR UPDATE OF workspace_id, project_id, work_item_id, document_id ON resource_comments
  FOR EACH ROW EXECUTE FUNCTION check_resource_comment_content_scope();

ALTER TABLE work_items ADD COLUMN comment_count integer NOT NULL DEFAULT 0 CHECK (comment_count >= 0);
ALTER TABLE documents ADD COLUMN comment_count integer NOT NULL DEFAULT 0 CHECK (comment_count >= 0);
