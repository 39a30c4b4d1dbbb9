// Project creation, set-up, agent profile files, deletion, and cross-project
// copy and move, through the HTTP API against real components on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { EventSource } from 'eventsource';
import { freePort, startServer } from './harness.mjs';
import { git, makeBareRepo, makeZip, startAuthGitServer, startFileServers, startGitDaemon, startObjectStore } from './project_fixtures.mjs';

const BUCKET = 'velquin-assets';
let dir, base, files, store, daemon, server, serverEnv, bareRepo;
const outside = () => join(dir, 'outside');

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vq-projects-e2e-'));
  base = join(dir, 'workspace');
  mkdirSync(base);
  write(join(outside(), 'keep.txt'), 'outside');
  const zips = join(dir, 'zips');
  mkdirSync(zips);
  const served = new Map();
  served.set('/assets/templates/blank_project.zip',
    makeZip(join(zips, 'blank.zip'), [['blank/README.md', 'blank readme'], ['blank/.gitignore', 'node_modules\n']]));
  served.set('/web.zip', makeZip(join(zips, 'web.zip'), [['index.html', '<html>'], ['src/app.js', 'app'], ['README.md', 'template readme']]));
  served.set('/escape.zip', makeZip(join(zips, 'escape.zip'), [['ok.txt', 'ok'], ['../evil.txt', 'evil']]));
  served.set('/absolute.zip', makeZip(join(zips, 'absolute.zip'), [['/tmp/vq-absolute-evil.txt', 'evil']]));
  // The link leads to a folder the test owns, so a write through it would show.
  served.set('/link.zip', makeZip(join(zips, 'link.zip'), [{ symlink: ['link', outside()] }, ['link/passwd', 'evil']]));
  // 3 MB of zeros in a few kilobytes: past the default expansion ratio.
  execFileSync('python3', ['-c', `import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('zeros.bin', bytes(3000000))`, join(zips, 'bomb.zip')]);
  served.set('/bomb.zip', readFileSync(join(zips, 'bomb.zip')));
  served.set('/big.zip', Buffer.alloc(1200000, 7));
  for (const name of ['SOUL.md', 'IDENTITY.md', 'USER.md', 'TOOLS.md', 'MEMORY.md', 'BOOTSTRAP.md'])
    served.set(`/velquin/prompts/coding_agent/${name}`, `# ${name}`);
  files = await startFileServers(dir, served);

  store = await startObjectStore(dir, BUCKET);
  await store.put('skills/_global_bundle.zip',
    makeZip(join(zips, 'skills.zip'), [['a/SKILL.md', 'a'], ['a/scripts/x.py', 'x'], ['b/SKILL.md', 'b'], ['README.md', 'r']]));

  bareRepo = makeBareRepo(dir, 'lib', { 'lib.txt': 'library' });
  daemon = await startGitDaemon(join(dir, 'repos'), 'lib.git');

  serverEnv = {
    CODING_PROJECTS_BASE_PATH: base,
      SSL_CERT_FILE: files.trustStore,
    OBJECT_STORAGE_ENDPOINT: store.endpoint,
    OBJECT_STORAGE_BUCKET: BUCKET,
    OBJECT_STORAGE_SECRET_ID: 'S3RVER',
    OBJECT_STORAGE_SECRET_KEY: 'S3RVER',
    OBJECT_STORAGE_PUBLIC_URL: files.https,
    GIT_CONFIG_NOSYSTEM: '1',
    ARCHIVE_MAX_DOWNLOAD_BYTES: '1000000',
  };
  server = await startServer({ env: serverEnv });
});

after(async () => {
  await server?.stop();
  daemon?.close();
  await store?.close();
  await files?.close();
  rmSync(dir, { recursive: true, force: true });
});

async function call(method, path, body, headers = {}, on = server) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
  }
  const r = await fetch(on.url(`/api/coding${path}`), init);
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: r.status, text, json };
}

const create = (fields, on = server) => call('POST', '/projects', { org_id: 'o', project_name: 'Demo', ...fields }, {}, on);
const tree = (root) => readdirSync(root, { recursive: true }).filter((p) => !p.startsWith('.git/') && p !== '.git').sort();
const log = (root) => git(root, 'log', '--format=%s|%an').trim();

