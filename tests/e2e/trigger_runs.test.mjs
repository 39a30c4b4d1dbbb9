// Scheduled tasks that really run, end to end: the built server in local
// mode, its model served by the scripted gateway, a temp project on disk and
// a loopback server recording callbacks. Interval, run-now and file-watch
// triggers run the agent; restarts lose no trigger and fire nothing twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sqlite, startServer } from './harness.mjs';
import { scriptedGateway } from './scripted_agent_gateway.mjs';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Records every POST it receives; answers 200.
function callbackRecorder() {
  const received = [];
  const server = createServer((req, res) => {
    let text = '';
    req.on('data', (d) => (text += d));
    req.on('end', () => {
      received.push({ path: req.url, body: JSON.parse(text) });
      res.end('{}');
    });
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok({ url: `http://127.0.0.1:${server.address().port}/hook`, received, close: () => server.close() })),
  );
}

async function create(srv, body) {
  const r = await fetch(srv.url('/api/v1/orvik_tasks'), { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(r.status, 201, await r.clone().text());
  return r.json();
}

async function fixture() {
  const dir = mkdtempSync(join(tmpdir(), 'vq-trigger-runs-'));
  const base = join(dir, 'ws');
  const project = join(base, 'proj1');
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'README.md'), '# proj1\n');
  execFileSync('git', ['init', '-q', project]);
  const gateway = await scriptedGateway();
  const callbacks = await callbackRecorder();
  const db = join(dir, 'trigger.db');
  const env = {
    VELQUIN_LOCAL_MODE: 'true',
    TRIGGER_DB_PATH: db,
    CODING_PROJECTS_BASE_PATH: base,
    LITELLM_PROXY_API_BASE: gateway.url,
    LITELLM_PROXY_API_KEY: 'sk-gateway',
  };
  const close = () => {
    gateway.close();
    callbacks.close();
    rmSync(dir, { recursive: true, force: true });
  };
  return { dir, project, db, env, callbacks, close };
}

const runOf = (db, where) =>
  sqlite(db, `SELECT status || '|' || COALESCE(result, '') || '|' || COALESCE(prompt_tokens, '') || '|' || COALESCE(completion_tokens, '')
    || '|' || COALESCE(total_tokens, '') || '|' || typeof(cost) || '|' || COALESCE(error_msg, '') FROM executions WHERE ${where}`);

test('interval, run-now and file-watch triggers run the agent and report', async () => {
  const f = await fixture();
  const srv = await startServer({ env: f.env });
  try {
    const common = { coding_project_id: 'proj1', callback_url: f.callbacks.url };
    const interval = await create(srv, { ...common, name: 'Ticker', message: 'Report the time', triggers: [{ type: 'schedule', schedule_type: 'interval', schedule_value: '2s' }] });
    const manual = await create(srv, { ...common, name: 'Summary', message: 'Summarise the project' });
    const watched = await create(srv, { ...common, name: 'Watcher', message: 'Look at the change', triggers: [{ type: 'file_watch', paths: ['src'], recursive: true }] });
    const fwTrigger = watched.triggers[0].trigger_id;

    // Run now: the execution holds the answer, the tokens and the cost.
    const r = await fetch(srv.url(`/api/v1/orvik_tasks/${manual.id}/run`), { method: 'POST' });
    const { event_id: eventId } = await r.json();
    const ran = await waitFor('the run-now execution', () => {
      const row = runOf(f.db, `event_id='${eventId}'`);
      return /^(completed|failed)\|/.test(row) && row;
    });
    assert.equal(ran, 'completed|{"result":"All done here."}|5|3|8|real|');
    const callback = await waitFor('the callback', () => f.callbacks.received.find((c) => c.body.success && c.body.result.last_execution_result === 'All done here.'));
    assert.equal(callback.path, '/hook');
    assert.match(callback.body.task_id, /^exec_[0-9a-f]{16}$/);
    assert.equal(callback.body.error, null);
    const logs = join(f.project, '.velquin', '.runs', 'Summary');
    const log = await waitFor('the run log', () => existsSync(logs) && readdirSync(logs)[0]);
    const text = readFileSync(join(logs, log), 'utf8');
    assert.ok(text.startsWith('# Summary\n\n**Time**: '), text);
    assert.ok(text.includes('## Result\n\nAll done here.\n\n## Instruction\n\nSummarise the project'), text);

    // The interval trigger runs the agent on its own.
    const ticker = interval.triggers[0].trigger_id;
    const tick = await waitFor('an interval run', () =>
      sqlite(f.db, `SELECT x.status FROM executions x JOIN events e ON e.id = x.event_id WHERE e.trigger_id='${ticker}' AND x.status='completed' LIMIT 1`), 40000);
    assert.equal(tick, 'completed');
    assert.ok(existsSync(join(f.project, '.velquin', '.runs', 'Ticker')));

    // The file-watch engine picks the new trigger up at its next sync.
    await waitFor('the watch', () => srv.output().includes(`FileTriggerEDA added trigger ${fwTrigger}`), 20000);
    const fileEvents = () => sqlite(f.db, `SELECT payload FROM events WHERE trigger_id='${fwTrigger}' ORDER BY created_at`).split('\n').filter(Boolean).map((p) => JSON.parse(p));
    const file = join(f.project, 'src', 'a.txt');
    for (const text of ['one', 'two', 'three']) writeFileSync(file, text);
    await waitFor('the change event', () => fileEvents().length > 0);
    await sleep(2500);  // a second event would have come by now
    let events = fileEvents();
    assert.equal(events.length, 1, JSON.stringify(events));
    assert.deepEqual(events[0].file_events.map((e) => e.src_path), [file]);
    assert.equal(events[0].source, 'file_watch');

    renameSync(file, join(f.project, 'src', 'b.txt'));
    await waitFor('the rename event', () => fileEvents().length > 1);
    await sleep(2500);
    events = fileEvents();
    assert.equal(events.length, 2);
    assert.deepEqual(events[1].file_events, [{ event_type: 'moved', src_path: file, is_directory: false, dest_path: join(f.project, 'src', 'b.txt') }]);
    await waitFor('a file-watch run', () =>
      sqlite(f.db, `SELECT x.id FROM executions x JOIN events e ON e.id = x.event_id WHERE e.trigger_id='${fwTrigger}' AND x.status='completed' LIMIT 1`));
  } finally {
    await srv.stop();
    f.close();
  }
});

