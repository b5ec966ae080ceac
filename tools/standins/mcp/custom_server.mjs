// A customer's own MCP server built on the official SDK server: Streamable HTTP with JSON
// answers, sessions issued on initialize, over HTTPS with the certificate and key in the
// files QOR_MCP_CERT_FILE and QOR_MCP_KEY_FILE. Listens on 127.0.0.1 with a free port and
// writes the port to QOR_MCP_PORT_FILE. Tools: "echo" (read-only) and "write_note".
import { randomUUID } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

function newServer() {
  const server = new McpServer({ name: "customer-tools", version: "1.0.0" });
  server.registerTool(
    "echo",
    {
      description: "Echo a text",
      inputSchema: { text: z.string() },
      annotations: { readOnlyHint: true },
    },
    async ({ text }) => ({ content: [{ type: "text", text: `echo: ${text}` }] }),
  );
  server.registerTool(
    "write_note",
    { description: "Write a note", inputSchema: { text: z.string() }, annotations: { readOnlyHint: false } },
    async ({ text }) => ({ content: [{ type: "text", text: `noted: ${text}` }] }),
  );
  return server;
}

const transports = new Map();

async function handle(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  const body = text ? JSON.parse(text) : undefined;
  const session = req.headers["mcp-session-id"];
  let transport = session ? transports.get(session) : undefined;
  if (!transport) {
    if (session || body?.method !== "initialize") {
      res.writeHead(400, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "No session" }, id: null }));
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const server = createServer(
  { cert: readFileSync(process.env.QOR_MCP_CERT_FILE), key: readFileSync(process.env.QOR_MCP_KEY_FILE) },
  (req, res) => {
    handle(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
  },
);
server.listen(0, "127.0.0.1", () => {
  writeFileSync(process.env.QOR_MCP_PORT_FILE, String(server.address().port));
});