test('a blank project gets the blank template, a first commit, the global skills and its metadata', async () => {
  const r = await create({ project_id: 'blank1', user_id: 'u1' });
  assert.equal(r.status, 200, r.text);
  const p = join(base, 'blank1');
  assert.deepEqual(Object.keys(r.json), ['success', 'project_dir_name', 'project_dir_path', 'base_path', 'message', 'latency_ms']);
  assert.equal(r.json.message, 'Project Demo created successfully');
  assert.equal(log(p), 'Initial commit|Velquin User');
  assert.equal(readFileSync(join(p, 'README.md'), 'utf8'), 'blank readme');
  assert.equal(readFileSync(join(p, '.velquin', 'metadata.json'), 'utf8'), '{\n  "user_id": "u1",\n  "project_id": "blank1"\n}');
  const skills = join(p, '.velquin', '.skills', 'global');
  assert.deepEqual(tree(skills), ['README.md', 'a', 'a/SKILL.md', 'a/scripts', 'a/scripts/x.py', 'b', 'b/SKILL.md']);
  // No temporary archive or extraction folder is left behind.
  assert.deepEqual(readdirSync(base).filter((n) => n.startsWith('temp_')), []);
  assert.ok(!existsSync(join(p, 'temp_blank_project.zip')));
});

test('imports clone from a bare repository and through git daemon, falling back to the default branch', async () => {
  let r = await create({ project_id: 'imp1', is_imported: 1, repo_url: bareRepo, branch: 'nosuch' });
  assert.equal(r.status, 200, r.text);
  assert.equal(readFileSync(join(base, 'imp1', 'lib.txt'), 'utf8'), 'library');

  r = await create({ project_id: 'imp2', is_imported: 2, repo_url: daemon.url('lib.git'),
    auth_info: { token: 'sekret-token', username: 'dev' } });
  assert.equal(r.status, 200, r.text);
  const p = join(base, 'imp2');
  assert.equal(readFileSync(join(p, 'lib.txt'), 'utf8'), 'library');
  const config = readFileSync(join(p, '.git', 'config'), 'utf8');
  assert.ok(!config.includes('sekret-token'), config);
  assert.match(config, /email = dev@velquin\.local/);
  assert.ok(!server.output().includes('sekret-token'));
});

test('a failed import answers with the outer message alone, with either git back end; the cause goes to the log', async () => {
  const nobody = await freePort();  // nothing listens there
  const command = await startServer({ env: { ...serverEnv, GIT_BACKEND: 'command' } });
  try {
    for (const [on, name] of [[server, 'libgit2'], [command, 'git']]) {
      const sources = [join(dir, 'repos', 'missing.git'), `http://127.0.0.1:${nobody}/lib.git`];
      for (const [i, repo_url] of sources.entries()) {
        const logged = on.output().length;
        const r = await create({ project_id: `fail-${name}-${i}`, is_imported: 1, repo_url }, on);
        assert.equal(r.status, 500, `${name} ${repo_url}`);
        assert.equal(r.text, 'Failed to create project: Failed to clone repository', `${name} ${repo_url}`);
        const log = on.output().slice(logged);
        assert.match(log, /Git clone error: /, `${name} ${repo_url}`);
        // What the network said is in the log (git's own words run over several lines).
        if (i === 1) assert.match(log.slice(log.indexOf('Git clone error: ')), /[Ff]ailed to connect to 127\.0\.0\.1/, name);
      }
    }
  } finally {
    await command.stop();
  }
});

