-- Scenario W for wrk, run with as many threads as connections (-tN -cN): each thread then
-- owns one connection, so its Lua state can carry that connection's screen version.
-- Environment: BENCH_WORKSPACE, BENCH_TOKEN, BENCH_SCREEN_PREFIX (screen id = prefix .. index).
local workspace = os.getenv("BENCH_WORKSPACE")
local token = os.getenv("BENCH_TOKEN")
local prefix = os.getenv("BENCH_SCREEN_PREFIX")
local keys = {}
for i = 1, 16 do keys[i] = string.format("metric-%02d", i) end

local threads = {}
local counter = 0

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local path_base
local version = 1
local n = 0
failures = 0
first_failure = ""

function init(args)
  path_base = string.format("/api/v1/workspaces/%s/custom-screens/%s%d/data/",
                            workspace, prefix, index)
end

function request()
  n = n + 1
  local key = keys[(n - 1) % 16 + 1]
  local body = string.format('{"value":{"n":%d,"label":"sample"},"version":%d}', n, version)
  return wrk.format("PUT", path_base .. key,
                    {["Authorization"] = "Bearer " .. token,
                     ["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    failures = failures + 1
    if first_failure == "" then first_failure = status .. " " .. string.sub(body or "", 1, 300) end
    return
  end
  local v = string.match(body, '"version":(%d+)')
  if v then version = tonumber(v) else failures = failures + 1 end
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
