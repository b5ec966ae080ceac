-- The event feed for wrk: one authenticated GET of a full page, every reply checked for a 2xx
-- status and a "nextCursor" (a page that filled up). Environment: BENCH_WORKSPACE,
-- BENCH_TOKEN, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "GET"
wrk.path = "/api/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE") .. "/realtime/events?limit=100"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")

function response(status, headers, body)
  if status < 200 or status > 299 or not string.find(body or "", '"nextCursor"', 1, true) then
    fail(status, body)
  end
end