test('template creation over HTTPS lays the template and the blank template, and refusals answer clearly', async () => {
  let r = await create({ project_id: 'web1', is_imported: 3, template_url: `${files.https}/web.zip` });
  assert.equal(r.status, 200, r.text);
  const p = join(base, 'web1');
  assert.equal(readFileSync(join(p, 'src', 'app.js'), 'utf8'), 'app');
  assert.equal(readFileSync(join(p, 'README.md'), 'utf8'), 'blank readme');
  assert.equal(log(p), 'Initial commit from web template|Velquin User');

  const refusals = [
    [{ project_id: 'x1', is_imported: 1000 }, 400, 'New template system (is_imported=1000) requires SSE endpoint. Please use POST /projects/create-from-template instead.'],
    [{ project_id: 'x2', is_imported: 3 }, 500, 'Failed to create project: Template URL is required for web template project'],
    [{ project_id: 'x3', is_imported: 4, template_url: `${files.http}/missing.zip` }, 500, 'Failed to create project: Failed to download template'],
    [{ project_id: 'x4', is_imported: 3, template_url: `${files.https}/escape.zip` }, 500, 'Failed to create project: Failed to extract template'],
    [{ project_id: 'x5', is_imported: 3, template_url: `${files.https}/absolute.zip` }, 500, 'Failed to create project: Failed to extract template'],
    [{ project_id: 'x6', is_imported: 3, template_url: `${files.https}/link.zip` }, 500, 'Failed to create project: Failed to extract template'],
    [{ project_id: '..' }, 400, 'Invalid project id: ..'],
    [{ project_id: 'a/b' }, 400, 'Invalid project id: a/b'],
    [{ project_id: '' }, 400, 'Invalid project id: '],
    [{ project_id: '/tmp/abs' }, 400, 'Invalid project id: /tmp/abs'],
  ];
  for (const [body, status, text] of refusals) {
    const answer = await create(body);
    assert.equal(answer.status, status, JSON.stringify(body));
    assert.equal(answer.text, text);
  }
  assert.ok(!existsSync(join(dir, 'evil.txt')) && !existsSync(join(base, 'evil.txt')));
  assert.ok(!existsSync('/tmp/vq-absolute-evil.txt'));
  assert.ok(!existsSync(join(outside(), 'passwd')));
  assert.deepEqual(readdirSync(outside()), ['keep.txt']);
  assert.deepEqual(readdirSync(base).filter((n) => n.startsWith('temp_')), []);
  // Bodies that do not fit.
  assert.equal((await call('POST', '/projects', '{')).status, 400);
  assert.equal((await call('POST', '/projects', { project_id: 'y' })).status, 422);
  assert.equal((await fetch(server.url('/api/coding/projects'), { method: 'POST', body: '{}' })).status, 415);
});

function streamEvents(body) {
  return new Promise((ok, fail) => {
    const events = [];
    const es = new EventSource(server.url('/api/coding/projects/create-from-template'), {
      fetch: (input, init) => fetch(input, { ...init, method: 'POST', body: JSON.stringify(body),
        headers: { ...init.headers, 'Content-Type': 'application/json' } }),
    });
    const timer = setTimeout(() => { es.close(); fail(new Error(`stream timed out: ${JSON.stringify(events)}`)); }, 30000);
    es.onmessage = (m) => {
      const event = JSON.parse(m.data);
      events.push(event);
      const last = event.type === 'complete' || (event.type === 'error' && event.code !== 'STARTUP_FAILED');
      if (last) { clearTimeout(timer); es.close(); ok(events); }
    };
    es.onerror = (e) => { clearTimeout(timer); es.close(); fail(new Error(`stream error ${e.message}: ${JSON.stringify(events)}`)); };
  });
}

