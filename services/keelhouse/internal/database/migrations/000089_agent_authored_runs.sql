-- Agents may start runs of other agents outside a mention.
ALTER TABLE agent_runs DROP CONSTRAINT agent_run_chain_origin;
ALTER TABLE agent_runs ADD CONSTRAINT agent_run_chain_origin
  CHECK (origin_agent_id IS NULL OR chain_depth > 0 OR mention_message_id IS NULL);
