-- New workspaces have no workspace-wide runtime; their runtime row only holds lifecycle state.
ALTER TABLE workspace_runtimes ADD COLUMN legacy_compute boolean NOT NULL DEFAULT true;
