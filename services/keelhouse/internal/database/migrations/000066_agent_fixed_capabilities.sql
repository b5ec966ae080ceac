-- Session memory and local computer access are always on.
UPDATE agents SET retain_session_memory = true, local_computer_enabled = true, version = version + 1
WHERE NOT retain_session_memory OR NOT local_computer_enabled;
ALTER TABLE agents
  ALTER COLUMN local_computer_enabled SET DEFAULT true,
  ADD CONSTRAINT agents_memory_always_enabled CHECK (retain_session_memory),
  ADD CONSTRAINT agents_computer_capability_always_enabled CHECK (local_computer_enabled);
