// The documents server against real Hocuspocus clients, with tidewire's introspection route
// played by a recording stand-in, and tidewire's HTTPDocumentControl (through the peer tool)
// cutting one grant's connections.
import assert from "node:assert/strict";
import { statSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  Client,
  DocumentsServer,
  decision,
  peerTool,
  startIntrospection,
  tempDir,
  until,
} from "./support.mjs";

const serviceToken = "svc-" + "s".repeat(40);
const controlToken = "ctl-" + "c".repeat(40);

const decisions = new Map([
  ["tok-writer", decision("dgr_writer", "doc1", true)],
  ["tok-reader", decision("dgr_reader", "doc1", false)],
  ["tok-a", decision("dgr_a", "doc2", true)],
  ["tok-b", decision("dgr_b", "doc2", true)],
  ["tok-other-doc", decision("dgr_other", "doc9", true)],
  ["tok-not-allowed", { ...decision("dgr_no", "doc1", true), allowed: false }],
]);

let introspection;
let documents;
const clients = [];

function connect(name, token) {
  const c = new Client(documents.wsURL, name, token);
  clients.push(c);
  return c;
}

// Each test closes its clients, so none of them reconnects when the server restarts.
function closeClients() {
  for (const c of clients.splice(0)) c.destroy();
}

before(async () => {
  introspection = await startIntrospection(decisions);
  documents = new DocumentsServer({
    introspectionOrigin: introspection.origin,
    serviceToken,
    controlToken,
    dir: tempDir("documents-"),
  });
  await documents.start();
});

after(async () => {
  closeClients();
  await documents.stop();
  await introspection.close();
});

test("answers its readiness route", async () => {
  const res = await fetch(`${documents.origin}/health/ready`);
  assert.equal(res.status, 200);
});

test("refuses a connection whose token introspection does not accept", async () => {
  const cases = [
    { name: "refused by tidewire", token: "tok-unknown" },
    { name: "allowed false", token: "tok-not-allowed" },
    { name: "granted for another document", token: "tok-other-doc" },
  ];
  for (const c of cases) {
    const before = introspection.requests.length;
    const client = connect("doc1", c.token);
    await until(() => client.events.failed !== null || client.events.authenticated !== null, c.name);
    assert.equal(client.events.authenticated, null, c.name);
    assert.equal(introspection.requests.length, before + 1, c.name);
    const req = introspection.requests.at(-1);
    assert.equal(req.method, "POST");
    assert.equal(req.url, "/internal/v1/documents/tokens/introspect");
    assert.equal(req.headers.authorization, `Bearer ${serviceToken}`);
    assert.equal(req.headers["content-type"], "application/json");
    assert.deepEqual(JSON.parse(req.body), { token: c.token });
  }
  closeClients();
});

test("a grant without write access is read-only", async () => {
  const writer = connect("doc1", "tok-writer");
  const reader = connect("doc1", "tok-reader");
  await until(() => writer.events.authenticated && reader.events.authenticated, "both clients");
  assert.equal(writer.events.authenticated, "read-write");
  assert.equal(reader.events.authenticated, "readonly");

  writer.insert("from the writer;");
  await until(() => reader.text().includes("from the writer;"), "the reader to see the edit");

  reader.insert("from the reader;");
  await until(() => reader.events.syncStatus.includes(false), "the server to refuse the edit");
  // A fresh writer sees the server's state: the writer's edit and not the reader's.
  writer.insert("second;");
  const check = connect("doc1", "tok-writer");
  await until(() => check.text().includes("second;"), "a fresh client to sync");
  assert.ok(!check.text().includes("from the reader;"));
  assert.ok(!writer.text().includes("from the reader;"));
  closeClients();
});

test("DisconnectGrant closes that grant's connections only", async () => {
  const a = connect("doc2", "tok-a");
  const b = connect("doc2", "tok-b");
  await until(() => a.events.authenticated && b.events.authenticated, "both grants");

  const wrong = await peerTool(["disconnect-grant", documents.origin], "x".repeat(44) + "\ndgr_a\n");
  assert.deepEqual(wrong, { error: "Hocuspocus disconnect returned 401" });
  assert.equal(a.events.closed, 0);

  const done = await peerTool(["disconnect-grant", documents.origin + "/any/path?q=1"],
                              `${controlToken}\ndgr_a\n`);
  assert.deepEqual(done, { ok: true });
  await until(() => a.events.closed > 0, "grant a's connection to close");
  assert.equal(a.provider.isAuthenticated, false);

  // The other grant's connection still edits.
  assert.equal(b.events.closed, 0);
  b.insert("still here");
  const check = connect("doc2", "tok-b");
  await until(() => check.text().includes("still here"), "grant b's edit to arrive");

  // Gone already: still 200, so callers stop retrying.
  assert.deepEqual(await peerTool(["disconnect-grant", documents.origin], `${controlToken}\ndgr_a\n`),
                   { ok: true });
  // A disconnected grant cannot come back.
  const again = connect("doc2", "tok-a");
  await until(() => again.events.failed !== null || again.events.authenticated !== null, "reconnect");
  assert.equal(again.events.authenticated, null);
  closeClients();
});

test("DisconnectGrant against a peer without the route, and a malformed grant id", async () => {
  const before = introspection.requests.length;
  assert.deepEqual(await peerTool(["disconnect-grant", introspection.origin], `${controlToken}\ndgr_x\n`),
                   { error: "Hocuspocus disconnect returned 404" });
  assert.equal(introspection.requests.length, before + 1);
  assert.equal(introspection.requests.at(-1).url, "/internal/disconnect");
  assert.deepEqual(JSON.parse(introspection.requests.at(-1).body), { grantId: "dgr_x" });

  assert.deepEqual(await peerTool(["disconnect-grant", introspection.origin], `${controlToken}\ndgr/x\n`),
                   { error: "document grant id is invalid" });
  assert.equal(introspection.requests.length, before + 1);
});

test("an edit survives a restart of the server", async () => {
  decisions.set("tok-restart", decision("dgr_restart", "doc3", true));
  const writer = connect("doc3", "tok-restart");
  await until(() => writer.events.authenticated, "the writer");
  writer.insert("kept across restarts");
  await until(() => writer.events.syncStatus.includes(true), "the server to take the edit");
  closeClients();

  await documents.stop();
  const snapshots = readdirSync(documents.env.QOR_SNAPSHOT_ROOT).filter((f) => f.endsWith(".ydoc"));
  assert.ok(snapshots.length > 0);
  for (const f of snapshots) {
    assert.equal(statSync(path.join(documents.env.QOR_SNAPSHOT_ROOT, f)).mode & 0o777, 0o600);
  }
  await documents.start();

  const reader = connect("doc3", "tok-restart");
  await until(() => reader.text().includes("kept across restarts"), "the edit after the restart");
});
