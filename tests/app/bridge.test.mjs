// Answers belong to the document that asked: after a reload, a late answer neither settles the
// new document's request of the same number nor stays stored in the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startApp, holdWriteLock, sqlite } from './harness.mjs';

const xdotool = (...args) => promisify(execFile)('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.close(); });

// Notes the request number of every command the page sends, and the name of every large answer
// it is told about, from the web-channel messages themselves. Large answers are kept from the
// page, as if it had gone before fetching them.
function watchChannel() {
  window.sentRequests = [];
  window.largeAnswers = [];
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    if (value && value.type === 6 && value.object === 'lendraBridge' && Array.isArray(value.args)) {
      const number = value.args.find((a) => typeof a === 'number');
      if (number !== undefined) window.sentRequests.push([number, value.args.find((a) => /^[a-z_]+$/.test(a))]);
    }
    return stringify.call(this, value, ...rest);
  };
  const parse = JSON.parse;
  JSON.parse = function (...args) {
    const value = parse.apply(this, args);
    if (value && value.type === 1 && value.object === 'lendraBridge' && Array.isArray(value.args)) {
      const name = value.args.find((a) => typeof a === 'string' && /^[0-9a-f]{8}-[0-9a-f]{4}-/.test(a));
      if (name) {
        window.largeAnswers.push(name);
        value.object = 'elsewhere';
      }
    }
    return value;
  };
}

async function reload() {
  await app.page.reload();
  await app.page.waitForFunction(() => typeof window.nativeBridge !== 'undefined');
  // The page's own start-up commands have gone out and come back: the people and loans are read
  // once the first list is drawn.
  await app.page.waitForFunction(() => window.peopleLoaded === true);
}

test('a large answer the reloaded page never fetched is freed', async () => {
  await app.invoke('add_item', { item: { name: 'Caméra', category: 'camera', owner: 'school', owner_name: '',
    location: '', serial: '', notes: '', photo: 'data:image/jpeg;base64,' + 'A'.repeat(200000) } });
  const name = await app.page.evaluate(async (watch) => {
    eval(watch); // eslint-disable-line no-eval
    window.nativeBridge.invoke('list_items');
    while (window.largeAnswers.length === 0) await new Promise((r) => setTimeout(r, 20));
    return window.largeAnswers[0];
  }, `(${watchChannel})()`).catch((e) => e.message);
  assert.match(name, /^[0-9a-f-]{36}$/);
  await reload();
  const status = await app.page.evaluate((n) => new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', 'lendra://app/.answers/' + n);
    xhr.onload = () => resolve(xhr.status);
    xhr.onerror = () => resolve('refused');
    xhr.send();
  }), name);
  assert.equal(status, 'refused', 'the answer of the old page is no longer stored');
});

test("a late answer does not settle the reloaded page's request of the same number", async () => {
  await app.invoke('list_items');
  // Another program holds the write lock until the new page's request is out: the password change
  // waits for it.
  const lock = await holdWriteLock(app.dbPath);
  try {

    const slow = await app.page.evaluate(async (watch) => {
      eval(watch); // eslint-disable-line no-eval
      // A few quick calls first, so that the number is beyond the new page's own first calls.
      for (let i = 0; i < 20; i += 1) await window.nativeBridge.invoke('platform_info');
      window.nativeBridge.invoke('set_admin_password', { current: null, password: 'Cadenas 2026' });
      return window.sentRequests.at(-1);
    }, `(${watchChannel})()`);
    assert.equal(slow[1], 'set_admin_password');
    await reload();

    // The new page sends requests until its next one bears the slow request's number: a save
    // dialog, which stays open, and so stays unanswered, until the test closes it.
    const sent = await app.page.evaluate(async ([watch, number]) => {
      eval(watch); // eslint-disable-line no-eval
      await window.nativeBridge.invoke('platform_info');
      while (window.sentRequests.at(-1)[0] < number - 1) await window.nativeBridge.invoke('platform_info');
      window.saving = 'pending';
      window.nativeBridge.invoke('save_label_pdf', { name: 'etiquette.pdf', bytes: [37, 80, 68, 70, 45] })
        .then((v) => { window.saving = 'settled ' + JSON.stringify(v); }, (e) => { window.saving = 'failed ' + e; });
      return window.sentRequests.at(-1);
    }, [`(${watchChannel})()`, slow[0]]);
    assert.deepEqual(sent, slow.with(1, 'save_label_pdf'));
    const dialog = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^Enregistrer$')).split('\n')[0];
    assert.equal(await app.page.evaluate(() => window.saving), 'pending', 'settled while the old request still waits');
    // The old request goes through once the lock is let go, and its answer goes back to the
    // window's thread, where the new page's calls are answered: one more call of the new page
    // comes back after it.
    await lock.release();
    const until = Date.now() + 20000;
    while (sqlite(app.dbPath, "SELECT count(*) FROM preferences WHERE key='admin_password'") !== '1') {
      assert.ok(Date.now() < until, 'the old request never went through');
      await new Promise((r) => setTimeout(r, 50));
    }
    await app.page.evaluate(() => window.nativeBridge.invoke('platform_info'));
    assert.equal(await app.page.evaluate(() => window.saving), 'pending', 'the old answer settled the new request');
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', 'Escape');
    await app.page.waitForFunction(() => window.saving !== 'pending');
    assert.equal(await app.page.evaluate(() => window.saving), 'failed Enregistrement annulé.', 'its own answer');
  } finally {
    await lock.release();
  }
});

// Byte arguments reach the program as a download of the page's own blob, whatever form the page
// holds them in, and within a bound.
test('byte arguments arrive whole and within a bound', async () => {
  const outcome = await app.page.evaluate(async () => {
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: String(e) }));
    const zip = new Uint8Array([80, 75, 5, 6, ...new Array(18).fill(0)]); // an empty ZIP
    return {
      typed: await settle(window.nativeBridge.invoke('preview_backup', { bytes: zip })),
      buffer: await settle(window.nativeBridge.invoke('preview_backup', { bytes: zip.buffer })),
      numbers: await settle(window.nativeBridge.invoke('preview_backup', { bytes: Array.from(zip) })),
      tooLarge: await settle(window.nativeBridge.invoke('preview_backup', { bytes: new Uint8Array(140_000_000) })),
      stillThere: await window.nativeBridge.invoke('platform_info'),
    };
  });
  const notTwoEntries = { error: 'Archive de sauvegarde non reconnue.' };
  assert.deepEqual(outcome, { typed: notTwoEntries, buffer: notTwoEntries, numbers: notTwoEntries,
    tooLarge: { error: 'Données envoyées trop volumineuses (128 Mo au plus).' }, stillThere: 'linux' });
});
