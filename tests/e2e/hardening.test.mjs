// What a hostile or careless client tries against the running binary: HTTP
// framing over raw sockets, foreign browser origins and rebound host names,
// connection floods, shells left behind at shutdown, memory kept after a
// large request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { freePort, pidAlive, repoRoot, serverBin, startServer } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes `parts` to a fresh connection (waiting `gapMs` between them) and
// collects what comes back until the server closes or `quietMs` pass.
function raw(port, parts, { gapMs = 0, quietMs = 3000, onData } = {}) {
  return new Promise((ok, fail) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    let timer;
    const done = (closed) => {
      clearTimeout(timer);
      socket.destroy();
      ok({ text, closed });
    };
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => done(false), quietMs);
    };
    socket.on('data', (d) => {
      text += d.toString('latin1');
      onData?.(text, socket);
      arm();
    });
    socket.on('end', () => done(true));
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? done(true) : fail(e)));
    socket.on('connect', async () => {
      arm();
      for (const [i, part] of (Array.isArray(parts) ? parts : [parts]).entries()) {
        if (i > 0) await sleep(gapMs);
        socket.write(part);
      }
    });
  });
}

// Sends a head and `bodyBytes` of body without reading, waits until the
// server has answered (and, without a lingering close, reset the
// connection), then reads what arrived.
function sendThenRead(port, head, bodyBytes) {
  return new Promise((ok) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.pause();
    socket.on('data', (d) => (text += d.toString('latin1')));
    socket.on('error', (e) => ok({ text, error: e.code }));
    socket.on('end', () => ok({ text }));
    socket.on('connect', async () => {
      socket.write(head);
      socket.write(Buffer.alloc(bodyBytes, 'x'));
      await sleep(500);
      socket.resume();
      setTimeout(() => {
        socket.destroy();
        ok({ text });
      }, 5000);
    });
  });
}

const statusLines = (text) => text.match(/^HTTP\/1\.1 \d{3}/gm) ?? [];

// One request with headers fetch() would not let us set (Host, Origin).
function request(port, { method = 'GET', path = '/health', headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => ok({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', fail);
    req.end(body);
  });
}

test('framing: unframed transfer codings, 100-continue, absolute-form targets', async () => {
  const base = mkdtempSync(join(tmpdir(), 'vq-harden-'));
  mkdirSync(join(base, 'proj'));
  const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base } });
  try {
    // A body whose end cannot be found is refused, and its bytes never run as a request.
    const smuggled = 'GET /api/system/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n';
    for (const codings of ['gzip', 'chunked, gzip', 'identity', 'chunked\r\nTransfer-Encoding: gzip']) {
      const r = await raw(
        srv.port,
        `POST /sandbox HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: ${codings}\r\n\r\n${smuggled}`,
      );
      assert.deepEqual(statusLines(r.text), ['HTTP/1.1 400'], `${codings}: ${r.text}`);
      assert.ok(r.closed, codings);
    }
    // A chunked body still works.
    let r = await raw(srv.port, 'POST /sandbox HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\nf\r\n{"user_id":"u"}\r\n0\r\n\r\n');
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 501'], r.text);

    // "100 Continue" comes before the body is sent; the body is sent only then.
    const body = '{"user_id":"u"}';
    let sentBody = false;
    r = await raw(srv.port, `POST /sandbox HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n`, {
      onData: (text, socket) => {
        if (!sentBody && text.startsWith('HTTP/1.1 100 Continue\r\n\r\n')) {
          sentBody = true;
          socket.write(body);
        }
      },
    });
    assert.ok(sentBody, r.text);
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 100', 'HTTP/1.1 501'], r.text);
    assert.ok(r.text.endsWith('Only ENABLE_LOCAL_TESSARY mode is supported'), r.text);

    // A body too large by its announced length is refused without asking for it.
    r = await raw(srv.port, 'POST /api/coding/projects/p1/file-content?file_path=a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Project-Dir-Name: proj\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\nExpect: 100-continue\r\n\r\n');
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 413'], r.text);
    assert.ok(r.closed);

    // A client that sends its refused body anyway still reads the refusal:
    // closing on the unread bytes would reset the connection and lose it.
    r = await sendThenRead(srv.port, 'POST /api/coding/projects/p1/file-content?file_path=a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Project-Dir-Name: proj\r\nContent-Type: application/json\r\nContent-Length: 200000000\r\n\r\n', 1 << 20);
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 413'], r.text || r.error);

    // A target in absolute form is routed by its path; its authority is the host checked.
    r = await raw(srv.port, `GET http://127.0.0.1:${srv.port}/health HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nConnection: close\r\n\r\n`);
    const health = await (await fetch(srv.url('/health'))).text();
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 200'], r.text);
    assert.ok(r.text.endsWith(health), r.text);
    r = await raw(srv.port, 'GET http://rebound.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
    assert.deepEqual(statusLines(r.text), ['HTTP/1.1 403'], r.text);

    // The server is still up: nothing smuggled reached the shutdown route.
    assert.equal((await fetch(srv.url('/health'))).status, 200);
  } finally {
    await srv.stop();
    rmSync(base, { recursive: true, force: true });
  }
});

