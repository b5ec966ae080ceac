-- Scenario W for wrk, run with as many threads as connections (-tN -cN): each thread then
-- owns one connection, so its Lua state can carry that connection's screen version.
-- Environment: BENCH_WORKSPACE, BENCH_TOKEN, BENCH_SCREEN_PREFIX (screen id = prefix .. index),
-- BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")
local workspace = os.getenv("BENCH_WORKSPACE")
local token = os.getenv("BENCH_TOKEN")
local prefix = os.getenv("BENCH_SCREEN_PREFIX")
local keys = {}
for i = 1, 16 do keys[i] = string.format("metric-%02d", i) end

local path_base
local version = 1
local n = 0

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
  if status < 200 or status > 299 then return fail(status, body) end
  local v = string.match(body, '"version":(%d+)')
  if v then version = tonumber(v) else fail(status, body) end
end
