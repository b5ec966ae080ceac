// page.js against stand-ins of the browser objects it touches: location, history, document
// and fetch. Runs under Node's own test runner (Node 18 and later).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import vm from "node:vm";

const source = readFileSync(new URL("./page.js", import.meta.url), "utf8");

const FAILED = "Authorization could not be completed";
const TOKEN = "qor_oi_" + "A".repeat(40);
const FUTURE = new Date(Date.now() + 3600_000).toISOString();
const PAST = new Date(Date.now() - 3600_000).toISOString();
const CONNECTION = "conn_" + "b".repeat(24);

// Loads the page at href; answers are what fetch returns, one per request, in order.
function load(href, answers = []) {
  const address = new URL(href);
  const events = [];
  const requests = [];
  const elements = {
    "oauth-heading": { textContent: "Opening authorization…" },
    "oauth-status": { textContent: "Continue in the provider’s secure authorization page." },
    "oauth-return": { textContent: "Return to QOR", href: "qor://connectors", hidden: true },
  };
  let cookie = "";
  const document = {
    getElementById: (id) => elements[id],
    get cookie() {
      return cookie;
    },
    set cookie(value) {
      events.push(["cookie", value]);
      cookie = value;
    },
  };
  const location = {
    href,
    origin: address.origin,
    hash: address.hash,
    search: address.search,
    replace: (url) => events.push(["replace", url]),
    assign: (url) => events.push(["assign", url]),
  };
  const history = { replaceState: (state, title, url) => events.push(["history", url]) };
  const fetch = async (path, init) => {
    events.push(["fetch", path]);
    requests.push({ path, init });
    const answer = answers.shift() || { status: 500, body: {} };
    return { status: answer.status, ok: answer.status >= 200 && answer.status < 300, json: async () => answer.body };
  };
  const context = vm.createContext({
    location,
    history,
    document,
    fetch,
    crypto: { randomUUID },
    URL,
    URLSearchParams,
  });
  vm.runInContext(source, context);
  return { events, requests, elements, cookie: () => cookie };
}

// Lets the page's promise chain run to its end.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
}

function assertFailed(page) {
  assert.equal(page.elements["oauth-heading"].textContent, FAILED);
  assert.equal(
    page.elements["oauth-status"].textContent,
    "Return to QOR and start a new connection. The link may have expired or the desktop session may have been revoked.",
  );
  assert.equal(page.elements["oauth-return"].href, "qor://connectors");
  assert.equal(page.elements["oauth-return"].hidden, false);
  assert.ok(!page.events.some(([kind]) => kind === "replace" || kind === "assign"));
}

const handoff = (fields) => "https://qor.example.test/connect/oauth#" + new URLSearchParams(fields).toString();

test("hand-offs that fail without any request", async () => {
  const cases = [
    ["with a query", handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE }).replace("#", "?x=1#")],
    ["with a repeated parameter", handoff([["provider", "shopify"], ["provider", "shopify"], ["continuation_token", TOKEN], ["expires_at", FUTURE]])],
    ["with an unknown parameter", handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE, extra: "1" })],
    ["missing expires_at", handoff({ provider: "shopify", continuation_token: TOKEN })],
    ["expired", handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: PAST })],
    ["unparsable expiry", handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: "soon" })],
    ["another provider", handoff({ provider: "github", continuation_token: TOKEN, expires_at: FUTURE })],
    ["129-character token", handoff({ provider: "shopify", continuation_token: "qor_oi_" + "a".repeat(122), expires_at: FUTURE })],
    ["short token", handoff({ provider: "shopify", continuation_token: "qor_oi_" + "a".repeat(31), expires_at: FUTURE })],
    ["token with another prefix", handoff({ provider: "shopify", continuation_token: "qor_xx_" + "a".repeat(40), expires_at: FUTURE })],
    ["fragment over 4,096 characters", handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE, pad: "p".repeat(4096) })],
  ];
  for (const [name, href] of cases) {
    const page = load(href);
    await settle();
    assert.equal(page.requests.length, 0, name);
    assertFailed(page);
  }
});

