-- Scenario R for wrk: one authenticated GET, every reply checked for a 2xx status.
-- Environment: BENCH_WORKSPACE, BENCH_TOKEN, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "GET"
wrk.path = "/api/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")

function response(status, headers, body)
  if status < 200 or status > 299 then fail(status, body) end
end
