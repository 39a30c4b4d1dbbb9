// The agent session API from the outside: the built server, a real
// EventSource client, a scripted model gateway on 127.0.0.1, and (for the
// multi-instance cases) two servers sharing the test command's redis-server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sqlite, startServer } from './harness.mjs';
import { agentRequest as request } from './scripted_agent_gateway.mjs';
import {
  agentServers, assertOneAgentReads, cancelBusyAgent, cutAfterFirstPiece, post, projectsBase, readEvents, requestsAtOnce,
  sleep, turn, unique, waitFor,
} from './agent_session_client.mjs';

const redisUrl = process.env.VQ_TEST_REDIS_URL;
const redisPort = redisUrl ? new URL(redisUrl).port : undefined;
const redis = (...args) => execFileSync('redis-cli', ['-p', redisPort, '--raw', ...args], { encoding: 'utf8' }).trim();
// Queues find Redis by host and port, the signals by URL.
const redisEnv = { MESSAGE_QUEUE_TYPE: 'redis', REDIS_HOST: '127.0.0.1', REDIS_PORT: redisPort, REDIS_URL: redisUrl };
const numsub = (channel) => redis('PUBSUB', 'NUMSUB', channel).split('\n')[1];

test('bad agent requests get a clear answer and register nothing', async () => {
  const base = projectsBase();
  symlinkSync('/etc', join(base, 'escape'));
  const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base } });
  try {
    const cases = [
      ['{"agent_type":', 422, /^Failed to deserialize the JSON body into the target type: /],
      ['{"chat_id":"c","data":{}}', 422, /agent_type/],
      ['{"agent_type":"t","chat_id":"c","data":[1]}', 422, /Request body: /],
      ['{"agent_type":"t","chat_id":"c","chat_id":"d","data":{}}', 422, /duplicate field/],
      ['{"agent_type":"t","chat_id":"c","restart_before_timestamp":"abc","data":{}}', 422, /failed to parse string as f64: /],
      [JSON.stringify(request('w1', '/etc')), 400, /Workspace '\/etc' is outside the projects folder/],
      [JSON.stringify(request('w2', join(base, 'p1', '..', '..'))), 400, /outside the projects folder/],
      [JSON.stringify(request('w3', join(base, 'escape'))), 400, /outside the projects folder/],
      [JSON.stringify(request('w4', '../..')), 400, /outside the projects folder/],
      [
        JSON.stringify({ ...request('w5', 'p1'), data: { message_type: 'tool_results', context_info: { agent_config: {} } } }),
        400,
        /Unsupported message_type/,
      ],
      // Refused after the connection was registered: the registration goes too.
      [JSON.stringify({ session_id: 'w6', agent_type: 't', chat_id: 'c', data: { context_info: {} } }), 400,
        /^Failed to create AgentClientConfig: Missing or invalid 'agent_config' field$/],
    ];
    for (const [body, status, text] of cases) {
      const r = await post(srv, '/api/agent/sse/request', body);
      assert.equal(r.status, status, body);
      assert.match(await r.text(), text, body);
    }
    const huge = await post(srv, '/api/agent/sse/request', JSON.stringify({ pad: 'x'.repeat(3 * 1024 * 1024) }));
    assert.ok(huge.status === 413 || huge.status === 422, `oversize body: ${huge.status}`);
    await huge.text();
    for (const id of ['agent_sse_w1', 'agent_sse_w6', 'agent_sse_never']) {
      const r = await fetch(srv.url(`/sse/stream/${id}`));
      assert.equal(r.status, 404);
      assert.equal(await r.text(), 'Connection not found');
    }
    const noType = await post(srv, '/api/agent/cancel', '{"session_id":"s"}', {});
    assert.equal(noType.status, 415);
    const noSession = await post(srv, '/api/agent/cancel', { reason: 'x' });
    assert.equal(noSession.status, 422);
    const notJson = await post(srv, '/api/agent/cancel', '{"session_id":');
    assert.equal(notJson.status, 400);
    const ok = await post(srv, '/api/agent/cancel', { session_id: 'nobody' });
    assert.equal(ok.status, 200);
    const answer = await ok.json();
    assert.deepEqual(Object.keys(answer), ['status', 'connection_id', 'cancel_id', 'timestamp', 'message']);
    assert.equal(answer.status, 'cancel_sent');
    assert.equal(answer.connection_id, 'agent_sse_nobody');
    assert.match(answer.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
    assert.equal(srv.output().match(/Initialized QueueManager singleton with type: local/g)?.length, 1, 'logged once');
  } finally {
    await srv.stop();
  }
});

