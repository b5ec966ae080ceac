-- Collaboration: projects, channels, conversations, messages, content, agents and
-- connector installations, with the collaboration event log.
ALTER TYPE workspace_role ADD VALUE IF NOT EXISTS 'member';
ALTER TYPE workspace_role ADD VALUE IF NOT EXISTS 'guest';

ALTER TABLE workspace_memberships ADD COLUMN collaboration_role text NOT NULL DEFAULT 'member'
  CONSTRAINT workspace_memberships_collaboration_role_check CHECK (collaboration_role IN ('owner', 'admin', 'member', 'guest'));

-- The new enum values cannot be used in this transaction, so roles compare as text.
CREATE FUNCTION map_collaboration_workspace_role() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.collaboration_role := CASE NEW.role::text
    WHEN 'owner' THEN 'owner'
    WHEN 'admin' THEN 'admin'
    WHEN 'operator' THEN 'member'
    WHEN 'viewer' THEN 'guest'
    WHEN 'member' THEN 'member'
    WHEN 'guest' THEN 'guest'
    ELSE 'guest'
  END;
  RETURN NEW;
END;
$$;
CREATE TRIGGER workspace_membership_collaboration_role BEFORE INSERT OR UPDATE OF role ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION map_collaboration_workspace_role();
UPDATE workspace_memberships SET collaboration_role = CASE role::text
  WHEN 'owner' THEN 'owner' WHEN 'admin' THEN 'admin' WHEN 'operator' THEN 'member' ELSE 'guest' END;

