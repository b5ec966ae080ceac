// Shared pieces of the peer tests: the documents server as a child process, a recording
// stand-in for tidewire's introspection route, Hocuspocus clients and the C++ peer tool.
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, writeFileSync, chmodSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { once } from "node:events";

import { HocuspocusProvider, HocuspocusProviderWebsocket } from "@hocuspocus/provider";
import * as decoding from "lib0/decoding";
import WebSocket from "ws";
import * as Y from "yjs";

export const WAIT_MS = 10000;

export function required(variable) {
  const value = process.env[variable];
  if (!value) throw new Error(`${variable} is not set (ctest sets it)`);
  return value;
}

export function tempDir(prefix) {
  const base = process.env.QOR_TEST_TMPDIR || tmpdir();
  return mkdtempSync(path.join(base, prefix));
}

export function secretFile(dir, name, text) {
  const file = path.join(dir, name);
  writeFileSync(file, text + "\n", { mode: 0o600 });
  chmodSync(file, 0o600);
  return file;
}

// Resolves when cond() holds, rejects after timeoutMs; cond is polled on every event loop
// turn through the given emitters' activity and a short timer.
export async function until(cond, what, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// tidewire's introspection route: answers by token from `decisions` (a token absent from
// it gets 401), and records each request.
export async function startIntrospection(decisions) {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      let token = "";
      try {
        token = JSON.parse(body).token;
      } catch {}
      const decision = req.url.startsWith("/internal/v1/documents/tokens/introspect")
        ? decisions.get(token)
        : undefined;
      if (!decision) {
        const status = req.url.startsWith("/internal/v1/documents/tokens/introspect") ? 401 : 404;
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ code: status === 401 ? "invalid_document_token" : "not_found" }));
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(decision));
    });
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { server, requests, origin, close: () => new Promise((r) => server.close(r)) };
}

export function decision(grantId, documentId, canWrite) {
  return {
    allowed: true,
    grantId,
    userId: "user-1",
    scope: { workspaceId: "ws1", projectId: "prj1", documentId },
    canRead: true,
    canWrite,
  };
}

// The documents server as the supervisor runs it, on a port of its own choosing.
export class DocumentsServer {
  constructor({ introspectionOrigin, serviceToken, controlToken, dir }) {
    this.dir = dir;
    this.env = {
      PATH: process.env.PATH,
      PORT: "0",
      DATABASE_URL: "postgres://unused@127.0.0.1:1/unused",
      TOKEN_INTROSPECTION_URL: `${introspectionOrigin}/internal/v1/documents/tokens/introspect`,
      INTERNAL_SERVICE_TOKEN_FILE: secretFile(dir, "collaboration", serviceToken),
      CONTROL_TOKEN_FILE: secretFile(dir, "documents", controlToken),
      QOR_SNAPSHOT_ROOT: path.join(dir, "snapshots"),
    };
    this.output = "";
  }

  async start() {
    this.child = spawn(process.execPath, [required("QOR_DOCUMENTS_SERVER")], {
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = once(this.child, "exit");
    this.child.stdout.on("data", (d) => (this.output += d));
    this.child.stderr.on("data", (d) => (this.output += d));
    await until(() => /"address":"127\.0\.0\.1:\d+"/.test(this.output) || this.child.exitCode !== null,
                "the documents server to listen");
    if (this.child.exitCode !== null) throw new Error(`documents server exited: ${this.output}`);
    const port = this.output.match(/"address":"127\.0\.0\.1:(\d+)"/)[1];
    this.origin = `http://127.0.0.1:${port}`;
    this.wsURL = `ws://127.0.0.1:${port}/documents`;
  }

  // Graceful stop, as the supervisor's console break.
  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGTERM");
    await this.exited;
    this.output = "";
  }
}

// One Hocuspocus client on its own socket, with what it saw.
export class Client {
  constructor(url, name, token) {
    this.doc = new Y.Doc();
    this.events = { authenticated: null, failed: null, closed: 0, syncStatus: [] };
    this.socket = new HocuspocusProviderWebsocket({ url, WebSocketPolyfill: WebSocket });
    this.provider = new HocuspocusProvider({
      websocketProvider: this.socket,
      name,
      token,
      document: this.doc,
      onAuthenticated: ({ scope }) => (this.events.authenticated = scope),
      onAuthenticationFailed: ({ reason }) => (this.events.failed = reason),
      onClose: () => (this.events.closed += 1),
    });
    this.provider.on("message", ({ message }) => {
      const d = decoding.createDecoder(new Uint8Array(message.data));
      decoding.readVarString(d);
      if (decoding.readVarUint(d) === 8) this.events.syncStatus.push(decoding.readVarInt(d) === 1);
    });
    this.provider.attach();
  }

  text() {
    return this.doc.getText("body").toString();
  }

  insert(text) {
    this.doc.getText("body").insert(this.doc.getText("body").length, text);
  }

  destroy() {
    this.provider.destroy();
    this.socket.destroy();
  }
}

// Runs the C++ peer tool with `input` on its standard input (secrets never on the command
// line); resolves to its one JSON line.
export function peerTool(args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(required("TIDEWIRE_GRANTS_PEER"), args, { timeout: 30000 },
                           (err, stdout, stderr) => {
      if (err) return reject(new Error(`peer tool failed: ${err.message} ${stderr}`));
      resolve(JSON.parse(stdout));
    });
    child.stdin.end(input);
  });
}
