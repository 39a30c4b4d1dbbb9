// Requests relayed through the chat socket against the same requests sent
// to the server directly, in one run: GET /health one after another and 32
// at a time, and a 4 MB binary file (sent back as Base64). Then what relays
// cost while they wait: the service stops reading, 30 and then 90 requests
// for a 5 MB binary arrive, and the server's resident memory grows by what
// the waiting relays hold (the reply queues are bounded by bytes). The service is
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
const STALLED_SIZE = 5_000_000;  // under the 5 MiB upload threshold: every answer comes back inline
writeFileSync(join(dir, 'projects', 'proj', 'stalled.bin'), Buffer.alloc(STALLED_SIZE, 0x9c));
const config = readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8').replace(
  /^websocket:\n(?:  .*\n)*/m,
  `websocket:\n  enabled: true\n  server_url: ${service.url}\n  client_id_env_var: VQ_BENCH_DEVICE\n  ssl_verify: false\n  heartbeat_interval_secs: 30\n`,
);
writeFileSync(join(dir, 'server.yaml'), config);
let sequence = 0;
const pending = new Map();
// The frame as text, as a service that takes megabyte frames would turn it:
// `ws` has already checked that it is UTF-8, and text that is all ASCII (a
// Base64 body and its envelope) reads the same as Latin-1, which node makes
// into a string without decoding UTF-8 a second time (about 20 ms for a
// 4 MB body's frame). Any other frame is decoded as UTF-8.
const frameText = (data) => (isAscii(data) ? data.toString('latin1') : data.toString());
// A server connected to the service; the figures of memory take a fresh one each.
let srv;
let peer;
async function startRelayingServer() {
  const peerCame = service.nextPeer();
  srv = await startServer({
    env: { CONFIG_FILE: join(dir, 'server.yaml'), VQ_BENCH_DEVICE: 'bench-device', CODING_PROJECTS_BASE_PATH: join(dir, 'projects') },
  });
  peer = await peerCame;
  await peer.next((m) => m.type === 'register');
  // From here on each reply is parsed once, as the service would: the
  // stand-in's own recorder (which parses every frame again and keeps them
  // all) is for the black-box tests, not part of a relay's cost.
  peer.socket.removeAllListeners('message');
  peer.socket.on('message', (data) => {
    const arrived = performance.now();
    const message = JSON.parse(frameText(data));
    const done = pending.get(message.id);
    if (done) {
      pending.delete(message.id);
      done({ message, arrived, parsed: performance.now() });
    }
  });
}
await startRelayingServer();
// Resolves with the reply and when it arrived and was parsed, so the 4 MB
// case can tell the server's part of a relay from the service's own.
function relayedTimed(path, headers = {}) {
  const id = `b${++sequence}`;
  const sent = performance.now();
  return new Promise((ok) => {
    pending.set(`resp_${id}`, (reply) => ok({ ...reply, sent }));
    peer.socket.send(JSON.stringify({ type: 'http_request', id, trace_id: id, timestamp: Date.now(),
      data: { path, request_method: 'GET', request_headers: headers } }));
  });
}
const relayed = async (path, headers) => (await relayedTimed(path, headers)).message;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const binarySteps = { server: [], parse: [], decode: [] };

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
      const { message, sent, arrived, parsed } = await relayedTimed(blobPath, project);
      const body = Buffer.from(message.data.response_body, 'base64');
      if (body.length !== BINARY_SIZE) throw new Error('short body');
      binarySteps.server.push(arrived - sent);
      binarySteps.parse.push(parsed - arrived);
      binarySteps.decode.push(performance.now() - parsed);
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
// Where a relayed 4 MB request's time goes (medians of the timed run): from
// sending the request to the reply frame's arrival (the server's part: its
// local request, Base64, JSON and the frame on the wire), then the service's
// own work on the 5.6 MB frame.
const steps = Object.fromEntries(Object.entries(binarySteps).map(([k, v]) => [k, median(v.slice(-BINARY_REQUESTS)).toFixed(1)]));
console.log(`4 MB relay, ms per request: request sent to reply frame received ${steps.server}; ` +
  `service's frame to text and JSON.parse ${steps.parse}; its Base64 decode ${steps.decode}`);
// Relays waiting behind a service that reads nothing, on a fresh server: the
// TLS socket under `ws` paused, so the server's writes stop once the
// kernel's buffers are full. The growth is the highest resident size while
// the relays wait (sampled until it has stopped growing for 2 s) over the
// size before.
const residentMb = () =>
  Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${srv.child.pid}/status`, 'utf8'))[1]) / 1024;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const stalledPath = '/api/coding/projects/p1/file-raw?file_path=stalled.bin';
async function stalledGrowth(count) {
  await srv.stop();
  await startRelayingServer();
  await sleep(1000);
  const before = residentMb();
  peer.socket._socket.pause();
  const replies = Array.from({ length: count }, () => relayedTimed(stalledPath, project));
  let most = before;
  for (let quiet = performance.now(), end = quiet + 60000; performance.now() - quiet < 2000 && performance.now() < end; ) {
    await sleep(100);
    const now = residentMb();
    if (now > most + 0.5) quiet = performance.now();
    most = Math.max(most, now);
  }
  peer.socket._socket.resume();
  for (const { message } of await Promise.all(replies)) {
    if (Buffer.from(message.data.response_body, 'base64').length !== STALLED_SIZE) throw new Error('short body');
  }
  return most - before;
}
// The bounded queues and the frames on their way out cost the same whatever
// the count; each waiting relay adds what the step from 30 to 90 adds.
const growth = { 30: await stalledGrowth(30), 90: await stalledGrowth(90) };
console.log(`stalled 5 MB relays, resident memory growth: 30 waiting +${growth[30].toFixed(1)} MB, ` +
  `90 waiting +${growth[90].toFixed(1)} MB; each further waiting relay ${((growth[90] - growth[30]) / 60).toFixed(2)} MB`);

await srv.stop();
await service.close();
rmSync(dir, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
