// Agent requests on the Claude Code engine from the outside: the built
// server runs the real Claude Code program (tests/node_modules) against a
// scripted Messages API on 127.0.0.1, and the client reads the events with
// EventSource.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { EventSource } from 'eventsource';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, startServer } from './harness.mjs';
import { messagesApi } from './claude_messages_api.mjs';

const claudeBin = join(repoRoot, 'tests', 'node_modules', '.bin');
const installed = existsSync(join(claudeBin, 'claude'));

const names = ['system_alert', 'status_update', 'streaming_message', 'streaming_tool_message', 'thinking_message',
  'conversation', 'end_conversation', 'error', 'done', 'message'];

function readEvents(url, limitMs = 60000) {
  return new Promise((ok) => {
    const es = new EventSource(url);
    const seen = [];
    const finish = () => { clearTimeout(timer); es.close(); ok(seen); };
    const timer = setTimeout(finish, limitMs);
    for (const name of names)
      es.addEventListener(name, (e) => {
        if (e.data === undefined) return;
        seen.push([name, JSON.parse(e.data)]);
        if (name === 'done') finish();
      });
  });
}

async function claudeServer() {
  const base = mkdtempSync(join(tmpdir(), 'vq-claude-projects-'));
  mkdirSync(join(base, 'p1'));
  const api = await messagesApi();
  const home = mkdtempSync(join(tmpdir(), 'vq-claude-home-'));
  const srv = await startServer({ env: {
    CODING_PROJECTS_BASE_PATH: base,
    PATH: `${claudeBin}:${process.env.PATH}`,
    ANTHROPIC_BASE_URL: api.url,
    ANTHROPIC_API_KEY: 'test-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_MAX_RETRIES: '1',
    IS_SANDBOX: '1',
    ENABLE_TOOL_SEARCH: 'false',
    CLAUDE_CONFIG_DIR: join(home, '.claude'),
  } });
  return { srv, api, workspace: join(base, 'p1'), stop: async () => { api.close(); await srv.stop(); } };
}

async function turn(srv, workspace, session, text, extra = {}) {
  const r = await fetch(srv.url('/api/agent/sse/request'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      session_id: session, agent_type: 'coding_agent', agent_engine: 'ClaudeAgent', chat_id: 'chat-claude',
      data: { content: { text }, context_info: { agent_config: { workspace } } }, ...extra,
    }),
  });
  const answer = await r.text();
  assert.equal(r.status, 200, answer);
  const body = JSON.parse(answer);
  if (!body.sse_endpoint) return { body, events: [] };
  return { body, events: await readEvents(srv.url(body.sse_endpoint)) };
}

const alert = (events, name) => events.find(([n, d]) => n === 'system_alert' && d.data?.content?.event === name);

test('a Claude Code turn streams over SSE, is recorded, resumed, and rewound by a restart', { skip: !installed }, async () => {
  const { srv, api, workspace, stop } = await claudeServer();
  try {
    const first = await turn(srv, workspace, 'cs1', 'remember the word kestrel');
    const kinds = first.events.map(([n, d]) => (d.data?.type ? `${n}:${d.data.type}` : n));
    assert.ok(kinds.includes('streaming_message:streaming_chunk'), kinds.join());
    assert.ok(kinds.includes('streaming_message:streaming_complete'), kinds.join());
    assert.deepEqual(kinds.slice(-3), ['conversation', 'end_conversation', 'done']);
    const completed = alert(first.events, 'task_completed');
    assert.ok(completed, 'task_completed');
    assert.ok(alert(first.events, 'checkpoint_captured'), 'checkpoint_captured');
    const complete = first.events.find(([, d]) => d.data?.type === 'streaming_complete');
    assert.equal(complete[1].data.complete_response, 'Hello from script');

    // The next request of the chat resumes the recorded session.
    const before = api.bodies.length;
    const second = await turn(srv, workspace, 'cs2', 'what was the word?');
    assert.ok(alert(second.events, 'task_completed'));
    assert.ok(JSON.stringify(api.bodies[before]).includes('kestrel'), 'the earlier turn reached the model');

    // A tool is asked for first, then allowed; its file is undone by a
    // restart before that turn.
    const file = join(workspace, 'made.txt');
    const asked = await turn(srv, workspace, 'cs3', `[[write:${file}|new]]`);
    assert.ok(asked.events.some(([n]) => n === 'streaming_tool_message'));
    assert.equal(existsSync(file), false);
    await turn(srv, workspace, 'cs4', `[[write:${file}|new]]`);
    assert.equal(readFileSync(file, 'utf8'), 'new');
    const restore = await turn(srv, workspace, 'cs5', 'again', {
      restart_before_session: 'cs4', message_type: 'direct_tool_execution',
    });
    assert.equal(restore.body.restore_completed, true);
    assert.equal(restore.body.restore_result.success, true);
    assert.equal(restore.body.restore_result.files_restored, true);
    assert.equal(existsSync(file), false, 'the rewind removed the file the turn made');
    // A target the chain no longer holds is refused, and nothing is cut.
    const missing = await fetch(srv.url('/api/agent/sse/request'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ session_id: 'cs6', agent_type: 'coding_agent', agent_engine: 'ClaudeAgent', chat_id: 'chat-claude',
        restart_before_session: 'cs4', data: { content: { text: 'x' }, context_info: { agent_config: { workspace } } } }),
    });
    assert.equal(missing.status, 500);
    assert.equal(await missing.text(), 'Target session cs4 not found in chain');
  } catch (e) {
    console.log(srv.output().split('\n').slice(-400).join('\n'));
    throw e;
  } finally {
    await stop();
  }
});
