// A stand-in for the cloud chat-socket service, written with the `ws`
// package over TLS with a fresh self-signed certificate: it records the
// connection query and every frame, can refuse upgrades with a status, and
// keeps the TLS key-log lines of its side for comparison with the client's.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');

export function selfSignedCertificate(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=chat-socket.test'], { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert) };
}

// A connection as the service sees it: its query, its frames, and waiting
// for the next frame that matches.
class Peer {
  constructor(socket, url) {
    this.socket = socket;
    this.query = new URL(url, 'https://x').searchParams;
    this.rawQuery = url.slice(url.indexOf('?') + 1);
    this.frames = [];
    this.waiters = [];
    this.closed = new Promise((ok) => socket.on('close', ok));
    socket.on('message', (data, binary) => {
      const frame = { at: Date.now(), message: JSON.parse(data.toString()), binary };
      this.frames.push(frame);
      this.waiters = this.waiters.filter((w) => !(w.match(frame.message) && (w.ok(frame), true)));
    });
  }
  next(match, timeoutMs = 15000) {
    const seen = this.frames.find((f) => match(f.message) && !f.taken);
    if (seen) {
      seen.taken = true;
      return Promise.resolve(seen);
    }
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error('no matching frame')), timeoutMs);
      this.waiters.push({ match, ok: (f) => { clearTimeout(timer); f.taken = true; ok(f); } });
    });
  }
  send(message) {
    this.socket.send(JSON.stringify(message));
  }
}

export async function startChatSocketService(tls) {
  const serverKeyLog = [];
  const https = createServer(tls);
  https.on('keylog', (line) => serverKeyLog.push(line.toString().trim()));
  const wss = new WebSocketServer({ noServer: true });
  const peers = [];
  const upgrades = [];
  const refusals = [];  // statuses to answer the next upgrades with
  let arrivals = [];
  https.on('upgrade', (req, socket, head) => {
    upgrades.push({ at: Date.now(), url: req.url });
    const status = refusals.shift();
    if (status) {
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const peer = new Peer(ws, req.url);
      peers.push(peer);
      for (const wake of arrivals) wake(peer);
      arrivals = [];
    });
  });
  await new Promise((ok) => https.listen(0, '127.0.0.1', ok));
  return {
    url: `wss://127.0.0.1:${https.address().port}/agent-ws`,
    serverKeyLog,
    upgrades,
    refuseNext: (...statuses) => refusals.push(...statuses),
    nextPeer(timeoutMs = 20000) {
      return new Promise((ok, fail) => {
        const timer = setTimeout(() => fail(new Error('no connection came')), timeoutMs);
        arrivals.push((peer) => { clearTimeout(timer); ok(peer); });
      });
    },
    close: () => new Promise((ok) => { for (const c of wss.clients) c.terminate(); https.close(ok); }),
  };
}

// A stand-in for object storage that records each signed PUT.
export async function startRecordingStorage() {
  const { createServer: createHttp } = await import('node:http');
  const puts = [];
  const server = createHttp((req, res) => {
    let size = 0;
    req.on('data', (d) => (size += d.length));
    req.on('end', () => {
      puts.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? '',
        contentType: req.headers['content-type'], size });
      res.writeHead(200).end();
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { endpoint: `http://127.0.0.1:${server.address().port}`, puts, close: () => new Promise((ok) => server.close(ok)) };
}
