// The agent session path timed against the scripted model gateway it reads,
// in one run (local queues, then Redis queues when VQ_TEST_REDIS_URL names a
// redis-server):
//   1. POST to first SSE event, and events per second of a long streamed
//      answer through request -> agent -> output queue -> SSE, beside reading
//      the gateway's own stream directly (ratio);
//   2. SESSIONS concurrent streams held open with keep-alives: RSS per session;
//   3. CYCLES abrupt disconnects mid-stream: RSS against its baseline, sockets
//      left in CLOSE_WAIT, agents still reading the gateway;
//   4. TURNS warm turns against a gateway that writes each answer in two
//      pieces (status and header fields, then the body) with Nagle's
//      algorithm on, as Python's http.server does, beside the same turns with
//      TCP_NODELAY set: the median turn of each and their ratio (target
//      within 10%). Last figures (release build, 30 turns each, load 8-10 on
//      8 processors while builds ran): before the outbound connections
//      acknowledged at once, 59.0/70.5/71.5 ms with Nagle on against
//      13.5/29.5/25.9 ms with TCP_NODELAY (ratio 4.37/2.39/2.76); after,
//      28.0/27.6/26.9 ms against 31.0/23.0/24.4 ms (ratio 0.90/1.20/1.11).
//      Run this part alone with BENCH_MODES=local BENCH_PARTS=nagle.
// Usage: VQ_SERVER_BIN=build/release/src/vq-server node bench/agent_sse.mjs
import { createServer, request as httpRequest } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { EventSource } from '../tests/node_modules/eventsource/dist/index.js';
import { repoRoot, startServer } from '../tests/e2e/harness.mjs';

const CHUNKS = Number(process.env.BENCH_CHUNKS ?? 2000);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 1000);
const CYCLES = Number(process.env.BENCH_CYCLES ?? 1000);
const TURNS = Number(process.env.BENCH_TURNS ?? 40);
const redisUrl = process.env.VQ_TEST_REDIS_URL;
// Which modes and parts to run (all by default), e.g. BENCH_MODES=redis BENCH_PARTS=cycles.
const MODES = (process.env.BENCH_MODES ?? 'local,redis').split(',');
const PARTS = (process.env.BENCH_PARTS ?? 'rate,held,cycles,nagle').split(',');

function gateway() {
  const open = new Set();
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      const said = JSON.stringify(body.messages.filter((m) => m.role === 'user').at(-1)?.content ?? '');
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const delta = (content) => `data: ${JSON.stringify({ model: 'm', choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
      if (said.includes('hold')) {
        res.write(delta('Thinking'));
        open.add(res);
        // A comment now and then, so a held answer never looks stalled to
        // the server's idle limit while the last sessions are still starting.
        const alive = setInterval(() => res.write(': still thinking\n\n'), 5000);
        res.on('close', () => { clearInterval(alive); open.delete(res); });
        return;
      }
      let out = '';
      for (let i = 0; i < CHUNKS; i++) out += delta(`w${i} `);
      out += `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`;
      res.end(out + 'data: [DONE]\n\n');
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, open, url: `http://127.0.0.1:${server.address().port}` })));
}

// A gateway that answers each request with a short streamed answer, its
// status and header fields in one write and its body in a second, over kept
// connections; `nagle.on` chooses whether Nagle's algorithm is on for the
// next answers.
function twoWriteGateway() {
  const nagle = { on: true };
  const sockets = new Set();
  const server = createTcpServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let got = Buffer.alloc(0);
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      for (;;) {
        const end = got.indexOf('\r\n\r\n');
        if (end < 0) return;
        const length = Number(/content-length:\s*(\d+)/i.exec(got.subarray(0, end).toString())?.[1] ?? 0);
        if (got.length < end + 4 + length) return;
        got = got.subarray(end + 4 + length);
        const delta = (content) => `data: ${JSON.stringify({ model: 'm', choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
        const body = delta('All ') + delta('done.') +
          `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\ndata: [DONE]\n\n`;
        socket.setNoDelay(!nagle.on);
        socket.write(`HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`);
        socket.write(body);
      }
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () =>
    ok({ nagle, url: `http://127.0.0.1:${server.address().port}`, close: () => { for (const s of sockets) s.destroy(); server.close(); } })));
}

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);  // KiB
const closeWait = (port) =>
  execFileSync('ss', ['-Htan', 'state', 'close-wait', `( sport = :${port} )`], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => execFileSync('uptime', { encoding: 'utf8' }).trim().replace(/^.*load/, 'load');
// What a Redis still holds of the agent connections: keys and subscribed channels.
const redisLeft = () => {
  if (!redisUrl) return '';
  const cli = (...args) => execFileSync('redis-cli', ['-u', redisUrl, '--raw', ...args], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length;
  return `, Redis keys agent:* ${cli('--scan', '--pattern', 'agent:*')}, channels agent:* ${cli('PUBSUB', 'CHANNELS', 'agent:*')}`;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function post(srv, session, workspace, text) {
  const r = await fetch(srv.url('/api/agent/sse/request'), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ session_id: session, agent_type: 'bench', chat_id: `bench-${session}`,
      data: { content: { text }, context_info: { agent_config: { workspace } } } }),
  });
  if (r.status !== 200) throw new Error(`request ${r.status}: ${await r.text()}`);
  return r.json();
}

