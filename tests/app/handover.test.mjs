// Large byte arguments (an archive chosen on disk) reach the program through its hand-over folder
// in the cache: several at once, without the program growing by their size, and a piece too
// large is refused before a byte of it is written anywhere.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appId, privateHome, startApp } from './harness.mjs';

const MB = 1_000_000;
let files;
before(() => { files = mkdtempSync(join(tmpdir(), 'lendra-handover-')); });
after(() => rmSync(files, { recursive: true, force: true }));

// A file of zeros that takes no room on the disk it sits on.
function sparse(name, size) {
  const path = join(files, name);
  execFileSync('truncate', ['-s', String(size), path]);
  return path;
}

function rssBytes(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]) * 1024;
}

// The largest resident size of the program while `work` runs, sampled every 50 ms.
async function peakRss(pid, work) {
  let peak = rssBytes(pid);
  const timer = setInterval(() => { peak = Math.max(peak, rssBytes(pid)); }, 50);
  try {
    const result = await work();
    return { result, peak: Math.max(peak, rssBytes(pid)) };
  } finally {
    clearInterval(timer);
  }
}

// The files the page may send: chosen as a user chooses them, through a file field.
async function choose(app, paths) {
  await app.page.evaluate(() => {
    document.querySelector('#handover-files')?.remove();
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.id = 'handover-files';
    input.hidden = true;
    document.body.append(input);
  });
  // Through the debugging protocol itself: the driver would copy the files into the page's memory.
  const session = await app.page.context().newCDPSession(app.page);
  const { root } = await session.send('DOM.getDocument');
  const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#handover-files' });
  await session.send('DOM.setFileInputFiles', { nodeId, files: paths });
  await session.detach();
}

// Sends each chosen file as the bytes of one call of `command`, all at once.
function sendAll(app, command) {
  return app.page.evaluate((name) => Promise.all(Array.from(document.querySelector('#handover-files').files, (file) =>
    window.nativeBridge.invoke(name, { bytes: file }).then((v) => ({ ok: v }), (e) => ({ error: String(e) })))), command);
}

function filesUnder(folder) {
  const out = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true }))
    if (entry.isFile()) out.push(join(entry.parentPath ?? entry.path, entry.name));
  return out;
}

function handOverFolder(app) {
  return join(app.env.XDG_CACHE_HOME, appId, '.tmp-envoi-' + app.proc.pid);
}

// Pieces, whole or partial, and the engine's own files of downloads, under `folder`.
function piecesUnder(folder) {
  return filesUnder(folder).filter((f) => /\.part$|\.download$|\.org\.chromium\./.test(f));
}

test('eight pieces of 100 MB sent at once all arrive, waiting on disk rather than in memory', async (t) => {
  const app = await startApp();
  try {
    await choose(app, Array.from({ length: 8 }, (_, i) => sparse(`archive-${i}.zip`, 100 * MB)));
    const before = rssBytes(app.proc.pid);
    // A call the program does not know: the pieces are handed over in full, then let go unread.
    const { result, peak } = await peakRss(app.proc.pid, () => sendAll(app, 'hand_over_only'));
    t.diagnostic(`grew by ${Math.round((peak - before) / MB)} MB (from ${Math.round(before / MB)} MB)`);
    assert.deepEqual(result, Array(8).fill({ error: 'Command hand_over_only not found' }));
    assert.ok(peak - before < 200 * MB, `the program grew by ${Math.round((peak - before) / MB)} MB for 800 MB sent`);
    assert.deepEqual(piecesUnder(handOverFolder(app)), [], 'nothing left in the hand-over folder');

    // A real command reads its piece from there, whole.
    await choose(app, [sparse('zeros.zip', 100 * MB)]);
    assert.deepEqual(await sendAll(app, 'preview_backup'), [{ error: 'Archive ZIP illisible.' }]);
    assert.deepEqual(piecesUnder(handOverFolder(app)), []);
  } finally {
    await app.close();
  }
});