test('create-from-template reports its steps as events read by EventSource', async () => {
  let events = await streamEvents({ project_id: 'sse1', user_id: 'u9', template_url: `${files.https}/web.zip` });
  assert.deepEqual(events.map((e) => `${e.type}:${e.step_id ?? ''}:${e.status ?? ''}`), [
    'steps_definition::', 'step_update:init:in_progress', 'step_update:init:completed', 'step_update:setup:in_progress',
    'step_update:setup:in_progress', 'step_update:setup:completed', 'step_update:startup:skipped', 'complete::']);
  assert.deepEqual(events[2].data, { deploy_type: 'none', has_config: false });
  assert.deepEqual(events[7].metadata, { project_path: join(base, 'sse1'), deploy_config_parsed: false, deploy_type: null,
    browser_url: '/projects/sse1', has_service_url: false });
  const p = join(base, 'sse1');
  assert.equal(readFileSync(join(p, 'index.html'), 'utf8'), '<html>');
  assert.equal(log(p), 'Initial commit from template|Velquin User');
  assert.ok(existsSync(join(p, '.velquin', '.skills', 'global', 'b', 'SKILL.md')));

  // An id as long as a folder name may be still gets its template: the
  // archive and extraction names made from it stay within 255 bytes.
  const longId = 'l'.repeat(250);
  events = await streamEvents({ project_id: longId, user_id: 'u', template_url: `${files.https}/web.zip` });
  assert.ok(!events.some((e) => e.type === 'error'), JSON.stringify(events.at(-1)));
  assert.equal(readFileSync(join(base, longId, 'index.html'), 'utf8'), '<html>');

  // A service configuration with the local mode off is skipped with its reason.
  events = await streamEvents({ project_id: 'sse2', user_id: 'u', template_url: `${files.https}/web.zip`,
    deploy_config: JSON.stringify({ deploy_type: 'service', service_config: { start_command: null, port_injection: {} } }) });
  assert.equal(events[6].message, 'Service startup disabled (ENABLE_LOCAL_TESSARY not set)');
  assert.equal(events[7].metadata.deploy_type, 'service');

  // Validation failures create nothing.
  events = await streamEvents({ project_id: 'sse3', user_id: 'u', template_url: `${files.https}/web.zip`,
    deploy_config: { deploy_type: 'docker' } });
  assert.deepEqual(events.slice(2), [
    { type: 'step_update', step_id: 'init', status: 'failed', message: "Configuration validation failed: Invalid deploy_type: docker. Must be 'service' or 'static'" },
    { type: 'error', message: "Invalid deployment configuration: Invalid deploy_type: docker. Must be 'service' or 'static'", code: 'CONFIG_VALIDATION_FAILED', step_id: 'init' }]);
  assert.ok(!existsSync(join(base, 'sse3')));

  // A failed set-up removes the folder it created, but never a project that was there before.
  events = await streamEvents({ project_id: 'sse4', user_id: 'u', template_url: `${files.https}/escape.zip` });
  assert.equal(events.at(-1).code, 'SETUP_FAILED');
  assert.ok(!existsSync(join(base, 'sse4')));
  events = await streamEvents({ project_id: 'blank1', user_id: 'u', template_url: `${files.http}/missing.zip` });
  assert.equal(events.at(-2).message, 'Setup failed: Failed to download template: HTTP 404 Not Found');
  assert.ok(existsSync(join(base, 'blank1', 'README.md')));
  assert.ok(!existsSync(join(base, 'blank1', 'temp_template_blank1.zip')));

  const refused = await call('POST', '/projects/create-from-template', { project_id: '..', user_id: 'u', template_url: 'x' });
  assert.equal(refused.status, 400);
  const badConfig = await call('POST', '/projects/create-from-template', { project_id: 'z', user_id: 'u', template_url: 'x', deploy_config: 5 });
  assert.equal(badConfig.status, 422);
});

