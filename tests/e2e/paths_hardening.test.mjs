// Hostile use of the running binary: a link swapped back and forth while
// requests go through it, NUL bytes in paths and commit messages, parallel
// commits, and combined searches asking for more than they may build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  closeSync, constants, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

async function withProject(env, fn) {
  const base = mkdtempSync(join(tmpdir(), 'vq-harden-e2e-'));
  mkdirSync(join(base, 'proj'));
  const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base, ...env } });
  const headers = { 'X-Project-Dir-Name': 'proj', 'Content-Type': 'application/json' };
  const call = (method, path, body) =>
    fetch(srv.url(`/api/coding/projects/p1${path}`), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  try {
    await fn({ base, project: join(base, 'proj'), call, srv });
  } finally {
    await srv.stop();
    rmSync(base, { recursive: true, force: true });
  }
}

// Swaps `link` between a folder inside and a folder outside, atomically,
// as fast as it can until killed.
function startSwapper(link, inside, outside) {
  const script = `
import os, sys
link, inside, outside = sys.argv[1:4]
tmp = link + '.tmp'
evil = False
while True:
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(outside if evil else inside, tmp)
    os.rename(tmp, link)
    evil = not evil
`;
  return spawn('python3', ['-c', script, link, inside, outside], { stdio: 'ignore' });
}

test('a link swapped in between check and use never leads outside the project', async () => {
  await withProject({}, async ({ base, project, call }) => {
    const outside = join(base, 'outside');
    mkdirSync(outside);
    writeFileSync(join(outside, 'secret.txt'), 'SECRET');
    writeFileSync(join(outside, 'marker-outside.txt'), 'M');
    mkdirSync(join(project, 'inner'));
    writeFileSync(join(project, 'inner', 'secret.txt'), 'inner');
    symlinkSync('inner', join(project, 'swap'));
    const swapper = startSwapper(join(project, 'swap'), 'inner', outside);
    try {
      let readInside = 0;
      for (let i = 0; i < 150; i++) {
        const answers = await Promise.all([
          call('GET', '/file-content?file_path=swap/secret.txt'),
          call('GET', '/file-raw?file_path=swap/secret.txt'),
          call('POST', '/file-content?file_path=swap/secret.txt', { file_content: 'inner' }),
          call('POST', '/files/create?file_path=swap/made.txt&content=x&overwrite=true'),
          call('GET', '/file-tree-lazy?parent_path=swap'),
        ]);
        const [content, raw, , , lazy] = answers;
        const contentBody = await content.text();
        if (content.status === 200) {
          assert.equal(JSON.parse(contentBody).content, 'inner');
          readInside++;
        }
        const rawBody = await raw.text();
        if (raw.status === 200) assert.equal(rawBody, 'inner');
        const lazyBody = await lazy.text();
        if (lazy.status === 200) assert.doesNotMatch(lazyBody, /marker-outside/);
        for (const a of answers.slice(2)) await a.arrayBuffer().catch(() => {});
        if (i % 10 === 0) await call('DELETE', '/files/delete?file_path=swap/made.txt').then((r) => r.text());
      }
      assert.ok(readInside > 0, 'some reads went through the inside folder');
      assert.equal(swapper.exitCode, null, 'the swapper kept swapping');
    } finally {
      swapper.kill('SIGKILL');
    }
    assert.equal(readFileSync(join(outside, 'secret.txt'), 'utf8'), 'SECRET');
    assert.deepEqual(readdirSync(outside).sort(), ['marker-outside.txt', 'secret.txt']);
  });
});

test('a NUL byte in a path or name is refused with 400', async () => {
  await withProject({}, async ({ project, call }) => {
    writeFileSync(join(project, 'a.txt'), 'a');
    const cases = [
      ['GET', '/file-content?file_path=a.txt%00.png'],
      ['GET', '/file-raw?file_path=a.txt%00.png'],
      ['POST', '/files/create?file_path=b.txt%00.png&content=x'],
      ['POST', '/folders/create?folder_path=d%00e'],
      ['DELETE', '/files/delete?file_path=a.txt%00.png'],
      ['DELETE', '/path/a.txt%00.png'],
      ['PATCH', '/path/a.txt?new_path=c.txt%00.png'],
    ];
    for (const [method, path] of cases) {
      const r = await call(method, path);
      assert.equal(r.status, 400, `${method} ${path}: ${await r.text()}`);
    }
    const nulBody = await call('POST', '/file-content?file_path=q.txt%00', { file_content: 'x' });
    assert.equal(nulBody.status, 400);
    assert.deepEqual(readdirSync(project).sort(), ['a.txt']);
  });
});

