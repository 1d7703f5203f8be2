// The program in its real window: start-up, the page and its policy, the bridge and the database.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, program, sqlite, holdWriteLock } from './harness.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.close(); });

test('opens one window "Quillby-Lendra" of 1180 x 860, at least 800 x 600, on the embedded page', async () => {
  const hints = execFileSync('xprop', ['-name', 'Quillby-Lendra', 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /minimum size: 800 by 600/);
  assert.equal(await app.page.title(), 'Quillby-Lendra');
  assert.equal(app.page.url(), 'lendra://app/index.html');
  assert.deepEqual(await app.page.evaluate(() => [innerWidth, innerHeight]), [1180, 860]);
  assert.equal(await app.page.locator('header img').getAttribute('alt'), 'Ostrelle');
  // The desktop line replaces the page's own once the program has said which system it runs on.
  await app.page.waitForFunction(() => document.body.classList.contains('desktop'));
  assert.equal(await app.page.locator('#mode').textContent(), 'Linux · base locale');
});

test('the page policy blocks inline script, plug-ins, a base address and anything from the network', async () => {
  await app.page.evaluate(() => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.policyCheck = { violations, handlerTried: false };
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true';
    document.body.appendChild(inline);
    const remote = document.createElement('img');
    remote.src = 'https://example.org/pixel.png';
    document.body.appendChild(remote);
    const handler = document.createElement('div');
    handler.innerHTML = '<img src="data:," onerror="window.handlerRan = true">';
    // Listeners run in the order they were added: once this one has run, the attribute's has had
    // its chance.
    handler.firstChild.addEventListener('error', () => { window.policyCheck.handlerTried = true; });
    document.body.appendChild(handler);
    const plugin = document.createElement('object');
    plugin.data = 'logo.svg';
    document.body.appendChild(plugin);
    const base = document.createElement('base');
    base.href = 'http://127.0.0.1/';
    document.head.appendChild(base);
    window.policyCheck.baseKept = document.baseURI;
    base.remove();
  });
  // Every refusal has been reported and the image's error has come.
  await app.page.waitForFunction(() => window.policyCheck.handlerTried &&
    ['script-src-elem', 'img-src', 'object-src', 'base-uri'].every((d) => window.policyCheck.violations.includes(d)));
  const blocked = await app.page.evaluate(() => ({ ...window.policyCheck, inline: window.inlineRan === true,
    handler: window.handlerRan === true }));
  assert.equal(blocked.baseKept, 'lendra://app/index.html');
  assert.equal(blocked.inline, false);
  assert.equal(blocked.handler, false);
  assert.ok(blocked.violations.includes('script-src-elem'), JSON.stringify(blocked.violations));
  assert.ok(blocked.violations.includes('img-src'), JSON.stringify(blocked.violations));
  assert.ok(blocked.violations.includes('object-src'), JSON.stringify(blocked.violations));
  assert.ok(blocked.violations.includes('base-uri'), JSON.stringify(blocked.violations));
});

test('an unknown asset path falls back to the same path with .html, then to index.html', async () => {
  try {
    for (const path of ['lendra://app/index', 'lendra://app/nowhere/at/all']) {
      await app.page.goto(path);
      assert.equal(await app.page.title(), 'Quillby-Lendra', path);
    }
    const css = await app.page.goto('lendra://app/style.css');
    assert.match(css.headers()['content-type'], /^text\/css/);
  } finally {
    await app.page.goto('lendra://app/index.html');
    await app.page.waitForFunction(() => typeof window.nativeBridge !== 'undefined');
  }
});

test('the bridge answers JSON, and rejects with one plain message string', async () => {
  assert.deepEqual(await app.settle('platform_info'), { ok: true, value: 'linux' });
  assert.deepEqual(await app.settle('platform_info', { extra: [1, 2] }), { ok: true, value: 'linux' });
  assert.deepEqual(await app.settle('nope', {}), { ok: false, error: 'Command nope not found', type: 'string' });
  assert.deepEqual(await app.settle('add_item', {}),
    { ok: false, error: 'command add_item missing required key item', type: 'string' });
  assert.deepEqual(await app.settle('add_item', { item: {} }), {
    ok: false, type: 'string',
    error: 'invalid args `item` for command `add_item`: missing field `name`',
  });
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM items'), '0', 'malformed requests never reach the database');
});

test("the page's first command creates the data folder and the database in the current layout", async () => {
  assert.deepEqual(await app.settle('list_items'), { ok: true, value: [] });
  assert.equal(sqlite(app.dbPath, '.tables').split(/\s+/).sort().join(' '), 'items loans preferences students');
  const columns = (table) => sqlite(app.dbPath, `SELECT group_concat(name, ',') FROM pragma_table_info('${table}')`);
  assert.equal(columns('items'),
    'id,name,category,owner,owner_name,value_cents,location,serial,notes,photo,created_at,serial_photo,archived,' +
    'accessories,out_of_service,service_log,usual_kit');
  assert.equal(columns('students'), 'id,last_name,first_name,section,year,identity_key,email,left_school');
  assert.equal(columns('preferences'), 'key,value');
  assert.equal(columns('loans'),
    'id,item_id,student_id,borrower,start_date,end_date,returned_date,cancelled,mail_settings,anomalies,' +
    'rules_snapshot,signer_name,signature_json,signed_at,item_snapshot,extensions,return_state,return_notes,' +
    'return_missing,group_id,return_photos');
  assert.equal(sqlite(app.dbPath, 'PRAGMA journal_mode'), 'wal');
});

