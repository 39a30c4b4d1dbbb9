// The chat-socket client of the running binary against a `ws` service over
// TLS on loopback: registration, heartbeats, relayed requests and streams,
// reconnection after closes and resets, refusals, and the TLS key log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, startServer } from './harness.mjs';
import { selfSignedCertificate, startChatSocketService, startRecordingStorage } from './chat_socket_service.mjs';
import { agentRequest, scriptedGateway } from './scripted_agent_gateway.mjs';

const CLIENT_ID = 'dev &1 ü';
const INLINE_LIMIT = 5_242_880;

function configWith(dir, serviceUrl, { sslVerify = false } = {}) {
  const base = readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8');
  const section = [
    'websocket:',
    '  enabled: true',
    `  server_url: ${serviceUrl}`,
    '  client_id_env_var: VQ_TEST_DEVICE_ID',
    '  version: 1.0.0',
    '  heartbeat_interval_secs: 1',
    `  ssl_verify: ${sslVerify}`,
    '  enable_application_ping: true',
    '',
  ].join('\n');
  const replaced = base.replace(/^websocket:\n(?:  .*\n)*/m, section);
  assert.notEqual(replaced, base);
  const path = join(dir, 'server.yaml');
  writeFileSync(path, replaced);
  return path;
}

let sequence = 0;
function httpRequest(peer, path, headers = {}, extra = {}) {
  const id = `req${++sequence}`;
  peer.send({ type: 'http_request', id, trace_id: `trace-${id}`, timestamp: Date.now(),
    data: { path, request_method: 'GET', request_headers: headers, ...extra } });
  return peer.next((m) => m.id === `resp_${id}` || m.id === `err_${id}`).then((f) => f.message);
}