for (const backend of ['command', 'libgit2']) {
  test(`parallel commits are serialised and a NUL in the message is refused (${backend})`, async () => {
    await withProject({ GIT_BACKEND: backend }, async ({ project, call }) => {
      const git = (...args) => execFileSync('git', ['-C', project, ...args], { stdio: 'pipe' });
      git('init', '-q');
      git('config', 'user.email', 't@example.com');
      git('config', 'user.name', 'T');
      const rounds = 3;
      for (let round = 0; round < rounds; round++) {
        for (let i = 0; i < 6; i++) writeFileSync(join(project, `f${round}_${i}.txt`), `${round}${i}`);
        const answers = await Promise.all(
          Array.from({ length: 6 }, (_, i) => call('POST', '/commit', { message: `c${round}-${i}` }).then((r) => r.json())),
        );
        for (const a of answers) assert.doesNotMatch(JSON.stringify(a), /lock/i);
        assert.ok(answers.some((a) => a.success), JSON.stringify(answers));
      }
      const before = git('rev-list', '--all', '--count').toString();
      const nul = await call('POST', '/commit', { message: 'ok\u0000hidden' }).then((r) => r.json());
      assert.equal(nul.success, false);
      assert.match(nul.error, /nul byte/);
      assert.equal(git('rev-list', '--all', '--count').toString(), before);
    });
  });
}

test('combined searches stop at 10,000 results per search and say the answer is partial', async () => {
  await withProject({}, async ({ project, call }) => {
    mkdirSync(join(project, 'many'));
    for (let i = 0; i < 10_050; i++) writeFileSync(join(project, 'many', `hit${i}.txt`), '');
    for (const path of ['/search', '/unified-search-v2']) {
      const r = await call('POST', path, { query: 'hit', searchTypes: ['files'], maxResults: 1_000_000 });
      assert.equal(r.status, 200);
      const body = await r.json();
      assert.equal(body.results.files.length, 10_000, path);
      assert.equal(body.isPartialResult, true, path);
      const small = await call('POST', path, { query: 'hit', searchTypes: ['files'], maxResults: 5 }).then((x) => x.json());
      assert.equal(small.results.files.length, 5);
      assert.equal(small.isPartialResult, undefined);
    }
    assert.ok(existsSync(join(project, 'many')));
  });
});

// A FIFO any agent command can make: every route that would open it answers
// at once with a 400 that says why, so no blocking worker is held and the
// server keeps serving. A legal name of 220 bytes copies like any other.
test('a FIFO in a project is refused at once and a long name is copied', async () => {
  await withProject({}, async ({ base, project, call, srv }) => {
    const fifo = join(project, 'pipe');
    execFileSync('mkfifo', [fifo]);
    writeFileSync(join(project, 'plain.txt'), 'plain');
    const long = 'L'.repeat(220);
    writeFileSync(join(project, long), 'long');
    mkdirSync(join(base, 'other'));
    const within = { signal: AbortSignal.timeout(15000) };
    const copy = (source, target) =>
      fetch(srv.url('/api/coding/projects/p1/copy-to/p2?user_id=u'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ source_full_path: source, target_full_path: target }),
        ...within,
      });
    try {
      const copies = await Promise.all(
        Array.from({ length: 40 }, (_, i) => copy(fifo, join(base, 'other', `pipe${i}`))),
      );
      for (const r of copies) {
        assert.equal(r.status, 400);
        assert.equal(await r.text(), `Source is neither a regular file nor a directory: "${fifo}"`);
      }
      for (const route of ['/file-content?file_path=pipe', '/file-raw?file_path=pipe']) {
        const r = await fetch(srv.url(`/api/coding/projects/p1${route}`), {
          headers: { 'X-Project-Dir-Name': 'proj' },
          ...within,
        });
        assert.equal(r.status, 400, route);
        assert.equal(await r.text(), `Path is neither a regular file nor directory: ${fifo}`, route);
      }
      assert.equal((await fetch(srv.url('/health'), within)).status, 200);
      const read = await call('GET', '/file-content?file_path=plain.txt');
      assert.equal(read.status, 200);
      assert.equal(JSON.parse(await read.text()).content, 'plain');

      const copied = await copy(join(project, long), join(base, 'other', long));
      assert.equal(copied.status, 200, await copied.clone().text());
      assert.equal(readFileSync(join(base, 'other', long), 'utf8'), 'long');
      assert.deepEqual(readdirSync(join(base, 'other')), [long]);
    } finally {
      // Lets go of any request still blocked on the FIFO, so a failure ends.
      const partner = openSync(fifo, constants.O_RDWR | constants.O_NONBLOCK);
      await new Promise((r) => setTimeout(r, 200));
      closeSync(partner);
    }
  });
});