test('restarts with pending events and a fired "once" lose no trigger and fire nothing twice', async () => {
  const f = await fixture();
  try {
    await restartRounds(f);
  } finally {
    f.close();
  }
});

async function restartRounds(f) {
  let srv = await startServer({ env: f.env });
  let once;
  let pendingTask;
  let slow;
  try {
    const common = { coding_project_id: 'proj1' };
    once = await create(srv, { ...common, name: 'Once', message: 'Once only', triggers: [{ type: 'schedule', schedule_type: 'once', schedule_value: '2099-01-01T00:00:00Z' }] });
    pendingTask = await create(srv, { ...common, name: 'Pending', message: 'Route me' });
    // A run the restart cuts: the gateway keeps this answer open.
    slow = await create(srv, { ...common, name: 'Slow', message: 'slow work' });
    await fetch(srv.url(`/api/v1/orvik_tasks/${slow.id}/run`), { method: 'POST' });
    await waitFor('the slow run to start', () => sqlite(f.db, `SELECT status FROM executions WHERE task_id='${slow.task_id}'`) === 'running');
  } finally {
    srv.child.kill('SIGKILL');
    await srv.stop();
  }

  // While the server is down: the once trigger's moment passes, and events wait.
  const onceTrigger = once.triggers[0].trigger_id;
  sqlite(f.db, `UPDATE schedule_triggers SET next_scheduled_time='2020-01-01T00:00:00.000Z' WHERE id='${onceTrigger}'`);
  const now = new Date().toISOString().replace('Z', '000+00:00');
  sqlite(f.db, `INSERT INTO events (id, topic, payload, trigger_id, status, created_at) VALUES
    ('evt_pending00000001', 'manual.${pendingTask.id}', '{"source":"manual"}', '', 'pending', '${now}')`);
  const triggersBefore = sqlite(f.db, 'SELECT COUNT(*) FROM schedule_triggers WHERE status = \'active\'');

  for (let round = 0; round < 2; round++) {
    srv = await startServer({ env: f.env });
    try {
      assert.equal(sqlite(f.db, `SELECT status || '|' || error_msg FROM executions WHERE task_id='${slow.task_id}'`), 'failed|Server restarted while execution was in progress');
      await waitFor('the pending event routed', () => sqlite(f.db, `SELECT status FROM events WHERE id='evt_pending00000001'`) === 'processed');
      await waitFor('the once trigger disarmed', () => sqlite(f.db, `SELECT COALESCE(next_scheduled_time, 'none') FROM schedule_triggers WHERE id='${onceTrigger}'`) === 'none');
      await waitFor('the runs to end', () => sqlite(f.db, `SELECT COUNT(*) FROM executions WHERE status IN ('queued', 'running')`) === '0');
      // Several scheduler passes, so a re-armed once would fire again.
      await sleep(2500);
      assert.equal(sqlite(f.db, `SELECT COUNT(*) FROM events WHERE trigger_id='${onceTrigger}'`), '1');
      assert.equal(runOf(f.db, `task_id='${once.task_id}'`), 'completed|{"result":"All done here."}|5|3|8|real|');
      assert.equal(sqlite(f.db, `SELECT COUNT(*) FROM executions WHERE event_id='evt_pending00000001'`), '1');
      assert.equal(sqlite(f.db, 'SELECT COUNT(*) FROM schedule_triggers WHERE status = \'active\''), triggersBefore);
      // A touched row does not re-arm it either.
      sqlite(f.db, `UPDATE schedule_triggers SET updated_at='${new Date().toISOString().replace('Z', '000+00:00')}' WHERE id='${onceTrigger}'`);
    } finally {
      await srv.stop();
    }
  }
}
