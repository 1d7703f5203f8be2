// The installed program as a teacher starts it: the menu's command, the user's own home and data
// folder, the web engine's sandbox as the user gets it. Run by scripts/test-package.sh once as an
// ordinary user (sandbox on) and once as root (sandbox off), with:
//   LENDRA_PROGRAM   the menu entry's command, resolved on PATH
//   EXPECT_SANDBOX   "on" or "off"
//   LABEL_PHOTO, LABEL_SERIAL   a photographed label carrying a barcode of its serial number
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { startApp, appId, program } from '../app/harness.mjs';

const expectSandbox = process.env.EXPECT_SANDBOX;
assert.ok(expectSandbox === 'on' || expectSandbox === 'off', 'EXPECT_SANDBOX is "on" or "off"');

// The user's real folders: no XDG_DATA_HOME, so the program picks its default under the home.
const home = homedir();
const dataDir = join(home, '.local/share', appId);
const folders = { home, env: { ...process.env }, dataDir, dbPath: join(dataDir, 'lendra.sqlite3') };
let app;
after(async () => { await app?.close(); });

// Starts the program and waits for the inventory list to be drawn; answers the time it took.
async function startTimed(drawn) {
  const started = Date.now();
  app = await startApp({ folders, keep: true });
  await app.page.waitForFunction((selector) => document.querySelector(selector) !== null, drawn, { timeout: 60000 });
  return Date.now() - started;
}

function processStatus(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) fields[line.slice(0, colon)] = line.slice(colon + 1).trim();
  }
  return fields;
}

// The engine's processes started by the program (children, grandchildren...). Renderers are forked
// from the engine's zygote and keep its command line, so they are told apart by their state.
function engineProcessesOf(rootPid) {
  const parents = new Map();
  const engine = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      parents.set(Number(entry), Number(processStatus(entry).PPid));
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0].endsWith('/QtWebEngineProcess'))
        engine.push(Number(entry));
    } catch { /* ended meanwhile */ }
  }
  const descends = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 16; p = parents.get(p) ?? 0, hops++) if (p === rootPid) return true;
    return false;
  };
  return engine.filter(descends);
}

test('the menu command starts the installed program, which draws the inventory of an empty data folder', async (t) => {
  assert.ok(program.startsWith('/usr/'), `${program} is the installed program`);
  const ms = await startTimed('#items .empty');
  t.diagnostic(`menu command to inventory drawn (first start, empty folder): ${ms} ms`);
  assert.match(app.page.url(), /^lendra:\/\/app\/index\.html/);
  assert.deepEqual(await app.invoke('list_items', {}), []);
});

test('the window carries the class its menu entry names, so the desktop shows it with the menu icon', () => {
  const entry = readFileSync(`/usr/share/applications/${appId}.desktop`, 'utf8');
  const named = entry.match(/^StartupWMClass=(.*)$/m)?.[1];
  const windows = execFileSync('xdotool', ['search', '--pid', String(app.proc.pid), '--name', '^Quillby-Lendra$'],
    { encoding: 'utf8' }).trim().split('\n');
  const classes = execFileSync('xprop', ['-id', windows[0], 'WM_CLASS'], { encoding: 'utf8' });
  assert.match(classes, new RegExp(`, "${named}"$`, 'm'));
});

test(`the web engine's sandbox is ${expectSandbox} for this user`, async () => {
  const engine = engineProcessesOf(app.proc.pid);
  assert.ok(engine.length > 0, 'the engine runs processes of its own');
  // A sandboxed renderer runs under a seccomp filter (mode 2) inside PID namespaces of its own;
  // without the sandbox no engine process has either.
  const states = engine.map((pid) => ({ pid, ...processStatus(pid) }));
  const sandboxed = states.filter((s) => s.Seccomp === '2' && s.NSpid.split(/\s+/).length > 1);
  const described = JSON.stringify(states.map((s) => `${s.pid}: Seccomp ${s.Seccomp}, NSpid ${s.NSpid}`));
  if (expectSandbox === 'on') assert.ok(sandboxed.length > 0, 'a sandboxed renderer among ' + described);
  else assert.ok(states.every((s) => s.Seccomp === '0' && s.NSpid.split(/\s+/).length === 1), 'no sandbox among ' + described);
});

test('the camera tool installed beside the program reads a label photo', async () => {
  const photo = 'data:image/jpeg;base64,' + readFileSync(process.env.LABEL_PHOTO).toString('base64');
  const answer = await app.settle('recognize_serial', { photo });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.ok(answer.value.lines.length > 0);
  assert.equal(answer.value.lines[0], process.env.LABEL_SERIAL, 'the barcode value comes first');
});

test("the data file is made in the user's own data folder, owned by and readable by the user alone", async () => {
  const id = await app.invoke('add_item', { item: { name: 'Caméscope', category: 'camera', owner: 'school',
    owner_name: '', location: 'Local 12', serial: 'SN1', notes: '', photo: '' } });
  assert.match(id, /^[0-9a-f-]{36}$/);
  for (const path of [dataDir, folders.dbPath]) {
    const info = statSync(path);
    assert.equal(info.uid, process.getuid(), path);
    assert.equal(info.gid, process.getgid(), path);
    assert.equal(info.mode & 0o077, 0, `${path} mode ${(info.mode & 0o777).toString(8)}`);
  }
});

test('a second start draws the stored item', async (t) => {
  await app.close();
  app = undefined;
  const ms = await startTimed('#items .item');
  t.diagnostic(`menu command to inventory drawn (one item stored): ${ms} ms`);
  assert.equal(await app.page.textContent('#items .item strong'), 'Caméscope');
});
