-- Work items, milestones, documents and comments may belong to the workspace itself.
ALTER TABLE work_items ALTER COLUMN project_id DROP NOT NULL;
ALTER TABLE milestones ALTER COLUMN project_id DROP NOT NULL;
ALTER TABLE documents ALTER COLUMN project_id DROP NOT NULL;
ALTER TABLE resource_comments ALTER COLUMN project_id DROP NOT NULL;
CREATE INDEX work_items_workspace_status_idx ON work_items (workspace_id, status, due_at, id)
  WHERE project_id IS NULL AND deleted_at IS NULL;
CREATE INDEX milestones_workspace_idx ON milestones (workspace_id, due_at, id) WHERE project_id IS NULL;
CREATE INDEX documents_workspace_recent_idx ON documents (workspace_id, updated_at DESC, id)
  WHERE project_id IS NULL AND deleted_at IS NULL;

-- The composite keys are not enforced while project_id is NULL, so the scope is checked here.
CREATE FUNCTION check_work_item_content_scope() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.milestone_id IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM milestones m
       WHERE m.workspace_id = NEW.workspace_id AND m.id = NEW.milestone_id AND m.project_id IS NOT DISTINCT FROM NEW.project_id) THEN
    RAISE EXCEPTION 'milestone belongs to another content scope' USING ERRCODE = '23503';
  END IF;
  IF NEW.parent_id IS NOT NULL AND NOT EXISTS (
       SELECT 1 FROM work_items w
       WHERE w.workspace_id = NEW.workspace_id AND w.id = NEW.parent_id AND w.project_id IS NOT DISTINCT FROM NEW.project_id) THEN
    RAISE EXCEPTION 'parent work item belongs to another content scope' USING ERRCODE = '23503';
  END IF;
  RETURN NEW;
END;
$$;
CREATE TRIGGER work_items_content_scope BEFORE INSERT OR UPDATE OF workspace_id, project_id, milestone_id, parent_id ON work_items
  FOR EACH ROW EXECUTE FUNCTION check_work_item_content_scope();