test('in Redis mode a cancel posted to one instance is published on the wire for every instance', { skip: !redisUrl }, async () => {
  const base = projectsBase();
  // The signals go to REDIS_URL: the queues' host and port lead nowhere here.
  const env = { CODING_PROJECTS_BASE_PATH: base, ...redisEnv, REDIS_PORT: '9' };
  const a = await startServer({ env });
  try {
    // A subscriber of our own stands in for the other instance's listener.
    const { spawn } = await import('node:child_process');
    const sub = spawn('redis-cli', ['-p', redisPort, '--raw', 'SUBSCRIBE', 'agent:cancel:agent_sse_redis1']);
    let heard = '';
    sub.stdout.on('data', (d) => (heard += d));
    for (let i = 0; i < 100 && redis('PUBSUB', 'NUMSUB', 'agent:cancel:agent_sse_redis1').split('\n')[1] !== '1'; i++)
      await new Promise((r) => setTimeout(r, 20));
    const r = await post(a, '/api/agent/cancel', { session_id: 'redis1', reason: 'stop please' });
    assert.equal(r.status, 200);
    const { cancel_id } = await r.json();
    for (let i = 0; i < 100 && !heard.includes(cancel_id); i++) await new Promise((r) => setTimeout(r, 20));
    sub.kill();
    const payload = JSON.parse(heard.trim().split('\n').at(-1));
    assert.deepEqual(Object.keys(payload), ['connection_id', 'cancel_id', 'timestamp', 'reason']);
    assert.equal(payload.reason, 'stop please');
    assert.match(payload.timestamp, /Z$/);
  } finally {
    await a.stop();
  }
});

test('a request streams the agent turn to EventSource and a cancel stops a busy agent', async () => {
  const { servers: [srv], workspace, stop } = await agentServers(1);
  try {
    const session = unique('flow');
    const r = await post(srv, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 200);
    const answer = await r.json();
    assert.deepEqual(Object.keys(answer), ['connection_id', 'agent_id', 'sse_endpoint']);
    assert.equal(answer.sse_endpoint, `/sse/stream/agent_sse_${session}`);
    const events = await readEvents(srv.url(answer.sse_endpoint));
    const order = events.map(([n]) => n);
    assert.equal(order[0], 'system_alert');
    assert.equal(events[0][1].data.content.event, 'connected');
    assert.ok(order.filter((n) => n === 'streaming_message').length >= 3, order.join(','));
    assert.deepEqual(order.slice(-2), ['end_conversation', 'done']);
    const chunks = events.filter(([n]) => n === 'streaming_message').map(([, d]) => d.data.chunk ?? d.data.content ?? '');
    assert.match(chunks.join(''), /All done here\./);
    // The finished stream released the connection.
    assert.ok(await waitFor(async () => (await fetch(srv.url(answer.sse_endpoint))).status === 404));

    // A busy agent stops on cancel; its stream reports it and ends.
    await cancelBusyAgent(srv, srv, unique('busy'), workspace, 'user_cancelled');
  } finally {
    await stop();
  }
});

