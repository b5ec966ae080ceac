-- One tools/list per request with the headers an agent sends through skiffmate.
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer bench-agent-token"
wrk.headers["X-QOR-Actor-Context"] = "qor_actor_bench"
wrk.headers["MCP-Session-Id"] = "qor_mcp_bench"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
