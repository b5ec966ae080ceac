-- The message page for wrk: one authenticated GET of the conversation's 50 messages, every
-- reply checked for a 2xx status and the last seeded message. Environment: BENCH_WORKSPACE,
-- BENCH_TOKEN, BENCH_LIB, BENCH_CONVERSATION.
dofile(os.getenv("BENCH_LIB") .. "/checks.lua")

wrk.method = "GET"
wrk.path = "/api/v1/workspaces/" .. os.getenv("BENCH_WORKSPACE") .. "/direct-messages/" ..
           os.getenv("BENCH_CONVERSATION") .. "/messages?limit=50"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")

function response(status, headers, body)
  if status < 200 or status > 299 or not string.find(body or "", '"msg_bench_050"', 1, true) then
    fail(status, body)
  end
end
