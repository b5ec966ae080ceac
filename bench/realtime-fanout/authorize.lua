-- The exchange each delivered frame costs: tidewire's authorization body and bearer posted
-- to keelhouse's callback, every reply checked for 200 and an allowed decision.
-- Environment: BENCH_WORKSPACE, BENCH_USER, BENCH_TOKEN (tidewire's service token), BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "POST"
wrk.path = "/internal/v1/authorize"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"principal":{"userId":"' .. os.getenv("BENCH_USER") ..
  '"},"action":"realtime.subscribe","scope":{"workspaceId":"' .. os.getenv("BENCH_WORKSPACE") .. '"}}'

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"allowed":true', 1, true) then fail(status, body) end
end
