// An agent's MCP client: the official SDK client over its Streamable HTTP transport, sending
// the workload token and the actor context as request headers. Connects, lists the tools,
// makes the calls in QOR_MCP_CALLS (a JSON list of {name, arguments}), ends the session and
// prints one JSON report line: {sessionId, tools, calls: [{result} | {error: {code, message}}]}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// Bounded: the test waits for this process.
setTimeout(() => {
  process.stderr.write("MCP client timed out\n");
  process.exit(3);
}, 45000).unref();

const headers = {
  Authorization: `Bearer ${required("QOR_MCP_TOKEN")}`,
  "X-QOR-Actor-Context": required("QOR_MCP_ACTOR"),
};
const transport = new StreamableHTTPClientTransport(new URL(required("QOR_MCP_URL")), {
  requestInit: { headers },
});
const client = new Client({ name: "qor-test-agent", version: "1.0.0" });
const report = { calls: [] };
await client.connect(transport);
report.sessionId = transport.sessionId ?? null;
report.tools = (await client.listTools()).tools.map((t) => t.name);
for (const call of JSON.parse(process.env.QOR_MCP_CALLS || "[]")) {
  try {
    report.calls.push({ result: await client.callTool(call) });
  } catch (e) {
    report.calls.push({ error: { code: e.code ?? null, message: String(e.message) } });
  }
}
await transport.terminateSession();
await client.close();
process.stdout.write(JSON.stringify(report) + "\n");
