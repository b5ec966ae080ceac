// The official MCP SDK client as a real peer of keelhouse's workspace MCP endpoint.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { connectAgentMCP } from "./agent_mcp_peer.mjs";

const noDatabase = !process.env.QOR_TEST_DATABASE_URL && "QOR_TEST_DATABASE_URL is not set";

let session;
let peer;
let client;
let transport;

before(async () => {
  if (noDatabase) return;
  session = await connectAgentMCP(process.env.QOR_WORKSPACE_MCP_PEER,
    (p) => [p.url, p.actorContext]);
  ({ peer, client, transport } = session);
});

after(async () => {
  await session?.close();
});

function resultJson(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

test("connect negotiates the protocol and names the server", { skip: noDatabase }, () => {
  assert.equal(transport.protocolVersion, "2025-06-18");
  assert.deepEqual(client.getServerVersion(), { name: "qor.workspace", version: "1" });
});

test("listTools returns the eight channel-free tools", { skip: noDatabase }, async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["workspace", "projects", "messages", "tasks", "documents", "agents", "connectors",
      "custom_screens"],
  );
  for (const tool of tools) {
    assert.deepEqual(tool.annotations, { readOnlyHint: false }, tool.name);
    assert.deepEqual(tool.inputSchema.required, ["operation"], tool.name);
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
  }
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(byName.projects.inputSchema.properties.operation.enum,
    ["list", "get", "create", "update", "delete", "members", "member_set", "member_remove"]);
  const messages = byName.messages.inputSchema.properties;
  assert.equal(messages.channelId, undefined);
  assert.ok(!messages.operation.enum.includes("channel_conversation"));
});

test("workspace overview gives the owner's map", { skip: noDatabase }, async () => {
  const overview = resultJson(
    await client.callTool({ name: "workspace", arguments: { operation: "overview" } }));
  assert.deepEqual(Object.keys(overview),
    ["agentSessions", "agents", "channelMembers", "channels", "connectorInstallations",
      "conversations", "counts", "cursor", "members", "milestones", "projectMembers", "projects",
      "workspace", "you"]);
  assert.ok(overview.cursor.length > 0);
  assert.deepEqual(overview.counts, { documents: 0, files: 0, workItems: 0 });
  assert.equal(overview.workspace.role, "owner");
});

test("projects create replays under one idempotency key", { skip: noDatabase }, async () => {
  const args = {
    operation: "create",
    idempotencyKey: "sdk-key",
    input: { slug: "sdk-alpha", name: "Alpha", visibility: "private" },
  };
  const first = resultJson(await client.callTool({ name: "projects", arguments: args }));
  const second = resultJson(await client.callTool({ name: "projects", arguments: args }));
  assert.equal(second.id, first.id);
  const list = resultJson(
    await client.callTool({ name: "projects", arguments: { operation: "list" } }));
  assert.equal(list.filter((p) => p.slug === "sdk-alpha").length, 1);
  const feed = resultJson(
    await client.callTool({ name: "workspace", arguments: { operation: "events", limit: 200 } }));
  assert.equal(
    feed.items.filter((e) => e.type === "project.created" && e.aggregateId === first.id).length, 1);
});

test("projects get of a missing id is a tool error", { skip: noDatabase }, async () => {
  const result = await client.callTool({
    name: "projects",
    arguments: { operation: "get", id: "7f9c2ba4-e88f-4e2a-9b7c-2f0c1d4e5a6b" },
  });
  assert.equal(result.isError, true);
  assert.deepEqual(result.content, [{
    type: "text",
    text: "projects get found no such resource in this workspace. Re-read the current state "
      + "before retrying.",
  }]);
});

// The audit rows of the calling agent's mutation requests for one tool operation.
function auditRows(resourceId) {
  const sql = "SELECT count(*) FROM audit_events WHERE action = "
    + "'agent.workspace.mutation_requested' AND workspace_id = $$" + peer.workspaceId
    + "$$::uuid AND resource_id = $$" + resourceId + "$$ AND metadata->>'agentId' = $$" + peer.agentId + "$$";
  return Number(execFileSync("psql", [peer.databaseUrl, "-XAtc", sql], { encoding: "utf8" }));
}

test("an agent hands work to another agent: a session there and a run in it",
  { skip: noDatabase }, async () => {
    const worker = resultJson(await client.callTool({
      name: "agents",
      arguments: { operation: "create", idempotencyKey: "sdk-worker",
        input: { name: "SDK worker", description: "Takes hand-overs" } },
    }));
    const session = resultJson(await client.callTool({
      name: "agents",
      arguments: { operation: "session_create", id: worker.id, idempotencyKey: "sdk-hand-over",
        input: { title: "Hand-over", visibility: "workspace" } },
    }));
    assert.equal(session.agentId, worker.id);
    const run = resultJson(await client.callTool({
      name: "agents",
      arguments: { operation: "run_start", id: worker.id, idempotencyKey: "sdk-run",
        input: { sessionId: session.id, triggerKind: "manual",
          input: { prompt: "Summarise the open tasks" } } },
    }));
    assert.equal(run.agentId, worker.id);
    assert.equal(run.sessionId, session.id);
    assert.equal(run.status, "queued");
    assert.equal(run.originAgentId, peer.agentId);
    assert.equal(run.actorUserId, peer.userId);
    assert.deepEqual(run.input, { prompt: "Summarise the open tasks" });

    const runs = resultJson(await client.callTool({
      name: "agents", arguments: { operation: "runs", id: worker.id } }));
    assert.deepEqual(runs.map((r) => [r.id, r.status]), [[run.id, "queued"]]);
    assert.equal(auditRows("agents.session_create"), 1);
    assert.equal(auditRows("agents.run_start"), 1);
    assert.equal(auditRows("agents.runs"), 0);
  });
