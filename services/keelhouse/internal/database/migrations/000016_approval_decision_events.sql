-- Human decisions on approvals are workspace events too.
ALTER TABLE workspace_event_outbox DROP CONSTRAINT workspace_event_outbox_topic_check;
ALTER TABLE workspace_event_outbox ADD CONSTRAINT workspace_event_outbox_topic_check CHECK (topic IN (
  'approval.approved', 'approval.rejected', 'approval.expired', 'approval.execution_queued',
  'approval.execution_succeeded', 'approval.execution_failed', 'approval.execution_expired'));
CREATE INDEX approval_requests_pending_workspace_idx ON approval_requests (workspace_id, created_at) WHERE status = 'pending';
DROP INDEX approval_requests_pending_idx;
