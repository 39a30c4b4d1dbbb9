import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { baseEnv, freePort, serverBin, startServer } from './harness.mjs';

test('health, JSON 404, 405 with Allow, CORS preflight', async () => {
  const srv = await startServer();
  try {
    let r = await fetch(srv.url('/health'));
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { status: 'ok' });
    assert.equal(r.headers.get('access-control-allow-origin'), '*');

    r = await fetch(srv.url('/no/such/endpoint?x=1'));
    assert.equal(r.status, 404);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(await r.text(), '{"error":"Not Found","message":"The requested endpoint does not exist","status":404}');

    r = await fetch(srv.url('/health'), { method: 'DELETE' });
    assert.equal(r.status, 405);
    assert.equal(r.headers.get('allow'), 'GET,HEAD');

    r = await fetch(srv.url('/api/system/shutdown'), { method: 'GET' });
    assert.equal(r.status, 405, 'GET does not shut down');

    r = await fetch(srv.url('/whatever'), { method: 'OPTIONS' });
    assert.equal(r.status, 200);
    assert.match(r.headers.get('access-control-allow-methods'), /PATCH/);
  } finally {
    await srv.stop();
  }
});

test('the shutdown route answers and the process exits with status 0', async () => {
  const srv = await startServer();
  const r = await fetch(srv.url('/api/system/shutdown'), { method: 'POST', body: 'anything' }).catch((e) => { throw new Error(String(e.cause) + srv.output()); });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), '{"status":"shutting down","drain_secs":2}');
  assert.equal(r.headers.get('access-control-allow-origin'), null);
  const { code, signal } = await srv.exited;
  assert.equal(code, 0, `signal ${signal}: ${srv.output()}`);
  assert.match(srv.output(), /Received shutdown request via HTTP/);
});

test('Ctrl+C ends the server with status 0, also with a stream open', async () => {
  let srv = await startServer();
  srv.child.kill('SIGINT');
  let { code } = await srv.exited;
  assert.equal(code, 0);
  assert.match(srv.output(), /Received Ctrl\+C, starting graceful shutdown/);

  // A download far larger than the socket buffers, read once and then left
  // unread: the answer is still streaming when the signal arrives.
  const base = mkdtempSync(join(tmpdir(), 'vq-ctrlc-e2e-'));
  try {
    mkdirSync(join(base, 'proj'));
    writeFileSync(join(base, 'proj', 'big.bin'), '');
    truncateSync(join(base, 'proj', 'big.bin'), 256 * 1024 * 1024);
    srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base } });
    const r = await fetch(srv.url('/api/coding/projects/p1/file-raw?file_path=big.bin'), {
      headers: { 'X-Project-Dir-Name': 'proj' },
    });
    assert.equal(r.status, 200);
    const reader = r.body.getReader();
    assert.ok((await reader.read()).value.length > 0);
    srv.child.kill('SIGINT');
    ({ code } = await srv.exited);
    assert.equal(code, 0, srv.output());
    await reader.cancel().catch(() => {});
  } finally {
    rmSync(base, { recursive: true, force: true });
  }
});

test('start-up lines appear in order', async () => {
  const srv = await startServer();
  await srv.stop();
  const out = srv.output();
  const lines = ['Starting Velquin Agent Server', 'Server configuration: 127.0.0.1:', 'Initialized QueueManager singleton with type: local',
    'Trigger system not embedded (VELQUIN_LOCAL_MODE != true)', 'Server listening on 127.0.0.1:'];
  let at = -1;
  for (const l of lines) {
    const i = out.indexOf(l);
    assert.ok(i > at, `missing or out of order: ${l}\n${out}`);
    at = i;
  }
});

test('the listening line shows the parsed address', async () => {
  const srv = await startServer({ host: '[0:0::1]' });
  await srv.stop();
  const out = srv.output();
  assert.match(out, /Server configuration: \[0:0::1\]:\d+/);
  assert.match(out, new RegExp(`Server listening on \\[::1\\]:${srv.port}\\n`));
});

test('a server whose parent has already gone is still watched (its parent is then init)', async () => {
  const home = mkdtempSync(join(tmpdir(), 'vq-orphan-e2e-'));
  const port = await freePort();
  const log = join(home, 'out.log');
  try {
    // The shell ends at once; the server starts a moment later, reparented.
    const sh = spawn('sh', ['-c', '(sleep 0.3; exec "$0" --host 127.0.0.1 --port "$1" >"$2" 2>&1) & exit 0', serverBin, String(port), log], {
      cwd: home,
      env: baseEnv(home, {}),
      stdio: 'ignore',
    });
    await new Promise((ok) => sh.on('exit', ok));
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 30000;
    for (;;) {
      const r = await fetch(`${base}/health`).catch(() => null);
      if (r && r.ok) break;
      assert.ok(Date.now() < deadline, 'server did not come up');
      await new Promise((r) => setTimeout(r, 50));
    }
    const out = readFileSync(log, 'utf8');
    await fetch(`${base}/api/system/shutdown`, { method: 'POST' });
    while ((await fetch(`${base}/health`).catch(() => null)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.match(out, /Parent process watcher started \(ppid=\d+\)/);
    assert.doesNotMatch(out, /Could not determine parent PID/);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
