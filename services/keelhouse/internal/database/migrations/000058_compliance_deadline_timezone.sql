-- Privacy deadlines are 720 elapsed hours, whatever the session time zone. Stored deadlines are
-- identity and stay as written, so the new checks apply to new rows.
ALTER TABLE shopify_compliance_requests DROP CONSTRAINT shopify_compliance_deadline;
ALTER TABLE shopify_compliance_requests
  ADD CONSTRAINT shopify_compliance_deadline CHECK (deadline_at = received_at + interval '720 hours') NOT VALID;
ALTER TABLE shopify_compliance_inbox DROP CONSTRAINT shopify_compliance_inbox_deadline;
ALTER TABLE shopify_compliance_inbox
  ADD CONSTRAINT shopify_compliance_inbox_deadline CHECK (deadline_at = received_at + interval '720 hours') NOT VALID;