// The end of a turn's stream closes its connection, which stops the agent
// quietly: neither the next model request nor the stored chat may read a
// cancellation the user never made.
test('two turns in one chat leave no cancellation in its history', async () => {
  const { servers: [srv], workspace, gateway, stop } = await agentServers(1);
  try {
    const session = unique('chat');
    for (const text of ['first question', 'second question']) {
      const r = await post(srv, '/api/agent/sse/request', request(session, workspace, turn(text, workspace)));
      assert.equal(r.status, 200);
      const { sse_endpoint } = await r.json();
      const events = await readEvents(srv.url(sse_endpoint));
      assert.equal(events.at(-1)[0], 'done', events.map(([n]) => n).join(','));
      // Released: the connection's closing handling has run.
      assert.ok(await waitFor(async () => (await fetch(srv.url(sse_endpoint))).status === 404));
    }
    const second = gateway.bodies.map((b) => JSON.stringify(b.messages)).filter((m) => m.includes('second question'));
    assert.ok(second.length > 0, 'the second turn reached the model');
    for (const messages of second) {
      assert.match(messages, /first question/);
      assert.doesNotMatch(messages, /User cancelled/);
    }
    // The store lies under the server's own HOME.
    const db = join(srv.home, '.velquin', 'conversations', 'chat_conversations.db');
    const rows = sqlite(db, `SELECT COALESCE(content, '') || COALESCE(display_content, '') FROM conversation_messages
      WHERE chat_id = 'chat-${session}'`);
    assert.match(rows, /second question/);
    assert.doesNotMatch(rows, /User cancelled/);
  } finally {
    await stop();
  }
});

test('concurrent requests on one session leave one agent running, and a cancel stops it', async () => {
  const { servers: [srv], workspace, gateway, stop } = await agentServers(1);
  try {
    const session = unique('herd');
    const body = request(session, workspace, turn('slow', workspace));
    const answers = await requestsAtOnce(50, () => srv, body);
    assert.deepEqual([...new Set(answers)], [200]);
    await assertOneAgentReads(gateway);
    assert.equal((await post(srv, '/api/agent/cancel', { session_id: session })).status, 200);
    assert.ok(await waitFor(() => gateway.open.size === 0, 5000), `${gateway.open.size} agents read the model after the cancel`);
  } finally {
    await stop();
  }
});

test('two servers with their own HOME keep apart the histories of the same chat id', async () => {
  const { servers: [a, b], gateway, workspace, stop } = await agentServers(2);
  try {
    const chat = unique('shared-chat');
    const turn = async (srv, session, text) => {
      const r = await post(srv, '/api/agent/sse/request', request(session, workspace, {
        chat_id: chat,
        data: { content: { text }, context_info: { agent_config: { workspace } } },
      }));
      assert.equal(r.status, 200);
      const events = await readEvents(srv.url((await r.json()).sse_endpoint));
      assert.equal(events.at(-1)[0], 'done');
    };
    await turn(a, unique('a'), 'ONLY-ON-SERVER-A');
    await turn(a, unique('a'), 'second turn on A');
    // The second turn on A sees the first: the history is kept.
    assert.ok(JSON.stringify(gateway.bodies.at(-1).messages).includes('ONLY-ON-SERVER-A'), 'A lost its history');
    await turn(b, unique('b'), 'first turn on B');
    const seenByB = JSON.stringify(gateway.bodies.at(-1).messages);
    assert.ok(seenByB.includes('first turn on B'));
    assert.ok(!seenByB.includes('ONLY-ON-SERVER-A'), 'server B was sent the history of server A');
  } finally {
    await stop();
  }
});

