// Two servers of ours: one in local mode whose remote skill service is the
// other, running outside local mode. The store side answers with its own
// listings and its 501 texts, which pass through unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

test('a local-mode server uses a second server as its remote skill service', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vq-skills-e2e-'));
  const skills = join(dir, 'skills');
  const base = join(dir, 'projects');
  const project = join(base, 'p1');
  write(join(skills, 'u1', 'pdf', 'SKILL.md'), '---\nname: pdf\ndescription: Read PDFs\n---\n');
  write(join(skills, 'market', 'pdf-u2', 'SKILL.md'), '---\nname: pdf\ndescription: d\nauthor_id: "u2"\n---\n');
  write(join(project, '.velquin', '.skills', 'tool', 'SKILL.md'), '---\nname: tool\ndescription: t\n---\n');
  write(join(project, '.velquin', '.skills', 'tool', '.meta.json'), '{"skill_id":"s1","version":"1.0.0"}');

  const store = await startServer({ env: { SKILLS_PATH: skills, VELQUIN_LOCAL_MODE: 'false' } });
  const local = await startServer({
    env: { VELQUIN_LOCAL_MODE: 'true', REMOTE_AGENT_URL: store.url(''), CODING_PROJECTS_BASE_PATH: base },
  });
  const call = async (method, path, body) => {
    const headers = { 'X-Project-Path': project };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(local.url(`/api/coding/skills/${path}`), {
      method,
      headers,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json().catch(() => null) };
  };
  try {
    let r = await call('GET', 'user-skills?user_id=u1');
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, {
      skills: [{ skill_name: 'pdf', display_name: 'pdf', description: 'Read PDFs', version: '0.0.0', availability_mode: 'general' }],
    });
    r = await call('GET', 'market?user_id=u2');
    assert.equal(r.body.skills[0].market_name, 'pdf-u2');
    assert.equal(r.body.skills[0].is_mine, true);

    r = await call('GET', 'project-skills?user_id=u1');
    assert.equal(r.status, 200);
    const names = r.body.skills.map((s) => `${s.skill_name}:${s.enabled}:${s.source}`);
    assert.deepEqual(names, ['tool:true:local']);

    const passed = [
      ['POST', 'enable', { user_id: 'u1', skill_id: 's1' }, 'SkillService.enable_skill() not yet implemented (requires MySQL + COS)'],
      ['POST', 'sync', { user_id: 'u1', skill_name: 'tool', version: '1.1.0' }, 'SkillService.sync_skill() not yet implemented (requires MySQL + COS)'],
      ['GET', 'versions?skill_id=s1', undefined, 'Skill versions endpoint requires SkillService (MySQL) - not yet implemented'],
    ];
    for (const [method, path, body, detail] of passed) {
      r = await call(method, path, body);
      assert.equal(r.status, 501, path);
      assert.deepEqual(r.body, { detail }, path);
    }
    assert.equal(readFileSync(join(project, '.velquin', '.skills', 'tool', '.meta.json'), 'utf8'), '{"skill_id":"s1","version":"1.0.0"}');
    assert.ok(existsSync(join(project, '.velquin', '.skills', 'tool', 'SKILL.md')));

    // Bodies above the default 2 MiB route limit are refused before the handler.
    r = await call('POST', 'sync', JSON.stringify({ user_id: 'u1', skill_name: 'x'.repeat(3 * 1024 * 1024) }));
    assert.equal(r.status, 413);
  } finally {
    await local.stop();
    await store.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