test('the client registers, keeps alive, relays, and reconnects until refused', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-chat-socket-'));
  const service = await startChatSocketService(selfSignedCertificate(dir));
  const storage = await startRecordingStorage();
  const gateway = await scriptedGateway();
  mkdirSync(join(dir, 'projects', 'proj'), { recursive: true });
  const blob = Buffer.alloc(INLINE_LIMIT + 1, 0x9c);
  writeFileSync(join(dir, 'projects', 'proj', 'at-limit.bin'), blob.subarray(0, INLINE_LIMIT));
  writeFileSync(join(dir, 'projects', 'proj', 'over-limit.bin'), blob);
  const keyLog = join(dir, 'keys.log');
  const firstPeer = service.nextPeer();
  const srv = await startServer({
    env: {
      CONFIG_FILE: configWith(dir, service.url),
      VQ_TEST_DEVICE_ID: `  ${CLIENT_ID}  `,
      SSLKEYLOGFILE: keyLog,
      CODING_PROJECTS_BASE_PATH: join(dir, 'projects'),
      // Reached by name so that it alone is exempt from the proxy below.
      OBJECT_STORAGE_ENDPOINT: storage.endpoint.replace('127.0.0.1', 'localhost'),
      OBJECT_STORAGE_BUCKET: 'transfers',
      OBJECT_STORAGE_SECRET_ID: 'AKIDexample',
      OBJECT_STORAGE_SECRET_KEY: 'cos-secret-key',
      OBJECT_STORAGE_PUBLIC_URL: 'https://files.example.test',
      // The agent's model, by name for the same reason.
      LITELLM_PROXY_API_BASE: gateway.url.replace('127.0.0.1', 'localhost'),
      LITELLM_PROXY_API_KEY: 'sk-gateway',
      // Relays go straight to loopback whatever proxy the machine names.
      http_proxy: 'http://127.0.0.1:9',
      HTTP_PROXY: 'http://127.0.0.1:9',
      no_proxy: 'localhost',
      NO_PROXY: 'localhost',
    },
  });
  try {
    // Registration comes first, with the id and version encoded in the query.
    const peer = await firstPeer;
    assert.equal(peer.query.get('client_id'), CLIENT_ID);
    assert.equal(peer.rawQuery, `client_id=${encodeURIComponent(CLIENT_ID)}&version=1.0.0`);
    const register = await peer.next(() => true);
    assert.equal(peer.frames[0], register);
    assert.equal(register.message.type, 'register');
    assert.match(register.message.id, /^reg_[0-9a-f]{8}$/);
    assert.match(register.message.trace_id, /^trace_registration_[0-9a-f-]{36}$/);
    assert.deepEqual(Object.keys(register.message), ['type', 'id', 'trace_id', 'timestamp', 'data']);
    const agentId = register.message.data.agent_id;
    assert.match(agentId, /^agent_[0-9a-f]{8}$/);
    assert.deepEqual(register.message.data, { agent_id: agentId, client_id: CLIENT_ID, version: '1.0.0', user_id: null,
      capabilities: ['chat', 'code_generation', 'file_operation'] });

    // Application pings every second, carrying the registered agent id.
    const ping1 = await peer.next((m) => m.type === 'ping');
    const ping2 = await peer.next((m) => m.type === 'ping');
    assert.equal(ping1.message.data.agent_id, agentId);
    assert.match(ping1.message.trace_id, /^trace_heartbeat_[0-9a-f-]{36}$/);
    const gap = ping2.at - ping1.at;
    assert.ok(gap >= 800 && gap < 2500, `ping gap ${gap} ms`);

    // A ping from the service is answered at once with the same agent id.
    peer.send({ type: 'ping', id: 'sp1', trace_id: 'st1', timestamp: 42, data: {} });
    const pong = await peer.next((m) => m.type === 'pong');
    assert.deepEqual(pong.message, { type: 'pong', id: 'pong_sp1', trace_id: 'st1', timestamp: 42, data: { agent_id: agentId } });

    // Requests to the server's own API: text, Base64 at the limit, storage beyond it.
    const health = await httpRequest(peer, '/health', { Authorization: 'Bearer do-not-log', Cookie: 'sid=do-not-log' });
    assert.equal(health.type, 'http_response');
    assert.equal(health.data.response_status, 200);
    assert.deepEqual(JSON.parse(health.data.response_body), { status: 'ok' });
    assert.equal(health.data.body_encoding, null);

    const project = { 'X-Project-Dir-Name': 'proj' };
    const atLimit = await httpRequest(peer, '/api/coding/projects/p1/file-raw?file_path=at-limit.bin', project);
    assert.equal(atLimit.data.body_encoding, 'base64');
    assert.ok(Buffer.from(atLimit.data.response_body, 'base64').equals(blob.subarray(0, INLINE_LIMIT)));
    const overLimit = await httpRequest(peer, '/api/coding/projects/p1/file-raw?file_path=over-limit.bin', project);
    assert.equal(overLimit.data.body_encoding, 'oss');
    assert.equal(overLimit.data.response_body, null);
    assert.equal(storage.puts.length, 1);
    const put = storage.puts[0];
    assert.equal(put.method, 'PUT');
    assert.equal(put.size, INLINE_LIMIT + 1);
    assert.equal(put.contentType, 'application/octet-stream');
    assert.match(put.path, new RegExp(`^/transfers/VQbot/websocket-transfers/${overLimit.trace_id}/[0-9a-f-]{36}\\.bin$`));
    assert.match(put.authorization, /^AWS4-HMAC-SHA256 Credential=AKIDexample\//);
    assert.equal(overLimit.data.body_oss_url, `https://files.example.test${put.path.slice('/transfers'.length)}`);

    // Whatever the trace id, the URL handed back names the object stored, as
    // a URL client reads it: its folder stays one segment of its own.
    for (const traceId of ['.', '..', '', 'a/b', '%2e', 'trace-ordinary']) {
      const id = `req${++sequence}`;
      peer.send({ type: 'http_request', id, trace_id: traceId, timestamp: Date.now(),
        data: { path: '/api/coding/projects/p1/file-raw?file_path=over-limit.bin', request_method: 'GET', request_headers: project } });
      const reply = (await peer.next((m) => m.id === `resp_${id}` || m.id === `err_${id}`)).message;
      assert.equal(reply.data.body_encoding, 'oss', JSON.stringify(traceId));
      assert.equal(reply.trace_id, traceId);
      const stored = storage.puts.at(-1).path.slice('/transfers'.length);
      const url = new URL(reply.data.body_oss_url);
      assert.equal(url.pathname, stored, `trace id ${JSON.stringify(traceId)}: ${reply.data.body_oss_url}`);
      const segments = url.pathname.split('/');
      assert.equal(segments.length, 5, url.pathname);
      assert.deepEqual(segments.slice(0, 3), ['', 'VQbot', 'websocket-transfers']);
      assert.ok(!['', '.', '..'].includes(decodeURIComponent(segments[3])), url.pathname);
      assert.match(segments[4], /^[0-9a-f-]{36}\.bin$/);
      if (traceId === 'trace-ordinary') assert.equal(segments[3], traceId);
    }

    const escaped = await httpRequest(peer, 'api/x');
    assert.equal(escaped.type, 'error');
    assert.deepEqual(escaped.data, { error_code: 'HTTP_REQUEST_FAILED', error_message: 'HTTP forwarding request failed' });

    // Many requests at once: each answered exactly once.
    const many = await Promise.all(Array.from({ length: 20 }, () => httpRequest(peer, '/health')));
    assert.equal(new Set(many.map((m) => m.id)).size, 20);
    assert.ok(many.every((m) => m.type === 'http_response'));

    // A stream that does not exist ends in an error, not a success.
    peer.send({ type: 'chat_stream', id: 'cs1', trace_id: 'ct1', timestamp: 1, data: { connection_id: 'no-such-run' } });
    const streamEnd = await peer.next((m) => m.id === 'err_cs1' || m.id === 'complete_cs1');
    assert.equal(streamEnd.message.type, 'error');
    assert.equal(streamEnd.message.data.error_code, 'CHAT_STREAM_FAILED');

    // An agent run started through the relay, then followed line by line.
    const started = await httpRequest(peer, '/api/agent/sse/request', { 'Content-Type': 'application/json' }, {
      request_method: 'POST', request_body: JSON.stringify(agentRequest('relayed', join(dir, 'projects', 'proj'))) });
    assert.equal(started.data.response_status, 200, started.data.response_body);
    const { connection_id: runId } = JSON.parse(started.data.response_body);
    peer.send({ type: 'chat_stream', id: 'cs2', trace_id: 'ct2', timestamp: 2, data: { connection_id: runId } });
    const runEnd = await peer.next((m) => m.id === 'err_cs2' || m.id === 'complete_cs2', 30000);
    assert.deepEqual(runEnd.message.data, { status: 'success', total_chunks: runEnd.message.data.total_chunks });
    const chunks = peer.frames.filter((f) => f.message.type === 'chat_stream_chunk' && f.message.id.startsWith('chunk_cs2_'));
    assert.equal(chunks.length, runEnd.message.data.total_chunks);
    assert.deepEqual(chunks.map((f) => f.message.id), chunks.map((_, i) => `chunk_cs2_${i}`), 'chunks out of order');
    assert.ok(peer.frames.indexOf(chunks.at(-1)) < peer.frames.indexOf(runEnd), 'a chunk came after chat_complete');
    assert.ok(chunks.every((f) => f.message.trace_id === 'ct2'));
    // The lines are the run's SSE text: each event line followed by its data line.
    const lines = chunks.map((f) => f.message.data);
    const events = [];
    for (let i = 0; i < lines.length; i++) {
      const name = /^event: ?(.*)$/.exec(lines[i])?.[1];
      if (name === undefined) continue;
      assert.match(lines[i + 1] ?? '', /^data: ?\{/, `event ${name} without its data line`);
      events.push([name, JSON.parse(lines[i + 1].replace(/^data: ?/, ''))]);
    }
    const order = events.map(([n]) => n);
    assert.equal(order[0], 'system_alert', lines.join('\n'));
    assert.equal(events[0][1].data.content.event, 'connected');
    assert.deepEqual(order.slice(-2), ['end_conversation', 'done'], order.join(','));
    assert.match(lines.at(-1), /^data: /);
    const answer = events.filter(([n]) => n === 'streaming_message').map(([, d]) => d.data.chunk ?? d.data.content ?? '');
    assert.match(answer.join(''), /All done here\./);

    const sentIds = peer.frames.map((f) => f.message.id);
    assert.equal(new Set(sentIds).size, sentIds.length, 'a frame was sent twice');

    // A normal close: back at once with a new agent id.
    const second = service.nextPeer();
    peer.socket.close(1001, 'bye');
    const peer2 = await second;
    const register2 = await peer2.next((m) => m.type === 'register');
    assert.notEqual(register2.message.data.agent_id, agentId);
    assert.equal(register2.message.data.client_id, CLIENT_ID);
    peer2.send({ type: 'ping', id: 'sp2', trace_id: 'st2', timestamp: 7, data: {} });
    assert.equal((await peer2.next((m) => m.type === 'pong')).message.data.agent_id, register2.message.data.agent_id);

    // A private close code soon after connecting: the next attempt waits.
    const third = service.nextPeer();
    const closedAt = Date.now();
    peer2.socket.close(4000, 'private');
    const peer3 = await third;
    assert.ok(Date.now() - closedAt >= 1900, 'reconnected at once after a short-lived connection');
    await peer3.next((m) => m.type === 'register');

    // A reset, then the service refusing: 503 is retried, 401 ends the client.
    service.refuseNext(503, 401);
    const upgradesBefore = service.upgrades.length;
    peer3.socket._socket._parent.resetAndDestroy();  // the TCP socket under the TLS one
    // Attempts come 2 s apart; a third would have come by now.
    await new Promise((r) => setTimeout(r, 6500));
    const later = service.upgrades.slice(upgradesBefore);
    assert.equal(later.length, 2, JSON.stringify(later));
    assert.ok(later[1].at - later[0].at >= 1900);

    const log = srv.output();
    assert.match(log, /Server sent Close frame: code=1001 \(Going Away\), reason='bye'/);
    assert.match(log, /Server sent Close frame: code=4000 \(Unknown\), reason='private'/);
    assert.match(log, /\[TCP\/IO Error\]/);
    assert.match(log, /WebSocket connection failed: WebSocket handshake failed: HTTP error: 503, reconnecting in 2\.0s \(attempt \d+\)/);
    assert.match(log, /Fatal WebSocket error \(4xx\), stopping reconnection: WebSocket handshake failed\n/);
    assert.match(log, /SSL certificate verification is DISABLED/);
    for (const secret of ['do-not-log', 'cos-secret-key', CLIENT_ID, encodeURIComponent(CLIENT_ID)]) {
      assert.ok(!log.includes(secret), `the log shows ${secret}`);
    }

    // The client's key log holds this session's secrets, readable by its owner alone.
    assert.equal(statSync(keyLog).mode & 0o777, 0o600);
    const clientLines = readFileSync(keyLog, 'utf8').trim().split('\n');
    assert.ok(clientLines.length >= 4);
    for (const line of clientLines) assert.ok(service.serverKeyLog.includes(line), `unknown key-log line ${line}`);
    assert.ok(!clientLines.some((line) => log.includes(line.split(' ')[2])));

    // The server itself runs on.
    assert.equal((await fetch(srv.url('/health'))).status, 200);
  } catch (error) {
    console.error(srv.output().split('\n').filter((l) => l.includes('websocket')).slice(-80).join('\n'));
    throw error;
  } finally {
    await srv.stop();
    await service.close();
    await storage.close();
    gateway.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('with certificate checks on, a self-signed service is never reached and the client keeps trying', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-chat-socket-'));
  const service = await startChatSocketService(selfSignedCertificate(dir));
  const srv = await startServer({
    env: { CONFIG_FILE: configWith(dir, service.url, { sslVerify: true }), VQ_TEST_DEVICE_ID: 'device-1' },
  });
  try {
    // The second attempt comes 2 s after the first failed one; on a loaded
    // machine the start-up before the first may take seconds.
    for (const deadline = Date.now() + 20000; !/\(attempt 2\)/.test(srv.output()) && Date.now() < deadline; ) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const log = srv.output();
    assert.match(log, /WebSocket connection failed: WebSocket handshake failed: TLS error: .*reconnecting in 2\.0s \(attempt 1\)/);
    assert.match(log, /\(attempt 2\)/);
    assert.doesNotMatch(log, /SSL certificate verification is DISABLED/);
    assert.doesNotMatch(log, /Sending register/);
  } finally {
    await srv.stop();
    await service.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a text frame that is not UTF-8 is reported as such over TLS too, and the client comes back', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-chat-socket-'));
  const service = await startChatSocketService(selfSignedCertificate(dir));
  const firstPeer = service.nextPeer();
  const srv = await startServer({ env: { CONFIG_FILE: configWith(dir, service.url), VQ_TEST_DEVICE_ID: 'device-1' } });
  try {
    const peer = await firstPeer;
    await peer.next((m) => m.type === 'register');
    const second = service.nextPeer();
    peer.socket.send(Buffer.from([0x7b, 0xff, 0xfe, 0x7d]), { binary: false });
    await (await second).next((m) => m.type === 'register');
    const log = srv.output();
    assert.match(log, /\[WebSocket Error\] UTF-8 encoding error\n/);
    assert.match(log, / {2}Error type: Invalid UTF-8 in text frame\n/);
    assert.match(log, / {2}Equivalent Close Code: 1007 \(Invalid Frame Payload Data\)\n/);
    assert.doesNotMatch(log, /\[WebSocket Protocol Error\]|\[TCP\/IO Error\]|stream truncated/);
  } finally {
    await srv.stop();
    await service.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
