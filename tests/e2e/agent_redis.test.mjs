// Agent sessions on two server instances that share one Redis, and Redis
// faults under them. Each test runs a redis-server of its own, which it may
// stop, kill or start again. Where an agent must have stopped, the scripted
// gateway's open answers are counted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { sqlite } from './harness.mjs';
import { agentRequest as request } from './scripted_agent_gateway.mjs';
import {
  agentServers, assertCancelled, assertOneAgentReads, cancelBusyAgent, cutAfterFirstPiece, haveRedisServer, post,
  privateRedis, readEvents, requestsAtOnce, turn, unique, waitFor,
} from './agent_session_client.mjs';

const skip = !haveRedisServer && 'no redis-server';

// Servers on a redis-server of the test's own; everything is stopped afterwards.
async function onOwnRedis(count, extraEnv, body) {
  const redis = await privateRedis();
  const setup = await agentServers(count, { ...redis.env, ...extraEnv });
  try {
    await body({ ...setup, redis });
  } finally {
    await setup.stop();
    await redis.close();
  }
}

const keysLeft = (redis, id) => redis.cli('EXISTS', `agent:stream:${id}`, `agent:metadata:${id}`);

test('without REDIS_URL the signals meet the queues on their Redis, and a subscription that fails leaves the request running', { skip }, async () => {
  await onOwnRedis(2, { REDIS_URL: undefined }, async ({ servers: [a, b], workspace, gateway, redis }) => {
    // The agent's subscriptions are on the queues' Redis, whatever else
    // listens on the default address.
    const held = unique('nourl');
    const r = await post(a, '/api/agent/sse/request', request(held, workspace, turn('hold', workspace)));
    assert.equal(r.status, 200, await r.text());
    const subscribers = () => redis.cli('PUBSUB', 'NUMSUB', `agent:cancel:agent_sse_${held}`).split('\n')[1];
    assert.ok(await waitFor(() => subscribers() === '1', 15000), 'no subscription on the queues\' Redis');
    assert.ok(await waitFor(() => gateway.open.size === 1, 15000), 'the agent does not read the model');
    // A cancel posted to B reaches it.
    assert.equal((await post(b, '/api/agent/cancel', { session_id: held })).status, 200);
    assert.ok(await waitFor(() => gateway.open.size === 0, 20000), `${gateway.open.size} agents read the model`);

    // Signals on a Redis nobody serves: the turn still runs, and its end
    // still releases the connection.
    const { servers: [c], workspace: w, stop } = await agentServers(1, { ...redis.env, REDIS_URL: 'redis://127.0.0.1:9' });
    try {
      const session = unique('deaf');
      const r = await post(c, '/api/agent/sse/request', request(session, w));
      assert.equal(r.status, 200, await r.clone().text());
      const events = await readEvents(c.url((await r.json()).sse_endpoint));
      assert.deepEqual(events.map(([n]) => n).slice(-2), ['end_conversation', 'done']);
      assert.match(c.output(), /Cancellation subscription error: /);
      assert.ok(await waitFor(() => keysLeft(redis, `agent_sse_${session}`) === '0', 15000));
    } finally {
      await stop();
    }
  });
});

// Request 1 on A is read on B and cut; request 2 on A is read on B again
// before B's grace for the first stream ran out.
test('a stream reopened on the instance that only reads follows the newest registration', { skip }, async () => {
  await onOwnRedis(2, {}, async ({ servers: [a, b], workspace, gateway, redis }) => {
    const session = unique('reread');
    const id = `agent_sse_${session}`;
    assert.equal((await post(a, '/api/agent/sse/request', request(session, workspace, turn('slow', workspace)))).status, 200);
    await cutAfterFirstPiece(b, id);
    const r = await post(a, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 200);
    await r.text();
    const events = await readEvents(b.url(`/sse/stream/${id}`), { limitMs: 10000 });
    const order = events.map(([n]) => n);
    assert.deepEqual(order.slice(-2), ['end_conversation', 'done'], order.join(','));
    const chunks = events.filter(([n]) => n === 'streaming_message').map(([, d]) => d.data.chunk ?? d.data.content ?? '');
    assert.equal(chunks.join(''), 'All done here.');
    // Request 1's agent gave way to request 2's.
    assert.ok(await waitFor(() => gateway.open.size === 0, 15000), `${gateway.open.size} agents read the model`);
    assert.ok(await waitFor(() => keysLeft(redis, id) === '0', 15000));
  });
});

