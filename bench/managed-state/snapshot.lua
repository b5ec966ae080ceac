-- The managed-state endpoint for wrk: a "snapshot" of the agent's session in the person's
-- turn, as portlatch forwards it. Every reply must be the managed state.
-- Environment: BENCH_SERVICE_TOKEN, BENCH_WORKLOAD_TOKEN, BENCH_ACTOR_CONTEXT, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "POST"
wrk.path = "/internal/v1/runtime/managed-state/snapshot"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_SERVICE_TOKEN")
wrk.headers["X-QOR-Workspace-Token"] = os.getenv("BENCH_WORKLOAD_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"actor_context":"' .. os.getenv("BENCH_ACTOR_CONTEXT") .. '"}'

function response(status, headers, reply)
  if status ~= 200 or not string.find(reply, '"members":[{', 1, true) then
    fail(status, reply)
  end
end
