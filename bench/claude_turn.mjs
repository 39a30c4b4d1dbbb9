// One Claude Code agent turn timed in one run, with the real program against
// a scripted Messages API on 127.0.0.1:
//   1. the whole turn through the server (POST /api/agent/sse/request, then
//      the SSE stream to "done"), beside the same turn run by the program
//      alone (claude -p with stream-json, no server); the ratio is the
//      server's overhead;
//   2. the time from the API writing the first text delta to the SSE client
//      receiving its "streaming_message" chunk (median).
// Usage: VQ_SERVER_BIN=build/release/src/vq-server node bench/claude_turn.mjs
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { EventSource } from '../tests/node_modules/eventsource/dist/index.js';
import { repoRoot, startServer } from '../tests/e2e/harness.mjs';
import { messagesApi } from '../tests/e2e/claude_messages_api.mjs';

const TURNS = Number(process.env.BENCH_TURNS ?? 10);
const claudeBin = join(repoRoot, 'tests', 'node_modules', '.bin');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function programEnv(api, home) {
  return {
    PATH: `${claudeBin}:${process.env.PATH}`, HOME: home, ANTHROPIC_BASE_URL: api.url, ANTHROPIC_API_KEY: 'test-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_MAX_RETRIES: '1', IS_SANDBOX: '1', ENABLE_TOOL_SEARCH: 'false',
  };
}

// The program alone: one prompt, stream-json out, to its result.
function programTurn(api, home, cwd) {
  return new Promise((ok, fail) => {
    const start = performance.now();
    const child = spawn(join(claudeBin, 'claude'), ['-p', 'hello', '--output-format', 'stream-json', '--verbose', '--include-partial-messages'],
      { cwd, env: programEnv(api, home), stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.resume();
    child.on('exit', (code) => (code === 0 ? ok(performance.now() - start) : fail(new Error(`claude exited ${code}`))));
  });
}

async function serverTurn(srv, workspace, session) {
  const start = performance.now();
  const r = await fetch(srv.url('/api/agent/sse/request'), {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ session_id: session, agent_type: 'coding_agent', agent_engine: 'ClaudeAgent', chat_id: session,
      data: { content: { text: 'hello' }, context_info: { agent_config: { workspace } } } }),
  });
  const { sse_endpoint } = await r.json();
  let firstChunk;
  await new Promise((done) => {
    const es = new EventSource(srv.url(sse_endpoint));
    es.addEventListener('streaming_message', (e) => {
      if (firstChunk === undefined && JSON.parse(e.data).data?.type === 'streaming_chunk') firstChunk = performance.now();
    });
    es.addEventListener('done', () => { es.close(); done(); });
  });
  return { total: performance.now() - start, firstChunk };
}

const api = await messagesApi();
const base = mkdtempSync(join(tmpdir(), 'vq-bench-claude-'));
mkdirSync(join(base, 'p1'));
const home = mkdtempSync(join(tmpdir(), 'vq-bench-claude-home-'));
const srv = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base, ...programEnv(api, home), HOME: undefined } });
try {
  await programTurn(api, home, join(base, 'p1'));  // warm caches
  const alone = [], through = [], deltaToSse = [];
  for (let i = 0; i < TURNS; i++) {
    alone.push(await programTurn(api, home, join(base, 'p1')));
    const before = api.deltaSent.length;
    const turn = await serverTurn(srv, join(base, 'p1'), `bench${Date.now()}${i}`);
    through.push(turn.total);
    deltaToSse.push(turn.firstChunk - api.deltaSent[before]);
  }
  console.log(`turn, program alone:       median ${median(alone).toFixed(1)} ms`);
  console.log(`turn, through HTTP + SSE:  median ${median(through).toFixed(1)} ms`);
  console.log(`overhead ratio:            ${(median(through) / median(alone)).toFixed(3)}x`);
  console.log(`first text delta -> SSE:   median ${median(deltaToSse).toFixed(2)} ms over ${TURNS} turns`);
} finally {
  api.close();
  await srv.stop();
}