test('agent profile files download in batch and one by one', async () => {
  mkdirSync(join(base, 'agent1'));
  let r = await call('POST', '/projects/agent1/agent-files/batch');
  assert.equal(r.status, 200, r.text);
  assert.deepEqual(r.json.statistics, { total: 7, successful: 6, downloaded: 6, already_existed: 0, failed: 1 });
  assert.equal(r.json.success, false);
  assert.deepEqual(r.json.results[4], { success: false, message: 'Failed to download HEARTBEAT.md', filename: 'HEARTBEAT.md', downloaded: false });
  assert.equal(readFileSync(join(base, 'agent1', '.velquin', '.agent', 'SOUL.md'), 'utf8'), '# SOUL.md');

  r = await call('POST', '/projects/agent1/agent-files/batch');
  assert.deepEqual(r.json.statistics, { total: 7, successful: 6, downloaded: 0, already_existed: 6, failed: 1 });
  r = await call('POST', '/projects/agent1/agent-files/batch?force=true');
  assert.deepEqual(r.json.statistics, { total: 7, successful: 6, downloaded: 6, already_existed: 0, failed: 1 });

  r = await call('POST', '/projects/agent1/agent-files/SOUL.md');
  assert.equal(r.json.message, 'File SOUL.md already exists');
  assert.ok(!('elapsed_ms' in r.json));
  r = await call('POST', '/projects/agent1/agent-files/SOUL.md?force=true');
  assert.equal(r.json.downloaded, true);
  assert.equal(typeof r.json.elapsed_ms, 'number');
  r = await call('POST', '/projects/agent1/agent-files/HEARTBEAT.md');
  assert.equal(r.status, 500);
  assert.equal(r.text, 'Failed to download HEARTBEAT.md from OSS');
  r = await call('POST', '/projects/agent1/agent-files/soul.md');
  assert.equal(r.status, 400);
  assert.equal(r.text, 'Invalid filename: soul.md. Must be one of: SOUL.md, IDENTITY.md, USER.md, TOOLS.md, HEARTBEAT.md, MEMORY.md, BOOTSTRAP.md');
  r = await call('POST', '/projects/nope/agent-files/batch');
  assert.equal(r.status, 404);
  assert.equal(r.text, 'Project not found: nope');
  assert.ok(!existsSync(join(base, 'nope')));
  r = await call('POST', '/projects/../agent-files/batch');
  assert.notEqual(r.status, 200);
  for (const id of ['%2E%2E', 'a%2Fb', '%2Fetc']) {
    r = await call('POST', `/projects/${id}/agent-files/batch`);
    assert.ok(r.status === 400 || r.status === 404, `${id}: ${r.status}`);
  }
  assert.ok(!existsSync(join(dir, '.velquin')) && !existsSync('/etc/.velquin'));
});

test('links planted in a repository, a project or the base never carry a write outside', async () => {
  const keep = join(outside(), 'keep.txt');
  const unchanged = () => {
    assert.equal(readFileSync(keep, 'utf8'), 'outside');
    assert.deepEqual(readdirSync(outside()), ['keep.txt']);
  };
  // A repository whose tree holds .velquin/metadata.json as a link to a file outside.
  const work = join(dir, 'hostile-work');
  mkdirSync(join(work, '.velquin'), { recursive: true });
  git(work, 'init', '-q', '-b', 'main');
  symlinkSync(keep, join(work, '.velquin', 'metadata.json'));
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'hostile');
  git(dir, 'clone', '-q', '--bare', work, join(dir, 'repos', 'hostile.git'));
  let r = await create({ project_id: 'hostile1', is_imported: 1, repo_url: join(dir, 'repos', 'hostile.git') });
  assert.equal(r.status, 500, r.text);
  assert.equal(r.text, 'Failed to create project: Failed to write metadata.json');
  unchanged();

  // A link at the name the blank template archive is downloaded to.
  mkdirSync(join(base, 'pre2'));
  symlinkSync(keep, join(base, 'pre2', 'temp_blank_project.zip'));
  r = await create({ project_id: 'pre2' });
  assert.equal(r.status, 200, r.text);
  assert.equal(readFileSync(join(base, 'pre2', 'README.md'), 'utf8'), 'blank readme');
  assert.ok(!existsSync(join(base, 'pre2', 'temp_blank_project.zip')));
  unchanged();

  // An agent profile file that is a link out of the project is not present and not written through.
  mkdirSync(join(base, 'agent2', '.velquin', '.agent'), { recursive: true });
  symlinkSync(keep, join(base, 'agent2', '.velquin', '.agent', 'SOUL.md'));
  for (const query of ['', '?force=true']) {
    r = await call('POST', `/projects/agent2/agent-files/SOUL.md${query}`);
    assert.equal(r.status, 500, `${query}: ${r.text}`);
    assert.match(r.text, /^Failed to download SOUL\.md: Failed to write /);
  }
  unchanged();

  // A project id that is a link at the base root is no project folder.
  const elsewhere = join(dir, 'elsewhere');
  mkdirSync(elsewhere);
  symlinkSync(elsewhere, join(base, 'linked'));
  r = await create({ project_id: 'linked' });
  assert.equal(r.status, 500);
  assert.equal(r.text, 'Failed to create project: Failed to create project directory');
  const events = await streamEvents({ project_id: 'linked', user_id: 'u', template_url: `${files.https}/web.zip` });
  assert.equal(events.at(-1).code, 'INIT_FAILED');
  r = await call('POST', '/projects/linked/agent-files/batch');
  assert.equal(r.status, 404);
  assert.deepEqual(readdirSync(elsewhere), []);
  assert.ok(lstatSync(join(base, 'linked')).isSymbolicLink());
});

