// A real OAuth 2.0 authorization server over HTTPS for keelhouse's OAuth tests, with a plain
// control listener on loopback that reports what reached the token and revocation endpoints
// and scripts their next answers. Prints one JSON line with both ports once listening.
//
//   OAUTH_PROVIDER_KEY, OAUTH_PROVIDER_CERT  PEM files of the HTTPS listener
//   GET  /requests  every token and revocation request: {endpoint, headers, body}
//   POST /script    {"token": [answer...], "revoke": [answer...]} queued for the next
//                   requests; an answer is {"status": n, "body": {...}, "merge": {...}}:
//                   "body" replaces the token answer, "merge" changes some of its members
import http from 'node:http';
import { OAuth2Server } from 'oauth2-mock-server';

const server = new OAuth2Server(process.env.OAUTH_PROVIDER_KEY, process.env.OAUTH_PROVIDER_CERT);
await server.issuer.keys.generate('RS256');

const requests = [];
const scripted = { token: [], revoke: [] };

server.service.on('beforeResponse', (response, req) => {
  requests.push({ endpoint: 'token', headers: req.headers, body: req.body });
  const next = scripted.token.shift();
  if (!next) return;
  if (next.status !== undefined) response.statusCode = next.status;
  if (next.body !== undefined) response.body = next.body;
  if (next.merge !== undefined) {
    for (const [k, v] of Object.entries(next.merge)) {
      if (v === null) delete response.body[k];
      else response.body[k] = v;
    }
  }
});

server.service.on('beforeRevoke', (response, req) => {
  requests.push({ endpoint: 'revoke', headers: req.headers, body: req.body });
  const next = scripted.revoke.shift();
  if (next && next.status !== undefined) response.statusCode = next.status;
});

await server.start(0, '127.0.0.1');
const port = server.address().port;

const control = http.createServer((req, res) => {
  let text = '';
  req.on('data', (chunk) => { text += chunk; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(requests));
      return;
    }
    if (req.method === 'POST' && req.url === '/script') {
      const script = JSON.parse(text || '{}');
      scripted.token.push(...(script.token ?? []));
      scripted.revoke.push(...(script.revoke ?? []));
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
});
control.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port, control: control.address().port }) + '\n');
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => process.exit(0));
}
