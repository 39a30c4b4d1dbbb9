import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { runToEnd, serverBin, freePort, repoRoot } from './harness.mjs';
import { join } from 'node:path';

test('options that end the start at once', async () => {
  const cases = [
    { args: ['--help'], code: 0, stdout: /Velquin Agent Server/ },
    { args: ['--host', 'localhost', '--port', '1'], code: 1, stderr: /Invalid socket address/ },
    { args: ['--host', '::1', '--port', '1'], code: 1, stderr: /Invalid socket address/ },
    { args: [], env: { SERVER_PORT: 'abc' }, code: 2 },
    { args: ['--port', '70000'], code: 2 },
    { args: ['--no-such-option'], code: 2 },
    { args: [], env: { SERVER_RELOAD: 'TRUE' }, code: 2 },
  ];
  for (const c of cases) {
    const r = await runToEnd(c.args, c.env);
    assert.equal(r.code, c.code, `${c.args} ${JSON.stringify(c.env)}: ${r.stdout}${r.stderr}`);
    if (c.stdout) assert.match(r.stdout, c.stdout);
    if (c.stderr) assert.match(r.stderr, c.stderr);
  }
});

test('a port already in use ends the server with status 1 and "Server error: "', async () => {
  const blocker = createServer();
  await new Promise((ok) => blocker.listen(0, '127.0.0.1', ok));
  const { port } = blocker.address();
  const r = await runToEnd(['--host', '127.0.0.1', '--port', String(port)]);
  blocker.close();
  assert.equal(r.code, 1);
  assert.match(r.stderr, /Server error: /);
});

test('the server ends with status 0 when its parent process exits', async () => {
  const port = await freePort();
  // A shell parent that starts the server in the background, prints its pid and exits.
  const script = `"${serverBin}" --host 127.0.0.1 --port ${port} >/dev/null 2>&1 & echo $!
    for i in $(seq 300); do curl -sf http://127.0.0.1:${port}/health >/dev/null && break; sleep 0.1; done`;
  const parent = spawn('bash', ['-c', script], {
    env: { ...process.env, CONFIG_FILE: join(repoRoot, 'chat_ai', 'config', 'server.yaml'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let pidText = '';
  parent.stdout.on('data', (d) => (pidText += d));
  await new Promise((ok) => parent.on('exit', ok));
  const pid = Number(pidText.trim());
  assert.ok(pid > 0);
  const deadline = Date.now() + 10000;
  let alive = true;
  while (alive && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
    try { process.kill(pid, 0); } catch { alive = false; }
  }
  if (alive) process.kill(pid, 'SIGKILL');
  assert.equal(alive, false, 'server still running 10 s after its parent exited');
});