function stream(url, { onFirst = () => {}, onChunk = () => {} } = {}) {
  return new Promise((ok) => {
    const es = new EventSource(url);
    let first = true;
    const seen = (name) => (e) => {
      if (first) { first = false; onFirst(); }
      if (name === 'streaming_message') onChunk();
      if (name === 'done') { es.close(); ok(); }
    };
    for (const n of ['system_alert', 'streaming_message', 'conversation', 'status_update', 'end_conversation', 'done'])
      es.addEventListener(n, seen(n));
  });
}

async function directRate(gw) {
  const start = performance.now();
  const r = await fetch(`${gw.url}/chat/completions`, { method: 'POST', body: JSON.stringify({ messages: [{ role: 'user', content: 'go' }] }) });
  const text = await r.text();
  const n = text.split('\n\n').length;
  return n / ((performance.now() - start) / 1000);
}

// A server with a projects folder of its own, reading the gateway at `gatewayUrl`.
async function benchServer(gatewayUrl, env) {
  const base = mkdtempSync(join(tmpdir(), 'vq-bench-'));
  mkdirSync(join(base, 'p'));
  // Conversations go to a database of this run's own: the default one lives
  // in the user's home and would bring back every earlier run's history.
  const config = join(base, 'server.yaml');
  writeFileSync(config, readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8')
    .replace('~/.velquin/conversations/chat_conversations.db', join(base, 'conversations.db')));
  const srv = await startServer({ env: { CONFIG_FILE: config, CODING_PROJECTS_BASE_PATH: base, LITELLM_PROXY_API_BASE: gatewayUrl, LITELLM_PROXY_API_KEY: 'k', RUST_LOG: 'warn', ...env } });
  return { srv, workspace: join(base, 'p') };
}