test('a registration that fails leaves nothing: its connection is not found', { skip }, async () => {
  await onOwnRedis(2, {}, async ({ servers: [a, b], workspace, redis }) => {
    const session = unique('unreg');
    const id = `agent_sse_${session}`;
    await redis.kill();
    const r = await post(a, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 500);
    assert.match(await r.text(), /^Failed to register queue: /);
    await redis.start();
    for (const srv of [a, b]) {
      const stream = await fetch(srv.url(`/sse/stream/${id}`));
      assert.equal(stream.status, 404);
      assert.equal(await stream.text(), 'Connection not found');
    }
    // The connection registers and streams as if nothing had happened.
    assert.equal((await post(a, '/api/agent/sse/request', request(session, workspace))).status, 200);
    assert.equal((await readEvents(b.url(`/sse/stream/${id}`))).at(-1)?.[0], 'done');
  });
});

test('requests on one session alternating over two instances leave one agent, and the client\'s leave stops it', { skip }, async () => {
  await onOwnRedis(2, {}, async ({ servers: [a, b], workspace, gateway, redis }) => {
    const session = unique('herd');
    const id = `agent_sse_${session}`;
    const body = request(session, workspace, turn('hold', workspace));
    const answers = await requestsAtOnce(10, (i) => (i % 2 ? b : a), body);
    assert.deepEqual([...new Set(answers)], [200]);
    await assertOneAgentReads(gateway);
    await cutAfterFirstPiece(b, id);
    assert.ok(await waitFor(() => gateway.open.size === 0, 20000), `${gateway.open.size} agents read the model after the leave`);
    assert.ok(await waitFor(() => keysLeft(redis, id) === '0', 15000));
  });
});

test('a client\'s cancel with the reason "superseded" is a cancel, in local and in Redis mode', { skip }, async () => {
  const check = async ([a, b = a], workspace, gateway) => {
    const session = unique('forged');
    await cancelBusyAgent(a, b, session, workspace, 'superseded');
    const db = join(a.home, '.velquin', 'conversations', 'chat_conversations.db');
    const history = () => sqlite(db, `SELECT COALESCE(content, '') FROM conversation_messages WHERE chat_id = 'chat-${session}'`);
    assert.ok(await waitFor(() => /User cancelled/.test(history()), 15000), history());
    assert.ok(await waitFor(() => gateway.open.size === 0, 15000), `${gateway.open.size} agents read the model`);
  };
  const local = await agentServers(1);
  try {
    await check(local.servers, local.workspace, local.gateway);
  } finally {
    await local.stop();
  }
  await onOwnRedis(2, {}, ({ servers, workspace, gateway }) => check(servers, workspace, gateway));
});

test('when Redis dies under streaming agents every agent stops and every stream ends with an error and done', { skip }, async () => {
  await onOwnRedis(2, {}, async ({ servers: [a, b], workspace, gateway, redis }) => {
    const count = 20;
    const answering = new Set();
    const streams = [];
    await Promise.all(Array.from({ length: count }, async (_, i) => {
      const session = unique(`drop${i}`);
      // Agents on both instances, read on the same one and on the other.
      const [at, on] = [[a, a], [a, b], [b, b], [b, a]][i % 4];
      const r = await post(at, '/api/agent/sse/request', request(session, workspace, turn('hold', workspace)));
      assert.equal(r.status, 200);
      await r.text();
      streams.push(readEvents(on.url(`/sse/stream/agent_sse_${session}`), {
        limitMs: 60000,
        onEvent: (name) => name === 'streaming_message' && answering.add(session),
      }));
    }));
    assert.ok(await waitFor(() => answering.size === count && gateway.open.size === count, 30000),
      `${answering.size} streams and ${gateway.open.size} agents answering`);
    await redis.kill();
    assert.ok(await waitFor(() => gateway.open.size === 0, 20000), `${gateway.open.size} agents still read the model`);
    for (const seen of await Promise.all(streams)) {
      const order = seen.map(([n]) => n);
      assert.deepEqual(order.slice(-2), ['error', 'done'], order.join(','));
      assert.match(seen.at(-2)[1].data.error, /^Error reading from queue: /);
    }
  });
});

