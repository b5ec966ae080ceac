// The media SDK's own token verifier accepts the voice tokens tidewire signs.
import assert from "node:assert/strict";
import { test } from "node:test";

import { TokenVerifier } from "livekit-server-sdk";

import { peerTool } from "./support.mjs";

const apiKey = "qor_mediakey1";
const apiSecret = "m".repeat(40);

async function issue() {
  const input = [apiKey, apiSecret, "user-1", "ws1", "prj1", "chn1", "gen_7"].join("\n") + "\n";
  const issued = await peerTool(["voice-token"], input);
  assert.equal(issued.error, undefined, issued.error);
  return issued;
}

test("TokenVerifier accepts a voice token with its grant and attributes", async () => {
  const issued = await issue();
  const payload = await new TokenVerifier(apiKey, apiSecret).verify(issued.token);
  assert.equal(payload.iss, apiKey);
  assert.equal(payload.sub, issued.identity);
  assert.equal(payload.jti, issued.claims.jti);
  assert.equal(payload.exp - payload.iat, 120);
  assert.equal(payload.iat - payload.nbf, 5);
  assert.deepEqual(payload.video, {
    roomJoin: true,
    room: issued.room,
    canPublish: true,
    canSubscribe: true,
    canPublishData: true,
    canPublishSources: ["microphone", "screen_share", "screen_share_audio"],
  });
  assert.deepEqual(payload.attributes, {
    channelId: "chn1",
    generation: "gen_7",
    projectId: "prj1",
    userId: "user-1",
    workspaceId: "ws1",
  });
});

test("TokenVerifier refuses the token under another secret or key", async () => {
  const issued = await issue();
  const cases = [
    { name: "other secret", verifier: new TokenVerifier(apiKey, "x".repeat(40)) },
    { name: "other key", verifier: new TokenVerifier("qor_otherkey", apiSecret) },
  ];
  for (const c of cases) {
    await assert.rejects(c.verifier.verify(issued.token), c.name);
  }
});
