-- portlatch's two records of each provider call for wrk: an audit event, then the call's
-- usage outcome, for one connection; ids distinct per thread and request, each thread
-- stops after BENCH_PAIRS / threads pairs, every answer must be 204.
-- Environment: BENCH_WORKSPACE, BENCH_HANDLE, BENCH_PORTLATCH_TOKEN, BENCH_USER, BENCH_PAIRS,
-- BENCH_THREADS, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

local base = "/internal/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE") .. "/connections/" ..
  os.getenv("BENCH_HANDLE")
local user = os.getenv("BENCH_USER")
local limit = math.floor(tonumber(os.getenv("BENCH_PAIRS")) / tonumber(os.getenv("BENCH_THREADS")))
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("BENCH_PORTLATCH_TOKEN"),
  ["Content-Type"] = "application/json",
}
local n = 0
local answered = 0

function request()
  local pair = math.floor(n / 2)
  local key = string.format("t%d-%d", index, pair)
  local body, path
  if n % 2 == 0 then
    path = base .. "/audit-events"
    body = string.format(
      '{"event_id":"ev-%s","invocation_id":"inv-%s","idempotency_key":"key-%s",' ..
      '"actor":{"type":"user","id":"%s"},"capability":"files","provider":"github",' ..
      '"operation":"files.github.repos.list","risk":"read","phase":"provider_started",' ..
      '"payload_hash":"%s","occurred_at":"2026-12-15T10:00:00.123456Z",' ..
      '"metadata":{"tool":"repos.list","page":1},"provider_retry_safe":true}',
      key, key, key, user, string.rep("ab", 32))
  else
    path = base .. "/usage-outcomes"
    body = string.format(
      '{"outcome_id":"out-%s","invocation_id":"inv-%s","idempotency_key":"key-%s",' ..
      '"operation":"files.github.repos.list","outcome":"succeeded","provider_status":200,' ..
      '"provider_request_id":"req-%s","attempt_count":1,' ..
      '"started_at":"2026-12-15T10:00:00.123456Z","finished_at":"2026-12-15T10:00:00.523456Z",' ..
      '"request_bytes":120,"response_bytes":4096}',
      key, key, key, key)
  end
  n = n + 1
  return wrk.format("POST", path, headers, body)
end

function response(status, headers, body)
  if status ~= 204 then fail(status, body) end
  answered = answered + 1
  if answered >= 2 * limit then wrk.thread:stop() end
end
