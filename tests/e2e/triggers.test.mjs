// The scheduled-task API in local mode, end to end: every /api/v1 route over
// one trigger database, webhooks signed with openssl and sent with curl, and a
// restart over the same file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, sqlite, startServer } from './harness.mjs';


const execFileAsync = promisify(execFile);

function sign(secret, body) {
  const out = execFileSync('openssl', ['dgst', '-sha256', '-hmac', secret], { input: body, encoding: 'utf8' });
  return out.trim().split(' ').pop();
}

// curl, for the webhook calls: status and body. Run without blocking this
// process, which must keep reading the server's log pipe meanwhile: a full
// pipe stops the server's writers, and with them the answer awaited here.
async function curlPost(url, body, headers = {}) {
  const args = ['-s', '-o', '-', '-w', '\n%{http_code}', '-X', 'POST', '--data-binary', body];
  for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
  const { stdout: out } = await execFileAsync('curl', [...args, url], { encoding: 'utf8' });
  const cut = out.lastIndexOf('\n');
  return { status: Number(out.slice(cut + 1)), body: out.slice(0, cut) };
}

async function call(srv, method, path, body, headers = { 'content-type': 'application/json' }) {
  const r = await fetch(srv.url(path), { method, headers, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body) });
  const text = await r.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: r.status, text, json };
}

