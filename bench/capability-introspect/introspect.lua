-- tidewire's host introspection for wrk: thread i (one connection each) presents the i-th
-- line of BENCH_BODIES (wrapping), so callers land on distinct hosts unless the file holds
-- one line. Every reply must be an active binding.
-- Environment: BENCH_BODIES, BENCH_TIDEWIRE_TOKEN, BENCH_LIB.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

function init(args)
  local lines = {}
  for line in io.lines(os.getenv("BENCH_BODIES")) do lines[#lines + 1] = line end
  body = lines[index % #lines + 1]
end

wrk.method = "POST"
wrk.path = "/internal/v1/client-capabilities/host/introspect"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TIDEWIRE_TOKEN")
wrk.headers["Content-Type"] = "application/json"

function request() return wrk.format(nil, nil, nil, body) end

function response(status, headers, reply)
  if status ~= 200 or not string.find(reply, '"active":true', 1, true) then fail(status, reply) end
end