test("the 128-character token is accepted", async () => {
  const token = "qor_oi_" + "a".repeat(121);
  const page = load(handoff({ provider: "shopify", continuation_token: token, expires_at: FUTURE }), [
    { status: 200, body: { authorizationUrl: "https://shop.example.test/admin/oauth" } },
  ]);
  await settle();
  assert.equal(page.requests.length, 1);
});

test("a valid hand-off posts the token with the request-forgery pair and opens the provider", async () => {
  const provider = "https://shop.example.test/admin/oauth/authorize?client_id=1";
  const page = load(handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE }), [
    { status: 200, body: { authorizationUrl: provider } },
  ]);
  await settle();
  // The history entry goes first, before the cookie or any request.
  assert.deepEqual(page.events[0], ["history", "/connect/oauth"]);
  assert.equal(page.requests.length, 1);
  const { path, init } = page.requests[0];
  assert.equal(path, "/api/v1/oauth/shopify/handoff");
  assert.equal(init.method, "POST");
  assert.equal(init.credentials, "same-origin");
  assert.equal(init.headers["Content-Type"], "application/json");
  assert.equal(init.body, JSON.stringify({ continuationToken: TOKEN }));
  const cookie = page.cookie();
  const match = /^qor_csrf=([0-9a-f-]{72}); Path=\/; Secure; SameSite=Lax$/.exec(cookie);
  assert.ok(match, cookie);
  assert.equal(init.headers["X-CSRF-Token"], match[1]);
  assert.deepEqual(page.events.at(-1), ["replace", provider]);
});

test("provider addresses that are not opened", async () => {
  const cases = [
    ["plain http", "http://shop.example.test/oauth"],
    ["user information", "https://user:pw@shop.example.test/oauth"],
    ["a fragment", "https://shop.example.test/oauth#x"],
    ["an empty fragment", "https://shop.example.test/oauth#"],
    ["too long", "https://shop.example.test/" + "a".repeat(8192)],
    ["not an address", "shop.example.test"],
    ["missing", undefined],
  ];
  for (const [name, authorizationUrl] of cases) {
    const page = load(handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE }), [
      { status: 200, body: { authorizationUrl } },
    ]);
    await settle();
    assert.equal(page.requests.length, 1, name);
    assertFailed(page);
  }
});

test("an answer outside 200-299 fails", async () => {
  for (const status of [199, 302, 403, 500]) {
    const page = load(handoff({ provider: "shopify", continuation_token: TOKEN, expires_at: FUTURE }), [
      { status, body: { authorizationUrl: "https://shop.example.test/oauth" } },
    ]);
    await settle();
    assertFailed(page);
  }
});

test("launch collects repeated names in order", async () => {
  const provider = "https://shop.example.test/admin/oauth/install";
  const page = load(
    "https://qor.example.test/connect/oauth?provider=shopify&host=h1&phase=launch&shop=s.example.test&host=h2&__proto__=p",
    [{ status: 201, body: { authorizationUrl: provider } }],
  );
  await settle();
  assert.equal(page.requests.length, 1);
  assert.equal(page.requests[0].path, "/api/v1/oauth/shopify/launch");
  assert.equal(
    page.requests[0].init.body,
    '{"parameters":{"host":["h1","h2"],"shop":["s.example.test"],"__proto__":["p"]}}',
  );
  assert.deepEqual(page.events.at(-1), ["replace", provider]);
});

test("launch takes 64 provider pairs and refuses a 65th", async () => {
  const pairs = (n) => Array.from({ length: n }, (_, i) => "p=" + i).join("&");
  const ok = load("https://qor.example.test/connect/oauth?provider=shopify&phase=launch&" + pairs(64), [
    { status: 201, body: { authorizationUrl: "https://shop.example.test/oauth" } },
  ]);
  await settle();
  assert.equal(ok.requests.length, 1);
  assert.equal(JSON.parse(ok.requests[0].init.body).parameters.p.length, 64);
  const refused = load("https://qor.example.test/connect/oauth?provider=shopify&phase=launch&" + pairs(65));
  await settle();
  assert.equal(refused.requests.length, 0);
  assertFailed(refused);
});

