// What the agent session tests share: servers beside a scripted model
// gateway, a real EventSource reader of their streams, a client that leaves
// mid-stream, and a redis-server of a test's own that it may stop or kill.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { request as httpRequest } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { EventSource } from 'eventsource';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startServer } from './harness.mjs';
import { agentRequest, scriptedGateway } from './scripted_agent_gateway.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const unique = (stem) => `${stem}${Date.now()}${Math.floor(Math.random() * 1e6)}`;

// The data of a request for one turn saying `text`.
export const turn = (text, workspace) => ({ data: { content: { text }, context_info: { agent_config: { workspace } } } });

export const post = (srv, path, body, headers = { 'Content-Type': 'application/json' }) =>
  fetch(srv.url(path), { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });

export const waitFor = async (pred, ms = 10000) => {
  const end = Date.now() + ms;
  while (!(await pred()) && Date.now() < end) await sleep(25);
  return pred();
};

// Whether `pred` comes to hold for `holdMs` on end within `ms`.
export const waitSteady = async (pred, holdMs, ms = 20000) => {
  const end = Date.now() + ms;
  let since;
  for (;;) {
    const now = Date.now();
    if (!(await pred())) since = undefined;
    else if ((since ??= now) + holdMs <= now) return true;
    if (now > end) return false;
    await sleep(25);
  }
};

export function projectsBase() {
  const base = mkdtempSync(join(tmpdir(), 'vq-agent-projects-'));
  mkdirSync(join(base, 'p1'));
  return base;
}

// `count` servers with the same environment, reading one scripted gateway.
export async function agentServers(count, extraEnv = {}) {
  const base = projectsBase();
  const gateway = await scriptedGateway();
  const env = {
    CODING_PROJECTS_BASE_PATH: base,
    LITELLM_PROXY_API_BASE: gateway.url,
    LITELLM_PROXY_API_KEY: 'sk-gateway',
    ...extraEnv,
  };
  const servers = [];
  for (let i = 0; i < count; i++) servers.push(await startServer({ env }));
  const stop = async () => {
    gateway.close();
    for (const s of servers) await s.stop();
  };
  return { base, gateway, servers, stop, workspace: join(base, 'p1') };
}

const names = ['system_alert', 'status_update', 'streaming_message', 'thinking_message', 'conversation', 'end_conversation',
  'error', 'done', 'message'];

// The stream's text until "done" or `limitMs`.
export async function readStream(url, limitMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  let text = '';
  try {
    const r = await fetch(url, { signal: controller.signal });
    const decoder = new TextDecoder();
    for await (const piece of r.body) {
      text += decoder.decode(piece, { stream: true });
      if (text.includes('event: done')) break;
    }
  } catch {}
  clearTimeout(timer);
  controller.abort();
  return text;
}

// Reads a stream with EventSource until "done" (or the time limit): the
// events in order, as [name, parsed data].
export function readEvents(url, { limitMs = 20000, onEvent = () => {} } = {}) {
  return new Promise((ok) => {
    const es = new EventSource(url);
    const seen = [];
    const finish = () => { clearTimeout(timer); es.close(); ok(seen); };
    const timer = setTimeout(finish, limitMs);
    for (const name of names) {
      es.addEventListener(name, (e) => {
        if (e.data === undefined) return;  // the client's own error event
        seen.push([name, JSON.parse(e.data)]);
        onEvent(name, seen);
        if (name === 'done') finish();
      });
    }
  });
}

// Reads a stream until its first streamed piece, then cuts the socket.
export const cutAfterFirstPiece = (srv, id) => new Promise((ok, fail) => {
  const req = httpRequest(srv.url(`/sse/stream/${id}`), (res) => {
    let text = '';
    res.on('data', (d) => {
      text += d;
      if (text.includes('event: streaming_message')) { req.destroy(); ok(); }
    });
  });
  req.on('error', () => {});
  setTimeout(() => fail(new Error(`no streamed piece on ${id}`)), 15000);
  req.end();
});

// Sends `count` agent requests with `body` at once, the i-th to
// `serverFor(i)`: their statuses.
export const requestsAtOnce = (count, serverFor, body) => Promise.all(Array.from({ length: count }, async (_, i) => {
  const r = await post(serverFor(i), '/api/agent/sse/request', body);
  await r.text();
  return r.status;
}));

// Once the agents that gave way to a newer request have stopped, one reads
// the model, and goes on reading it.
export async function assertOneAgentReads(gateway) {
  assert.ok(await waitSteady(() => gateway.open.size === 1, 1500, 30000), `${gateway.open.size} agents read the model`);
}

// A stream whose agent was cancelled says so and ends well before the slow
// model would have finished its answer (15 s).
export function assertCancelled(seen, cancelledAt) {
  const order = seen.map(([n]) => n).join(',');
  assert.ok(seen.some(([n, d]) => n === 'status_update' && d.data?.context_info?.update_type === 'execution_cancelled'),
    `no execution_cancelled in ${order}`);
  assert.equal(seen.at(-1)[0], 'done', order);
  const took = Date.now() - cancelledAt;
  assert.ok(took < 8000, `the stream ended ${took} ms after the cancel`);
}

// Starts a busy agent on `at`, reads its stream on `on` and cancels it
// through `on` with `reason` once it answers: the events the stream saw.
export async function cancelBusyAgent(at, on, session, workspace, reason) {
  const r = await post(at, '/api/agent/sse/request', agentRequest(session, workspace, turn('slow', workspace)));
  assert.equal(r.status, 200, await r.text());
  let cancelled;
  let cancelledAt;
  const seen = await readEvents(on.url(`/sse/stream/agent_sse_${session}`), {
    onEvent: (name) => {
      if (name === 'streaming_message' && !cancelled) {
        cancelledAt = Date.now();
        cancelled = post(on, '/api/agent/cancel', { session_id: session, reason });
      }
    },
  });
  assert.ok(cancelled, 'the agent started answering before the cancel');
  assert.equal((await cancelled).status, 200);
  assertCancelled(seen, cancelledAt);
  return seen;
}

export const haveRedisServer = spawnSync('redis-server', ['--version']).status === 0;

// A redis-server on a free loopback port for one test, which may stop,
// kill and start it again (on the same port). `env` puts servers in Redis
// mode on it, queues and signals.
export async function privateRedis() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'vq-redis-'));
  let proc;
  const cli = (...args) => execFileSync('redis-cli', ['-p', String(port), '--raw', ...args],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
  const start = async () => {
    proc = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--dir', dir], { stdio: 'ignore' });
    for (let i = 0; i < 400; i++) {
      try {
        if (cli('PING') === 'PONG') return;
      } catch {}
      await sleep(25);
    }
    throw new Error('redis-server did not start');
  };
  const running = () => proc.exitCode === null && proc.signalCode === null;
  const kill = async () => {
    if (!running()) return;
    const exited = once(proc, 'exit');
    proc.kill('SIGKILL');
    await exited;
  };
  await start();
  return {
    port,
    env: { MESSAGE_QUEUE_TYPE: 'redis', REDIS_HOST: '127.0.0.1', REDIS_PORT: String(port), REDIS_URL: `redis://127.0.0.1:${port}` },
    cli,
    start,
    kill,
    signal: (name) => proc.kill(name),
    close: async () => {
      await kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
