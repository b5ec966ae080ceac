// The SDK's own stateless server answering tools/list with N tools shaped like the
// portlatch benchmark's (one string argument), JSON answers, on plain HTTP: the baseline of
// bench/portlatch-tools-list. Prints "listening 127.0.0.1:<port>".
//   node stateless_list_server.mjs [TOOLS]
import { createServer } from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const tools = Number(process.argv[2] || 32);

function newServer() {
  const server = new McpServer({ name: "bench", version: "1.0.0" });
  for (let i = 0; i < tools; i++) {
    const name = `files.bench.tool_${String(i).padStart(2, "0")}`;
    server.registerTool(
      name,
      { description: "Read one bench item", inputSchema: { id: z.string() }, annotations: { readOnlyHint: true } },
      async () => ({ content: [] }),
    );
  }
  return server;
}

const http = createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  // Stateless: a server and transport per request, as the SDK documents it.
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
http.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening 127.0.0.1:${http.address().port}\n`);
});
