-- A cutover or rollback of a legacy runtime is fenced by an operation generation.
ALTER TABLE collaboration_pivot_rollouts
  ADD COLUMN operation text NOT NULL DEFAULT 'idle'
    CONSTRAINT collaboration_pivot_rollout_operation_check CHECK (operation IN ('idle', 'cutover', 'rollback')),
  ADD COLUMN operation_generation bigint NOT NULL DEFAULT 0
    CONSTRAINT collaboration_pivot_rollout_operation_generation_check
    CHECK (operation_generation >= 0 AND (operation = 'idle' OR operation_generation > 0));
