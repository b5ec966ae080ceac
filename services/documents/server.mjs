// The documents server: shared editing of QOR documents on Hocuspocus. A client is admitted
// to a document only with a document token that tidewire's introspection route accepts for
// that document; tidewire can cut every connection of one grant through the control route.
// Each document's state is kept as a snapshot file, so a restart loses nothing; the state of a
// document that is deleted, or whose row is gone, is removed.
import { createHash, randomBytes, timingSafeEqual } from "node:crypto";
import { promises as fsp, readFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import path from "node:path";

import { Forbidden } from "@hocuspocus/common";
import { Hocuspocus } from "@hocuspocus/server";
import pg from "pg";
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
// A snapshot, or the temporary file of one being written; nothing else in the root is ours.
const SNAPSHOT_FILE = /^([0-9a-f]{64})\.ydoc(?:\.[0-9a-f]{12}\.tmp)?$/;
const SWEEP_INTERVAL_MS = 60 * 1000;
const SWEEP_BATCH = 1000;
const DATABASE_TIMEOUT_MS = 10000;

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
  // The shared database tells which documents still exist; their state lives in the files.
  const databaseURL = (process.env.DATABASE_URL ?? "").trim();
  if (databaseURL === "") fail("DATABASE_URL is required");
  return {
    port: Number(portText),
    introspectionURL: parsed,
    serviceToken: readSecretFile("INTERNAL_SERVICE_TOKEN_FILE"),
    controlDigest: createHash("sha256").update(readSecretFile("CONTROL_TOKEN_FILE")).digest(),
    snapshotRoot,
    databaseURL,
  };
}

const config = loadConfig();

// --- Snapshots -------------------------------------------------------------------------

// Document names come from clients: the file name is a digest, never the name itself.
function snapshotDigest(documentName) {
  return createHash("sha256").update(documentName, "utf8").digest("hex");
}

function snapshotPath(digest) {
  return path.join(config.snapshotRoot, `${digest}.ydoc`);
}

// Digests of documents whose state was removed: nothing of theirs is written again.
const removedDocuments = new Set();
const storeChains = new Map(); // digest -> the last file operation's promise, so they never cross

function chainSnapshot(digest, operation) {
  const previous = storeChains.get(digest) ?? Promise.resolve();
  const next = previous.catch(() => {}).then(operation);
  storeChains.set(digest, next);
  next.finally(() => {
    if (storeChains.get(digest) === next) storeChains.delete(digest);
  }).catch(() => {});
  return next;
}

async function writeSnapshot(digest, document) {
  if (removedDocuments.has(digest)) return;
  const update = Y.encodeStateAsUpdate(document);
  const target = snapshotPath(digest);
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
  const digest = snapshotDigest(documentName);
  return chainSnapshot(digest, () => writeSnapshot(digest, document));
}

async function readSnapshot(documentName) {
  try {
    return await fsp.readFile(snapshotPath(snapshotDigest(documentName)));
  } catch (err) {
    if (err.code === "ENOENT") return null;
    throw err;
  }
}

// --- State of deleted documents --------------------------------------------------------

const database = new pg.Pool({
  connectionString: config.databaseURL,
  max: 1,
  idleTimeoutMillis: 10000,
  connectionTimeoutMillis: DATABASE_TIMEOUT_MS,
  query_timeout: DATABASE_TIMEOUT_MS,
  application_name: "qor-documents",
});
database.on("error", (err) => {
  log("WARN", "documents database connection failed", { error: err.code ?? String(err.message) });
});

// Of the given snapshot digests, those of documents that exist and are not deleted.
async function liveDigests(digests) {
  const result = await database.query(
    `SELECT encode(sha256(convert_to(id, 'UTF8')), 'hex') AS digest
       FROM documents
      WHERE deleted_at IS NULL
        AND encode(sha256(convert_to(id, 'UTF8')), 'hex') = ANY($1::text[])`,
    [digests],
  );
  return new Set(result.rows.map((row) => row.digest));
}

async function removeState(digest, files, documentName) {
  removedDocuments.add(digest);
  const loaded = documentName === undefined ? undefined : hocuspocus.documents.get(documentName);
  for (const connection of loaded?.getConnections() ?? []) connection.close(Forbidden);
  await chainSnapshot(digest, async () => {
    for (const file of new Set([...files, `${digest}.ydoc`])) {
      await fsp.rm(path.join(config.snapshotRoot, file), { force: true });
    }
  });
}

// Removes the snapshots and the loaded copies of documents that are deleted or whose rows
// are gone. The files are listed before the rows are read, so every listed file belongs to
// a document that existed before the read; a failed read removes nothing.
async function sweepOnce() {
  const files = new Map(); // digest -> file names
  for (const name of await fsp.readdir(config.snapshotRoot)) {
    const match = SNAPSHOT_FILE.exec(name);
    if (!match) continue;
    if (!files.has(match[1])) files.set(match[1], []);
    files.get(match[1]).push(name);
  }
  const loaded = new Map(); // digest -> document name
  for (const name of hocuspocus.documents.keys()) loaded.set(snapshotDigest(name), name);
  const candidates = [...new Set([...files.keys(), ...loaded.keys()])]
    .filter((digest) => !removedDocuments.has(digest) || files.has(digest));
  let removed = 0;
  for (let at = 0; at < candidates.length; at += SWEEP_BATCH) {
    const batch = candidates.slice(at, at + SWEEP_BATCH);
    const live = await liveDigests(batch);
    for (const digest of batch) {
      if (live.has(digest)) continue;
      try {
        await removeState(digest, files.get(digest) ?? [], loaded.get(digest));
        removed += 1;
      } catch (err) {
        log("WARN", "deleted document removal failed", { error: err.code ?? String(err.message) });
      }
    }
  }
  if (removed > 0) log("INFO", "deleted documents removed", { documents: removed });
}

let sweeping = null;
let sweepAgain = false;

// Runs a pass now, or once more after the one that is running.
function sweepDeletedDocuments() {
  if (sweeping) {
    sweepAgain = true;
    return sweeping;
  }
  sweeping = (async () => {
    do {
      sweepAgain = false;
      try {
        await sweepOnce();
      } catch (err) {
        log("WARN", "deleted documents sweep failed", { error: err.code ?? String(err.message) });
      }
    } while (sweepAgain);
    sweeping = null;
  })();
  return sweeping;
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
      removedDocuments.has(snapshotDigest(documentName)) ||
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
  // A grant is cut when access changes, deleting a document among them: look for state left
  // behind now rather than on the next pass.
  void sweepDeletedDocuments();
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
  await database.end().catch(() => {});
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
// Documents deleted while the server was down are cleared before anyone connects.
await sweepDeletedDocuments();
setInterval(() => void sweepDeletedDocuments(), SWEEP_INTERVAL_MS).unref();
httpServer.listen({ port: config.port, host: "127.0.0.1" }, () => {
  ready = true;
  log("INFO", "documents server listening", { address: `127.0.0.1:${httpServer.address().port}` });
});
