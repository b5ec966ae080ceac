-- Labels on work items.
ALTER TABLE work_items ADD COLUMN labels text[] NOT NULL DEFAULT '{}'
  CONSTRAINT work_items_labels_count CHECK (cardinality(labels) <= 20 AND array_position(labels, NULL) IS NULL);
