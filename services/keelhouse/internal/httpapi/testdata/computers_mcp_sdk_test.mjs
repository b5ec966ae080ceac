// The official MCP SDK client as a real peer of keelhouse's computer MCP endpoint: its result
// and error validation reads the image content and the JSON-RPC errors.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { connectAgentMCP, EnvelopeTransport } from "./agent_mcp_peer.mjs";
import { Client } from "../../../../../tools/standins/mcp/sdk.mjs";

const noDatabase = !process.env.QOR_TEST_DATABASE_URL && "QOR_TEST_DATABASE_URL is not set";
const denied = "Computer disconnected or access denied for this session and its audience";

let session;
let peer;
let client;
let transport;

before(async () => {
  if (noDatabase) return;
  session = await connectAgentMCP(process.env.QOR_WORKSPACE_MCP_PEER,
    (p) => [p.computerUrl, p.computerActorContext], ["120", "computers"]);
  ({ peer, client, transport } = session);
});

after(async () => {
  await session?.close();
});

function listed(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

async function execute(computerId, args, generation = 1, tool = "shell") {
  return client.callTool({ name: "computers_execute",
    arguments: { computerId, generation, tool, args } });
}

async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail("the call did not fail");
}

test("connect names the computer server", { skip: noDatabase }, () => {
  assert.equal(transport.protocolVersion, "2025-06-18");
  assert.deepEqual(client.getServerVersion(), { name: "qor-computers", version: "2" });
});

test("listTools gives both tools with their schemas", { skip: noDatabase }, async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["computers_list", "computers_execute"]);
  assert.deepEqual(tools[0].inputSchema,
    { type: "object", properties: {}, additionalProperties: false });
  assert.deepEqual(tools[1].inputSchema.required, ["computerId", "generation", "tool", "args"]);
  assert.deepEqual(tools[1].inputSchema.properties.tool.enum,
    ["read_file", "write_file", "shell", "computer"]);
  assert.deepEqual(tools[1].inputSchema.properties.generation, { type: "integer", minimum: 1 });
});

test("computers_list gives the online workspace-wide computers", { skip: noDatabase },
  async () => {
    const computers = listed(await client.callTool({ name: "computers_list", arguments: {} }));
    // The project computer is never offered to a session without a project.
    assert.deepEqual(computers.map((c) => c.id).sort(), ["spare", "wide"]);
    assert.deepEqual(computers[0].projectIds, []);
  });

test("a session whose audience could not use a computer sees none", { skip: noDatabase },
  async () => {
    const shared = new Client({ name: "qor-test-agent", version: "1.0.0" });
    await shared.connect(new EnvelopeTransport(peer, peer.computerUrl,
      peer.computerSharedActorContext));
    try {
      const computers = listed(await shared.callTool({ name: "computers_list", arguments: {} }));
      assert.deepEqual(computers, []);
      const err = await rejection(shared.callTool({ name: "computers_execute",
        arguments: { computerId: "lab-desk", generation: 1, tool: "shell", args: {} } }));
      assert.equal(err.code, -32000);
      assert.match(err.message, new RegExp(denied));
    } finally {
      await shared.close();
    }
  });

test("results come back as image or text content", { skip: noDatabase }, async () => {
  const image = await execute("wide", { case: "png" }, 1, "computer");
  assert.deepEqual(image.content, [{ type: "image", mimeType: "image/png", data: "iVBORw0KGgo=" }]);
  const empty = await execute("wide", { case: "empty-png" }, 1, "computer");
  assert.deepEqual(empty.content,
    [{ type: "text", text: JSON.stringify({ mimeType: "image/png", data: "" }) }]);
  const plain = await execute("wide", { command: "echo hello" });
  assert.deepEqual(plain.content, [{ type: "text", text: "{\"stdout\":\"hello\\n\"}" }]);
});

test("failures are JSON-RPC errors", { skip: noDatabase }, async () => {
  const cases = [
    [() => execute("wide", { case: "failed" }), "Computer operation failed"],
    [() => execute("wide", { case: "tidewire-error" }),
      "Computer operation failed; mutation outcome may be uncertain. Do not retry automatically."],
    [() => execute("wide", {}, 7), denied],
    [() => execute("wide", {}, 1, "screenshot"), "Unknown computer tool"],
    [() => client.callTool({ name: "computers_reboot", arguments: {} }), "Unknown tool"],
  ];
  for (const [call, message] of cases) {
    const err = await rejection(call());
    assert.equal(err.code, -32000, err.message);
    assert.ok(err.message.endsWith(message), err.message);
    assert.doesNotMatch(err.message, /host refused/);
  }
});

test("a computer revoked during the operation withholds its result", { skip: noDatabase },
  async () => {
    const err = await rejection(execute("spare", { case: "revoke" }));
    assert.equal(err.code, -32000);
    assert.ok(err.message.endsWith("Computer access revoked"), err.message);
    assert.doesNotMatch(err.message, /withheld/);
    const computers = listed(await client.callTool({ name: "computers_list", arguments: {} }));
    assert.deepEqual(computers.map((c) => c.id), ["wide"]);
  });
