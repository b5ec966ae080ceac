-- The event feed for wrk: one authenticated GET of a full page, every reply checked for a 2xx
-- status and a "nextCursor" (a page that filled up). Environment: BENCH_WORKSPACE, BENCH_TOKEN.
local threads = {}
failures = 0
first_failure = ""

function setup(thread) table.insert(threads, thread) end

wrk.method = "GET"
wrk.path = "/api/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE") .. "/realtime/events?limit=100"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")

function response(status, headers, body)
  if status < 200 or status > 299 or not string.find(body or "", '"nextCursor"', 1, true) then
    failures = failures + 1
    if first_failure == "" then first_failure = status .. " " .. string.sub(body or "", 1, 300) end
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    local f = t:get("failures")
    total = total + f
    if f > 0 then io.stderr:write("failure: " .. t:get("first_failure") .. "\n") end
  end
  io.write(string.format("script-failures: %d\n", total))
end
