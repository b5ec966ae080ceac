-- The realtime-subscribe decision of one project event: membership, then the project with
-- the caller's role in it, in a repeatable-read transaction. PROJECT is replaced by the
-- variable of the event's project.
BEGIN ISOLATION LEVEL REPEATABLE READ;
SELECT collaboration_role, realtime_access_generation, clock_timestamp() FROM workspace_memberships WHERE workspace_id = :workspace::uuid AND user_id = :user::uuid FOR SHARE;
SELECT p.visibility, COALESCE((SELECT m.role FROM project_memberships m WHERE m.workspace_id = p.workspace_id AND m.project_id = p.id AND m.user_id = :user::uuid), '') FROM projects p WHERE p.workspace_id = :workspace::uuid AND p.id = :PROJECT AND NOT p.archived;
COMMIT;
