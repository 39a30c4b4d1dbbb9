// A real WebSocket client driving a real bash through /ws/terminal, and the
// system endpoints of the running server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { pidAlive, startServer } from './harness.mjs';

// A connection whose messages can be awaited by predicate.
async function connect(srv) {
  const ws = new WebSocket(srv.url('/ws/terminal').replace('http', 'ws'));
  const messages = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    messages.push(msg);
    for (const w of [...waiters]) w();
  });
  await new Promise((ok, fail) => {
    ws.once('open', ok);
    ws.once('error', fail);
  });
  const send = (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  // Resolves with the first message (from `from` on) that satisfies `pred`.
  const next = (pred, from = 0, timeoutMs = 15000) =>
    new Promise((ok, fail) => {
      const check = () => {
        const found = messages.slice(from).find(pred);
        if (found) {
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          ok(found);
        }
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        fail(new Error(`no matching message; got ${JSON.stringify(messages).slice(-2000)}`));
      }, timeoutMs);
      waiters.push(check);
      check();
    });
  const output = (from = 0) =>
    messages
      .slice(from)
      .filter((m) => m.type === 'output')
      .map((m) => m.data)
      .join('');
  const closed = new Promise((ok) => ws.once('close', ok));
  return { ws, send, next, messages, output, closed };
}


