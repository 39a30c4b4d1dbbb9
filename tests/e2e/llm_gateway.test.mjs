// The OpenAI-compatible gateway driven by the official openai SDK, through
// the model router to a scripted gateway on 127.0.0.1, and the usage log it
// leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import OpenAI from 'openai';
import { startServer } from './harness.mjs';

// Answers like an OpenAI-compatible gateway: tool calls when tools are
// offered, an event stream when asked, else a whole answer; records bodies.
function scriptedGateway() {
  const bodies = [];
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      const body = JSON.parse(text);
      bodies.push({ auth: req.headers.authorization, body });
      const usage = { prompt_tokens: 11, completion_tokens: 5, total_tokens: 16 };
      if (body.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const piece of ['Hel', 'lo ', 'there']) {
          res.write(`data: ${JSON.stringify({ model: body.model, choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] })}\n\n`);
        }
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
        res.write(`data: ${JSON.stringify({ choices: [], usage })}\n\n`);
        res.end('data: [DONE]\n\n');
        return;
      }
      const message = body.tools
        ? { role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function', function: { name: body.tools[0].function.name, arguments: '{"city":"Oslo"}' } }] }
        : { role: 'assistant', content: `echo: ${body.messages.at(-1).content}` };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'gw-1', model: body.model, choices: [{ index: 0, message, finish_reason: body.tools ? 'tool_calls' : 'stop' }], usage }));
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, bodies, url: `http://127.0.0.1:${server.address().port}` })));
}

test('the openai SDK talks to /v1 through the router, and whole answers reach the usage log', async () => {
  const gateway = await scriptedGateway();
  const srv = await startServer({
    env: { LITELLM_PROXY_API_BASE: gateway.url, LITELLM_PROXY_API_KEY: 'sk-gateway', LLM_PROXY_API_KEY: 'sk-one, sk-two' },
  });
  try {
    const client = new OpenAI({ apiKey: 'sk-two', baseURL: srv.url('/v1'), maxRetries: 0 });

    const models = [];
    for await (const model of client.models.list()) models.push(model.id);
    assert.deepEqual(models.sort(), ['claude-sonnet-4', 'gpt-4o']);

    const plain = await client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'ping' }] });
    assert.equal(plain.object, 'chat.completion');
    assert.equal(plain.choices[0].message.content, 'echo: ping');
    assert.equal(plain.choices[0].finish_reason, 'stop');
    assert.equal(plain.usage.total_tokens, 16);

    const tools = [{ type: 'function', function: { name: 'weather', description: 'Weather of a city', parameters: { type: 'object', properties: { city: { type: 'string' } } } } }];
    const asked = await client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'weather?' }], tools, tool_choice: 'auto' });
    const call = asked.choices[0].message.tool_calls[0];
    assert.equal(asked.choices[0].finish_reason, 'tool_calls');
    assert.equal(call.function.name, 'weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Oslo' });
    const sentWithTools = gateway.bodies.at(-1).body;
    assert.equal(sentWithTools.tools[0].function.name, 'weather');
    assert.equal(sentWithTools.tool_choice, 'auto');
    assert.equal(gateway.bodies.at(-1).auth, 'Bearer sk-gateway', 'the gateway gets its own key, not the client\'s');

    // The tool's answer goes back with the assistant turn that asked for it.
    const followUp = await client.chat.completions.create({
      model: 'gpt-4o',
      messages: [{ role: 'user', content: 'weather?' }, asked.choices[0].message, { role: 'tool', tool_call_id: call.id, content: 'sunny' }],
    });
    assert.equal(followUp.choices[0].message.content, 'echo: sunny');
    const sentBack = gateway.bodies.at(-1).body.messages;
    assert.equal(sentBack[1].tool_calls[0].id, 'call_1');
    assert.equal(sentBack[2].tool_call_id, 'call_1');

    const stream = await client.chat.completions.create({ model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'stream it' }] });
    let text = '';
    let finish = null;
    let usage = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
      usage = chunk.usage ?? usage;
    }
    assert.equal(text, 'Hello there');
    assert.equal(finish, 'stop');
    assert.equal(usage.total_tokens, 16);

    const wrong = new OpenAI({ apiKey: 'sk-nope', baseURL: srv.url('/v1'), maxRetries: 0 });
    await assert.rejects(wrong.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'x' }] }), (e) => {
      assert.ok(e instanceof OpenAI.AuthenticationError, String(e));
      assert.equal(e.status, 401);
      assert.equal(e.code, 'invalid_api_key');
      return true;
    });
    await assert.rejects(wrong.models.list(), OpenAI.AuthenticationError);

    // Three whole answers were recorded (chat id "llm_proxy"); the stream was not.
    const r = await fetch(srv.url('/api/llm-logs/usage?include_details=true'));
    assert.equal(r.status, 200);
    const usageLog = await r.json();
    assert.equal(usageLog.success, true);
    assert.equal(usageLog.stats.total_requests, 3);
    assert.equal(usageLog.stats.total_tokens, 48);
    assert.ok(usageLog.stats.total_cost > 0);
    assert.equal(usageLog.requests.length, 3);
    const byChat = await (await fetch(srv.url('/api/llm-logs/batch-usage'), {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ chat_ids: ['llm_proxy'] }),
    })).json();
    assert.equal(byChat.chat_stats.llm_proxy.requests, 3);

    assert.doesNotMatch(srv.output(), /sk-two|sk-gateway/, 'no key reaches the log');
    assert.match(srv.output(), /LLM Proxy streaming completed \| model=gpt-4o/);
  } finally {
    await srv.stop();
    gateway.server.close();
  }
});