test('a worker command that waits does not hold up the commands that run at once', async () => {
  await app.invoke('list_items');
  // Another program holds the write lock: the password change (a worker command) waits for it,
  // while the window goes on answering. The lock is let go only once those answers are in.
  const lock = await holdWriteLock(app.dbPath);
  try {
    await app.page.evaluate(() => {
      window.passwordChange = 'waiting';
      window.nativeBridge.invoke('set_admin_password', { current: null, password: 'Cadenas 2026' })
        .then(() => { window.passwordChange = 'done'; }, (e) => { window.passwordChange = 'failed: ' + e; });
    });
    const meanwhile = await app.page.evaluate(async () => ({
      platform: await window.nativeBridge.invoke('platform_info'),
      items: (await window.nativeBridge.invoke('list_items')).length,
      passwordChange: window.passwordChange,
    }));
    assert.deepEqual(meanwhile, { platform: 'linux', items: 0, passwordChange: 'waiting' });
  } finally {
    await lock.release();
  }
  // Once the lock is let go, the password change goes through.
  await app.page.waitForFunction(() => window.passwordChange !== 'waiting');
  assert.equal(await app.page.evaluate(() => window.passwordChange), 'done');
  assert.equal(await app.invoke('has_admin_password'), true);
  assert.match(sqlite(app.dbPath, "SELECT value FROM preferences WHERE key='admin_password'"), /^pbkdf2-sha256\$60000\$/);
});

// Another program holds the write lock longer than the engine waits (five seconds): until the
// first save has given up. The window keeps answering; the save that met the lock fails with what
// to do, and the save sent after it waits its turn and succeeds once the lock is let go.
test('a save meeting another program\'s lock does not hold up the window, and the saves keep their order', async () => {
  await app.invoke('list_items');
  const lock = await holdWriteLock(app.dbPath, 'EXCLUSIVE');
  try {
    await app.page.evaluate(() => {
      const order = [];
      const item = (name) => ({ item: { name, category: 'light', owner: 'school', owner_name: '', value_cents: null,
        location: '', serial: '', notes: '', photo: '' } });
      const note = (label, promise) => promise.then((v) => order.push([label, typeof v]), (e) => order.push([label, e]));
      window.saveOrder = order;
      window.saves = Promise.all([
        note('first save', window.nativeBridge.invoke('add_item', item('Sous le verrou'))),
        note('second save', window.nativeBridge.invoke('add_item', item('Après le verrou'))),
        note('platform', window.nativeBridge.invoke('platform_info')),
      ]);
    });
    // The first save gives up after the engine's wait, with the lock still held.
    await app.page.waitForFunction(() => window.saveOrder.some(([label]) => label === 'first save'), null,
      { timeout: 30000 });
  } finally {
    await lock.release();
  }
  const settled = await app.page.evaluate(() => window.saves.then(() => window.saveOrder));
  assert.deepEqual(settled, [
    ['platform', 'string'],
    ['first save', 'La base de données est occupée par un autre programme ; réessaie dans un instant. (database is locked)'],
    ['second save', 'string'],
  ]);
  assert.deepEqual((await app.invoke('list_items')).map((i) => i.name), ['Après le verrou']);
  assert.equal(sqlite(app.dbPath, "SELECT count(*) FROM preferences WHERE key='lock'"), '0');
});

test('an unusable data folder or database fails each database command with its explained text, not the others', async () => {
  const cases = [
    { name: 'a file stands where the data folder goes', prepare: (f) => writeFileSync(join(f.env.XDG_DATA_HOME), 'x'), error: 'Not a directory' },
    { name: 'the database file is not a database', prepare: (f) => { mkdirSync(f.dataDir, { recursive: true }); writeFileSync(f.dbPath, 'Ceci est un inventaire écrit à la main, pas une base de données SQLite.'); }, error: 'Le fichier des données n’est pas une base de données du programme : restaure une sauvegarde ou déplace ce fichier. (file is not a database)' },
  ];
  for (const c of cases) {
    const folders = privateHome();
    c.prepare(folders);
    const broken = await startApp({ folders });
    try {
      await broken.page.waitForFunction(() => document.querySelector('#message').textContent !== '');
      assert.equal(await broken.page.locator('#message').innerText(), 'Impossible de charger les données : ' + c.error);
      assert.deepEqual(await broken.settle('list_items'), { ok: false, error: c.error, type: 'string' }, c.name);
      assert.deepEqual(await broken.settle('has_admin_password'), { ok: false, error: c.error, type: 'string' }, c.name);
      assert.deepEqual(await broken.settle('platform_info'), { ok: true, value: 'linux' }, c.name);
      assert.equal(broken.proc.exitCode, null, 'still running');
    } finally {
      await broken.close();
    }
  }
});

test('a window that cannot start says so in French and exits with 101', () => {
  const folders = privateHome();
  try {
    const env = { ...folders.env, QT_QPA_PLATFORM: 'xcb' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(program, [], { env, encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 101, run.stderr);
    assert.match(run.stderr, /^Impossible de démarrer Quillby-Lendra: ./m);
  } finally {
    rmSync(folders.home, { recursive: true, force: true });
  }
});
