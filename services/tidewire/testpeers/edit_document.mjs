// One Hocuspocus client for tests driven from outside Node: writes DOCUMENT_TEXT into
// DOCUMENT_NAME at DOCUMENT_URL with DOCUMENT_TOKEN (all from the environment, so the token
// stays off the command line), prints {"synced":true} once the server took the text, then
// stays connected and prints {"closed":true} when the server closes the connection.
import { Client, WAIT_MS, required, until } from "./support.mjs";

function say(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

const client = new Client(required("DOCUMENT_URL"), required("DOCUMENT_NAME"),
                          required("DOCUMENT_TOKEN"));
try {
  await until(() => client.events.authenticated !== null || client.events.failed !== null,
              "authentication");
  if (client.events.authenticated === null) throw new Error(`refused: ${client.events.failed}`);
  client.insert(required("DOCUMENT_TEXT"));
  await until(() => client.events.syncStatus.includes(true) && !client.provider.hasUnsyncedChanges,
              "the server to take the text");
  say({ synced: true });
  await until(() => client.events.closed > 0, "the server to close the connection", 6 * WAIT_MS);
  say({ closed: true });
  client.destroy();
  process.exit(0);
} catch (err) {
  say({ error: err.message });
  process.exit(1);
}