async function run(mode, env) {
  const gw = await gateway();
  const { srv, workspace } = await benchServer(gw.url, env);
  const pid = srv.child.pid;
  try {
    // 1. Latency and rate.
    if (PARTS.includes('rate')) {
      const firsts = [];
      let rate = 0;
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        const { sse_endpoint } = await post(srv, `${mode}lat${i}`, workspace, 'go');
        let tFirst, tChunk0, chunks = 0, tLast;
        await stream(srv.url(sse_endpoint), {
          onFirst: () => (tFirst = performance.now()),
          onChunk: () => { if (!chunks++) tChunk0 = performance.now(); tLast = performance.now(); },
        });
        firsts.push(tFirst - t0);
        rate = Math.max(rate, (chunks - 1) / ((tLast - tChunk0) / 1000));
      }
      const direct = await directRate(gw);
      console.log(`[${mode}] POST to first SSE event: median ${median(firsts).toFixed(1)} ms (${load()})`);
      console.log(`[${mode}] streamed chunks through the server: ${rate.toFixed(0)} events/s; gateway read directly: ${direct.toFixed(0)} events/s; ratio ${(rate / direct).toFixed(3)} (${load()})`);
    }
    // 2. Held sessions.
    if (PARTS.includes('held')) {
      // One whole turn first, as the cycles part does: it loads what every
      // later session shares (the tokenizer's tables, prompts, pools), which
      // is no session's cost (after the rate part it is loaded already).
      const { sse_endpoint } = await post(srv, `${mode}heldwarm`, workspace, 'go');
      await stream(srv.url(sse_endpoint));
      await sleep(500);
      const before = rss(pid);
      const held = [];
      for (let i = 0; i < SESSIONS; i++) {
        const { sse_endpoint } = await post(srv, `${mode}held${i}`, workspace, 'hold');
        held.push(new EventSource(srv.url(sse_endpoint)));
      }
      while (gw.open.size < SESSIONS) await sleep(100);
      await sleep(1000);
      const during = rss(pid);
      console.log(`[${mode}] ${SESSIONS} open sessions: RSS ${before} -> ${during} KiB, ${((during - before) / SESSIONS).toFixed(1)} KiB per session (target < 64) (${load()})`);
      for (const es of held) es.close();
      while (gw.open.size > 0) await sleep(200);
    }
    // 3. Abrupt disconnects.
    if (PARTS.includes('cycles')) {
      // The first turns load what every later one shares (the tokenizer's
      // tables, prompts, pools): the baseline is taken once they have run.
      const cut = async (name) => {
        const { sse_endpoint } = await post(srv, name, workspace, 'hold');
        await new Promise((ok) => {
          const req = httpRequest(srv.url(sse_endpoint), (res) => res.once('data', () => { req.destroy(); ok(); }));
          req.on('error', ok);
          req.end();
        });
      };
      // An agent that never lets go of the gateway must not hold the run:
      // it is waited for a minute, then counted.
      const settle = async () => {
        const deadline = Date.now() + 60000;
        while (gw.open.size > 0 && Date.now() < deadline) await sleep(200);
      };
      const cold = rss(pid);
      for (let i = 0; i < 20; i++) await cut(`${mode}warm${i}`);
      await settle();
      const warmLeft = gw.open.size;
      await sleep(1000);
      const baseline = rss(pid);
      for (let i = 0; i < CYCLES; i++) await cut(`${mode}cut${i}`);
      await settle();
      await sleep(2000);
      const after = rss(pid);
      console.log(`[${mode}] ${CYCLES} disconnect cycles: RSS ${baseline} -> ${after} KiB (${(((after - baseline) / baseline) * 100).toFixed(1)}%, target within 5%; ${cold} KiB before the warm-up), CLOSE_WAIT ${closeWait(srv.port)}, agents still reading the gateway ${gw.open.size} (${warmLeft} after the warm-up)${mode === 'redis' ? redisLeft() : ''} (${load()})`);
    }
  } finally {
    await srv.stop();
    gw.server.close();
    for (const r of gw.open) r.destroy();
  }
}

// Whole turns (request to "done") against the two-write gateway, Nagle on
// and off in alternating rounds so both see the same load.
async function nagleTurns(mode, env) {
  const gw = await twoWriteGateway();
  const { srv, workspace } = await benchServer(gw.url, env);
  try {
    const turn = async (name) => {
      const t0 = performance.now();
      const { sse_endpoint } = await post(srv, name, workspace, 'go');
      await stream(srv.url(sse_endpoint));
      return performance.now() - t0;
    };
    for (let i = 0; i < 5; i++) await turn(`${mode}naglewarm${i}`);
    const times = { on: [], off: [] };
    for (let i = 0; i < TURNS; i++) {
      for (const on of [true, false]) {
        gw.nagle.on = on;
        times[on ? 'on' : 'off'].push(await turn(`${mode}nagle${on ? 'on' : 'off'}${i}`));
      }
    }
    const on = median(times.on), off = median(times.off);
    console.log(`[${mode}] turn against a two-write gateway: median ${on.toFixed(1)} ms with Nagle on, ${off.toFixed(1)} ms with TCP_NODELAY; ratio ${(on / off).toFixed(3)} (target within 1.10) (${load()})`);
  } finally {
    await srv.stop();
    gw.close();
  }
}

console.log(`load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
if (MODES.includes('local')) {
  if (PARTS.some((p) => p !== 'nagle')) await run('local', {});
  if (PARTS.includes('nagle')) await nagleTurns('local', {});
}
if (redisUrl && MODES.includes('redis')) {
  const u = new URL(redisUrl);
  await run('redis', { MESSAGE_QUEUE_TYPE: 'redis', REDIS_HOST: u.hostname, REDIS_PORT: u.port, REDIS_URL: redisUrl });
}