// Opens a terminal socket with the given Origin; gives the HTTP status of a
// refused upgrade, or 101.
function wsStatus(port, origin) {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/terminal`, { origin });
    ws.on('open', () => {
      ws.close();
      ok(101);
    });
    ws.on('unexpected-response', (_req, res) => {
      ok(res.statusCode);
      ws.terminate();
    });
    ws.on('error', (e) => (String(e).includes('Unexpected server response') ? undefined : fail(e)));
  });
}

test('browser origins and host names', async () => {
  const srv = await startServer();
  try {
    const port = srv.port;
    for (const origin of ['http://localhost:3000', 'https://127.0.0.1', 'http://[::1]:8080', 'HTTP://LOCALHOST']) {
      assert.equal((await request(port, { headers: { origin } })).status, 200, origin);
    }
    for (const origin of ['http://evil.example', 'http://localhost.evil.example', 'null', 'https://localhost@evil.example', 'http://127.0.0.1.evil.example:80', 'ftp://localhost']) {
      const r = await request(port, { headers: { origin } });
      assert.equal(r.status, 403, origin);
      assert.equal(r.text, 'Origin not allowed');
    }
    // Whatever the method, and before the handler: a cross-site POST cannot stop the server.
    let r = await request(port, { method: 'POST', path: '/api/system/shutdown', headers: { origin: 'http://evil.example' }, body: 'x' });
    assert.equal(r.status, 403);
    assert.equal(await wsStatus(port, 'http://evil.example'), 403);
    assert.equal(await wsStatus(port, 'http://localhost:5173'), 101);
    // A preflight keeps its answer.
    r = await request(port, { method: 'OPTIONS', headers: { origin: 'http://evil.example', 'access-control-request-method': 'POST' } });
    assert.equal(r.status, 200);
    assert.equal(r.headers['access-control-allow-origin'], '*');

    for (const [host, status] of [['evil.example', 403], ['attacker.127.0.0.1.nip.io:80', 403], ['localhost:9', 200], ['127.0.0.1', 200], ['[::1]:80', 200], ['10.1.2.3:8000', 200]]) {
      r = await request(port, { headers: { host } });
      assert.equal(r.status, status, host);
    }
    assert.equal((await fetch(srv.url('/health'))).status, 200);
    assert.doesNotMatch(srv.output(), /ALLOWED_ORIGINS=\* while listening/);
  } finally {
    await srv.stop();
  }

  const listed = await startServer({ env: { ALLOWED_ORIGINS: 'https://app.example.com/, http://tools.example:8080', ALLOWED_HOSTS: 'myhost.example' } });
  try {
    for (const [headers, status] of [
      [{ origin: 'https://app.example.com' }, 200],
      [{ origin: 'http://tools.example:8080' }, 200],
      [{ origin: 'http://tools.example:8081' }, 403],
      [{ origin: 'https://other.example' }, 403],
      [{ host: 'myhost.example:8000' }, 200],
      [{ host: 'otherhost.example' }, 403],
    ]) {
      assert.equal((await request(listed.port, { headers })).status, status, JSON.stringify(headers));
    }
  } finally {
    await listed.stop();
  }

  const open = await startServer({ env: { ALLOWED_ORIGINS: '*', ALLOWED_HOSTS: '*' } });
  try {
    assert.equal((await request(open.port, { headers: { origin: 'http://evil.example', host: 'evil.example' } })).status, 200);
    assert.equal(await wsStatus(open.port, 'http://evil.example'), 101);
  } finally {
    await open.stop();
  }
});

// Starts the binary as `startServer` does but with any arguments, through
// `bash -c` so a test can set limits or stand between it and this process.
function startRaw(script, env) {
  const home = mkdtempSync(join(tmpdir(), 'vq-harden-'));
  const child = spawn('bash', ['-c', script], {
    cwd: home,
    env: { PATH: process.env.PATH, HOME: home, CONFIG_FILE: join(repoRoot, 'chat_ai', 'config', 'server.yaml'), ASAN_OPTIONS: 'detect_leaks=0', SERVER: serverBin, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  return { child, home, exited, output: () => output };
}

async function until(pred, ms = 15000, what = 'condition') {
  const deadline = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

const healthy = async (port) => {
  try {
    return (await fetch(`http://127.0.0.1:${port}/health`)).ok;
  } catch {
    return false;
  }
};

