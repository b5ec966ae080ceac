-- The workspace MCP endpoint for wrk: a "projects" list in the agent's turn, as portlatch
-- forwards it. Every reply must be a JSON-RPC result that is not a tool error.
-- Environment: BENCH_SERVICE_TOKEN, BENCH_WORKLOAD_TOKEN, BENCH_ACTOR_CONTEXT, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "POST"
wrk.path = "/internal/v1/workspace/mcp"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_SERVICE_TOKEN")
wrk.headers["X-QOR-Workspace-Token"] = os.getenv("BENCH_WORKLOAD_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"actorContext":"' .. os.getenv("BENCH_ACTOR_CONTEXT") .. '","request":' ..
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"projects",' ..
  '"arguments":{"operation":"list"}}}}'

function response(status, headers, reply)
  if status ~= 200 or not string.find(reply, '"result"', 1, true) or
     string.find(reply, '"isError":true', 1, true) then
    fail(status, reply)
  end
end