test('template archives and downloads are bounded, and a refused one leaves no project behind', async () => {
  const cases = [
    ['bomb1', '/bomb.zip', 'Failed to extract template', 'Template extraction failed'],
    ['big1', '/big.zip', 'Failed to download template', 'Template download exceeds the limit of 1000000 bytes'],
  ];
  for (const [id, path, answer, stream] of cases) {
    const r = await create({ project_id: id, is_imported: 3, template_url: `${files.https}${path}` });
    assert.equal(r.status, 500, r.text);
    assert.equal(r.text, `Failed to create project: ${answer}`);
    assert.ok(!existsSync(join(base, id)), id);
    // The events carry the outer text only; the reason is in the log.
    const events = await streamEvents({ project_id: `${id}-sse`, user_id: 'u', template_url: `${files.https}${path}` });
    assert.deepEqual(events.slice(-2).map((e) => e.message), [`Setup failed: ${stream}`, `Failed to setup template: ${stream}`]);
    assert.ok(!existsSync(join(base, `${id}-sse`)), id);
  }
  assert.match(server.output(), /Template setup of project bomb1-sse failed: Template extraction failed: Archive expands more than 200 times its size/);
  assert.deepEqual(readdirSync(base).filter((n) => n.startsWith('temp_')), []);
});

