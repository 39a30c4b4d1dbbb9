// Warm agent turns of a project that lacks its agent profile files against
// one that has them, with the object storage that would supply the files out
// of reach in three ways, in one run:
//   refusing      its port is closed (the connection is refused at once);
//   unresolvable  its host name does not resolve, on a machine whose name
//                 server never answers (a machine without internet): as root
//                 the server runs in a mount namespace whose resolv.conf
//                 names a silent name server on 127.0.0.2; otherwise the
//                 machine's own resolver answers, usually at once;
//   silent        its port accepts and never answers (a firewall that drops
//                 the packets).
// A turn is one request whose scripted model asks for read_file and then
// answers (two planning cycles), from the POST to the stream's "done"; each
// turn of the "without" project is in a project of its own, as every new
// project and every import is. The first turn of each server is reported on
// its own (it meets the storage first); the warm turns' medians are compared.
// BENCH_REFERENCE=<vq-server binary> runs another build through the same
// turns, alternately with this one, so load that comes and goes falls on both.
// Usage: VQ_SERVER_BIN=build/release/src/vq-server node bench/agent_turn.mjs
// (BENCH_TURNS warm turns of each kind, 30 by default; BENCH_MODES picks modes).
import { createSocket } from 'node:dgram';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, serverBin, startServer } from '../tests/e2e/harness.mjs';
import { noteTurn, scriptedGateway, silentStorage } from '../tests/e2e/scripted_agent_gateway.mjs';

const TURNS = Number(process.env.BENCH_TURNS ?? 30);
const MODES = (process.env.BENCH_MODES ?? 'refusing,unresolvable,silent').split(',');
const builds = [['this build', serverBin]];
if (process.env.BENCH_REFERENCE) builds.push(['reference', process.env.BENCH_REFERENCE]);
const profileFiles = ['AGENTS.md', 'SOUL.md', 'IDENTITY.md', 'USER.md', 'TOOLS.md', 'HEARTBEAT.md', 'MEMORY.md', 'BOOTSTRAP.md', 'TEAMS.md'];
const isRoot = process.getuid?.() === 0;

function listen(server, host = '127.0.0.1') {
  return new Promise((ok) => server.listen(0, host, () => ok(server.address().port)));
}

// A name server that takes every question and never answers.
function silentNameServer() {
  return new Promise((ok) => {
    const socket = createSocket('udp4');
    socket.on('message', () => {});
    socket.on('error', () => ok(undefined));
    socket.bind(53, '127.0.0.2', () => ok(socket));
  });
}

async function storageFor(mode, work) {
  if (mode === 'refusing') {
    const probe = createServer();
    const port = await listen(probe);
    probe.close();
    return { url: `https://127.0.0.1:${port}`, wrapper: [], close: () => {} };
  }
  if (mode === 'silent') return { ...(await silentStorage()), wrapper: [] };
  const dns = isRoot ? await silentNameServer() : undefined;
  const resolv = join(work, 'resolv.conf');
  writeFileSync(resolv, 'nameserver 127.0.0.2\n');
  const wrapper = dns ? ['unshare', '-m', 'sh', '-c', `mount --bind ${resolv} /etc/resolv.conf && exec "$0" "$@"`] : [];
  return { url: 'https://profiles.invalid', wrapper, close: () => dns?.close() };
}

async function turn(srv, session, workspace) {
  const { status, text, ms } = await noteTurn(srv, session, workspace);
  if (status !== 200) throw new Error(`request: ${status} ${text}`);
  if (!text.includes('The note says NOTE-MARKER-7.')) throw new Error(`turn did not finish:\n${text.slice(-2000)}`);
  return ms;
}

function project(base, name, withProfile) {
  const dir = join(base, name);
  mkdirSync(join(dir, '.velquin', '.agent'), { recursive: true });
  writeFileSync(join(dir, 'note.txt'), 'NOTE-MARKER-7\n');
  if (withProfile) for (const f of profileFiles) writeFileSync(join(dir, '.velquin', '.agent', f), `# ${f}\n\nProfile text.\n`);
  return dir;
}

// Session and chat names are new at every run and for every build: a build
// that keeps its conversations in the user's real home (d286a89 does) would
// otherwise find a turn's history from an earlier run and answer in one model
// call instead of two.
const RUN = `${process.pid}-${Date.now()}`;

// The committed configuration with its databases in `base`: a build that
// reads `~` as the user's real home (d286a89 does) would otherwise share one
// ever-growing conversation database across runs, and its commits would
// queue the other build's behind them on the disk.
function ownDatabases(base) {
  const file = join(base, 'server.yaml');
  const text = readFileSync(join(repoRoot, 'chat_ai', 'config', 'server.yaml'), 'utf8');
  writeFileSync(file, text.replaceAll('database_path: ~/', `database_path: ${base}/`));
  return file;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const gateway = await scriptedGateway();
const rows = [];
for (const mode of MODES) {
  const work = mkdtempSync(join(tmpdir(), 'vq-bench-turn-'));
  const storage = await storageFor(mode, work);
  const servers = [];
  for (const [label, bin] of builds) {
    const base = join(work, label.replace(' ', '-'));
    mkdirSync(base);
    const srv = await startServer({
      bin,
      wrapper: storage.wrapper,
      env: {
        CONFIG_FILE: ownDatabases(base),
        CODING_PROJECTS_BASE_PATH: base,
        LITELLM_PROXY_API_BASE: gateway.url,
        LITELLM_PROXY_API_KEY: 'k',
        OBJECT_STORAGE_PUBLIC_URL: storage.url,
        LLM_DEBUG_LEVEL: 'OFF',
        RUST_LOG: 'warn',
      },
    });
    const full = project(base, 'full', true);
    servers.push({ label, srv, base, full, first: await turn(srv, `first-${label.replace(" ", "-")}-${RUN}`, project(base, 'first', false)), times: { with: [], without: [] } });
  }
  for (let i = 0; i < TURNS; i++) {
    for (const s of i % 2 ? [...servers].reverse() : servers) {
      s.times.with.push(await turn(s.srv, `with-${i}-${s.label.replace(" ", "-")}-${RUN}`, s.full));
      s.times.without.push(await turn(s.srv, `without-${i}-${s.label.replace(" ", "-")}-${RUN}`, project(s.base, `new-${i}`, false)));
    }
  }
  for (const s of servers) {
    const w = median(s.times.with);
    const wo = median(s.times.without);
    rows.push({ mode, build: s.label, first: s.first.toFixed(0), with: w.toFixed(1), without: wo.toFixed(1), ratio: (wo / w).toFixed(2) });
    await s.srv.stop();
  }
  storage.close();
}
gateway.close();
if (!isRoot && MODES.includes('unresolvable')) console.log('(not root: "unresolvable" used the machine\'s own resolver)');
console.log('mode          build        first turn ms  with files ms  without ms  without/with');
for (const r of rows) {
  console.log(`${r.mode.padEnd(14)}${r.build.padEnd(13)}${r.first.padStart(13)}${r.with.padStart(15)}${r.without.padStart(12)}${r.ratio.padStart(14)}`);
}
