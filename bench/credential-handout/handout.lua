-- portlatch's credential GET for wrk: one "api_token" connection, every reply checked.
-- Environment: BENCH_WORKSPACE, BENCH_HANDLE, BENCH_PORTLATCH_TOKEN, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "GET"
wrk.path = "/internal/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE") .. "/connections/" ..
  os.getenv("BENCH_HANDLE") .. "/credential"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_PORTLATCH_TOKEN")

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"secret":"pb%-bench%-token"', 1) then fail(status, body) end
end
