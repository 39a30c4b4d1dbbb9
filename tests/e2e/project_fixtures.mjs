// Real outside components for the project endpoints, all on loopback: a file
// server over HTTP and over HTTPS (its certificate added to a trust store the
// server is pointed at), an S3-compatible object store (s3rver), a git daemon,
// and ZIP archives built with Python's zipfile (which can also write the
// unsafe entries a hostile archive would hold).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { freePort } from './harness.mjs';

const require = createRequire(import.meta.url);

// entries: [[name, text]] plus {symlink: [name, target]} objects.
export function makeZip(path, entries) {
  const script = `
import json, sys, zipfile, stat
entries = json.loads(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for e in entries:
        if isinstance(e, dict):
            info = zipfile.ZipInfo(e['symlink'][0])
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, e['symlink'][1])
        else:
            z.writestr(e[0], e[1])
`;
  execFileSync('python3', ['-c', script, path, JSON.stringify(entries)]);
  return readFileSync(path);
}

function serveFiles(files, handler) {
  return (req, res) => {
    const body = files.get(decodeURIComponent(req.url.split('?')[0]));
    if (body === undefined) {
      res.writeHead(404).end('missing');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(body);
  };
}

// files: Map from URL path to body; both servers serve the same map.
export async function startFileServers(dir, files) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const system = ['/etc/ssl/certs/ca-certificates.crt'].filter(existsSync).map((p) => readFileSync(p, 'utf8')).join('');
  const trustStore = join(dir, 'trust.pem');
  writeFileSync(trustStore, system + readFileSync(cert, 'utf8'));
  const http = createHttp(serveFiles(files));
  const https = createHttps({ key: readFileSync(key), cert: readFileSync(cert) }, serveFiles(files));
  await new Promise((ok) => http.listen(0, '127.0.0.1', ok));
  await new Promise((ok) => https.listen(0, '127.0.0.1', ok));
  return {
    trustStore,
    http: `http://127.0.0.1:${http.address().port}`,
    https: `https://127.0.0.1:${https.address().port}`,
    close: () => Promise.all([new Promise((ok) => http.close(ok)), new Promise((ok) => https.close(ok))]),
  };
}

export async function startObjectStore(dir, bucket) {
  const S3rver = require('s3rver');
  const port = await freePort();
  const server = new S3rver({ address: '127.0.0.1', port, silent: true, directory: join(dir, 's3'),
    configureBuckets: [{ name: bucket }] });
  await server.run();
  const endpoint = `http://127.0.0.1:${port}`;
  return {
    endpoint,
    // Unsigned writes are accepted; reads by the server are signed.
    put: async (key, body) => {
      const r = await fetch(`${endpoint}/${bucket}/${key}`, { method: 'PUT', body });
      if (!r.ok) throw new Error(`put ${key}: ${r.status}`);
    },
    close: () => server.close(),
  };
}

export function git(cwd, ...args) {
  // The machine's own git settings play no part (a global excludes file
  // that ignores .velquin/ would leave a fixture's commit empty).
  return execFileSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t' } });
}

// A bare repository with one commit on `main` holding `files`.
export function makeBareRepo(dir, name, files) {
  const work = join(dir, `${name}-work`);
  mkdirSync(work, { recursive: true });
  git(work, 'init', '-q', '-b', 'main');
  for (const [file, text] of Object.entries(files)) writeFileSync(join(work, file), text);
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'first');
  const bare = join(dir, 'repos', `${name}.git`);
  mkdirSync(join(dir, 'repos'), { recursive: true });
  git(dir, 'clone', '-q', '--bare', work, bare);
  return bare;
}

// `probe`: a repository under `root` whose listing shows the daemon is up.
export async function startGitDaemon(root, probe) {
  const port = await freePort();
  const child = spawn('git', ['daemon', '--reuseaddr', '--export-all', '--listen=127.0.0.1', `--port=${port}`,
    `--base-path=${root}`, root], { stdio: 'ignore' });
  const url = (name) => `git://127.0.0.1:${port}/${name}`;
  for (let i = 0; i < 200; i++) {
    try {
      execFileSync('git', ['ls-remote', url(probe)], { stdio: 'ignore' });
      break;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return { url, close: () => child.kill() };
}

// Git's smart HTTP protocol (git http-backend) behind Basic authentication:
// only `user` with `password` may read the repositories under `root`.
export async function startAuthGitServer(root, user, password) {
  const expected = `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
  const seen = [];
  const server = createHttp((req, res) => {
    seen.push(req.url);
    if (req.headers.authorization !== expected) {
      res.writeHead(401, { 'WWW-Authenticate': 'Basic realm="git"' }).end();
      return;
    }
    const [path, query = ''] = req.url.split('?');
    const cgi = spawn('git', ['http-backend'], {
      env: { ...process.env, GIT_PROJECT_ROOT: root, GIT_HTTP_EXPORT_ALL: '1', PATH_INFO: path,
        QUERY_STRING: query, REQUEST_METHOD: req.method, CONTENT_TYPE: req.headers['content-type'] ?? '',
        REMOTE_USER: user, GIT_CONFIG_NOSYSTEM: '1' },
    });
    req.pipe(cgi.stdin);
    let head = Buffer.alloc(0);
    let headerDone = false;
    cgi.stdout.on('data', (chunk) => {
      if (headerDone) return res.write(chunk);
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      headerDone = true;
      let status = 200;
      const headers = {};
      for (const line of head.subarray(0, end).toString().split('\r\n')) {
        const i = line.indexOf(':');
        const name = line.slice(0, i).trim();
        const value = line.slice(i + 1).trim();
        if (name.toLowerCase() === 'status') status = parseInt(value, 10);
        else headers[name] = value;
      }
      res.writeHead(status, headers);
      res.write(head.subarray(end + 4));
    });
    cgi.on('close', () => res.end());
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: (name) => `http://127.0.0.1:${server.address().port}/${name}`, seen, close: () => new Promise((ok) => server.close(ok)) };
}
