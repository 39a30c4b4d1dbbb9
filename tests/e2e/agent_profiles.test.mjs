// A coding agent's missing profile files come from the object storage. When
// that storage is out of reach, turns must not wait for it at every planning
// cycle: a storage whose port accepts and never answers (a firewall that
// drops the packets) costs the first turn a short wait and the rest none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './harness.mjs';
import { noteTurn, scriptedGateway, silentStorage } from './scripted_agent_gateway.mjs';

// One turn; its time in milliseconds.
async function turn(srv, session, workspace) {
  const { status, text, ms } = await noteTurn(srv, session, workspace);
  assert.equal(status, 200);
  assert.match(text, /The note says NOTE-MARKER-7\./);
  assert.match(text, /event: done/);
  return ms;
}

test('a silent object storage costs the first turn one short wait and later turns none', async () => {
  const base = mkdtempSync(join(tmpdir(), 'vq-profiles-'));
  const gateway = await scriptedGateway();
  const storage = await silentStorage();
  const srv = await startServer({
    env: {
      CODING_PROJECTS_BASE_PATH: base,
      LITELLM_PROXY_API_BASE: gateway.url,
      LITELLM_PROXY_API_KEY: 'sk-gateway',
      OBJECT_STORAGE_PUBLIC_URL: storage.url,
    },
  });
  try {
    const times = [];
    for (const name of ['new1', 'new2', 'new3']) {
      const workspace = join(base, name);
      mkdirSync(workspace);
      writeFileSync(join(workspace, 'note.txt'), 'NOTE-MARKER-7\n');
      times.push(await turn(srv, `${name}-${Date.now()}`, workspace));
    }
    // Each download waits 10 s for the silent storage before it gives up; a
    // turn that waited for them would take that long at every cycle.
    assert.ok(times.every((t) => t < 5000), `turns took ${times.join(', ')} ms`);
    // Nine files were asked for once, not nine at every prompt build.
    assert.ok(storage.accepted() >= 1 && storage.accepted() <= 9, `${storage.accepted()} connections`);
    assert.match(srv.output(), /did not finish within \d+ ms/);
    // Downloads still hang at the shutdown: the server ends them and exits cleanly.
    const ended = await srv.stop();
    assert.equal(ended.code, 0, srv.output().slice(-3000));
  } finally {
    await srv.stop();
    storage.close();
    gateway.close();
  }
});
