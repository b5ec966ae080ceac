-- The next page of 500, after the cursor event (variable cursor).
SELECT sequence AS after_sequence FROM collaboration_events WHERE workspace_id = :workspace AND id = :cursor \gset
SELECT sequence, id, workspace_id::text, scope_kind, scope_id, COALESCE(project_id, ''), COALESCE(channel_id, ''), COALESCE(conversation_id, ''), event_type, aggregate_type, aggregate_id, aggregate_version, COALESCE(actor_user_id::text, ''), occurred_at, payload::text FROM collaboration_events WHERE workspace_id = :workspace AND sequence > :after_sequence ORDER BY sequence LIMIT 501;