test('model endpoints and a warning when the gateway has no key', async () => {
  const srv = await startServer({ env: { LLM_PROXY_API_KEY: '' } });
  try {
    // The committed router entry names no model, so it is not an enabled provider here.
    const health = await (await fetch(srv.url('/api/llm/health'))).json();
    assert.deepEqual(health, { status: 'no_providers', total_providers: 0, enabled_providers: [], has_default: false });
    assert.deepEqual(await (await fetch(srv.url('/api/llm/models'))).json(), { total: 0, models: [] });
    const r = await fetch(srv.url('/api/llm/router/models'));
    assert.equal(r.status, 404);
    assert.equal(await r.text(), 'litellm-router is not enabled in configuration');
    assert.equal((await fetch(srv.url('/v1/models'))).status, 200);
    assert.match(srv.output(), /LLM_PROXY_API_KEY is not set/);
    assert.match(srv.output(), /LLM request logger initialized successfully/);
  } finally {
    await srv.stop();
  }
});

// A gateway that takes requests and answers none until released (then it
// echoes each, the held ones first), counting the connections it still holds.
function stalledGateway() {
  const open = new Set();
  const held = [];
  let requests = 0;
  let released = false;
  const answer = ({ res, body }) => {
    const message = { role: 'assistant', content: `echo: ${body.messages.at(-1).content}` };
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ id: 'gw-1', model: body.model, choices: [{ index: 0, message, finish_reason: 'stop' }] }));
  };
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      requests++;
      const call = { res, body: JSON.parse(text) };
      if (released) answer(call);
      else held.push(call);
    });
  });
  server.on('connection', (socket) => {
    open.add(socket);
    socket.on('close', () => open.delete(socket));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    server, open, requests: () => requests, url: `http://127.0.0.1:${server.address().port}`,
    release: () => { released = true; held.splice(0).forEach(answer); },
    close: () => { for (const s of open) s.destroy(); server.close(); },
  })));
}

// Sockets of the server on `port` (IPv4 loopback) in CLOSE_WAIT: the client
// closed its end and the server has not closed its own.
function closeWaitSockets(port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[1] === local && f[3] === '08').length;
}

async function until(condition, timeoutMs) {
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; await new Promise((r) => setTimeout(r, 50))) {
    if (condition()) return true;
  }
  return condition();
}

