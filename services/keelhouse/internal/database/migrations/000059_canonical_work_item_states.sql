-- The canonical state sets of work items and milestones.
ALTER TABLE work_items
  DROP CONSTRAINT work_items_status_check,
  DROP CONSTRAINT work_items_priority_check,
  ADD CONSTRAINT work_items_status_check
    CHECK (status IN ('backlog', 'todo', 'planned', 'in_progress', 'review', 'blocked', 'done', 'cancelled')),
  ADD CONSTRAINT work_items_priority_check CHECK (priority IN ('low', 'normal', 'medium', 'high', 'urgent'));
ALTER TABLE milestones
  DROP CONSTRAINT milestones_status_check,
  ADD CONSTRAINT milestones_status_check CHECK (status IN ('planned', 'active', 'open', 'completed', 'cancelled'));
