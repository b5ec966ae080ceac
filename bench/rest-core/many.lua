-- Scenario M for wrk, run with as many threads as connections (-tN -cN): thread i is user i
-- (a device session of its own) in workspace i % BENCH_M_WORKSPACES, and walks the request
-- kinds of BENCH_M_MIX in a cycle, starting at its own offset so that the connections do not
-- move in step: "workspace" (GET the workspace), "members" (its member list), "screens" (its
-- custom screens), "screen" (one of them, each in turn) and "write" (a data key of the
-- user's own screen, screen_m_<i>, carrying the version of each answer into the next).
-- Environment: BENCH_M_TOKEN_PREFIX (user i's token is the prefix and i in six digits),
-- BENCH_M_USERS, BENCH_M_WORKSPACES, BENCH_M_MIX (kinds separated by spaces), BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")
local token_prefix = os.getenv("BENCH_M_TOKEN_PREFIX")
local n_users = tonumber(os.getenv("BENCH_M_USERS"))
local n_workspaces = tonumber(os.getenv("BENCH_M_WORKSPACES"))
local mix = {}
for kind in string.gmatch(os.getenv("BENCH_M_MIX"), "%S+") do table.insert(mix, kind) end
local keys = {}
for i = 1, 16 do keys[i] = string.format("metric-%02d", i) end

local headers, base, own_screen, screens
local version = 1
local n = 0
local writes = 0

function init(args)
  local user = index % n_users
  local workspace = user % n_workspaces
  headers = {["Authorization"] = string.format("Bearer %s%06d", token_prefix, user),
             ["Content-Type"] = "application/json"}
  base = string.format("/api/v1/workspaces/10000000-0000-4000-8000-%012d", workspace)
  own_screen = string.format("%s/custom-screens/screen_m_%d", base, user)
  screens = {}
  for u = workspace, n_users - 1, n_workspaces do
    table.insert(screens, string.format("%s/custom-screens/screen_m_%d", base, u))
  end
end

local kind

function request()
  kind = mix[(n + index) % #mix + 1]
  n = n + 1
  if kind == "workspace" then return wrk.format("GET", base, headers) end
  if kind == "members" then return wrk.format("GET", base .. "/members", headers) end
  if kind == "screens" then return wrk.format("GET", base .. "/custom-screens", headers) end
  if kind == "screen" then return wrk.format("GET", screens[n % #screens + 1], headers) end
  writes = writes + 1
  local body = string.format('{"value":{"n":%d,"label":"sample"},"version":%d}', writes, version)
  return wrk.format("PUT", own_screen .. "/data/" .. keys[(writes - 1) % 16 + 1], headers, body)
end

function response(status, headers, body)
  if status < 200 or status > 299 then return fail(status, body) end
  if kind ~= "write" then return end
  local v = string.match(body, '"version":(%d+)')
  if v then version = tonumber(v) else fail(status, body) end
end
