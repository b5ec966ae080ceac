"use strict";
// Carries the browser through the commerce platform's hand-off, launch and completion steps.
// Every value it reads comes from the address bar, so each is checked before it is sent.
(() => {
  // The one-time values leave the history and the referrer before anything else happens.
  const fragment = location.hash;
  const query = location.search;
  history.replaceState(null, "", "/connect/oauth");

  const heading = document.getElementById("oauth-heading");
  const statusLine = document.getElementById("oauth-status");
  const returnLink = document.getElementById("oauth-return");

  const csrfToken = crypto.randomUUID() + crypto.randomUUID();
  document.cookie = "qor_csrf=" + csrfToken + "; Path=/; Secure; SameSite=Lax";

  const MAX_URL = 8192;
  const MAX_FRAGMENT = 4096;
  const MAX_QUERY = 8192;
  const MAX_PROVIDER_PAIRS = 64;
  const MAX_VALUE = 4096;
  const CONTINUATION_TOKEN = /^qor_oi_[A-Za-z0-9_-]{32,}$/;
  const PARAMETER_NAME = /^[A-Za-z0-9_.-]{1,128}$/;
  const CONTROL = /[\u0000-\u001f\u007f]/;
  const CONNECTION_ID = /^conn_[A-Za-z0-9_-]{20,128}$/;

  class Refused extends Error {}
  const refuse = () => {
    throw new Refused();
  };

  // Names with how often each occurs.
  const counts = (params) => {
    const seen = new Map();
    for (const [name] of params) seen.set(name, (seen.get(name) || 0) + 1);
    return seen;
  };

  const post = async (path, body) => {
    const answer = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrfToken },
      body: JSON.stringify(body),
    });
    if (answer.status < 200 || answer.status > 299) refuse();
    return answer.json();
  };

  const openProvider = (address) => {
    if (typeof address !== "string" || address.length > MAX_URL || address.includes("#")) refuse();
    let url;
    try {
      url = new URL(address);
    } catch {
      refuse();
    }
    if (url.protocol !== "https:" || url.hostname === "" || url.username !== "" || url.password !== "") {
      refuse();
    }
    location.replace(address);
  };

  const handoff = async () => {
    if (query !== "" || fragment.length > MAX_FRAGMENT) refuse();
    const params = new URLSearchParams(fragment.slice(1));
    const seen = counts(params);
    const allowed = ["provider", "continuation_token", "expires_at"];
    if (seen.size !== allowed.length) refuse();
    for (const name of allowed) if (seen.get(name) !== 1) refuse();
    if (params.get("provider") !== "shopify") refuse();
    const token = params.get("continuation_token");
    if (token.length > 128 || !CONTINUATION_TOKEN.test(token)) refuse();
    const expires = Date.parse(params.get("expires_at"));
    if (!Number.isFinite(expires) || expires <= Date.now()) refuse();
    const answer = await post("/api/v1/oauth/shopify/handoff", { continuationToken: token });
    openProvider(answer && answer.authorizationUrl);
  };

  const launch = async (params) => {
    const collected = new Map();
    let pairs = 0;
    for (const [name, value] of params) {
      if (name === "provider" || name === "phase") continue;
      pairs += 1;
      if (pairs > MAX_PROVIDER_PAIRS) refuse();
      if (!PARAMETER_NAME.test(name)) refuse();
      if (value === "" || value.length > MAX_VALUE || CONTROL.test(value)) refuse();
      if (!collected.has(name)) collected.set(name, []);
      collected.get(name).push(value);
    }
    // fromEntries defines own members, so a name like "__proto__" stays a plain key.
    const answer = await post("/api/v1/oauth/shopify/launch", {
      parameters: Object.fromEntries(collected),
    });
    openProvider(answer && answer.authorizationUrl);
  };

  const checkedReturn = (answer) => {
    if (!answer || typeof answer.redirectTo !== "string" || typeof answer.connectionId !== "string") {
      refuse();
    }
    const { redirectTo, connectionId } = answer;
    if (!CONNECTION_ID.test(connectionId) || redirectTo.includes("#")) refuse();
    let url;
    try {
      url = new URL(redirectTo);
    } catch {
      refuse();
    }
    if (url.protocol !== "qor:" || (url.hostname !== "connectors" && url.hostname !== "integrations")) {
      refuse();
    }
    if (url.port !== "" || url.username !== "" || url.password !== "") refuse();
    if (url.pathname !== "" && url.pathname !== "/") refuse();
    const params = [...url.searchParams];
    if (params.length !== 2) refuse();
    if (url.searchParams.get("connected") !== "shopify") refuse();
    if (url.searchParams.get("connection_id") !== connectionId) refuse();
    return redirectTo;
  };

  const complete = async (params) => {
    for (const [name] of params) {
      if (name !== "provider" && name !== "phase" && name !== "connection_error") refuse();
    }
    if (params.has("connection_error")) refuse();
    const target = checkedReturn(await post("/api/v1/oauth/shopify/complete", {}));
    heading.textContent = "Connector authorized";
    statusLine.textContent = "Return to the QOR client to continue.";
    returnLink.href = target;
    returnLink.hidden = false;
    location.assign(target);
  };

  const run = async () => {
    if (fragment !== "") return handoff();
    if (query.length > MAX_QUERY) refuse();
    const params = new URLSearchParams(query.slice(1));
    const seen = counts(params);
    if (seen.get("provider") !== 1 || params.get("provider") !== "shopify") refuse();
    if (seen.get("phase") !== 1) refuse();
    const phase = params.get("phase");
    if (phase === "launch") return launch(params);
    if (phase === "complete") return complete(params);
    refuse();
  };

  const fail = () => {
    heading.textContent = "Authorization could not be completed";
    statusLine.textContent =
      "Return to QOR and start a new connection. The link may have expired or the desktop session may have been revoked.";
    returnLink.href = "qor://connectors";
    returnLink.hidden = false;
  };

  run().catch(fail);
})();
