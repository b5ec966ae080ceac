// The documents server: shared editing of QOR documents on Hocuspocus. A client is admitted
// to a document only with a document token that tidewire's introspection route accepts for
// that document; tidewire can cut every connection of one grant through the control route.
// Each document's state is kept as a snapshot file, so a restart loses nothing.
import { createHash, randomBytes, timingSafeEqual } from "node:crypto";
import { promises as fsp, readFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import path from "node:path";

import { Forbidden } from "@hocuspocus/common";
import { Hocuspocus } from "@hocuspocus/server";
import { WebSocketServer } from "ws";
import * as Y from "yjs";

const INTROSPECTION_TIMEOUT_MS = 5000;
const INTROSPECTION_REPLY_LIMIT = 65536;
const CONTROL_BODY_LIMIT = 4096;
const MAX_MESSAGE_BYTES = 16 << 20;
// A disconnected grant stays refused for longer than any document token lives, so a
// connection still being set up when its grant was cut cannot slip through.
const DISCONNECTED_GRANT_MEMORY_MS = 10 * 60 * 1000;
const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$/;

function log(level, msg, attrs = {}) {
  process.stdout.write(JSON.stringify({ time: new Date().toISOString(), level, msg, ...attrs }) + "\n");
}

function fail(message) {
  log("ERROR", "invalid documents configuration", { error: message });
  process.exit(1);
}

function readSecretFile(variable) {
  const file = process.env[variable];
  if (!file) fail(`${variable} is required`);
  let text;
  try {
    text = readFileSync(file, "utf8").trim();
  } catch (err) {
    fail(`read ${variable}: ${err.code ?? "unreadable"}`);
  }
  if (text === "") fail(`${variable} names an empty file`);
  return text;
}

function loadConfig() {
  const portText = (process.env.PORT ?? "").trim();
  if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) > 65535) {
    fail("PORT must be a port number");
  }
  const introspectionURL = (process.env.TOKEN_INTROSPECTION_URL ?? "").trim();
  let parsed;
  try {
    parsed = new URL(introspectionURL);
  } catch {
    fail("TOKEN_INTROSPECTION_URL is invalid");
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    fail("TOKEN_INTROSPECTION_URL is invalid");
  }
  const snapshotRoot = (process.env.QOR_SNAPSHOT_ROOT ?? "").trim();
  if (snapshotRoot === "" || !path.isAbsolute(snapshotRoot)) {
    fail("QOR_SNAPSHOT_ROOT must be an absolute path");
  }
  // The shared database (DATABASE_URL) is not used: documents live in the snapshot files.
  return {
    port: Number(portText),
    introspectionURL: parsed,
    serviceToken: readSecretFile("INTERNAL_SERVICE_TOKEN_FILE"),
    controlDigest: createHash("sha256").update(readSecretFile("CONTROL_TOKEN_FILE")).digest(),
    snapshotRoot,
  };
}

const config = loadConfig();

// --- Snapshots -------------------------------------------------------------------------

// Document names come from clients: the file name is a digest, never the name itself.
function snapshotPath(documentName) {
  const digest = createHash("sha256").update(documentName, "utf8").digest("hex");
  return path.join(config.snapshotRoot, `${digest}.ydoc`);
}

const storeChains = new Map(); // documentName -> the last write's promise, so writes never cross

async function writeSnapshot(documentName, document) {
  const update = Y.encodeStateAsUpdate(document);
  const target = snapshotPath(documentName);
  const temporary = `${target}.${randomBytes(6).toString("hex")}.tmp`;
  const handle = await fsp.open(temporary, "wx", 0o600);
  try {
    await handle.writeFile(update);
    await handle.sync();
  } finally {
    await handle.close();
  }
  try {
    await fsp.rename(temporary, target);
  } catch (err) {
    await fsp.rm(temporary, { force: true });
    throw err;
  }
}

function storeSnapshot(documentName, document) {
  const previous = storeChains.get(documentName) ?? Promise.resolve();
  const next = previous.catch(() => {}).then(() => writeSnapshot(documentName, document));
  storeChains.set(documentName, next);
  next.finally(() => {
    if (storeChains.get(documentName) === next) storeChains.delete(documentName);
  }).catch(() => {});
  return next;
}

