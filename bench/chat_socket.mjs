// Requests relayed through the chat socket against the same requests sent
// to the server directly, in one run: GET /health one after another and 32
// at a time, and a 4 MB binary file (sent back as Base64). The service is
// the `ws` stand-in of the black-box tests, over TLS on loopback; `ws` picks
// up its native unmasking (the bufferutil package) as a production service
// would, so the stand-in's JavaScript does not dominate the relayed figures.
// Usage: VQ_SERVER_BIN=build/release/src/vq-server node bench/chat_socket.mjs
import { isAscii } from 'node:buffer';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, startServer } from '../tests/e2e/harness.mjs';
import { selfSignedCertificate, startChatSocketService } from '../tests/e2e/chat_socket_service.mjs';

const HEALTH_REQUESTS = Number(process.env.BENCH_REQUESTS ?? 2000);
const BINARY_REQUESTS = Number(process.env.BENCH_BINARIES ?? 20);
const BINARY_SIZE = 4 * 1024 * 1024;

const dir = mkdtempSync(join(tmpdir(), 'vq-chat-socket-bench-'));
const service = await startChatSocketService(selfSignedCertificate(dir));
mkdirSync(join(dir, 'projects', 'proj'), { recursive: true });
const blob = Buffer.alloc(BINARY_SIZE);
for (let i = 0; i < blob.length; i++) blob[i] = (i * 7919) & 0xff;
writeFileSync(join(dir, 'projects', 'proj', 'blob.bin'), blob);
const config = readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8').replace(
  /^websocket:\n(?:  .*\n)*/m,
  `websocket:\n  enabled: true\n  server_url: ${service.url}\n  client_id_env_var: VQ_BENCH_DEVICE\n  ssl_verify: false\n  heartbeat_interval_secs: 30\n`,
);
writeFileSync(join(dir, 'server.yaml'), config);
const peerCame = service.nextPeer();
const srv = await startServer({
  env: { CONFIG_FILE: join(dir, 'server.yaml'), VQ_BENCH_DEVICE: 'bench-device', CODING_PROJECTS_BASE_PATH: join(dir, 'projects') },
});
const peer = await peerCame;
await peer.next((m) => m.type === 'register');

// From here on each reply is parsed once, as the service would: the
// stand-in's own recorder (which parses every frame again and keeps them
// all) is for the black-box tests, not part of a relay's cost.
peer.socket.removeAllListeners('message');
let sequence = 0;
const pending = new Map();
// The frame as text, as a service that takes megabyte frames would turn it:
// `ws` has already checked that it is UTF-8, and text that is all ASCII (a
// Base64 body and its envelope) reads the same as Latin-1, which node makes
// into a string without decoding UTF-8 a second time (about 20 ms for a
// 4 MB body's frame). Any other frame is decoded as UTF-8.
const frameText = (data) => (isAscii(data) ? data.toString('latin1') : data.toString());
peer.socket.on('message', (data) => {
  const message = JSON.parse(frameText(data));
  const done = pending.get(message.id);
  if (done) {
    pending.delete(message.id);
    done(message);
  }
});
function relayed(path, headers = {}) {
  const id = `b${++sequence}`;
  return new Promise((ok) => {
    pending.set(`resp_${id}`, ok);
    peer.socket.send(JSON.stringify({ type: 'http_request', id, trace_id: id, timestamp: Date.now(),
      data: { path, request_method: 'GET', request_headers: headers } }));
  });
}

async function timed(count, concurrency, once) {
  const started = performance.now();
  let next = 0;
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < count) {
      next += 1;
      await once();
    }
  }));
  return count / ((performance.now() - started) / 1000);
}

const project = { 'X-Project-Dir-Name': 'proj' };
const blobPath = '/api/coding/projects/p1/file-raw?file_path=blob.bin';
const cases = [
  ['GET /health, one at a time', HEALTH_REQUESTS, 1,
    async () => (await fetch(srv.url('/health'))).text(),
    async () => relayed('/health')],
  ['GET /health, 32 at a time', HEALTH_REQUESTS, 32,
    async () => (await fetch(srv.url('/health'))).text(),
    async () => relayed('/health')],
  ['4 MB binary, one at a time', BINARY_REQUESTS, 1,
    async () => {
      const body = Buffer.from(await (await fetch(srv.url(blobPath), { headers: project })).arrayBuffer());
      if (body.length !== BINARY_SIZE) throw new Error('short body');
    },
    async () => {
      const reply = await relayed(blobPath, project);
      if (Buffer.from(reply.data.response_body, 'base64').length !== BINARY_SIZE) throw new Error('short body');
    }],
];

let failed = false;
console.log('case | direct req/s | relayed req/s | relayed/direct');
for (const [name, count, concurrency, direct, viaSocket] of cases) {
  await timed(Math.min(count, 50), concurrency, direct);  // warm-up
  await timed(Math.min(count, 50), concurrency, viaSocket);
  const a = await timed(count, concurrency, direct);
  const b = await timed(count, concurrency, viaSocket);
  const ratio = b / a;
  if (ratio < 0.5) failed = true;
  console.log(`${name} | ${a.toFixed(1)} | ${b.toFixed(1)} | ${ratio.toFixed(2)}${ratio < 0.5 ? '  (below 0.5)' : ''}`);
}
await srv.stop();
await service.close();
rmSync(dir, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
