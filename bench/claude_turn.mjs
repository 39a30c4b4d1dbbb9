// One Claude Code agent turn timed in one run, with the real program against
// a scripted Messages API on 127.0.0.1:
//   1. the whole turn through the server (POST /api/agent/sse/request, then
//      the SSE stream to "done"), beside the same turn run through the client
//      library alone (bench/claude_turn_client: the same options, no server);
//      the ratio of the medians is the server's overhead;
//   2. the time from the API writing the first text delta to the SSE client
//      receiving its "streaming_message" chunk (median), beside the same time
//      to the library seeing the delta.
// Usage: VQ_SERVER_BIN=build/release/src/vq-server node bench/claude_turn.mjs
// (the client program is looked for in build/release/bench, or VQ_TURN_CLIENT_BIN).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { EventSource } from '../tests/node_modules/eventsource/dist/index.js';
import { repoRoot, serverBin, startServer } from '../tests/e2e/harness.mjs';
import { messagesApi } from '../tests/e2e/claude_messages_api.mjs';

const TURNS = Number(process.env.BENCH_TURNS ?? 10);
const claudeBin = join(repoRoot, 'tests', 'node_modules', '.bin');
const clientBin = process.env.VQ_TURN_CLIENT_BIN ?? join(dirname(dirname(serverBin)), 'bench', 'claude_turn_client');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// performance.now() as milliseconds since the epoch, the clock the client program reports in.
const epoch = (t) => performance.timeOrigin + t;

function programEnv(api, home) {
  return {
    PATH: `${claudeBin}:${process.env.PATH}`, HOME: home, ANTHROPIC_BASE_URL: api.url, ANTHROPIC_API_KEY: 'test-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_MAX_RETRIES: '1', IS_SANDBOX: '1', ENABLE_TOOL_SEARCH: 'false',
  };
}

// The same turn through the client library alone; the program times itself
// from the client's creation to its disconnect.
function libraryTurn(api, home, cwd) {
  return new Promise((ok, fail) => {
    const child = spawn(clientBin, [cwd, 'hello', '1'], { env: programEnv(api, home), stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('exit', (code) => (code === 0 ? ok(JSON.parse(out)) : fail(new Error(`${clientBin} exited ${code}`))));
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
  // Untimed first turns: neither side pays the first start's disk reads.
  await libraryTurn(api, home, join(base, 'p1'));
  await serverTurn(srv, join(base, 'p1'), `warm${Date.now()}`);
  const library = [], through = [], deltaToLibrary = [], deltaToSse = [];
  for (let i = 0; i < TURNS; i++) {
    let before = api.deltaSent.length;
    const alone = await libraryTurn(api, home, join(base, 'p1'));
    library.push(alone.total_ms);
    deltaToLibrary.push(alone.first_text_epoch_ms - epoch(api.deltaSent[before]));
    before = api.deltaSent.length;
    const turn = await serverTurn(srv, join(base, 'p1'), `bench${Date.now()}${i}`);
    through.push(turn.total);
    deltaToSse.push(turn.firstChunk - api.deltaSent[before]);
  }
  console.log(`turn, client library alone: median ${median(library).toFixed(1)} ms`);
  console.log(`turn, through HTTP + SSE:   median ${median(through).toFixed(1)} ms`);
  console.log(`overhead ratio:             ${(median(through) / median(library)).toFixed(3)}x (target under 1.2x)`);
  console.log(`first text delta -> library: median ${median(deltaToLibrary).toFixed(2)} ms`);
  console.log(`first text delta -> SSE:     median ${median(deltaToSse).toFixed(2)} ms over ${TURNS} turns`);
} finally {
  api.close();
  await srv.stop();
}