// Redis drops the subscriber connections (a failover, a client limit): no
// cancel or close could reach the agents any more, so they stop at once, and
// a client still reading hears the end of the turn.
test('a session whose subscriptions Redis dropped stops its agent and leaves nothing', { skip }, async () => {
  await onOwnRedis(1, {}, async ({ servers: [srv], workspace, gateway, redis }) => {
    const session = unique('lostsub');
    const id = `agent_sse_${session}`;
    assert.equal((await post(srv, '/api/agent/sse/request', request(session, workspace, turn('hold', workspace)))).status, 200);
    let droppedAt;
    const seen = await readEvents(srv.url(`/sse/stream/${id}`), {
      onEvent: (name) => {
        if (name !== 'streaming_message' || droppedAt) return;
        droppedAt = Date.now();
        redis.cli('CLIENT', 'KILL', 'TYPE', 'pubsub');
      },
    });
    assert.ok(droppedAt, 'the agent started answering');
    assertCancelled(seen, droppedAt);
    assert.ok(await waitFor(() => gateway.open.size === 0, 15000), `${gateway.open.size} agents still read the model`);
    assert.ok(await waitFor(() => keysLeft(redis, id) === '0', 15000));
  });
});

test('a stalled Redis fails each agent call within its time limit and holds no session\'s turn', { skip }, async () => {
  await onOwnRedis(2, { REDIS_TIMEOUT_MS: '1000' }, async ({ servers: [a, b], workspace, redis }) => {
    // A turn first: the servers hold their connections to Redis when it stalls.
    let r = await post(a, '/api/agent/sse/request', request(unique('warm'), workspace));
    assert.equal((await readEvents(b.url((await r.json()).sse_endpoint))).at(-1)?.[0], 'done');

    const session = unique('stall');
    const id = `agent_sse_${session}`;
    const call = async (srv, method, path, body) => {
      const started = Date.now();
      const res = await fetch(srv.url(path), {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body && JSON.stringify(body),
        signal: AbortSignal.timeout(10000),
      });
      return { status: res.status, text: await res.text(), ms: Date.now() - started };
    };
    const cases = [
      [a, 'POST', '/api/agent/sse/request', request(session, workspace), /^Failed to register queue: Redis did not answer within 1000 ms$/],
      // The session's turn was given back: the next request meets only its own limit.
      [a, 'POST', '/api/agent/sse/request', request(session, workspace), /^Failed to register queue: /],
      [b, 'POST', '/api/agent/sse/request', request(session, workspace), /^Failed to register queue: /],
      [b, 'POST', '/api/agent/cancel', { session_id: session }, /^Failed to publish cancellation: Redis did not answer/],
      [b, 'GET', `/sse/stream/${id}`, undefined, /^Failed to get queue: Redis did not answer/],
    ];
    redis.signal('SIGSTOP');
    try {
      for (const [srv, method, path, body, text] of cases) {
        const got = await call(srv, method, path, body);
        assert.equal(got.status, 500, `${method} ${path}: ${got.text}`);
        assert.match(got.text, text);
        assert.ok(got.ms < 5000, `${method} ${path} answered after ${got.ms} ms`);
      }
    } finally {
      redis.signal('SIGCONT');
    }
    // The registrations given up on never ran late.
    const stream = await fetch(a.url(`/sse/stream/${id}`));
    assert.equal(await stream.text(), 'Connection not found');
    r = await post(b, '/api/agent/sse/request', request(session, workspace));
    assert.equal(r.status, 200);
    assert.equal((await readEvents(a.url((await r.json()).sse_endpoint))).at(-1)?.[0], 'done');
  });
});