test('clients that leave before the gateway answers free their sockets and the gateway\'s at once', async () => {
  const gateway = await stalledGateway();
  const maxConnections = 4;
  const srv = await startServer({
    env: { LITELLM_PROXY_API_BASE: gateway.url, LITELLM_PROXY_API_KEY: 'sk-gateway', LLM_PROXY_API_KEY: '',
      MAX_CONNECTIONS: String(maxConnections) },
  });
  try {
    // More clients than the server takes at once, whole answers and streams.
    const clients = Array.from({ length: maxConnections + 2 }, (_, i) => {
      const body = JSON.stringify({ model: 'gpt-4o', stream: i % 2 === 1, messages: [{ role: 'user', content: `hi ${i}` }] });
      const socket = connect(srv.port, '127.0.0.1');
      socket.on('error', () => {});
      socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n`
        + `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
      return socket;
    });
    assert.ok(await until(() => gateway.requests() >= maxConnections, 15000), `gateway saw ${gateway.requests()} requests`);
    for (const socket of clients) socket.end();

    assert.ok(await until(() => closeWaitSockets(srv.port) === 0 && gateway.open.size === 0, 5000),
      `after the clients left: ${closeWaitSockets(srv.port)} sockets in CLOSE_WAIT, ${gateway.open.size} gateway connections`);
    const health = await fetch(srv.url('/health'), { signal: AbortSignal.timeout(5000) });
    assert.equal(health.status, 200);
    assert.match(srv.output(), /client went away before the answer; model call cancelled/);
  } finally {
    await srv.stop();
    gateway.close();
  }
});

// A whole /v1 chat request as a client writes it on its own socket.
function chatRequest(content) {
  const body = JSON.stringify({ model: 'gpt-4o', messages: [{ role: 'user', content }] });
  return `POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n`
    + `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

// The bodies of the answers in `text`, in order (each of stated length).
function answerBodies(text) {
  const bodies = [];
  for (let rest = text; ;) {
    const head = rest.indexOf('\r\n\r\n');
    const length = /content-length: *(\d+)/i.exec(rest.slice(0, head));
    if (head < 0 || !length || rest.length < head + 4 + Number(length[1])) return bodies;
    bodies.push(rest.slice(head + 4, head + 4 + Number(length[1])));
    rest = rest.slice(head + 4 + Number(length[1]));
  }
}

test('a client that sends more after its request is still seen leaving; one that stays gets each answer', async () => {
  const gateway = await stalledGateway();
  const srv = await startServer({
    env: { LITELLM_PROXY_API_BASE: gateway.url, LITELLM_PROXY_API_KEY: 'sk-gateway', LLM_PROXY_API_KEY: '' },
  });
  try {
    // What each client sends once its request is with the gateway, and how
    // long it stays after that before it leaves.
    const cases = [['a blank line', '\r\n', 0], ['a blank line', '\r\n', 600], ['its next request', chatRequest('next'), 600]];
    for (const [what, more, stay] of cases) {
      const name = `${what}, leaving after ${stay} ms`;
      const socket = connect(srv.port, '127.0.0.1');
      socket.on('error', () => {});
      const asked = gateway.requests();
      socket.write(chatRequest(name));
      assert.ok(await until(() => gateway.requests() > asked, 15000), `${name}: the gateway never got the request`);
      socket.write(more);
      await new Promise((r) => setTimeout(r, stay));
      socket.end();
      assert.ok(await until(() => gateway.open.size === 0 && closeWaitSockets(srv.port) === 0, 5000),
        `${name}: ${gateway.open.size} gateway connections, ${closeWaitSockets(srv.port)} sockets in CLOSE_WAIT`);
      assert.equal(gateway.requests(), asked + 1, `${name}: nothing after the request is read as one meanwhile`);
    }

    // A client that stays: its pipelined request waits for the first answer
    // and is answered after it.
    const socket = connect(srv.port, '127.0.0.1');
    let received = '';
    socket.on('data', (d) => (received += d));
    const asked = gateway.requests();
    socket.write(chatRequest('first'));
    assert.ok(await until(() => gateway.requests() > asked, 15000));
    socket.write(chatRequest('second'));
    await new Promise((r) => setTimeout(r, 600));
    gateway.release();
    assert.ok(await until(() => answerBodies(received).length === 2, 5000), received);
    assert.deepEqual(answerBodies(received).map((b) => JSON.parse(b).choices[0].message.content), ['echo: first', 'echo: second']);
    socket.destroy();
  } finally {
    await srv.stop();
    gateway.close();
  }
});
