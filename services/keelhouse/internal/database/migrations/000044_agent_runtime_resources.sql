-- Compute requests and limits per agent, within what one node can give.
CREATE FUNCTION validate_agent_runtime_resources(candidate jsonb) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE STRICT AS $$
DECLARE
  section text;
  key text;
  texts text[] := ARRAY['250m', '2', '1Gi', '4Gi'];  -- cpu request, cpu limit, memory request, memory limit
  value text;
  cpu_req numeric; cpu_lim numeric; mem_req numeric; mem_lim numeric;
  parsed numeric[] := ARRAY[]::numeric[];
  i int;
BEGIN
  IF jsonb_typeof(candidate) <> 'object' THEN RETURN false; END IF;
  FOR section IN SELECT jsonb_object_keys(candidate) LOOP
    IF section NOT IN ('requests', 'limits') OR jsonb_typeof(candidate -> section) <> 'object' THEN RETURN false; END IF;
    FOR key IN SELECT jsonb_object_keys(candidate -> section) LOOP
      IF key NOT IN ('cpu', 'memory') OR jsonb_typeof(candidate -> section -> key) <> 'string' THEN RETURN false; END IF;
      value := candidate -> section ->> key;
      IF char_length(value) > 24 THEN RETURN false; END IF;
      texts[CASE WHEN section = 'requests' AND key = 'cpu' THEN 1 WHEN section = 'limits' AND key = 'cpu' THEN 2
                 WHEN section = 'requests' THEN 3 ELSE 4 END] := value;
    END LOOP;
  END LOOP;
  FOR i IN 1..4 LOOP
    value := texts[i];
    IF i <= 2 THEN
      IF value ~ '^[0-9]+m$' THEN parsed := parsed || left(value, -1)::numeric;
      ELSIF value ~ '^[0-9]+(\.[0-9]{1,3})?$' THEN parsed := parsed || (value::numeric * 1000);
      ELSE RETURN false; END IF;
    ELSE
      IF value ~ '^[0-9]+Ki$' THEN parsed := parsed || ceil(left(value, -2)::numeric / 1024);
      ELSIF value ~ '^[0-9]+Mi$' THEN parsed := parsed || left(value, -2)::numeric;
      ELSIF value ~ '^[0-9]+Gi$' THEN parsed := parsed || (left(value, -2)::numeric * 1024);
      ELSE RETURN false; END IF;
    END IF;
  END LOOP;
  cpu_req := parsed[1]; cpu_lim := parsed[2]; mem_req := parsed[3]; mem_lim := parsed[4];
  RETURN cpu_req BETWEEN 250 AND 1500 AND cpu_lim > 0 AND cpu_lim <= 3475 AND cpu_req <= cpu_lim
     AND mem_req BETWEEN 512 AND 4096 AND mem_lim > 0 AND mem_lim <= 7616 AND mem_req <= mem_lim;
EXCEPTION WHEN OTHERS THEN
  RETURN false;
END;
$$;

ALTER TABLE agents ADD COLUMN runtime_resources jsonb NOT NULL
  DEFAULT '{"requests":{"cpu":"250m","memory":"1Gi"},"limits":{"cpu":"2","memory":"4Gi"}}';
UPDATE agents a SET runtime_resources = r.resources - 'ephemeral-storage'
FROM collaboration_pivot_rollouts p JOIN workspace_runtimes r ON r.workspace_id = p.workspace_id
WHERE a.id = p.default_agent_id AND a.workspace_id = p.workspace_id AND r.resources <> '{}';
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM agents WHERE NOT validate_agent_runtime_resources(runtime_resources)) THEN
    RAISE EXCEPTION 'legacy runtime resources cannot be adopted safely';
  END IF;
END;
$$;
ALTER TABLE agents ADD CONSTRAINT agents_runtime_resources_shape_check CHECK (validate_agent_runtime_resources(runtime_resources));
