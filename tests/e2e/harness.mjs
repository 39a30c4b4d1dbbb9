// Starts the built server binary on a free loopback port with a private HOME
// and working folder, and stops it afterwards.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const serverBin = process.env.VQ_SERVER_BIN ?? join(repoRoot, 'build', 'test', 'src', 'vq-server');

export async function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

// Runs one statement with the sqlite3 program. The server may be writing the
// same file meanwhile, so it waits out locks like any second writer would.
export const sqlite = (db, sql) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, sql], { encoding: 'utf8' }).trim();

// Whether a process still exists (a zombie counts as existing).
export const pidAlive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// Runs the binary to completion (for options that end it at once).
export function runToEnd(args, env = {}, timeoutMs = 20000) {
  const home = mkdtempSync(join(tmpdir(), 'vq-e2e-'));
  return new Promise((ok) => {
    const child = spawn(serverBin, args, {
      cwd: home,
      env: baseEnv(home, env),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
      ok({ code, signal, stdout, stderr });
    });
  });
}

export function baseEnv(home, extra) {
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    CONFIG_FILE: join(repoRoot, 'chat_ai', 'config', 'server.yaml'),
    // A server ends by design with its process-wide services still held;
    // leak reports at exit say nothing about a long-running server.
    ASAN_OPTIONS: 'detect_leaks=0',
    // Tests stay on loopback: the price list comes from a port nobody serves.
    PRICING_LIST_URL: 'http://127.0.0.1:9/model_prices.json',
    // So do a coding agent's missing profile files (and, following it, the
    // delivery address): the object storage's default is a host on the
    // internet, and a download hanging there stalls each turn for 10 s.
    OBJECT_STORAGE_PUBLIC_URL: 'http://127.0.0.1:9',
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '',
    ...extra,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  return env;
}

// Servers still running when the test process ends (a failed test that never
// reached its stop) are killed, so no orphan outlives the run.
const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// A running server; `url(path)` addresses it, `stop()` ends it and reports how.
// `bin` runs another build; `wrapper` is a command line the server is run
// under (its last word is followed by the server's path and arguments).
export async function startServer({ env = {}, args = [], host = '127.0.0.1', bin = serverBin, wrapper = [] } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vq-e2e-'));
  const port = await freePort();
  const command = [...wrapper, bin, '--host', host, '--port', String(port), ...args];
  const child = spawn(command[0], command.slice(1), {
    cwd: home,
    env: baseEnv(home, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  live.add(child);
  const exited = new Promise((ok) =>
    child.on('exit', (code, signal) => {
      live.delete(child);
      ok({ code, signal });
    }),
  );

  const base = `http://${host}:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      const r = await fetch(`${base}/health`);
      if (r.ok) break;
    } catch {}
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`server did not come up:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    home,
    port,
    child,
    exited,
    url: (path) => `${base}${path}`,
    output: () => output,
    async stop() {
      if (child.exitCode === null) child.kill('SIGINT');
      // A server stuck in its shutdown must not hold the whole run.
      const kill = setTimeout(() => child.kill('SIGKILL'), 20000);
      const result = await exited;
      clearTimeout(kill);
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}