test("launch and query rules that fail without any request", async () => {
  const base = "https://qor.example.test/connect/oauth?";
  const cases = [
    ["bad name", base + "provider=shopify&phase=launch&bad%20name=1"],
    ["name over 128 characters", base + "provider=shopify&phase=launch&" + "n".repeat(129) + "=1"],
    ["empty value", base + "provider=shopify&phase=launch&shop="],
    ["control character", base + "provider=shopify&phase=launch&shop=a%0Ab"],
    ["DEL", base + "provider=shopify&phase=launch&shop=a%7Fb"],
    ["value over 4,096 characters", base + "provider=shopify&phase=launch&shop=" + "v".repeat(4097)],
    ["query over 8,192 characters", base + "provider=shopify&phase=launch&" + "a=1&".repeat(2048)],
    ["provider twice", base + "provider=shopify&provider=shopify&phase=launch"],
    ["another provider", base + "provider=github&phase=launch"],
    ["phase twice", base + "provider=shopify&phase=launch&phase=launch"],
    ["no phase", base + "provider=shopify"],
    ["another phase", base + "provider=shopify&phase=start"],
    ["nothing at all", "https://qor.example.test/connect/oauth"],
  ];
  for (const [name, href] of cases) {
    const page = load(href);
    await settle();
    assert.equal(page.requests.length, 0, name);
    assertFailed(page);
  }
});

const completion = "https://qor.example.test/connect/oauth?provider=shopify&phase=complete";
const returnTo = (query, host = "connectors") => "qor://" + host + "?" + query;

test("a completion shows success and sends the browser back", async () => {
  const target = returnTo("connected=shopify&connection_id=" + CONNECTION);
  const page = load(completion, [{ status: 201, body: { connectionId: CONNECTION, redirectTo: target } }]);
  await settle();
  assert.equal(page.requests.length, 1);
  assert.equal(page.requests[0].path, "/api/v1/oauth/shopify/complete");
  assert.equal(page.requests[0].init.body, "{}");
  assert.equal(page.elements["oauth-heading"].textContent, "Connector authorized");
  assert.equal(page.elements["oauth-status"].textContent, "Return to the QOR client to continue.");
  assert.equal(page.elements["oauth-return"].href, target);
  assert.equal(page.elements["oauth-return"].hidden, false);
  assert.deepEqual(page.events.at(-1), ["assign", target]);
});

test("completion answers that fail", async () => {
  const good = "connected=shopify&connection_id=" + CONNECTION;
  const cases = [
    ["third query parameter", { connectionId: CONNECTION, redirectTo: returnTo(good + "&x=1") }],
    ["wrong connection_id", { connectionId: CONNECTION, redirectTo: returnTo("connected=shopify&connection_id=conn_" + "c".repeat(24)) }],
    ["another provider", { connectionId: CONNECTION, redirectTo: returnTo("connected=github&connection_id=" + CONNECTION) }],
    ["bad connection id", { connectionId: "conn_short", redirectTo: returnTo("connected=shopify&connection_id=conn_short") }],
    ["another scheme", { connectionId: CONNECTION, redirectTo: "https://connectors/?" + good }],
    ["another host", { connectionId: CONNECTION, redirectTo: returnTo(good, "settings") }],
    ["a port", { connectionId: CONNECTION, redirectTo: returnTo(good, "connectors:1") }],
    ["user information", { connectionId: CONNECTION, redirectTo: returnTo(good, "me@connectors") }],
    ["a path", { connectionId: CONNECTION, redirectTo: "qor://connectors/x?" + good }],
    ["a fragment", { connectionId: CONNECTION, redirectTo: returnTo(good) + "#f" }],
    ["missing", {}],
  ];
  for (const [name, body] of cases) {
    const page = load(completion, [{ status: 201, body }]);
    await settle();
    assert.equal(page.requests.length, 1, name);
    assertFailed(page);
  }
  const integrations = load(completion, [
    { status: 201, body: { connectionId: CONNECTION, redirectTo: "qor://integrations/?" + good } },
  ]);
  await settle();
  assert.equal(integrations.elements["oauth-heading"].textContent, "Connector authorized");
});

test("a completion with a connection error or another parameter fails without any request", async () => {
  for (const href of [completion + "&connection_error=denied", completion + "&code=1"]) {
    const page = load(href);
    await settle();
    assert.equal(page.requests.length, 0, href);
    assertFailed(page);
  }
});
