// File endpoints against the running binary: uploads with curl -F, the
// 100 MiB body limit, and downloads framed by their length.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, openSync, ftruncateSync, closeSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startServer } from './harness.mjs';

const run = promisify(execFile);
const LIMIT = 104_857_600;

async function withProject(fn) {
  const base = mkdtempSync(join(tmpdir(), 'vq-files-e2e-'));
  mkdirSync(join(base, 'proj'));
  const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base } });
  try {
    await fn({ base, project: join(base, 'proj'), url: (p) => srv.url(`/api/coding/projects/p1${p}`) });
  } finally {
    await srv.stop();
    rmSync(base, { recursive: true, force: true });
  }
}

// curl's status line, then its body.
async function curl(args) {
  const { stdout } = await run('curl', ['-s', '-w', '\n%{http_code}', '-H', 'X-Project-Dir-Name: proj', ...args], {
    maxBuffer: 64 * 1024 * 1024,
  });
  const cut = stdout.lastIndexOf('\n');
  return { status: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) };
}

test('curl -F uploads one file, then several, and reports each', async () => {
  await withProject(async ({ base, project, url }) => {
    const bytes = Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 31) & 0xff));
    writeFileSync(join(base, 'données.bin'), bytes);
    let r = await curl(['-F', `files=@${join(base, 'données.bin')}`, '-F', 'file_paths=assets/données.bin', url('/file-upload')]);
    assert.equal(r.status, 200, r.body);
    assert.equal(
      r.body,
      '{"success":true,"fileName":"données.bin","filePath":"assets/données.bin","size":70000,' +
        '"message":"File \'données.bin\' uploaded successfully","overwritten":false}',
    );
    assert.deepEqual(readFileSync(join(project, 'assets/données.bin')), bytes);

    writeFileSync(join(base, 'a.txt'), 'a');
    writeFileSync(join(base, 'b.txt'), 'bb');
    r = await curl([
      '-F', `files=@${join(base, 'a.txt')}`,
      '-F', `files=@${join(base, 'b.txt')}`,
      '-F', 'file_paths=["a.txt","nested/b.txt"]',
      url('/file-upload'),
    ]);
    assert.equal(r.status, 200, r.body);
    const batch = JSON.parse(r.body);
    assert.deepEqual([batch.total, batch.succeeded, batch.failed, batch.totalSize], [2, 2, 0, 3]);
    assert.equal(readFileSync(join(project, 'nested/b.txt'), 'utf8'), 'bb');

    r = await curl(['-F', `files=@${join(base, 'a.txt')}`, '-F', 'file_paths=a.txt', url('/file-upload')]);
    assert.equal(r.status, 400);
    assert.equal(r.body, 'File already exists. Set overwrite=true to replace it.');

    r = await curl(['-H', 'Content-Type: text/plain', '--data-binary', 'x', url('/file-upload')]);
    assert.equal(r.status, 400);
    assert.equal(r.body, 'Invalid `boundary` for `multipart/form-data` request');
  });
});

// A multipart body of exactly `total` bytes holding one file.
function bodyOfSize(path, total) {
  const head = Buffer.from('--B\r\nContent-Disposition: form-data; name="file_paths"\r\n\r\nbig.bin\r\n' +
    '--B\r\nContent-Disposition: form-data; name="files"; filename="big.bin"\r\n\r\n');
  const tail = Buffer.from('\r\n--B--\r\n');
  const fd = openSync(path, 'w');
  writeSync(fd, head);
  ftruncateSync(fd, total - tail.length);
  writeSync(fd, tail, 0, tail.length, total - tail.length);
  closeSync(fd);
  return total - head.length - tail.length;
}

test('the upload body limit is 100 MiB exactly', async () => {
  await withProject(async ({ base, project, url }) => {
    const dataSize = bodyOfSize(join(base, 'body'), LIMIT);
    let r = await curl(['-H', 'Content-Type: multipart/form-data; boundary=B', '--data-binary', `@${join(base, 'body')}`, url('/file-upload')]);
    assert.equal(r.status, 200, r.body);
    assert.equal(JSON.parse(r.body).size, dataSize);

    bodyOfSize(join(base, 'body'), LIMIT + 1);
    r = await curl(['-H', 'Content-Type: multipart/form-data; boundary=B', '--data-binary', `@${join(base, 'body')}`, url('/file-upload')]);
    assert.equal(r.status, 400);
    assert.equal(r.body, 'Failed to read file data: request body exceeds the limit of 104857600 bytes');
    assert.equal(readFileSync(join(project, 'big.bin')).length, dataSize, 'the first upload stays as it was');
  });
});

test('downloads carry their length and exact bytes', async () => {
  await withProject(async ({ base, project, url }) => {
    mkdirSync(join(project, 'src'));
    const bytes = Buffer.alloc(300_000, 7);
    writeFileSync(join(project, 'src', 'blob.pdf'), bytes);
    const headers = { 'X-Project-Dir-Name': 'proj' };
    let r = await fetch(url('/file-raw?file_path=src/blob.pdf'), { headers });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-length'), '300000');
    assert.equal(r.headers.get('transfer-encoding'), null);
    assert.equal(r.headers.get('content-type'), 'application/pdf');
    assert.deepEqual(Buffer.from(await r.arrayBuffer()), bytes);

    r = await fetch(url('/folder-download?folder_path=src'), { headers });
    assert.equal(r.status, 200);
    const zip = Buffer.from(await r.arrayBuffer());
    assert.equal(Number(r.headers.get('content-length')), zip.length);
    writeFileSync(join(base, 'src.zip'), zip);
    const { stdout } = await run('unzip', ['-l', join(base, 'src.zip')]);
    assert.match(stdout, /300000 .* src\/blob\.pdf/);
  });
});