test('a warning names the exposure of ALLOWED_ORIGINS=* beyond loopback', async () => {
  const port = await freePort();
  const srv = startRaw(`exec "$SERVER" --host 0.0.0.0 --port ${port}`, { ALLOWED_ORIGINS: '*' });
  try {
    await until(() => healthy(port), 30000, 'the server');
    assert.match(srv.output(), /ALLOWED_ORIGINS=\* while listening on 0\.0\.0\.0: any web page/);
  } finally {
    srv.child.kill('SIGINT');
    await srv.exited;
    rmSync(srv.home, { recursive: true, force: true });
  }
});

test('MAX_CONNECTIONS caps open connections; the next one waits its turn', async () => {
  const srv = await startServer({ env: { MAX_CONNECTIONS: '2' } });
  const sockets = [];
  try {
    const open = () =>
      new Promise((ok) => {
        const s = net.connect(srv.port, '127.0.0.1', () => ok(s));
        s.on('error', () => {});
        sockets.push(s);
      });
    const answered = (s) => new Promise((ok) => s.once('data', (d) => ok(d.toString())));
    const ask = (s) => s.write('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    const [a, b] = [await open(), await open()];
    for (const s of [a, b]) {
      const got = answered(s);
      ask(s);
      assert.match(await got, /^HTTP\/1\.1 200/);
    }
    const c = await open();
    const third = answered(c);
    ask(c);
    const early = await Promise.race([third, sleep(500).then(() => 'waiting')]);
    assert.equal(early, 'waiting');
    a.destroy();
    assert.match(await third, /^HTTP\/1\.1 200/);
  } finally {
    for (const s of sockets) s.destroy();
    await srv.stop();
  }
});

test('running out of descriptors: accept backs off, logs once, and recovers', async () => {
  const port = await freePort();
  const srv = startRaw(`ulimit -n 512; exec "$SERVER" --host 127.0.0.1 --port ${port}`, { MAX_CONNECTIONS: '100000' });
  const sockets = [];
  try {
    await until(() => healthy(port), 30000, 'the server');
    // More connections than the server has descriptors left; they queue in the backlog.
    await Promise.all(
      Array.from({ length: 700 }, () =>
        new Promise((ok) => {
          const s = net.connect(port, '127.0.0.1', ok);
          s.on('error', ok);
          sockets.push(s);
        }),
      ),
    );
    await until(() => /accept failed/.test(srv.output()), 10000, 'an accept failure');
    await sleep(1000);
    assert.equal(srv.output().match(/accept failed/g).length, 1, 'logged once per burst');
    for (const s of sockets) s.destroy();
    await until(() => healthy(port), 15000, 'recovery');
    await until(() => /accepting again after \d+ failed attempts/.test(srv.output()), 5000, 'the recovery line');
  } finally {
    for (const s of sockets) s.destroy();
    srv.child.kill('SIGINT');
    await srv.exited;
    rmSync(srv.home, { recursive: true, force: true });
  }
});

// A terminal socket whose messages can be awaited.
async function terminal(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/terminal`);
  const messages = [];
  let wake = () => {};
  ws.on('message', (d) => {
    messages.push(JSON.parse(d.toString()));
    wake();
  });
  await new Promise((ok, fail) => {
    ws.once('open', ok);
    ws.once('error', fail);
  });
  const next = async (pred, from = 0) => {
    const deadline = Date.now() + 15000;
    for (;;) {
      const found = messages.slice(from).find(pred);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no matching message in ${JSON.stringify(messages).slice(-1500)}`);
      await new Promise((ok) => {
        wake = ok;
        setTimeout(ok, 100);
      });
    }
  };
  const init = async (workspace) => {
    const from = messages.length;
    ws.send(JSON.stringify({ type: 'init', data: { workspace_path: workspace } }));
    return next((m) => m.type === 'status' || m.type === 'error', from);
  };
  const output = () => messages.filter((m) => m.type === 'output').map((m) => m.data).join('');
  return { ws, messages, next, init, output, send: (m) => ws.send(JSON.stringify(m)) };
}

test('open terminals are capped per connection and in total', async () => {
  const workspace = mkdtempSync(join(tmpdir(), 'vq-harden-ws-'));
  const srv = await startServer({ env: { TERMINAL_SHELL: '/bin/sh', MAX_TERMINALS_PER_CONNECTION: '2', MAX_TERMINALS: '3' } });
  try {
    const a = await terminal(srv.port);
    assert.equal((await a.init(workspace)).type, 'status');
    assert.equal((await a.init(workspace)).type, 'status');
    let refused = await a.init(workspace);
    assert.deepEqual(refused.data, { error_code: 'INIT_FAILED', message: 'Failed to create session: Too many terminals on this connection (at most 2)' });

    const b = await terminal(srv.port);
    assert.equal((await b.init(workspace)).type, 'status');
    refused = await b.init(workspace);
    assert.deepEqual(refused.data, { error_code: 'INIT_FAILED', message: 'Failed to create session: Too many terminals open (at most 3)' });

    // A shell that ended no longer counts.
    const from = b.messages.length;
    b.send({ type: 'input', data: 'exit\n' });
    await b.next((m) => m.type === 'session_exit', from);
    await until(async () => (await b.init(workspace)).type === 'status', 5000, 'the ended shell to free its place');
    a.ws.close();
    b.ws.close();
  } finally {
    await srv.stop();
    rmSync(workspace, { recursive: true, force: true });
  }
});


