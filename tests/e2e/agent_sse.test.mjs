// The agent session API from the outside: the built server, a real
// EventSource client, a scripted model gateway on 127.0.0.1, and (for the
// multi-instance cases) two servers sharing the test command's redis-server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

const redisUrl = process.env.VQ_TEST_REDIS_URL;
const redisPort = redisUrl ? new URL(redisUrl).port : undefined;
const redis = (...args) => execFileSync('redis-cli', ['-p', redisPort, '--raw', ...args], { encoding: 'utf8' }).trim();

function projectsBase() {
  const base = mkdtempSync(join(tmpdir(), 'vq-agent-projects-'));
  mkdirSync(join(base, 'p1'));
  return base;
}

const post = (srv, path, body, headers = { 'Content-Type': 'application/json' }) =>
  fetch(srv.url(path), { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });

const request = (session, workspace, extra = {}) => ({
  session_id: session,
  agent_type: 'coding_agent',
  chat_id: `chat-${session}`,
  data: { content: { text: 'hi' }, context_info: { agent_config: { workspace } } },
  ...extra,
});

test('bad agent requests get a clear answer and register nothing', async () => {
  const base = projectsBase();
  symlinkSync('/etc', join(base, 'escape'));
  const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base } });
  try {
    const cases = [
      ['{"agent_type":', 422, /^Failed to deserialize the JSON body into the target type: /],
      ['{"chat_id":"c","data":{}}', 422, /agent_type/],
      ['{"agent_type":"t","chat_id":"c","data":[1]}', 422, /Request body: /],
      ['{"agent_type":"t","chat_id":"c","chat_id":"d","data":{}}', 422, /duplicate field/],
      ['{"agent_type":"t","chat_id":"c","restart_before_timestamp":"abc","data":{}}', 422, /failed to parse string as f64: /],
      [JSON.stringify(request('w1', '/etc')), 400, /Workspace '\/etc' is outside the projects folder/],
      [JSON.stringify(request('w2', join(base, 'p1', '..', '..'))), 400, /outside the projects folder/],
      [JSON.stringify(request('w3', join(base, 'escape'))), 400, /outside the projects folder/],
      [JSON.stringify(request('w4', '../..')), 400, /outside the projects folder/],
      [
        JSON.stringify({ ...request('w5', 'p1'), data: { message_type: 'tool_results', context_info: { agent_config: {} } } }),
        400,
        /Unsupported message_type/,
      ],
      [JSON.stringify({ agent_type: 't', chat_id: 'c', data: { context_info: {} } }), 400,
        /^Failed to create AgentClientConfig: Missing or invalid 'agent_config' field$/],
    ];
    for (const [body, status, text] of cases) {
      const r = await post(srv, '/api/agent/sse/request', body);
      assert.equal(r.status, status, body);
      assert.match(await r.text(), text, body);
    }
    const huge = await post(srv, '/api/agent/sse/request', JSON.stringify({ pad: 'x'.repeat(3 * 1024 * 1024) }));
    assert.ok(huge.status === 413 || huge.status === 422, `oversize body: ${huge.status}`);
    await huge.text();
    for (const id of ['agent_sse_w1', 'agent_sse_never']) {
      const r = await fetch(srv.url(`/sse/stream/${id}`));
      assert.equal(r.status, 404);
      assert.equal(await r.text(), 'Connection not found');
    }
    const noType = await post(srv, '/api/agent/cancel', '{"session_id":"s"}', {});
    assert.equal(noType.status, 415);
    const noSession = await post(srv, '/api/agent/cancel', { reason: 'x' });
    assert.equal(noSession.status, 422);
    const notJson = await post(srv, '/api/agent/cancel', '{"session_id":');
    assert.equal(notJson.status, 400);
    const ok = await post(srv, '/api/agent/cancel', { session_id: 'nobody' });
    assert.equal(ok.status, 200);
    const answer = await ok.json();
    assert.deepEqual(Object.keys(answer), ['status', 'connection_id', 'cancel_id', 'timestamp', 'message']);
    assert.equal(answer.status, 'cancel_sent');
    assert.equal(answer.connection_id, 'agent_sse_nobody');
    assert.match(answer.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  } finally {
    await srv.stop();
  }
});

test('in Redis mode a cancel posted to one instance is published on the wire for every instance', { skip: !redisUrl }, async () => {
  const base = projectsBase();
  const env = { CODING_PROJECTS_BASE_PATH: base, MESSAGE_QUEUE_TYPE: 'redis', REDIS_HOST: '127.0.0.1', REDIS_PORT: redisPort };
  const a = await startServer({ env });
  try {
    // A subscriber of our own stands in for the other instance's listener.
    const { spawn } = await import('node:child_process');
    const sub = spawn('redis-cli', ['-p', redisPort, '--raw', 'SUBSCRIBE', 'agent:cancel:agent_sse_redis1']);
    let heard = '';
    sub.stdout.on('data', (d) => (heard += d));
    for (let i = 0; i < 100 && redis('PUBSUB', 'NUMSUB', 'agent:cancel:agent_sse_redis1').split('\n')[1] !== '1'; i++)
      await new Promise((r) => setTimeout(r, 20));
    const r = await post(a, '/api/agent/cancel', { session_id: 'redis1', reason: 'stop please' });
    assert.equal(r.status, 200);
    const { cancel_id } = await r.json();
    for (let i = 0; i < 100 && !heard.includes(cancel_id); i++) await new Promise((r) => setTimeout(r, 20));
    sub.kill();
    const payload = JSON.parse(heard.trim().split('\n').at(-1));
    assert.deepEqual(Object.keys(payload), ['connection_id', 'cancel_id', 'timestamp', 'reason']);
    assert.equal(payload.reason, 'stop please');
    assert.match(payload.timestamp, /Z$/);
  } finally {
    await a.stop();
  }
});