test('scheduled-task API over every route, then a restart', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-triggers-'));
  const db = join(dir, 'state', 'trigger.db');
  const messages = join(dir, 'conversations.db');
  sqlite(messages, `CREATE TABLE conversation_messages (message_id TEXT PRIMARY KEY, chat_id TEXT, session_id TEXT,
    message_type TEXT, role TEXT, content TEXT, display_content TEXT, raw_content TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, sequence_number INTEGER, is_discarded INTEGER DEFAULT 0);
    INSERT INTO conversation_messages VALUES
      ('m2','c1','s1','assistant_response','assistant','hello',NULL,NULL,'2026-01-01 00:00:02',2,0),
      ('m1','c1','s1','user_message','user',NULL,'hi','raw','2026-01-01 00:00:01',1,1),
      ('m3','c1',NULL,'tool_call',NULL,'x','x',NULL,'2026-01-01 00:00:03',2,0);`);
  const config = join(dir, 'server.yaml');
  writeFileSync(config, readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8').replace(
    'trigger_system:\n',
    `trigger_system:\n  server_config:\n    message_db:\n      enabled: true\n      path: ${messages}\n`));
  const env = { VELQUIN_LOCAL_MODE: 'true', TRIGGER_DB_PATH: db, CODING_PROJECTS_BASE_PATH: join(dir, 'ws') };

  let srv = await startServer({ env: { ...env, CONFIG_FILE: config } });
  try {
    assert.match(srv.output(), /Trigger system embedded \(VELQUIN_LOCAL_MODE=true\)/);
    assert.match(srv.output(), /Trigger background tasks started \(base_url=http:\/\/localhost:\d+\)/);
    let r = await call(srv, 'GET', '/api/v1/health');
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['status', 'timestamp', 'database', 'scheduler', 'version']);

    // Body refusals of the JSON extractor.
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', '{"message":"x"}', { 'content-type': 'text/plain' });
    assert.equal(r.status, 415);
    assert.equal(r.text, 'Expected request with `Content-Type: application/json`');
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', '{"message":');
    assert.equal(r.status, 400);
    assert.equal(r.text, 'Failed to parse the request body as JSON: message: EOF while parsing a value at line 1 column 11');
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', '{}');
    assert.equal(r.status, 422);
    assert.equal(r.text, 'Failed to deserialize the JSON body into the target type: missing field `message` at line 1 column 2');
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', { message: 'x', triggers: [{ type: 'webhook' }, { type: 'cron' }] });
    assert.equal(r.status, 422);
    assert.match(r.text, /^Failed to deserialize the JSON body into the target type: triggers\[1\]: unknown variant `cron`, expected one of `schedule`, `file_watch`, `webhook`, `event`/);
    r = await call(srv, 'GET', '/api/v1/orvik_tasks?limit=x');
    assert.equal(r.status, 400);
    assert.equal(r.text, 'Failed to deserialize query string: invalid digit found in string');
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', { message: 'x', coding_project_id: '../etc' });
    assert.equal(r.status, 400);

    // Create with all four kinds; a schedule without a next run is skipped.
    r = await call(srv, 'POST', '/api/v1/orvik_tasks', {
      message: 'Check the build and report',
      coding_project_id: 'proj1',
      user_id: 'u1',
      triggers: [
        { type: 'schedule', schedule_type: 'interval', schedule_value: '30m' },
        { type: 'schedule', schedule_type: 'once', schedule_value: 'next monday' },
        { type: 'file_watch', paths: ['src'], patterns: ['*.rs'], recursive: true },
        { type: 'webhook', secret: 's3cret' },
        { type: 'event', event_topic: 'custom.topic', event_filter: { a: 1 } },
      ],
    });
    assert.equal(r.status, 201, r.text);
    const task = r.json;
    assert.equal(task.name, 'Check the build and report');
    assert.equal(task.task_type, 'common');
    assert.deepEqual(task.triggers.map((t) => t.type), ['schedule', 'file_watch', 'event', 'webhook']);
    assert.match(task.triggers[0].next_scheduled_time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(task.triggers[1].resolved_paths, [join(dir, 'ws', 'proj1', 'src')]);
    const hook = task.triggers[3];
    assert.match(hook.webhook_token, /^whk_[0-9a-f]{48}$/);
    assert.ok(!r.text.includes('s3cret'), 'no answer carries a secret');
    assert.deepEqual(task.agent_config, { workspace: join(dir, 'ws') + '/proj1' });
    assert.equal(sqlite(db, `SELECT COUNT(*) FROM rules WHERE orvik_task_id='${task.id}'`), '5');

    // The project's heartbeat task is made once.
    for (let i = 0; i < 2; i++) {
      r = await call(srv, 'GET', '/api/v1/orvik_tasks?coding_project_id=proj1');
      assert.equal(r.status, 200);
      assert.equal(r.json.total, 2);
    }
    const heartbeat = r.json.orvik_tasks.find((t) => t.task_type === 'heartbeat');
    assert.equal(heartbeat.status, 'paused');
    assert.equal(heartbeat.name, 'heartbeat_proj1');
    r = await call(srv, 'GET', '/api/v1/orvik_tasks?coding_project_id=proj1&status=active');
    assert.equal(r.json.total, 1);

    // Pause and resume switch triggers and rules, never the manual rule.
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}`, { status: 'paused', message: 'Changed' });
    assert.equal(r.status, 200);
    assert.equal(r.json.message, 'Changed');
    assert.ok(r.json.triggers.every((t) => t.status === 'paused'));
    assert.equal(sqlite(db, `SELECT group_concat(rule_type || is_active) FROM (SELECT * FROM rules WHERE orvik_task_id='${task.id}' ORDER BY rule_type)`), 'event0,file_watch0,manual1,schedule0,webhook0');
    const paused = await curlPost(srv.url(`/api/v1/orvik_tasks/${task.id}/webhook/${hook.webhook_token}`), '{}');
    assert.equal(paused.status, 409);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}`, { status: 'active' });
    assert.ok(r.json.triggers.every((t) => t.status === 'active'));

    // Trigger add, PUT and DELETE.
    r = await call(srv, 'POST', `/api/v1/orvik_tasks/${task.id}/triggers`, { type: 'schedule', schedule_type: 'daily', schedule_value: '09:00', timezone: 'Asia/Shanghai' });
    assert.equal(r.status, 201);
    const daily = r.json.triggers.find((t) => t.schedule_type === 'daily');
    assert.match(daily.next_scheduled_time, /T01:00:00\.000Z$/);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${daily.trigger_id}`, { type: 'schedule', schedule_type: 'daily', schedule_value: '10:00' });
    assert.equal(r.status, 200);
    const changed = r.json.triggers.find((t) => t.trigger_id === daily.trigger_id);
    assert.equal(changed.schedule_value, '10:00');
    assert.match(changed.next_scheduled_time, /T02:00:00\.000Z$/, 'the stored zone is kept');
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${daily.trigger_id}`, { type: 'schedule', schedule_type: 'daily', schedule_value: '24:00' });
    assert.equal(r.status, 400);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${daily.trigger_id}`, { type: 'event', event_topic: 'x' });
    assert.equal(r.status, 400);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${daily.trigger_id}`, { type: 'webhook' });
    assert.deepEqual([r.status, r.json], [404, { error: 'Webhook trigger not found' }]);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${hook.trigger_id}`, { type: 'webhook', secret: '' });
    assert.equal(r.status, 400);
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${hook.trigger_id}`, { type: 'webhook' });
    assert.equal(r.status, 200);
    assert.equal(sqlite(db, `SELECT secret FROM webhook_triggers WHERE id='${hook.trigger_id}'`), 's3cret', 'no secret in the body keeps it');
    r = await call(srv, 'PUT', `/api/v1/orvik_tasks/${task.id}/triggers/${task.triggers[1].trigger_id}`, { type: 'file_watch', paths: ['../x'] });
    assert.deepEqual([r.status, r.json], [400, { error: 'path traversal not allowed: ../x' }]);
    r = await call(srv, 'DELETE', `/api/v1/orvik_tasks/${task.id}/triggers/${daily.trigger_id}`);
    assert.deepEqual([r.status, r.json], [200, { trigger_id: daily.trigger_id, status: 'deleted' }]);
    r = await call(srv, 'DELETE', `/api/v1/orvik_tasks/${task.id}/triggers/nope`);
    assert.deepEqual([r.status, r.json], [404, { error: 'Trigger not found in OrvikTask' }]);

    // Run now: one manual event per call, no second rule.
    r = await call(srv, 'POST', `/api/v1/orvik_tasks/${task.id}/run`);
    assert.equal(r.status, 200);
    assert.equal(r.json.message, 'OrvikTask dispatched for immediate execution');
    const manualEvent = r.json.event_id;
    r = await call(srv, 'POST', `/api/v1/orvik_tasks/${task.id}/run`);
    assert.notEqual(r.json.event_id, manualEvent);
    assert.equal(sqlite(db, `SELECT COUNT(*) FROM rules WHERE rule_type='manual' AND orvik_task_id='${task.id}'`), '1');
    assert.equal(sqlite(db, `SELECT topic || '|' || trigger_id FROM events WHERE id='${manualEvent}'`), `manual.${task.id}|`);
    // The engine routes the manual event to the task and runs it against
    // this server's agent endpoint, whose stream ends the run.
    let engineRun = '';
    for (let i = 0; i < 100 && !/\|(failed|completed)\|/.test(engineRun); i++) {
      await new Promise((done) => setTimeout(done, 100));
      engineRun = sqlite(db, `SELECT id || '|' || status || '|' || COALESCE(error_msg, '') FROM executions WHERE event_id='${manualEvent}'`);
    }
    assert.match(engineRun, /^exec_[0-9a-f]{16}\|(completed|failed)\|/);
    assert.doesNotMatch(engineRun, /404 Not Found/);
    r = await call(srv, 'POST', '/api/v1/orvik_tasks/bt_missing/run');
    assert.deepEqual([r.status, r.json], [404, { error: 'Not found' }]);

    // Webhooks: signed, upper-case hex, bad, unsigned.
    const hookUrl = srv.url(`/api/v1/orvik_tasks/${task.id}/webhook/${hook.webhook_token}`);
    const payload = '{"ref":"main"}';
    let w = await curlPost(hookUrl, payload, { 'X-Hub-Signature-256': `sha256=${sign('s3cret', payload)}`, Authorization: 'Bearer t0k', 'X-Custom': 'v' });
    assert.equal(w.status, 202, w.body);
    const accepted = JSON.parse(w.body);
    assert.equal(accepted.accepted, true);
    const stored = JSON.parse(sqlite(db, `SELECT payload FROM events WHERE id='${accepted.event_id}'`));
    assert.deepEqual(stored.data, { ref: 'main' });
    assert.equal(stored.source, 'webhook');
    assert.equal(stored.headers['x-custom'], 'v');
    assert.equal(stored.headers.authorization, undefined, 'credentials are not stored');
    w = await curlPost(hookUrl, payload, { 'X-Signature-256': sign('s3cret', payload).toUpperCase() });
    assert.equal(w.status, 202);
    w = await curlPost(hookUrl, payload, { 'X-Hub-Signature-256': `sha256=${sign('wrong', payload)}` });
    assert.deepEqual([w.status, JSON.parse(w.body)], [401, { error: 'Invalid webhook signature' }]);
    w = await curlPost(hookUrl, payload);
    assert.equal(w.status, 401);
    w = await curlPost(srv.url(`/api/v1/orvik_tasks/bt_other/webhook/${hook.webhook_token}`), payload);
    assert.deepEqual([w.status, JSON.parse(w.body)], [404, { error: 'Webhook not found' }]);
    assert.ok(!srv.output().includes(hook.webhook_token), 'tokens stay out of the log');

    // Runs, as the engine will write them.
    sqlite(db, `INSERT INTO executions (id, task_id, event_id, status, execution_data, result, prompt_tokens, max_input_tokens, cost, created_at, updated_at)
      VALUES ('exec_1','${task.task_id}','${manualEvent}','completed','{"action":"agent_sse"}','{"answer":"ok"}',12,200000,0.5,'2099-01-01T00:00:01.000000+00:00','2099-01-01T00:00:02.000000+00:00'),
             ('exec_2','${task.task_id}','${accepted.event_id}','running',NULL,NULL,NULL,NULL,NULL,'2099-01-01T00:00:03.000000+00:00',NULL)`);
    // Engine runs made before exec_2 stay; exec_2 keeps the task busy from here on.
    const allRuns = Number(sqlite(db, 'SELECT COUNT(*) FROM executions'));
    const taskRuns = Number(sqlite(db, `SELECT COUNT(*) FROM executions WHERE task_id='${task.task_id}'`));
    r = await call(srv, 'GET', '/api/v1/runs');
    assert.equal(r.json.total, allRuns);
    assert.deepEqual(r.json.runs.slice(0, 2).map((x) => x.run_id), ['exec_2', 'exec_1']);
    assert.equal(r.json.runs[0].trigger_id, hook.trigger_id);
    assert.ok(r.text.includes('"max_input_tokens":200000.0,"cost":0.5}'));
    r = await call(srv, 'GET', '/api/v1/runs?trigger_id=');
    assert.deepEqual(r.json.runs.slice(0, 1).map((x) => [x.run_id, x.chat_id]), [['exec_1', 'trigger_task_exec_1']]);
    assert.ok(r.json.runs.some((x) => x.run_id === engineRun.split('|')[0]));
    r = await call(srv, 'GET', `/api/v1/orvik_tasks/${task.id}/runs?limit=1`);
    assert.equal(r.json.total, 1);
    r = await call(srv, 'GET', `/api/v1/orvik_tasks/${task.id}`);
    assert.equal(r.json.total_runs, taskRuns);
    assert.equal(r.json.last_execution_status, 'running');

    r = await call(srv, 'GET', '/api/v1/stats');
    assert.deepEqual(Object.keys(r.json), ['total_triggers', 'active_triggers', 'inactive_triggers', 'total_tasks', 'total_runs']);
    assert.equal(r.json.total_tasks, 2);
    assert.equal(r.json.total_runs, allRuns);

    r = await call(srv, 'GET', '/api/v1/chat/c1/messages');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.data.map((m) => m.message_id), ['m1', 'm2', 'm3']);
    assert.deepEqual(r.json.data[0], { message_id: 'm1', chat_id: 'c1', session_id: 's1', message_type: 'user_message', role: 'user', content: '', display_content: 'hi', raw_content: 'raw', sequence_number: 1, timestamp: '2026-01-01 00:00:01', is_discarded: true });
    assert.deepEqual(r.json.stats, { total_messages: 3, user_messages: 1, assistant_responses: 1, tool_calls: 1, tool_results: 0 });
    r = await call(srv, 'GET', '/api/v1/chat/none/messages');
    assert.deepEqual(r.json.data, []);

    r = await call(srv, 'DELETE', `/api/v1/orvik_tasks/${task.id}`);
    assert.deepEqual([r.status, r.json], [200, { id: task.id, status: 'deleted' }]);
    r = await call(srv, 'GET', `/api/v1/orvik_tasks/${task.id}`);
    assert.deepEqual([r.status, r.json], [404, { error: 'Not found' }]);
    w = await curlPost(hookUrl, payload);
    assert.equal(w.status, 404);
  } finally {
    await srv.stop();
  }

  // A restart keeps every row and fails the run it cut short; without a
  // message database the chat listing says so.
  const before = sqlite(db, 'SELECT (SELECT COUNT(*) FROM orvik_tasks) || (SELECT COUNT(*) FROM events) || (SELECT COUNT(*) FROM schedule_triggers)');
  srv = await startServer({ env });
  try {
    assert.equal(sqlite(db, 'SELECT (SELECT COUNT(*) FROM orvik_tasks) || (SELECT COUNT(*) FROM events) || (SELECT COUNT(*) FROM schedule_triggers)'), before);
    assert.equal(sqlite(db, `SELECT status || '|' || error_msg FROM executions WHERE id='exec_2'`), 'failed|Server restarted while execution was in progress');
    assert.match(srv.output(), /Reset \d+ stale execution\(s\) to 'failed' on startup/);
    const r = await call(srv, 'GET', '/api/v1/chat/c1/messages');
    assert.deepEqual([r.status, r.json], [503, { error: 'Message DB is not configured. Provide message_db_path at startup.' }]);
  } finally {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('run times beyond the year 2262 neither fire nor stop the server, also after a restart', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-triggers-'));
  const db = join(dir, 'trigger.db');
  const env = { VELQUIN_LOCAL_MODE: 'true', TRIGGER_DB_PATH: db };
  let srv = await startServer({ env });
  try {
    const r = await call(srv, 'POST', '/api/v1/orvik_tasks', {
      message: 'far',
      triggers: [
        { type: 'schedule', schedule_type: 'once', schedule_value: '9999-12-31T23:59:59Z' },
        { type: 'schedule', schedule_type: 'interval', schedule_value: '2100000h' },
      ],
    });
    assert.equal(r.status, 201, r.text);
    const next = r.json.triggers.map((t) => t.next_scheduled_time).sort();
    assert.match(next[0], /^22[6-9]\d-/);
    assert.equal(next[1], '9999-12-31T23:59:59.000Z');
  } finally {
    await srv.stop();
  }
  // The stored rows meet the scheduler's first pass right at start.
  srv = await startServer({ env });
  try {
    await new Promise((ok) => setTimeout(ok, 2500));
    assert.equal((await call(srv, 'GET', '/api/v1/health')).status, 200);
    assert.equal(sqlite(db, 'SELECT COUNT(*) FROM events'), '0');
    assert.doesNotMatch(srv.output(), /runtime error/);
  } finally {
    await srv.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('an in-memory trigger database serves concurrent requests', async () => {
  const srv = await startServer({ env: { VELQUIN_LOCAL_MODE: 'true', TRIGGER_DB_PATH: ':memory:' } });
  try {
    const created = await Promise.all(Array.from({ length: 24 }, (_, i) =>
      call(srv, 'POST', '/api/v1/orvik_tasks', { message: `task ${i}`, triggers: [{ type: 'webhook' }, { type: 'schedule', schedule_type: 'interval', schedule_value: '5m' }] })));
    assert.deepEqual([...new Set(created.map((r) => r.status))], [201]);
    const runs = await Promise.all(created.map((r) => call(srv, 'POST', `/api/v1/orvik_tasks/${r.json.id}/run`)));
    assert.deepEqual([...new Set(runs.map((r) => r.status))], [200]);
    const r = await call(srv, 'GET', '/api/v1/stats');
    // Runs depend on how far the engine got with the run-now events.
    const { total_runs: _runs, ...counts } = r.json;
    assert.deepEqual(counts, { total_triggers: 48, active_triggers: 48, inactive_triggers: 0, total_tasks: 24 });
    assert.deepEqual(srv.output().match(/Trigger system embedded/g), ['Trigger system embedded'], 'logged once, after the start');
  } finally {
    await srv.stop();
  }
});

test('without local mode there is no /api/v1', async () => {
  const srv = await startServer({ env: { VELQUIN_LOCAL_MODE: 'True' } });
  try {
    const r = await fetch(srv.url('/api/v1/health'));
    assert.equal(r.status, 404);
    assert.match(srv.output(), /Trigger system not embedded \(VELQUIN_LOCAL_MODE != true\)/);
    assert.doesNotMatch(srv.output(), /Trigger system embedded/);
  } finally {
    await srv.stop();
  }
});
