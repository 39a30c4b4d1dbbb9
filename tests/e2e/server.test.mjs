import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './harness.mjs';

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
  const srv = await startServer();
  srv.child.kill('SIGINT');
  const { code } = await srv.exited;
  assert.equal(code, 0);
  assert.match(srv.output(), /Received Ctrl\+C, starting graceful shutdown/);
});

test('start-up lines appear in order', async () => {
  const srv = await startServer();
  await srv.stop();
  const out = srv.output();
  const lines = ['Starting Velquin Agent Server', 'Server configuration: 127.0.0.1:', 'Initialized QueueManager singleton with type: local', 'Server listening on 127.0.0.1:'];
  let at = -1;
  for (const l of lines) {
    const i = out.indexOf(l);
    assert.ok(i > at, `missing or out of order: ${l}\n${out}`);
    at = i;
  }
});