async function waitFor(check, ms = 60000, describe = () => '') {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out: ${await describe()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('deleting a 100,000-file project answers at once and the folder goes later, without following links', async () => {
  const big = join(base, 'big');
  execFileSync('python3', ['-c', `
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, 'd%03d' % d)
    os.makedirs(folder)
    for f in range(1000):
        with open(os.path.join(folder, 'f%04d' % f), 'w') as out: out.write('x')
`, big]);
  symlinkSync(outside(), join(big, 'link-out'));
  let stats = await call('GET', '/projects/deletion/queue-stats');
  assert.deepEqual(Object.keys(stats.json), ['running', 'worker_count', 'queue_size', 'total_tasks', 'active_workers']);
  const started = Date.now();
  const r = await call('DELETE', '/projects/big');
  assert.ok(Date.now() - started < 2000, 'answered at once');
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.queued, true);
  assert.match(r.json.queued_at, /\+00:00$/);
  assert.ok(existsSync(big), 'the folder is still there when the answer arrives');
  const bigStatus = async () => (await call('GET', '/projects/big/deletion-status')).text;
  // Removing 100,000 files is bound by the disk: on a busy machine it takes minutes.
  await waitFor(async () => ['completed', 'failed'].includes(JSON.parse(await bigStatus()).status), 600000, bigStatus);
  const status = (await call('GET', '/projects/big/deletion-status')).json;
  assert.equal(status.status, 'completed', JSON.stringify(status));
  assert.deepEqual(Object.keys(status), ['project_id', 'status', 'queued_at', 'started_at', 'completed_at', 'duration_seconds']);
  assert.ok(!existsSync(big));
  assert.equal(readFileSync(join(outside(), 'keep.txt'), 'utf8'), 'outside');

  const refusals = [
    ['/projects/missing', 404, 'Project missing not found'],
    ['/projects/a%2Fb', 400, 'Invalid project id: a/b'],
    ['/projects/%2Ftmp', 400, 'Invalid project id: /tmp'],
  ];
  for (const [path, status, text] of refusals) {
    const answer = await call('DELETE', path);
    assert.equal(answer.status, status, path);
    assert.equal(answer.text, text);
  }
  // Dot segments never reach the handler as a project id.
  for (const path of ['/projects/..', '/projects/%2E%2E']) assert.notEqual((await call('DELETE', path)).status, 200);
  assert.ok(existsSync(base));
  const none = await call('GET', '/projects/missing/deletion-status');
  assert.equal(none.status, 404);
  assert.equal(none.text, 'No deletion record found for project missing');
});

test('copy and move between projects', async () => {
  const src = join(base, 'src1');
  const dst = join(base, 'dst1');
  write(join(src, 'app', 'main.js'), 'main');
  write(join(src, 'app', 'node_modules', 'dep.js'), 'dep');
  write(join(src, 'app', '.git', 'HEAD'), 'ref');
  write(join(src, 'app', 'lib', 'build', 'out.js'), 'out');
  write(join(src, 'note.txt'), 'note');
  write(join(src, 'deep', 'deep', 'd.txt'), 'd');
  mkdirSync(dst, { recursive: true });
  symlinkSync(outside(), join(src, 'app', 'out-link'));
  // A project folder inside a skipped name above the source still copies.
  write(join(base, 'build', 'proj', 'a.txt'), 'a');

  const op = (kind, source, target, overwrite, user = 'u1') =>
    call('POST', `/projects/s/${kind}-to/d?user_id=${user}`, { source_full_path: source, target_full_path: target, overwrite });

  const cases = [
    // [kind, source, target, overwrite, status, expectation]
    ['copy', join(src, 'note.txt'), dst, false, 200, { target_path: join(dst, 'note.txt'), files_count: 1, total_size: 4 }],
    ['copy', join(src, 'note.txt'), join(dst, 'renamed.txt'), false, 200, { target_path: join(dst, 'renamed.txt') }],
    ['copy', join(src, 'app'), dst, false, 200, { target_path: join(dst, 'app'), files_count: 1, total_size: 4 }],
    ['copy', join(src, 'app'), dst, false, 409, 'Target already exists'],
    ['copy', join(base, 'build', 'proj'), join(dst, 'proj'), false, 200, { files_count: 1 }],
    ['copy', join(src, 'missing'), dst, false, 404, `Source path not found: "${join(src, 'missing')}"`],
    ['copy', join(src, 'note.txt'), join(dst, 'no', 'such', 'x'), false, 404, `Target parent directory not found: "${join(dst, 'no', 'such')}"`],
    ['copy', '/etc/hostname', dst, false, 403, "Path '/etc/hostname' is outside allowed directories"],
    ['copy', join(src, 'note.txt'), outside(), false, 403, `Path '${outside()}' is outside allowed directories`],
    ['copy', join(src, 'app', '..', '..', '..', 'outside', 'keep.txt'), dst, false, 403, null],
    ['copy', join(src, 'app'), join(src, 'app', 'lib'), true, 400, 'Target must not be the source, inside it or above it'],
    ['copy', join(src, 'deep', 'deep'), src, true, 400, 'Target must not be the source, inside it or above it'],
    ['move', join(src, 'deep', 'deep'), src, true, 400, null],
    ['copy', join(src, 'app', 'lib'), join(src, 'app'), true, 400, null],
    ['move', join(src, 'app', 'lib'), dir, true, 403, `Path '${dir}' is outside allowed directories`],
  ];
  for (const [kind, source, target, overwrite, status, expected] of cases) {
    const r = await op(kind, source, target, overwrite);
    assert.equal(r.status, status, `${kind} ${source} -> ${target}: ${r.text}`);
    if (typeof expected === 'string') assert.equal(r.text, expected);
    else if (expected) for (const [k, v] of Object.entries(expected)) assert.equal(r.json[k], v, k);
  }
  assert.deepEqual(tree(join(dst, 'app')), ['lib', 'main.js']);
  assert.ok(existsSync(join(src, 'app', 'lib', 'build', 'out.js')), 'the source survives refused overwrites');
  assert.ok(existsSync(join(src, 'deep', 'deep', 'd.txt')));

  // Overwrite replaces a folder target whole.
  write(join(dst, 'app', 'stale.txt'), 'stale');
  let r = await op('copy', join(src, 'app'), dst, true);
  assert.equal(r.status, 200);
  assert.ok(!existsSync(join(dst, 'app', 'stale.txt')));

  // A move takes everything with it, skipped folders included; nothing is lost.
  r = await op('move', join(src, 'app'), join(dst, 'moved'), false);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.operation, 'move');
  assert.ok(!existsSync(join(src, 'app')));
  assert.equal(readFileSync(join(dst, 'moved', 'node_modules', 'dep.js'), 'utf8'), 'dep');
  assert.ok(lstatSync(join(dst, 'moved', 'out-link')).isSymbolicLink());
  r = await op('move', join(src, 'note.txt'), join(dst, 'note.txt'), false);
  assert.equal(r.status, 409);
  r = await op('move', join(src, 'note.txt'), join(dst, 'note.txt'), true);
  assert.equal(r.status, 200);
  assert.ok(!existsSync(join(src, 'note.txt')));

  // Extraction refusals.
  r = await call('POST', '/projects/s/copy-to/d', { source_full_path: src, target_full_path: dst });
  assert.equal(r.status, 400);
  assert.match(r.text, /^Failed to deserialize query string: /);
  r = await call('POST', '/projects/s/copy-to/d?user_id=u', { source_full_path: src });
  assert.equal(r.status, 422);
});