test('a turn whose model calls a tool streams the tool events and the answer built on its result', async () => {
  const { servers: [srv], workspace, stop } = await agentServers(1);
  try {
    writeFileSync(join(workspace, 'note.txt'), 'NOTE-MARKER-7\n');
    const session = unique('tool');
    const r = await post(srv, '/api/agent/sse/request', request(session, workspace, {
      data: { content: { text: 'read the note' }, context_info: { agent_config: { workspace } } },
    }));
    assert.equal(r.status, 200);
    const { sse_endpoint } = await r.json();
    const events = await readEvents(srv.url(sse_endpoint));
    const order = events.map(([n]) => n);
    assert.deepEqual(order.slice(-2), ['end_conversation', 'done'], order.join(','));
    const updates = events.filter(([n]) => n === 'status_update').map(([, d]) => JSON.stringify(d));
    assert.ok(updates.some((u) => u.includes('tool_execution_start') && u.includes('read_file')), updates.join('\n'));
    const afterTool = events.slice(order.indexOf('status_update'));
    assert.match(JSON.stringify(afterTool), /The note says NOTE-MARKER-7\./);
  } finally {
    await stop();
  }
});

test('with MESSAGE_QUEUE_TYPE=redis a stream and a cancel work across two instances', { skip: !redisUrl }, async () => {
  const { servers: [a, b], workspace, stop } = await agentServers(2, redisEnv);
  try {
    const session = unique('multi');
    const id = `agent_sse_${session}`;
    const r = await post(a, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 200);
    // On the wire: metadata with its expiry, both signal channels listened to.
    const ttl = Number(redis('TTL', `agent:metadata:${id}`));
    assert.ok(ttl > 880 && ttl <= 900, `metadata TTL ${ttl}`);
    assert.equal(redis('PUBSUB', 'NUMSUB', `agent:cancel:${id}`).split('\n')[1], '1');
    assert.equal(redis('PUBSUB', 'NUMSUB', `agent:connection_closed:${id}`).split('\n')[1], '1');
    let streamTtl;
    const events = await readEvents(b.url(`/sse/stream/${id}`), {
      onEvent: (name) => {
        if (name === 'end_conversation' && streamTtl === undefined) streamTtl = Number(redis('TTL', `agent:stream:${id}`));
      },
    });
    const order = events.map(([n]) => n);
    assert.equal(order[0], 'system_alert');
    assert.deepEqual(order.slice(-2), ['end_conversation', 'done']);
    assert.ok(streamTtl > 1790 || streamTtl === -2, `stream TTL ${streamTtl}`);
    // The end of the stream on B closed the connection on A: everything is gone.
    assert.ok(await waitFor(() => redis('EXISTS', `agent:stream:${id}`, `agent:metadata:${id}`) === '0'));
    assert.ok(await waitFor(() => redis('PUBSUB', 'NUMSUB', `agent:cancel:${id}`).split('\n')[1] === '0'));
    assert.equal(redis('PUBSUB', 'NUMSUB', `agent:connection_closed:${id}`).split('\n')[1], '0');

    // A cancel posted to B stops the busy agent running on A.
    const busy = unique('multibusy');
    await cancelBusyAgent(a, b, busy, workspace, 'user_cancelled');
    assert.ok(await waitFor(() => redis('EXISTS', `agent:stream:agent_sse_${busy}`) === '0'));
  } finally {
    await stop();
  }
});

// The client's stream was cut on B; it comes back on A within the grace.
// B's grace then ends with a stream of the connection open on A: the agent
// goes on.
test('in Redis mode a client that comes back to the other instance within the grace keeps its agent', { skip: !redisUrl }, async () => {
  const { servers: [a, b], workspace, gateway, stop } = await agentServers(2, redisEnv);
  try {
    const session = unique('back');
    const id = `agent_sse_${session}`;
    assert.equal((await post(a, '/api/agent/sse/request', request(session, workspace, turn('slow', workspace)))).status, 200);
    await cutAfterFirstPiece(b, id);
    // Read on A for longer than B's grace (5 s).
    const seen = await readEvents(a.url(`/sse/stream/${id}`), { limitMs: 7500 });
    assert.equal(seen[0]?.[0], 'system_alert');
    assert.ok(!seen.some(([, d]) => d.data?.context_info?.update_type === 'execution_cancelled'), seen.map(([n]) => n).join(','));
    assert.equal(gateway.open.size, 1, 'the agent stopped reading the model');
    assert.equal((await post(a, '/api/agent/cancel', { session_id: session })).status, 200);
    assert.ok(await waitFor(() => gateway.open.size === 0, 5000));
  } finally {
    await stop();
  }
});