async function readSnapshot(documentName) {
  try {
    return await fsp.readFile(snapshotPath(documentName));
  } catch (err) {
    if (err.code === "ENOENT") return null;
    throw err;
  }
}

// --- Introspection ---------------------------------------------------------------------

// POSTs the token to tidewire; resolves to the decision object of a 200 reply, or null for
// any refusal or failure. Redirects are not followed.
function introspect(token) {
  const body = JSON.stringify({ token });
  const send = config.introspectionURL.protocol === "https:" ? httpsRequest : httpRequest;
  return new Promise((resolve) => {
    let settled = false;
    const done = (value) => {
      if (!settled) {
        settled = true;
        resolve(value);
      }
    };
    const req = send(
      config.introspectionURL,
      {
        method: "POST",
        headers: {
          Authorization: `Bearer ${config.serviceToken}`,
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
        },
        timeout: INTROSPECTION_TIMEOUT_MS,
      },
      (res) => {
        const chunks = [];
        let size = 0;
        res.on("data", (chunk) => {
          size += chunk.length;
          if (size > INTROSPECTION_REPLY_LIMIT) {
            req.destroy();
            done(null);
            return;
          }
          chunks.push(chunk);
        });
        res.on("end", () => {
          if (res.statusCode !== 200) return done(null);
          try {
            done(JSON.parse(Buffer.concat(chunks).toString("utf8")));
          } catch {
            done(null);
          }
        });
        res.on("error", () => done(null));
      },
    );
    const timer = setTimeout(() => {
      req.destroy();
      done(null);
    }, INTROSPECTION_TIMEOUT_MS);
    req.on("close", () => clearTimeout(timer));
    req.on("timeout", () => {
      req.destroy();
      done(null);
    });
    req.on("error", (err) => {
      log("WARN", "token introspection failed", { error: err.code ?? "request failed" });
      done(null);
    });
    req.end(body);
  });
}

// --- Grants and their connections ------------------------------------------------------

const grantConnections = new Map(); // grantId -> Set of hocuspocus connections
const disconnectedGrants = new Map(); // grantId -> when it was disconnected (ms)

function pruneDisconnected(now) {
  for (const [grantId, at] of disconnectedGrants) {
    if (now - at < DISCONNECTED_GRANT_MEMORY_MS) break; // insertion order is time order
    disconnectedGrants.delete(grantId);
  }
}

function grantDisconnected(grantId) {
  pruneDisconnected(Date.now());
  return disconnectedGrants.has(grantId);
}

function rememberConnection(grantId, connection) {
  let set = grantConnections.get(grantId);
  if (!set) {
    set = new Set();
    grantConnections.set(grantId, set);
  }
  set.add(connection);
  connection.onClose(() => {
    set.delete(connection);
    if (set.size === 0 && grantConnections.get(grantId) === set) grantConnections.delete(grantId);
  });
}

function disconnectGrant(grantId) {
  const now = Date.now();
  pruneDisconnected(now);
  disconnectedGrants.delete(grantId);
  disconnectedGrants.set(grantId, now);
  const set = grantConnections.get(grantId);
  grantConnections.delete(grantId);
  if (!set) return 0;
  for (const connection of set) connection.close(Forbidden);
  return set.size;
}

const hocuspocus = new Hocuspocus({
  quiet: true,
  async onAuthenticate({ token, documentName, connectionConfig }) {
    if (typeof token !== "string" || token === "") throw new Error("document token missing");
    const decision = await introspect(token);
    const scope = decision?.scope;
    if (
      decision?.allowed !== true ||
      decision.canRead !== true ||
      typeof decision.grantId !== "string" ||
      !IDENTIFIER.test(decision.grantId) ||
      typeof scope !== "object" ||
      scope === null ||
      scope.documentId !== documentName ||
      grantDisconnected(decision.grantId)
    ) {
      throw new Error("document access refused");
    }
    connectionConfig.readOnly = decision.canWrite !== true;
    return { grantId: decision.grantId };
  },
  async connected({ connection, context }) {
    const grantId = context?.grantId;
    if (typeof grantId !== "string") {
      connection.close(Forbidden);
      return;
    }
    // The grant may have been cut while this connection was being set up.
    if (grantDisconnected(grantId)) {
      connection.close(Forbidden);
      return;
    }
    rememberConnection(grantId, connection);
  },
  async onLoadDocument({ documentName, document }) {
    const snapshot = await readSnapshot(documentName);
    if (snapshot) Y.applyUpdate(document, new Uint8Array(snapshot));
    return document;
  },
  async onStoreDocument({ documentName, document }) {
    try {
      await storeSnapshot(documentName, document);
    } catch (err) {
      log("ERROR", "document snapshot failed", { error: err.code ?? String(err.message) });
      throw err;
    }
  },
});

