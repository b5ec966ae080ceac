// The official MCP SDK client as a real peer of keelhouse's direct-message MCP endpoint, as
// the owner's turn inside the agent's DM with the owner.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connectAgentMCP } from "./agent_mcp_peer.mjs";

const noDatabase = !process.env.QOR_TEST_DATABASE_URL && "QOR_TEST_DATABASE_URL is not set";

let session;
let peer;
let client;
let transport;

before(async () => {
  if (noDatabase) return;
  session = await connectAgentMCP(process.env.QOR_WORKSPACE_MCP_PEER,
    (p) => [p.dmUrl, p.dmActorContext]);
  ({ peer, client, transport } = session);
});

after(async () => {
  await session?.close();
});

function resultJson(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

test("connect negotiates the protocol and names the server", { skip: noDatabase }, () => {
  assert.equal(transport.protocolVersion, "2025-06-18");
  assert.deepEqual(client.getServerVersion(), { name: "qor.dm", version: "1" });
});

test("listTools returns the three tools in order", { skip: noDatabase }, async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["dm_recipients", "dm_read", "dm_send"]);
  assert.deepEqual(tools.map((t) => t.annotations), [
    { readOnlyHint: true }, { readOnlyHint: true }, { readOnlyHint: false }]);
  const send = tools[2].inputSchema;
  assert.deepEqual(send.required, ["userId", "body", "idempotencyKey"]);
  assert.equal(send.additionalProperties, false);
  assert.deepEqual(send.properties.userId, { type: "string" });
  assert.deepEqual(tools[0].inputSchema.properties, {});
  assert.deepEqual(tools[1].inputSchema.required, []);
});

test("dm_send then dm_read in the DM returns the message", { skip: noDatabase }, async () => {
  const sent = resultJson(await client.callTool({
    name: "dm_send",
    arguments: { userId: peer.userId, body: "The weekly summary is ready.", idempotencyKey: "sdk-1" },
  }));
  assert.equal(sent.body, "The weekly summary is ready.");
  const page = resultJson(await client.callTool({ name: "dm_read", arguments: {} }));
  assert.deepEqual(page.items.map((m) => m.id), [sent.id]);
  assert.equal(page.nextCursor, undefined);
  const recipients = resultJson(await client.callTool({ name: "dm_recipients", arguments: {} }));
  assert.deepEqual(recipients.map((r) => r.userId), [peer.userId]);
});

test("an unknown tool is a tool failure", { skip: noDatabase }, async () => {
  const result = await client.callTool({ name: "DM_SEND", arguments: {} });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{
    type: "text",
    text: "DM operation denied or unavailable. Check recipient, current permissions and arguments.",
  }]);
});