CREATE TABLE projects (
  id text PRIMARY KEY DEFAULT 'prj_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  slug text NOT NULL CONSTRAINT projects_slug_format CHECK (slug ~ '^[a-z0-9][a-z0-9-]{0,62}$'),
  name text NOT NULL CONSTRAINT projects_name_length CHECK (char_length(name) BETWEEN 1 AND 120),
  description text NOT NULL DEFAULT '',
  visibility text NOT NULL DEFAULT 'private' CHECK (visibility IN ('public', 'private')),
  archived boolean NOT NULL DEFAULT false,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  UNIQUE (workspace_id, slug)
);
CREATE INDEX projects_workspace_active_idx ON projects (workspace_id, created_at, id) WHERE NOT archived;
CREATE TRIGGER projects_set_updated_at BEFORE UPDATE ON projects FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE project_memberships (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role text NOT NULL CHECK (role IN ('manager', 'contributor', 'viewer')),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (project_id, user_id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX project_memberships_user_idx ON project_memberships (workspace_id, user_id, project_id);
CREATE TRIGGER project_memberships_set_updated_at BEFORE UPDATE ON project_memberships
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE FUNCTION ensure_general_project() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO projects (workspace_id, slug, name, description, visibility)
  VALUES (NEW.id, 'general', 'General', 'Workspace-wide collaboration', 'public')
  ON CONFLICT (workspace_id, slug) DO NOTHING;
  RETURN NULL;
END;
$$;
CREATE TRIGGER workspace_general_project AFTER INSERT ON workspaces
  FOR EACH ROW EXECUTE FUNCTION ensure_general_project();

CREATE FUNCTION sync_general_project_membership() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  general_id text;
BEGIN
  SELECT id INTO general_id FROM projects WHERE workspace_id = NEW.workspace_id AND slug = 'general';
  IF general_id IS NULL THEN
    INSERT INTO projects (workspace_id, slug, name, description, visibility, created_by)
    VALUES (NEW.workspace_id, 'general', 'General', 'Workspace-wide collaboration', 'public', NEW.user_id)
    ON CONFLICT (workspace_id, slug) DO NOTHING;
    SELECT id INTO general_id FROM projects WHERE workspace_id = NEW.workspace_id AND slug = 'general';
  END IF;
  INSERT INTO project_memberships (workspace_id, project_id, user_id, role)
  VALUES (NEW.workspace_id, general_id, NEW.user_id,
          CASE NEW.collaboration_role WHEN 'owner' THEN 'manager' WHEN 'admin' THEN 'manager'
                                      WHEN 'member' THEN 'contributor' ELSE 'viewer' END)
  ON CONFLICT (project_id, user_id) DO UPDATE SET role = EXCLUDED.role, updated_at = now();
  RETURN NULL;
END;
$$;
CREATE TRIGGER workspace_member_general_project AFTER INSERT OR UPDATE OF role, collaboration_role ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION sync_general_project_membership();

CREATE FUNCTION remove_general_project_membership() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM project_memberships WHERE workspace_id = OLD.workspace_id AND user_id = OLD.user_id;
  RETURN NULL;
END;
$$;
CREATE TRIGGER workspace_member_remove_project_memberships AFTER DELETE ON workspace_memberships
  FOR EACH ROW EXECUTE FUNCTION remove_general_project_membership();

-- Existing workspaces get their general project and their members in it.
INSERT INTO projects (workspace_id, slug, name, description, visibility)
SELECT id, 'general', 'General', 'Workspace-wide collaboration', 'public' FROM workspaces
ON CONFLICT (workspace_id, slug) DO NOTHING;
INSERT INTO project_memberships (workspace_id, project_id, user_id, role)
SELECT m.workspace_id, p.id, m.user_id,
       CASE m.collaboration_role WHEN 'owner' THEN 'manager' WHEN 'admin' THEN 'manager'
                                 WHEN 'member' THEN 'contributor' ELSE 'viewer' END
FROM workspace_memberships m JOIN projects p ON p.workspace_id = m.workspace_id AND p.slug = 'general'
ON CONFLICT (project_id, user_id) DO NOTHING;

CREATE TABLE channels (
  id text PRIMARY KEY DEFAULT 'chn_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  name text NOT NULL,
  topic text NOT NULL DEFAULT '',
  kind text NOT NULL DEFAULT 'text' CHECK (kind IN ('text', 'voice')),
  visibility text NOT NULL DEFAULT 'public' CHECK (visibility IN ('public', 'private')),
  archived boolean NOT NULL DEFAULT false,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  UNIQUE (workspace_id, project_id, name),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX channels_workspace_idx ON channels (workspace_id, project_id, created_at, id) WHERE NOT archived;
CREATE TRIGGER channels_set_updated_at BEFORE UPDATE ON channels FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE channel_memberships (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  channel_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (channel_id, user_id),
  FOREIGN KEY (workspace_id, channel_id) REFERENCES channels(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE conversations (
  id text PRIMARY KEY DEFAULT 'cnv_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  channel_id text UNIQUE,
  kind text NOT NULL CHECK (kind IN ('channel', 'direct', 'group')),
  title text NOT NULL DEFAULT '',
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  last_message_at timestamptz,
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, channel_id) REFERENCES channels(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT conversation_channel_shape CHECK ((kind = 'channel') = (channel_id IS NOT NULL))
);
CREATE INDEX conversations_recent_idx ON conversations (workspace_id, last_message_at DESC NULLS LAST, id);
CREATE TRIGGER conversations_set_updated_at BEFORE UPDATE ON conversations FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE conversation_memberships (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  conversation_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (conversation_id, user_id),
  FOREIGN KEY (workspace_id, conversation_id) REFERENCES conversations(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE messages (
  id text PRIMARY KEY DEFAULT 'msg_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  conversation_id text NOT NULL,
  author_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  body text NOT NULL CONSTRAINT messages_body_length CHECK (char_length(body) BETWEEN 1 AND 100000),
  thread_root_message_id text,
  parent_message_id text,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  pinned_at timestamptz,
  edited_at timestamptz,
  deleted_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  CONSTRAINT messages_conversation_identity_unique UNIQUE (workspace_id, conversation_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, conversation_id) REFERENCES conversations(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT messages_thread_root_scope_fk FOREIGN KEY (workspace_id, conversation_id, thread_root_message_id)
    REFERENCES messages(workspace_id, conversation_id, id) ON DELETE CASCADE,
  CONSTRAINT messages_parent_scope_fk FOREIGN KEY (workspace_id, conversation_id, parent_message_id)
    REFERENCES messages(workspace_id, conversation_id, id) ON DELETE CASCADE,
  CONSTRAINT messages_thread_shape CHECK (thread_root_message_id IS NULL OR thread_root_message_id <> id)
);
CREATE INDEX messages_conversation_cursor_idx ON messages (workspace_id, conversation_id, created_at, id);
CREATE INDEX messages_thread_cursor_idx ON messages (workspace_id, thread_root_message_id, created_at, id)
  WHERE thread_root_message_id IS NOT NULL;

CREATE TABLE files (
  id text PRIMARY KEY DEFAULT 'fil_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  storage_key text NOT NULL,
  file_name text NOT NULL,
  mime_type text NOT NULL,
  size_bytes bigint NOT NULL CHECK (size_bytes >= 0),
  checksum_sha256 text NOT NULL DEFAULT '',
  metadata jsonb NOT NULL DEFAULT '{}',
  uploaded_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, id),
  UNIQUE (workspace_id, storage_key),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE message_attachments (
  id text PRIMARY KEY DEFAULT 'att_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  message_id text NOT NULL,
  file_id text,
  storage_key text NOT NULL,
  file_name text NOT NULL,
  mime_type text NOT NULL,
  size_bytes bigint NOT NULL CHECK (size_bytes >= 0),
  metadata jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, message_id) REFERENCES messages(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT message_attachments_file_fk FOREIGN KEY (workspace_id, file_id) REFERENCES files(workspace_id, id) ON DELETE RESTRICT
);
CREATE INDEX message_attachments_file_idx ON message_attachments (workspace_id, file_id) WHERE file_id IS NOT NULL;

CREATE TABLE message_reactions (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  message_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  emoji text NOT NULL CHECK (char_length(emoji) BETWEEN 1 AND 32),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (message_id, user_id, emoji),
  FOREIGN KEY (workspace_id, message_id) REFERENCES messages(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE message_read_states (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  conversation_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  last_read_message_id text,
  last_read_at timestamptz NOT NULL DEFAULT now(),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  PRIMARY KEY (conversation_id, user_id),
  FOREIGN KEY (workspace_id, conversation_id) REFERENCES conversations(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT message_read_states_last_read_scope_fk FOREIGN KEY (workspace_id, conversation_id, last_read_message_id)
    REFERENCES messages(workspace_id, conversation_id, id) ON DELETE SET NULL (last_read_message_id)
);

CREATE TABLE milestones (
  id text PRIMARY KEY DEFAULT 'mil_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text NOT NULL,
  title text NOT NULL,
  description text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'open'
    CONSTRAINT milestones_status_check CHECK (status IN ('open', 'completed', 'cancelled')),
  due_at timestamptz,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  CONSTRAINT milestones_project_identity_unique UNIQUE (workspace_id, project_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE TRIGGER milestones_set_updated_at BEFORE UPDATE ON milestones FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE work_items (
  id text PRIMARY KEY DEFAULT 'wki_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text NOT NULL,
  milestone_id text,
  parent_id text,
  title text NOT NULL,
  description text NOT NULL DEFAULT '',
  kind text NOT NULL DEFAULT 'task' CHECK (kind IN ('task', 'bug', 'story', 'epic')),
  status text NOT NULL DEFAULT 'todo'
    CONSTRAINT work_items_status_check CHECK (status IN ('backlog', 'todo', 'in_progress', 'review', 'done', 'cancelled')),
  priority text NOT NULL DEFAULT 'normal'
    CONSTRAINT work_items_priority_check CHECK (priority IN ('low', 'normal', 'high', 'urgent')),
  assignee_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  starts_at timestamptz,
  due_at timestamptz,
  estimate_minutes integer CHECK (estimate_minutes IS NULL OR estimate_minutes >= 0),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, id),
  CONSTRAINT work_items_project_identity_unique UNIQUE (workspace_id, project_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT work_items_milestone_scope_fk FOREIGN KEY (workspace_id, project_id, milestone_id)
    REFERENCES milestones(workspace_id, project_id, id) ON DELETE SET NULL (milestone_id),
  CONSTRAINT work_items_parent_scope_fk FOREIGN KEY (workspace_id, project_id, parent_id)
    REFERENCES work_items(workspace_id, project_id, id) ON DELETE CASCADE
);
CREATE INDEX work_items_project_status_idx ON work_items (workspace_id, project_id, status, due_at, id) WHERE deleted_at IS NULL;
CREATE TRIGGER work_items_set_updated_at BEFORE UPDATE ON work_items FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE documents (
  id text PRIMARY KEY DEFAULT 'doc_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text NOT NULL,
  title text NOT NULL,
  content jsonb NOT NULL DEFAULT '{}',
  yjs_state bytea,
  yjs_clock bigint NOT NULL DEFAULT 0 CHECK (yjs_clock >= 0),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  updated_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE
);
CREATE TRIGGER documents_set_updated_at BEFORE UPDATE ON documents FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE document_updates (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  document_id text NOT NULL,
  clock bigint NOT NULL CHECK (clock > 0),
  actor_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  update_bytes bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (document_id, clock),
  FOREIGN KEY (workspace_id, document_id) REFERENCES documents(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE agents (
  id text PRIMARY KEY DEFAULT 'agt_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  name text NOT NULL,
  description text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'stopped' CHECK (status IN ('provisioning', 'ready', 'degraded', 'stopped', 'deleting')),
  model_profile_id uuid REFERENCES model_profiles(id) ON DELETE SET NULL,
  memory_vault_ref text NOT NULL DEFAULT '',
  pvc_uid text NOT NULL DEFAULT '',
  runtime_generation bigint NOT NULL DEFAULT 1 CHECK (runtime_generation > 0),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  UNIQUE (workspace_id, name),
  UNIQUE (workspace_id, id)
);
CREATE TRIGGER agents_set_updated_at BEFORE UPDATE ON agents FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE agent_sessions (
  id text PRIMARY KEY DEFAULT 'ses_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  project_id text,
  channel_id text,
  thread_root_message_id text REFERENCES messages(id),
  title text NOT NULL DEFAULT '',
  visibility text NOT NULL CONSTRAINT agent_sessions_visibility_check
    CHECK (visibility IN ('private', 'project', 'channel', 'custom')),
  mention_key text,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  archived_at timestamptz,
  UNIQUE (workspace_id, id),
  UNIQUE (workspace_id, mention_key),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, channel_id) REFERENCES channels(workspace_id, id) ON DELETE CASCADE
);
CREATE TRIGGER agent_sessions_set_updated_at BEFORE UPDATE ON agent_sessions FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE agent_session_participants (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  session_id text NOT NULL,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  can_write boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (session_id, user_id),
  FOREIGN KEY (workspace_id, session_id) REFERENCES agent_sessions(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE agent_session_turns (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  session_id text NOT NULL,
  actor_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  role text NOT NULL CHECK (role IN ('user', 'agent', 'system', 'tool')),
  content jsonb NOT NULL,
  sequence bigint NOT NULL CHECK (sequence > 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (session_id, sequence),
  FOREIGN KEY (workspace_id, session_id) REFERENCES agent_sessions(workspace_id, id) ON DELETE CASCADE
);

CREATE TABLE agent_runs (
  id text PRIMARY KEY DEFAULT 'run_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  session_id text,
  status text NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
  trigger_kind text NOT NULL DEFAULT 'manual' CHECK (trigger_kind IN ('manual', 'mention', 'workflow', 'scheduled', 'retry')),
  input jsonb NOT NULL DEFAULT '{}',
  output jsonb,
  error jsonb,
  started_at timestamptz,
  completed_at timestamptz,
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_runs_workspace_id_session_id_fkey FOREIGN KEY (workspace_id, session_id)
    REFERENCES agent_sessions(workspace_id, id)
);

CREATE TABLE agent_workflows (
  id text PRIMARY KEY DEFAULT 'wfl_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  name text NOT NULL,
  definition jsonb NOT NULL DEFAULT '{}',
  enabled boolean NOT NULL DEFAULT true,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  CONSTRAINT agent_workflows_workspace_id_agent_id_name_key UNIQUE (workspace_id, agent_id, name),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);
CREATE TRIGGER agent_workflows_set_updated_at BEFORE UPDATE ON agent_workflows FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE agent_schedules (
  id text PRIMARY KEY DEFAULT 'sch_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  agent_id text NOT NULL,
  workflow_id text,
  name text NOT NULL,
  schedule jsonb NOT NULL,
  timezone text NOT NULL DEFAULT 'UTC',
  enabled boolean NOT NULL DEFAULT true,
  next_run_at timestamptz,
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_schedules_workspace_id_workflow_id_fkey FOREIGN KEY (workspace_id, workflow_id)
    REFERENCES agent_workflows(workspace_id, id) ON DELETE SET NULL (workflow_id)
);
CREATE TRIGGER agent_schedules_set_updated_at BEFORE UPDATE ON agent_schedules FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE collaboration_events (
  sequence bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  id text NOT NULL UNIQUE DEFAULT 'evt_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  scope_kind text NOT NULL CHECK (scope_kind IN ('workspace', 'project', 'channel', 'document', 'agent', 'session', 'connector')),
  scope_id text NOT NULL,
  project_id text,
  channel_id text,
  type text NOT NULL,
  aggregate_type text NOT NULL,
  aggregate_id text NOT NULL,
  aggregate_version bigint NOT NULL CHECK (aggregate_version > 0),
  actor_user_id uuid REFERENCES users(id) ON DELETE SET NULL,
  occurred_at timestamptz NOT NULL DEFAULT now(),
  payload jsonb NOT NULL DEFAULT '{}',
  UNIQUE (workspace_id, aggregate_type, aggregate_id, aggregate_version),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, channel_id) REFERENCES channels(workspace_id, id) ON DELETE CASCADE
);
CREATE INDEX collaboration_events_cursor_idx ON collaboration_events (workspace_id, sequence);
CREATE INDEX collaboration_events_scope_cursor_idx ON collaboration_events (workspace_id, scope_kind, scope_id, sequence);

CREATE FUNCTION prevent_collaboration_event_mutation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'collaboration events are append-only' USING ERRCODE = '55000';
END;
$$;
CREATE TRIGGER collaboration_events_no_update BEFORE UPDATE ON collaboration_events
  FOR EACH ROW EXECUTE FUNCTION prevent_collaboration_event_mutation();

CREATE TABLE collaboration_event_outbox (
  event_id text PRIMARY KEY REFERENCES collaboration_events(id) ON DELETE CASCADE,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  subject text NOT NULL,
  payload jsonb NOT NULL,
  available_at timestamptz NOT NULL DEFAULT now(),
  attempt_count integer NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  lease_owner text,
  lease_expires_at timestamptz,
  published_at timestamptz,
  last_error text NOT NULL DEFAULT '',
  CONSTRAINT collaboration_outbox_lease_shape CHECK ((lease_owner IS NULL) = (lease_expires_at IS NULL))
);
CREATE INDEX collaboration_outbox_pending_idx ON collaboration_event_outbox (available_at, event_id) WHERE published_at IS NULL;

CREATE TABLE collaboration_idempotency_keys (
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  actor_user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  operation text NOT NULL,
  idempotency_key text NOT NULL,
  request_hash bytea NOT NULL CHECK (octet_length(request_hash) = 32),
  response_status integer NOT NULL,
  response_body jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL DEFAULT now() + interval '24 hours',
  PRIMARY KEY (workspace_id, actor_user_id, operation, idempotency_key)
);

CREATE TABLE connector_installations (
  id text PRIMARY KEY DEFAULT 'cni_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  project_id text,
  legacy_connection_id uuid UNIQUE CONSTRAINT connector_installations_legacy_connection_id_fkey REFERENCES connections(id) ON DELETE SET NULL,
  catalog_id text NOT NULL,
  capability text,
  provider text NOT NULL,
  display_name text NOT NULL,
  scope_kind text NOT NULL CHECK (scope_kind IN ('workspace', 'project')),
  status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'connected', 'degraded', 'revoked')),
  version bigint NOT NULL DEFAULT 1 CHECK (version > 0),
  credential_ciphertext bytea,
  credential_nonce bytea,
  credential_key_version integer,
  config jsonb NOT NULL DEFAULT '{}',
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  UNIQUE (workspace_id, id),
  FOREIGN KEY (workspace_id, project_id) REFERENCES projects(workspace_id, id) ON DELETE CASCADE,
  CONSTRAINT connector_installation_scope_shape CHECK (
    (scope_kind = 'workspace' AND project_id IS NULL) OR (scope_kind = 'project' AND project_id IS NOT NULL)),
  CONSTRAINT connector_installation_credentials_shape CHECK (
    (credential_ciphertext IS NULL AND credential_nonce IS NULL AND credential_key_version IS NULL)
    OR (credential_ciphertext IS NOT NULL AND credential_nonce IS NOT NULL AND credential_key_version IS NOT NULL))
);
CREATE TRIGGER connector_installations_set_updated_at BEFORE UPDATE ON connector_installations
  FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE connector_grants (
  id text PRIMARY KEY DEFAULT 'cng_' || encode(gen_random_bytes(16), 'hex'),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  installation_id text NOT NULL,
  agent_id text,
  tool_names text[] NOT NULL DEFAULT '{}',
  access_class text NOT NULL DEFAULT 'read' CHECK (access_class IN ('read', 'write')),
  created_by uuid REFERENCES users(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  UNIQUE (workspace_id, id),
  UNIQUE (installation_id, agent_id, access_class),
  FOREIGN KEY (workspace_id, installation_id) REFERENCES connector_installations(workspace_id, id) ON DELETE CASCADE,
  FOREIGN KEY (workspace_id, agent_id) REFERENCES agents(workspace_id, id) ON DELETE CASCADE
);

-- One workspace-wide installation per existing connection.
INSERT INTO connector_installations (workspace_id, legacy_connection_id, catalog_id, provider, display_name,
                                     scope_kind, status, credential_ciphertext, credential_nonce,
                                     credential_key_version, config, created_by, created_at, updated_at)
SELECT c.workspace_id, c.id, c.provider, c.provider, c.display_name, 'workspace', c.status::text,
       c.credential_ciphertext, c.credential_nonce, c.credential_key_version, c.config, c.created_by,
       c.created_at, c.updated_at
FROM connections c
WHERE NOT EXISTS (SELECT 1 FROM connector_installations i WHERE i.legacy_connection_id = c.id);
