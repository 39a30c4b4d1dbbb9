// Terminal throughput and keystroke echo over /ws/terminal.
//   node bench/terminal_bench.mjs [server binary]   (default: build/release/src/vq-server)
// 1. `cat` of a 50 MB file into a local pseudo-terminal (python's pty module
//    reading the master side) gives the baseline rate.
// 2. The same `cat` in a bash reached through the WebSocket: bytes of output
//    messages until an end marker, over the time taken. Passes when it is at
//    least half the baseline rate.
// 3. Keystroke echo: one character typed at a time into bash's line editor,
//    the time until its echo arrives; median and 99th percentile reported.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const WebSocket = createRequire(join(root, 'tests', 'package.json'))('ws');
const bin = resolve(process.argv[2] ?? process.env.VQ_SERVER_BIN ?? join(root, 'build', 'release', 'src', 'vq-server'));
const work = mkdtempSync(join(tmpdir(), 'vq-term-bench-'));
const file = join(work, 'data.txt');

// 50 MB of printable lines.
const line = 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n';
writeFileSync(file, line.repeat(Math.ceil((50 * 1024 * 1024) / line.length)));

function localPty() {
  const py = `
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("cat", ["cat", sys.argv[1]])
t0 = time.monotonic(); n = 0
while True:
    try:
        b = os.read(fd, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
os.waitpid(pid, 0)
print(n, time.monotonic() - t0)
`;
  const r = spawnSync('python3', ['-c', py, file], { encoding: 'utf8' });
  const [bytes, secs] = r.stdout.trim().split(' ').map(Number);
  return { bytes, secs };
}

async function startServer() {
  const port = await new Promise((ok) => {
    const s = require('node:net').createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
  const child = spawn(bin, ['--host', '127.0.0.1', '--port', String(port)], {
    cwd: work,
    env: {
      PATH: process.env.PATH,
      HOME: work,
      CONFIG_FILE: join(root, 'chat_ai', 'config', 'server.yaml'),
      TERMINAL_SHELL: '/bin/bash',
      RUST_LOG: 'warn',
      ASAN_OPTIONS: 'detect_leaks=0',
    },
    stdio: 'ignore',
  });
  for (let i = 0; i < 300; i++) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) return { child, port };
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not start');
}
const require = createRequire(import.meta.url);

async function main() {
  const base = localPty();
  const { child, port } = await startServer();
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/terminal`);
    await new Promise((ok, fail) => (ws.once('open', ok), ws.once('error', fail)));
    let onMessage = () => {};
    ws.on('message', (d) => onMessage(JSON.parse(d.toString())));
    const until = (pred) => new Promise((ok) => (onMessage = (m) => pred(m) && ok(m)));

    const status = until((m) => m.type === 'status');
    ws.send(JSON.stringify({ type: 'init', data: { workspace_path: work, cols: 200, rows: 50 } }));
    await status;
    await new Promise((r) => setTimeout(r, 300));

    // Throughput: count output bytes from the start of cat to the marker.
    let bytes = 0;
    let messages = 0;
    let tail = '';
    const done = until((m) => {
      if (m.type !== 'output') return false;
      messages += 1;
      bytes += Buffer.byteLength(m.data);
      tail = (tail + m.data).slice(-64);
      return tail.includes('END-OF-CAT-7');
    });
    const t0 = performance.now();
    ws.send(JSON.stringify({ type: 'input', data: `cat ${file}; echo END-OF-CAT-$((3+4))\r` }));
    await done;
    const secs = (performance.now() - t0) / 1000;

    // Echo round trips, one key at a time.
    await new Promise((r) => setTimeout(r, 300));
    const rtts = [];
    for (let i = 0; i < 200; i++) {
      const echoed = until((m) => m.type === 'output' && m.data.includes('k'));
      const s = performance.now();
      ws.send(JSON.stringify({ type: 'input', data: 'k' }));
      await echoed;
      rtts.push(performance.now() - s);
    }
    ws.send(JSON.stringify({ type: 'input', data: '\x15exit\r' }));
    ws.close();
    rtts.sort((a, b) => a - b);

    const baseRate = base.bytes / base.secs / 1e6;
    const wsRate = bytes / secs / 1e6;
    console.log(`local pty: ${base.bytes} bytes in ${base.secs.toFixed(3)} s = ${baseRate.toFixed(1)} MB/s`);
    console.log(`websocket: ${bytes} bytes in ${secs.toFixed(3)} s = ${wsRate.toFixed(1)} MB/s (${((100 * wsRate) / baseRate).toFixed(0)}% of local, need 50%)`);
    console.log(`output messages: ${messages}, ${(bytes / messages / 1024).toFixed(1)} KiB on average`);
    console.log(`keystroke echo: median ${rtts[100].toFixed(2)} ms, p99 ${rtts[197].toFixed(2)} ms over ${rtts.length} keys`);
    process.exitCode = wsRate >= baseRate / 2 ? 0 : 1;
  } finally {
    const exited = new Promise((ok) => child.once('exit', ok));
    child.kill('SIGINT');
    await exited;
    rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  }
}

await main();
