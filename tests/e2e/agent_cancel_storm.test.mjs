// Cancels that race the agent's tool calls, from the outside: many sessions
// whose model asks at once for a long terminal command, each cancelled a
// random moment (0 to 0.5 s) after it started. Whichever step the cancel
// lands in (planning, the recording of the model's answer, the start of the
// batch, the running command), the server stays up with nothing for the
// sanitizer to report, and no command outlives its session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { agentRequest } from './scripted_agent_gateway.mjs';
import { readStream, sleep } from './agent_session_client.mjs';

const SESSIONS = 60;
const COMMAND_SECONDS = 4;

// A model that answers every turn at once with one terminal command, and
// with a final answer once a command's result came back.
function toolGateway(command) {
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const chunk = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({ model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      if (body.messages.some((m) => m.role === 'tool')) {
        chunk({ content: 'Done.' });
        chunk({}, 'stop');
      } else {
        const args = JSON.stringify({ command, is_service_start: false, timeout: 60 });
        chunk({ tool_calls: [{ index: 0, id: 'call_run', type: 'function', function: { name: 'run_terminal_cmd', arguments: args } }] });
        chunk({}, 'tool_calls');
      }
      res.end('data: [DONE]\n\n');
    });
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })));
}

// Processes whose command line holds `marker` (the commands of this run only).
const running = (marker) => {
  try {
    return execFileSync('pgrep', ['-f', marker], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length;
  } catch {
    return 0;  // pgrep exits 1 when nothing matches
  }
};

test('a storm of cancels racing the tool calls leaves the server up and no command running', async () => {
  const base = mkdtempSync(join(tmpdir(), 'vq-cancel-storm-'));
  mkdirSync(join(base, 'p1'));
  const marker = `storm-${process.pid}-${Date.now()}`;
  const gateway = await toolGateway(`sleep ${COMMAND_SECONDS} # ${marker}`);
  const srv = await startServer({
    env: { CODING_PROJECTS_BASE_PATH: base, LITELLM_PROXY_API_BASE: gateway.url, LITELLM_PROXY_API_KEY: 'sk-gateway' },
  });
  try {
    const post = (path, body) =>
      fetch(srv.url(path), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const session = async (i) => {
      const id = `storm${i}`;
      const r = await post('/api/agent/sse/request', agentRequest(id, join(base, 'p1')));
      assert.equal(r.status, 200, await r.clone().text());
      const { sse_endpoint } = await r.json();
      const reading = readStream(srv.url(sse_endpoint), 20000);
      await sleep(Math.random() * 500);
      const cancelled = await post('/api/agent/cancel', { session_id: id, reason: 'user_cancelled' });
      assert.equal(cancelled.status, 200);
      return reading;
    };
    const streams = await Promise.all(Array.from({ length: SESSIONS }, (_, i) => session(i)));
    assert.ok(streams.every((text) => text.includes('event: done')), 'every stream ended');

    // Every session has ended: no command of theirs runs on, and none may
    // wake after its system was freed (it would have ended by now).
    let left = running(marker);
    for (let i = 0; i < 50 && left > 0; i++) {
      await sleep(100);
      left = running(marker);
    }
    assert.equal(left, 0, 'commands outlived their cancelled sessions');
    await sleep(COMMAND_SECONDS * 1000 + 1000);
    const health = await fetch(srv.url('/health'));
    assert.equal(health.status, 200);
    assert.equal(srv.child.exitCode, null, 'the server is still running');
    assert.doesNotMatch(srv.output(), /AddressSanitizer|runtime error:/);
  } finally {
    gateway.close();
    const stopped = await srv.stop();
    assert.doesNotMatch(srv.output(), /AddressSanitizer|runtime error:/);
    assert.equal(stopped.signal, null);
  }
});