test('a bash session: init, input, resize, output, exit, close', async () => {
  const workspace = mkdtempSync(join(tmpdir(), 'vq-term-'));
  const srv = await startServer({ env: { TERMINAL_SHELL: '/bin/bash' } });
  try {
    const c = await connect(srv);

    // Before init, input is dropped without an answer; garbage gets PARSE_ERROR.
    c.send({ type: 'input', data: 'echo early\r' });
    c.send('not json');
    const parseError = await c.next((m) => m.type === 'error');
    assert.equal(parseError.data.error_code, 'PARSE_ERROR');
    assert.match(parseError.data.message, /^Invalid message: .*line 1 column/);
    c.send({ type: 'output', data: 'from the client' }); // ignored

    c.send({ type: 'init', data: { workspace_path: workspace, cols: 100, rows: 30 } });
    const status = await c.next((m) => m.type === 'status');
    assert.match(status.data.session_id, /^term_[0-9a-f]{8}$/);
    assert.equal(status.data.workspace_path, workspace);
    assert.equal(status.data.status, 'connected');
    assert.deepEqual(Object.keys(status.data), ['session_id', 'workspace_path', 'pid', 'status']);
    assert.ok(pidAlive(status.data.pid));

    // The shell runs in the workspace, sees the size, and its UTF-8 arrives whole.
    const mark = c.messages.length;
    c.send({ type: 'input', data: 'stty size; pwd; printf "caf\\303\\251 \\342\\202\\254\\n"; echo DONE-$((40+2))\r' });
    await c.next(() => c.output(mark).includes('DONE-42'), mark);
    const out = c.output(mark);
    assert.match(out, /30 100/);
    assert.ok(out.includes(workspace), out);
    assert.ok(out.includes('café €'), out);
    assert.ok(!out.includes('\ufffd'), out);

    c.send({ type: 'resize', data: { cols: 120, rows: 40 } });
    const mark2 = c.messages.length;
    c.send({ type: 'input', data: 'stty size\r' });
    await c.next(() => c.output(mark2).includes('40 120'), mark2);

    c.send({ type: 'input', data: 'exit 3\r' });
    const exit = await c.next((m) => m.type === 'session_exit');
    assert.deepEqual(exit.data, {
      session_id: status.data.session_id,
      exit_code: 3,
      message: 'Shell process exited with error code 3',
    });

    // The connection stays open for further shells; when it closes, every
    // shell it started ends, not only the newest.
    const pids = [];
    for (let i = 0; i < 2; i++) {
      const from = c.messages.length;
      c.send({ type: 'init', data: { workspace_path: workspace } });
      pids.push((await c.next((m) => m.type === 'status', from)).data.pid);
    }
    assert.ok(pids.every(pidAlive));
    c.ws.close();
    await c.closed;
    const deadline = Date.now() + 10000;
    while (pids.some(pidAlive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(!pids.some(pidAlive), 'a shell of a closed connection still runs');
    assert.match(srv.output(), /WebSocket close received/);
    assert.match(srv.output(), /Aborting PTY reader task for session term_/);
  } finally {
    await srv.stop();
    rmSync(workspace, { recursive: true, force: true });
  }
});

test("a terminal's shell does not see the server's secret settings", async () => {
  const workspace = mkdtempSync(join(tmpdir(), 'vq-term-'));
  const secrets = [
    'VERCEL_TOKEN', 'NGROK_AUTHTOKEN', 'LITELLM_PROXY_API_KEY', 'LLM_PROXY_API_KEY', 'OBJECT_STORAGE_SECRET_KEY',
    'COS_SECRET_KEY', 'VOLC_SECRET_ACCESS_KEY', 'CONTEXT7_ACCESS_KEY', 'REDIS_PASSWORD',
  ];
  const env = { TERMINAL_SHELL: '/bin/bash', VQ_TEST_VISIBLE: 'seen' };
  for (const name of secrets) env[name] = `secret-value-of-${name}`;
  const srv = await startServer({ env });
  try {
    const c = await connect(srv);
    c.send({ type: 'init', data: { workspace_path: workspace } });
    await c.next((m) => m.type === 'status');
    const mark = c.messages.length;
    c.send({ type: 'input', data: 'printenv; echo DONE-$((40+2))\r' });
    await c.next(() => c.output(mark).includes('DONE-42'), mark);
    const out = c.output(mark);
    assert.ok(out.includes('VQ_TEST_VISIBLE=seen'), out);
    assert.ok(!out.includes('secret-value-of-'), out);
    c.ws.close();
    await c.closed;
  } finally {
    await srv.stop();
    rmSync(workspace, { recursive: true, force: true });
  }
});

test('messages up to 64 MiB are read; a larger one is a receive error that ends the connection', async () => {
  const srv = await startServer();
  try {
    let c = await connect(srv);
    c.send(JSON.stringify({ type: 'input', data: 'x'.repeat(20 * 1024 * 1024) }));
    c.send('[]');
    const err = await c.next((m) => m.type === 'error');
    assert.match(err.data.message, /^Invalid message: missing field `type`/);
    assert.match(srv.output(), /Received input before init/);
    c.ws.close();
    await c.closed;

    c = await connect(srv);
    c.send('x'.repeat(64 * 1024 * 1024 + 1));
    c.ws.on('error', () => {});  // the server may close while the client still writes
    const code = await new Promise((ok) => c.ws.once('close', ok));
    // 1009 (too big) when the client reads the close frame before its write
    // fails; 1006 when the server's close of the socket wins that race.
    assert.ok(code === 1009 || code === 1006, `close code ${code}`);
    const deadline = Date.now() + 10000;
    while (!/WebSocket error: /.test(srv.output()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.match(srv.output(), /WebSocket error: /);
  } finally {
    await srv.stop();
  }
});

test('a missing shell answers INIT_FAILED; a plain GET is refused', async () => {
  const srv = await startServer({ env: { TERMINAL_SHELL: '/no/such/shell' } });
  try {
    const c = await connect(srv);
    c.send({ type: 'init' });
    const err = await c.next((m) => m.type === 'error');
    assert.deepEqual(err.data, { error_code: 'INIT_FAILED', message: 'Failed to create session: Failed to spawn shell in PTY' });
    c.ws.close();

    const r = await fetch(srv.url('/ws/terminal'));
    assert.equal(r.status, 400);
    assert.equal(await r.text(), "Connection header did not include 'upgrade'");
  } finally {
    await srv.stop();
  }
});

test('system endpoints: health, sandbox address, domains-health', async () => {
  const off = await startServer({ env: { ENABLE_LOCAL_TESSARY: undefined } });
  try {
    let r = await fetch(off.url('/sandbox'), { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"user_id":"u"}' });
    assert.equal(r.status, 501);
    assert.equal(await r.text(), 'Only ENABLE_LOCAL_TESSARY mode is supported');
    r = await fetch(off.url('/api/sandbox/domains-health?human_user_id=u&workspace=/tmp'));
    assert.equal(await r.text(), '{"success":false,"error":"ENABLE_LOCAL_TESSARY mode is not enabled"}');
  } finally {
    await off.stop();
  }

  // SERVER_PORT says one thing, the listener another: the bound port wins.
  const on = await startServer({ env: { ENABLE_LOCAL_TESSARY: 'TRUE', SERVER_PORT: '9001' } });
  try {
    let r = await fetch(on.url('/sandbox'), { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"user_id":"u"}' });
    assert.equal(await r.text(), `{"success":true,"data":{"subdomain":"localhost:${on.port}"}}`);
    r = await fetch(on.url('/sandbox'), { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    assert.equal(r.status, 422);
    r = await fetch(on.url('/api/sandbox/domains-health?workspace=/tmp'));
    assert.equal(r.status, 400);
    assert.equal(await r.text(), 'Failed to deserialize query string: missing field `human_user_id`');

    // The server itself listens inside its own working folder.
    r = await fetch(on.url(`/api/sandbox/domains-health?human_user_id=u&workspace=${encodeURIComponent(on.home)}`));
    assert.equal(r.status, 200);
    const body = await r.json();
    assert.equal(body.success, true);
    const own = body.data.app_domains.find((d) => d.port === on.port);
    assert.ok(own, JSON.stringify(body));
    assert.equal(own.status, 'binding');
    assert.equal(own.name, `Port ${on.port}`);
    assert.equal(own.workspace_match, true);
    assert.equal(own.process_info.pid, on.child.pid);
    assert.deepEqual(Object.keys(own.process_info), ['pid', 'command', 'working_directory', 'uptime_seconds', 'memory_rss_kb']);
  } finally {
    await on.stop();
  }
});