// The engine drops the downloads a document starts beyond ten in a second: a burst of calls with
// bytes, and a call with many byte arguments, still all arrive.
test('a burst of calls with bytes and a call of sixty pieces all arrive', async () => {
  const app = await startApp();
  try {
    const outcome = await app.page.evaluate(async () => {
      // A dropped download would leave its call waiting for ever.
      const settle = (p) => Promise.race([p.then((v) => ({ ok: v }), (e) => ({ error: String(e) })),
        new Promise((resolve) => setTimeout(() => resolve({ error: 'no answer in 60 s' }), 60000))]);
      // A call the program does not know: it is answered once its bytes have arrived.
      const burst = await Promise.all(Array.from({ length: 14 }, (_, i) =>
        settle(window.nativeBridge.invoke('hand_over_only', { bytes: new Uint8Array(1000).fill(i) }))));
      const many = {};
      for (let i = 0; i < 60; i++) many['piece_' + i] = new Uint8Array(100_000).fill(i);
      const started = performance.now();
      const sixty = await settle(window.nativeBridge.invoke('hand_over_only', many));
      return { burst, sixty, ms: performance.now() - started };
    });
    assert.deepEqual(outcome.burst, Array(14).fill({ error: 'Command hand_over_only not found' }));
    assert.deepEqual(outcome.sixty, { error: 'Command hand_over_only not found' });
    // Together in one piece: no pause for the engine's limit.
    assert.ok(outcome.ms < 20000, `${Math.round(outcome.ms)} ms`);
    assert.deepEqual(piecesUnder(handOverFolder(app)), []);
  } finally {
    await app.close();
  }
});

test('a piece larger than 128 MB is refused before anything is written', async (t) => {
  const app = await startApp();
  try {
    await choose(app, [sparse('huge.zip', 1000 * MB), sparse('just-over.zip', 128 * 1024 * 1024 + 1)]);
    const before = rssBytes(app.proc.pid);
    const { result, peak } = await peakRss(app.proc.pid, () => sendAll(app, 'preview_backup'));
    t.diagnostic(`grew by ${Math.round((peak - before) / MB)} MB (from ${Math.round(before / MB)} MB)`);
    const tooLarge = { error: 'Données envoyées trop volumineuses (128 Mo au plus).' };
    assert.deepEqual(result, [tooLarge, tooLarge]);
    assert.ok(peak - before < 50 * MB, `the program grew by ${Math.round((peak - before) / MB)} MB`);
    const written = filesUnder(app.home).filter((f) => statSync(f).size > 20 * MB);
    assert.deepEqual(written, [], 'no partial piece anywhere in the home folder');
    assert.equal(await app.invoke('platform_info'), 'linux');
  } finally {
    await app.close();
  }
});

// The data folder's disk is full; the cache's has room. Needs a small file system of its own,
// which only a user allowed to mount one can make.
test('a piece is handed over when only the data disk is full', async (t) => {
  const folders = privateHome();
  const dataDisk = folders.env.XDG_DATA_HOME;
  mkdirSync(dataDisk, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', dataDisk], { stdio: 'ignore' });
  } catch {
    rmSync(folders.home, { recursive: true, force: true });
    t.skip('a tmpfs cannot be mounted here');
    return;
  }
  let app;
  try {
    const filler = openSync(join(dataDisk, 'filler'), 'w');
    try {
      for (;;) writeSync(filler, Buffer.alloc(64 * 1024));
    } catch (e) {
      assert.equal(e.code, 'ENOSPC');
    } finally {
      closeSync(filler);
    }
    app = await startApp({ folders, keep: true });
    await choose(app, [sparse('ten.zip', 10 * MB)]);
    assert.deepEqual(await sendAll(app, 'preview_backup'), [{ error: 'Archive ZIP illisible.' }]);
    // The data stay where they were: a database command says what to do about the full disk.
    const listed = await app.settle('add_item', { item: { name: 'Caméra', category: 'camera', owner: 'school',
      owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '' } });
    assert.equal(listed.ok, false);
    assert.match(listed.error, /^Le disque est plein : libère de la place puis réessaie\. \(.+\)$/);
  } finally {
    await app?.close();
    execFileSync('umount', [dataDisk]);
    rmSync(folders.home, { recursive: true, force: true });
  }
});