// --- HTTP ------------------------------------------------------------------------------

function reply(res, status, value) {
  const body = JSON.stringify(value) + "\n";
  res.writeHead(status, {
    "Content-Type": "application/json",
    "Cache-Control": "no-store",
    "Content-Length": Buffer.byteLength(body),
  });
  res.end(body);
}

// Compared over digests, so neither the length nor the content of the token leaks.
function controlAuthorized(header) {
  if (typeof header !== "string" || !header.startsWith("Bearer ")) return false;
  const presented = createHash("sha256").update(header.slice("Bearer ".length)).digest();
  return timingSafeEqual(presented, config.controlDigest);
}

function readBody(req, limit) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        resolve(null);
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", () => resolve(null));
  });
}

async function handleDisconnect(req, res) {
  if (!controlAuthorized(req.headers.authorization)) {
    return reply(res, 401, { error: "unauthenticated" });
  }
  const text = await readBody(req, CONTROL_BODY_LIMIT);
  let body;
  try {
    body = text === null ? null : JSON.parse(text);
  } catch {
    body = null;
  }
  const keys = body && typeof body === "object" && !Array.isArray(body) ? Object.keys(body) : [];
  if (keys.length !== 1 || keys[0] !== "grantId" || typeof body.grantId !== "string" ||
      !IDENTIFIER.test(body.grantId)) {
    return reply(res, 400, { error: "invalid_request" });
  }
  // Answered 200 also when the grant holds no connection any more: it is gone either way.
  const closed = disconnectGrant(body.grantId);
  log("INFO", "document grant disconnected", { grantId: body.grantId, connections: closed });
  return reply(res, 200, { grantId: body.grantId, closed });
}

let ready = false;

const httpServer = createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://localhost");
  if (url.pathname === "/health/ready") {
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.setHeader("Allow", "GET, HEAD");
      return reply(res, 405, { error: "method_not_allowed" });
    }
    return reply(res, ready ? 200 : 503, { status: ready ? "ready" : "starting" });
  }
  if (url.pathname === "/internal/disconnect") {
    if (req.method !== "POST") {
      res.setHeader("Allow", "POST");
      return reply(res, 405, { error: "method_not_allowed" });
    }
    if (url.search !== "") return reply(res, 400, { error: "query_not_allowed" });
    handleDisconnect(req, res).catch(() => reply(res, 500, { error: "internal" }));
    return;
  }
  return reply(res, 404, { error: "not_found" });
});

const webSockets = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES });
httpServer.on("upgrade", (req, socket, head) => {
  webSockets.handleUpgrade(req, socket, head, (ws) => {
    ws.on("error", (err) => log("WARN", "document socket failed", { error: err.code ?? "error" }));
    hocuspocus.handleConnection(ws, req);
  });
});

// Every loaded document is written once more before the process ends.
async function shutdown(signal) {
  log("INFO", "documents server stopping", { signal });
  ready = false;
  httpServer.close();
  const pending = [];
  for (const [name, document] of hocuspocus.documents) {
    pending.push(storeSnapshot(name, document).catch((err) => {
      log("ERROR", "document snapshot failed", { error: err.code ?? String(err.message) });
    }));
  }
  await Promise.all(pending);
  process.exit(0);
}
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => void shutdown(signal));

try {
  await fsp.mkdir(config.snapshotRoot, { recursive: true, mode: 0o700 });
} catch (err) {
  fail(`QOR_SNAPSHOT_ROOT cannot be created: ${err.code ?? "error"}`);
}
httpServer.on("error", (err) => {
  log("ERROR", "documents server stopped", { error: err.code ?? String(err.message) });
  process.exit(1);
});
httpServer.listen({ port: config.port, host: "127.0.0.1" }, () => {
  ready = true;
  log("INFO", "documents server listening", { address: `127.0.0.1:${httpServer.address().port}` });
});