// The next turn of a session goes to the other instance right after the
// first turn ended: the first instance's clean-up must leave the new
// request's metadata, stream and listeners alone, and end its own session.
test('in Redis mode a second request sent to the other instance streams its own turn', { skip: !redisUrl }, async () => {
  const { servers: [a, b], workspace, stop } = await agentServers(2, redisEnv);
  try {
    writeFileSync(join(workspace, 'note.txt'), 'NOTE-MARKER-7\n');
    const session = unique('next');
    const id = `agent_sse_${session}`;
    let r = await post(a, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 200);
    const first = await readEvents(a.url((await r.json()).sse_endpoint));
    assert.equal(first.at(-1)[0], 'done');
    r = await post(b, '/api/agent/sse/request', request(session, workspace, turn('read the note', workspace)));
    assert.equal(r.status, 200);
    await r.text();
    await sleep(1000);  // past A's clean-up of the first turn
    const stream = await fetch(b.url(`/sse/stream/${id}`));
    const text = await stream.text();
    assert.equal(stream.status, 200, text);
    assert.match(text, /The note says NOTE-MARKER-7\./);
    assert.equal(text.match(/event: end_conversation/g)?.length, 1, text);
    // Both sessions ended: no key and no listener of the connection is left.
    assert.ok(await waitFor(() => redis('EXISTS', `agent:stream:${id}`, `agent:metadata:${id}`, `agent:readers:${id}`) === '0', 5000));
    assert.ok(await waitFor(() => numsub(`agent:cancel:${id}`) === '0' && numsub(`agent:connection_closed:${id}`) === '0', 5000),
      `${numsub(`agent:cancel:${id}`)} cancel and ${numsub(`agent:connection_closed:${id}`)} closed listeners left`);
  } finally {
    await stop();
  }
});

// Clients that vanish mid-stream (the socket simply closes) in Redis mode:
// after the grace every agent has stopped reading its model, and the streams,
// metadata and signal subscriptions of those connections are gone from Redis.
test('in Redis mode clients that drop mid-stream leave no agent, key or subscription behind', { skip: !redisUrl }, async () => {
  const { servers: [srv], workspace, gateway, stop } = await agentServers(1, redisEnv);
  try {
    const ids = [];
    for (let i = 0; i < 6; i++) {
      const session = unique(`drop${i}`);
      const r = await post(srv, '/api/agent/sse/request', request(session, workspace, {
        data: { content: { text: 'slow' }, context_info: { agent_config: { workspace } } },
      }));
      assert.equal(r.status, 200);
      const id = `agent_sse_${session}`;
      ids.push(id);
      await cutAfterFirstPiece(srv, id);
    }
    assert.ok(await waitFor(() => gateway.open.size === 0, 9000), `${gateway.open.size} agents still read the model`);
    const left = () => ids.flatMap((id) => [
      redis('EXISTS', `agent:stream:${id}`, `agent:metadata:${id}`) !== '0' ? `${id} keys` : [],
      numsub(`agent:cancel:${id}`) !== '0' ? `${id} cancel subscription` : [],
      numsub(`agent:connection_closed:${id}`) !== '0' ? `${id} connection_closed subscription` : [],
    ]).flat();
    assert.ok(await waitFor(() => left().length === 0, 5000), left().join(', '));
    // The server still answers.
    assert.equal((await fetch(srv.url(`/sse/stream/${ids[0]}`))).status, 404);
  } finally {
    await stop();
  }
});