test('no shell outlives the server, however it is stopped', async () => {
  const ways = {
    route: (port) => fetch(`http://127.0.0.1:${port}/api/system/shutdown`, { method: 'POST' }),
    'ctrl+c': (_port, srv) => srv.server.kill('SIGINT'),
    'parent death': (_port, srv) => srv.parent.kill('SIGKILL'),
  };
  for (const [way, stop] of Object.entries(ways)) {
    const workspace = mkdtempSync(join(tmpdir(), 'vq-harden-ws-'));
    const port = await freePort();
    // bash stands between: the server's parent, which can die on its own.
    const parent = startRaw(`"$SERVER" --host 127.0.0.1 --port ${port} & echo "server=$!"; wait`, { TERMINAL_SHELL: '/bin/bash' });
    try {
      await until(() => healthy(port), 30000, 'the server');
      const serverPid = Number(parent.output().match(/server=(\d+)/)[1]);
      const srv = { parent: parent.child, server: { kill: (sig) => process.kill(serverPid, sig) } };
      const t = await terminal(port);
      const status = await t.init(workspace);
      // A background job that ignores hang-ups, in a process group of its own.
      t.send({ type: 'input', data: 'set -m; nohup sleep 300 >/dev/null 2>&1 & echo "job=$!"\r' });
      await t.next(() => /job=\d+/.test(t.output()));
      const job = Number(t.output().match(/job=(\d+)/)[1]);
      const pids = [status.data.pid, job];
      assert.ok(pids.every(pidAlive), way);

      await stop(port, srv);
      await until(() => !pidAlive(serverPid), 10000, `the server to exit (${way})`);
      await until(() => !pids.some(pidAlive), 5000, `the shell and its job to end (${way})`).catch(() => {});
      assert.deepEqual(pids.filter(pidAlive), [], `${way}: still running`);
    } finally {
      parent.child.kill('SIGKILL');
      rmSync(workspace, { recursive: true, force: true });
      rmSync(parent.home, { recursive: true, force: true });
    }
  }
});

const memoryKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`))[1]);
const rssKb = (pid) => memoryKb(pid, 'VmRSS');

test('memory goes back to the system after large requests', async () => {
  const base = mkdtempSync(join(tmpdir(), 'vq-harden-'));
  mkdirSync(join(base, 'proj'));
  // Under the address sanitizer freed memory is held in quarantine; without it
  // the sanitizer's allocator returns it like the system's. Against the
  // release build (VQ_SERVER_BIN) the test checks glibc's allocator itself.
  const srv = await startServer({
    env: { CODING_PROJECTS_BASE_PATH: base, ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=100' },
  });
  try {
    const url = srv.url('/api/coding/projects/p1/file-content?file_path=big.txt');
    const headers = { 'content-type': 'application/json', 'x-project-dir-name': 'proj' };
    const small = JSON.stringify({ file_content: 'x' });
    for (let i = 0; i < 3; i++) assert.equal((await fetch(url, { method: 'POST', headers, body: small })).status, 200);
    await sleep(300);
    const baseline = rssKb(srv.child.pid);

    // Below glibc's largest mmap threshold: such blocks come from the heap,
    // which keeps them after they are freed unless the allocator is trimmed.
    const large = JSON.stringify({ file_content: 'y'.repeat(20 * 1024 * 1024) });
    for (let i = 0; i < 4; i++) {
      const r = await fetch(url, { method: 'POST', headers, body: large });
      assert.equal(r.status, 200, await r.text());
    }
    const peak = memoryKb(srv.child.pid, 'VmHWM');
    const grown = peak - baseline;
    assert.ok(grown > 20 * 1024, `the large requests did not show in RSS (baseline ${baseline} kB, peak ${peak} kB)`);
    // Near the baseline: at most a quarter of what the requests took.
    let after = 0;
    await until(() => (after = rssKb(srv.child.pid)) < baseline + grown / 4, 5000, 'RSS to return').catch(() => {});
    assert.ok(after < baseline + grown / 4, `RSS stayed at ${after} kB (baseline ${baseline} kB, peak ${peak} kB)`);
  } finally {
    await srv.stop();
    rmSync(base, { recursive: true, force: true });
  }
});
