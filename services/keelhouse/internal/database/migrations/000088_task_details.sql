-- Work items have several assignees and links.
ALTER TABLE work_items
  ADD COLUMN assignee_user_ids uuid[] NOT NULL DEFAULT '{}',
  ADD COLUMN links jsonb NOT NULL DEFAULT '[]';
UPDATE work_items SET assignee_user_ids = ARRAY[assignee_user_id] WHERE assignee_user_id IS NOT NULL;
