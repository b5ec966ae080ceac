// The media SDK's own token verifier accepts both media tokens of a shared computer's screen
// session: the host's publishes the screen, the viewer's only watches.
import assert from "node:assert/strict";
import { test } from "node:test";

import { TokenVerifier } from "livekit-server-sdk";

import { peerTool } from "./support.mjs";

const apiKey = "qor_mediakey1";
const apiSecret = "m".repeat(40);
const session = "qorcv_AAAAAAAAAAAAAAAAAAAAAAAA";

test("TokenVerifier accepts the host and viewer tokens with their grants", async () => {
  const input = [apiKey, apiSecret, session, "user-1", "ws1", "comp1"].join("\n") + "\n";
  const issued = await peerTool(["video-tokens"], input);
  assert.equal(issued.error, undefined, issued.error);
  const verifier = new TokenVerifier(apiKey, apiSecret);
  for (const [who, publishes] of [["host", true], ["viewer", false]]) {
    const payload = await verifier.verify(issued[who]);
    assert.equal(payload.iss, apiKey);
    assert.equal(payload.sub, `${session}_${who}`);
    assert.equal(payload.jti, payload.sub);
    assert.equal(payload.exp - payload.iat, 60);
    assert.equal(payload.iat - payload.nbf, 5);
    assert.deepEqual(payload.video, {
      roomJoin: true,
      room: session,
      canPublish: publishes,
      canSubscribe: !publishes,
      canPublishData: false,
      canPublishSources: ["screen_share"],
    });
    assert.deepEqual(payload.attributes, { computerId: "comp1", userId: "user-1", workspaceId: "ws1" });
    await assert.rejects(new TokenVerifier(apiKey, "x".repeat(40)).verify(issued[who]));
  }
});
