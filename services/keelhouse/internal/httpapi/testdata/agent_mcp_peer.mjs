// The keelhouse peer of the MCP SDK tests, and the transport that lets the official SDK
// client talk to an agent MCP endpoint. The endpoints are not the SDK's streamable HTTP
// transport (the envelope and the two bearer headers are portlatch's), so each message is
// posted as {"actorContext", "request"}.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { Client } from "../../../../../tools/standins/mcp/sdk.mjs";

export class EnvelopeTransport {
  constructor(peer, url, actorContext) {
    this.peer = peer;
    this.url = url;
    this.actorContext = actorContext;
    this.protocolVersion = null;
  }
  async start() {}
  setProtocolVersion(version) {
    this.protocolVersion = version;
  }
  async send(message) {
    const res = await fetch(this.url, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${this.peer.serviceToken}`,
        "X-QOR-Workspace-Token": this.peer.workloadToken,
        "Content-Type": "application/json",
      },
      body: JSON.stringify({ actorContext: this.actorContext, request: message }),
      signal: AbortSignal.timeout(20000),
    });
    const body = await res.text();
    if (res.status === 202) return; // a notification: nothing to pass on
    // A server that answers notifications with 200 and {}: still nothing to pass on.
    if (res.status === 200 && !("id" in message)) return;
    if (res.status !== 200) throw new Error(`HTTP ${res.status}: ${body}`);
    this.onmessage?.(JSON.parse(body));
  }
  async close() {
    this.onclose?.();
  }
}

// Starts the peer program and resolves with its JSON line and the child, whose standard
// input ending stops it.
export async function startPeer(program, args = []) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const peer = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("peer did not start")), 60000);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error(`peer exited with ${code}`)));
  });
  return { peer, child };
}

// The peer started (with args) and an SDK client connected to the endpoint that pick(peer)
// names as [url, actorContext]; close() ends both.
export async function connectAgentMCP(program, pick, args = []) {
  const { peer, child } = await startPeer(program, args);
  const [url, actorContext] = pick(peer);
  const transport = new EnvelopeTransport(peer, url, actorContext);
  const client = new Client({ name: "qor-test-agent", version: "1.0.0" });
  await client.connect(transport);
  return {
    peer,
    client,
    transport,
    async close() {
      await client.close();
      child.stdin.end();
    },
  };
}
