-- Failure accounting shared by the wrk scripts (loaded with dofile): a script calls fail()
-- for an answer it refuses, and done() prints "script-failures: N", which the runner needs to
-- be 0, with each thread's first failure on stderr. Each thread's state also gets `index`,
-- its number from 0, for scripts that run one connection a thread as a caller of its own.
threads = {}
failures = 0
first_failure = ""

function setup(thread)
  thread:set("index", #threads)
  table.insert(threads, thread)
end

function fail(status, body)
  failures = failures + 1
  if first_failure == "" then first_failure = status .. " " .. string.sub(body or "", 1, 300) end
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