test('copying more than 500 MiB is refused before anything is written', async () => {
  const src = join(base, 'huge');
  mkdirSync(src);
  execFileSync('truncate', ['-s', '524288000', join(src, 'a.bin')]);
  execFileSync('truncate', ['-s', '1', join(src, 'b.bin')]);
  const r = await call('POST', '/projects/s/copy-to/d?user_id=u', { source_full_path: src, target_full_path: join(base, 'huge2') });
  assert.equal(r.status, 400);
  assert.equal(r.text, 'Total size 524288001 exceeds 500MB limit');
  assert.ok(!existsSync(join(base, 'huge2')));
});

test('a store that refuses the signed request leaves the project without global skills, and still created', async () => {
  const other = await startServer({
    env: { CODING_PROJECTS_BASE_PATH: base, SSL_CERT_FILE: files.trustStore, OBJECT_STORAGE_ENDPOINT: store.endpoint,
      OBJECT_STORAGE_BUCKET: BUCKET, OBJECT_STORAGE_SECRET_ID: 'UNKNOWN-KEY', OBJECT_STORAGE_SECRET_KEY: 'x',
      OBJECT_STORAGE_PUBLIC_URL: files.https, GIT_CONFIG_NOSYSTEM: '1' },
  });
  try {
    const r = await fetch(other.url('/api/coding/projects'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ project_id: 'nokey', org_id: 'o', project_name: 'n' }) });
    assert.equal(r.status, 200);
    assert.deepEqual(readdirSync(join(base, 'nokey', '.velquin', '.skills', 'global')), []);
    assert.match(other.output(), /Failed to download global skills to workspace: Failed to download global skills bundle: skills\/_global_bundle\.zip/);
    assert.ok(!other.output().includes('"x"'));
  } finally {
    await other.stop();
  }
});

test('an import token reaches git only as a credential, with either git back end', async () => {
  const token = 'tok-' + Math.random().toString(36).slice(2);
  const auth = await startAuthGitServer(join(dir, 'repos'), 'oauth2', token);
  const command = await startServer({ env: { CODING_PROJECTS_BASE_PATH: base, SSL_CERT_FILE: files.trustStore,
    OBJECT_STORAGE_PUBLIC_URL: files.https, GIT_BACKEND: 'command', GIT_CONFIG_NOSYSTEM: '1' } });
  try {
    for (const [name, target] of [['library', server], ['command', command]]) {
      const id = `auth-${name}`;
      const r = await fetch(target.url('/api/coding/projects'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ project_id: id, org_id: 'o', project_name: 'a', is_imported: 1,
          repo_url: auth.url('lib.git'), auth_info: { token } }) });
      assert.equal(r.status, 200, `${name}: ${await r.text()}`);
      assert.equal(readFileSync(join(base, id, 'lib.txt'), 'utf8'), 'library', name);
      assert.ok(!readFileSync(join(base, id, '.git', 'config'), 'utf8').includes(token), name);
      assert.ok(!target.output().includes(token), name);
    }
    // Without the token the same server refuses, and the creation fails.
    const r = await fetch(command.url('/api/coding/projects'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ project_id: 'auth-none', org_id: 'o', project_name: 'a', is_imported: 1, repo_url: auth.url('lib.git') }) });
    assert.equal(r.status, 500);
  } finally {
    await command.stop();
    await auth.close();
  }
});
