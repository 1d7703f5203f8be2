// The item label PDF in the real window: drawn by the page, saved through Qt's save dialog
// answered from the keyboard, then read back by real PDF tools and a real QR decoder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startApp } from './harness.mjs';

const run = promisify(execFile);
// Asynchronous on purpose: a blocking wait would also stop this process from talking to the page.
const xdotool = (...args) => run('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());
const dialogTitle = '^Enregistrer$';

let app;
let item;
let svg;
before(async () => {
  // The dialog must be a real window on the display, whatever platform the caller chose.
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  const name = 'Caméra: Sony / A7';
  const id = await app.invoke('add_item', {
    item: { name, category: 'camera', owner: 'school', owner_name: '', value_cents: 0, location: '', serial: '',
      notes: '', photo: '' },
  });
  item = { id, name };
  svg = await app.invoke('item_qr', { id });
});
after(async () => { await app?.close(); });

// Starts saving the label from the page; settles like the page sees it.
function saveFromPage() {
  return app.page.evaluate(([i, s]) => window.saveLabelPdf(i, s).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error })), [item, svg]);
}

// Waits for the save dialog and gives it the keyboard, as a person clicking into it would.
async function openDialog() {
  const window = (await xdotool('search', '--sync', '--onlyvisible', '--name', dialogTitle)).split('\n')[0];
  await xdotool('windowfocus', '--sync', window);
  return window;
}

test('a label saved to a typed path is a one-page 40 x 20 mm PDF whose QR code reads the item id', async () => {
  const folder = join(app.home, 'labels');
  mkdirSync(folder);
  const target = join(folder, 'sony.pdf');
  const saving = saveFromPage();
  await openDialog();

  // The window keeps answering while the worker waits for the user.
  assert.equal(await app.invoke('platform_info'), 'linux');
  assert.notEqual(await xdotool('search', '--onlyvisible', '--name', dialogTitle), '', 'the dialog is still open');

  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '2', target);
  await xdotool('key', 'Return');
  assert.deepEqual(await saving, { ok: true, value: undefined });

  execFileSync('qpdf', ['--check', target]);
  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  const field = (key) => info.match(new RegExp(`^${key}:\\s*(.*)$`, 'm'))?.[1];
  assert.equal(field('Title'), 'QR — Caméra: Sony / A7');
  assert.equal(field('Creator'), 'Quillby-Lendra');
  assert.equal(field('Pages'), '1');
  const [width, height] = field('Page size').match(/^([\d.]+) x ([\d.]+) pts/).slice(1).map(Number);
  assert.deepEqual([width.toFixed(2), height.toFixed(2)], ['113.39', '56.69']);

  const images = execFileSync('pdfimages', ['-list', target], { encoding: 'utf8' }).trim().split('\n').slice(2);
  assert.equal(images.length, 1, images.join('\n'));
  assert.match(images[0], /^\s*1\s+0\s+image\s+1200\s+600\s/);

  const picture = join(app.home, 'label');
  execFileSync('pdftoppm', ['-r', '600', '-png', '-singlefile', target, picture]);
  const decoded = execFileSync('zbarimg', ['--raw', '-q', picture + '.png'], { encoding: 'utf8' }).trim();
  assert.equal(decoded, 'quillby-lendra:item:' + item.id);
});

test('accepting the proposed name saves the label under it in the folder the dialog shows', async () => {
  const saving = saveFromPage();
  await openDialog();
  await xdotool('key', 'Return');
  assert.deepEqual(await saving, { ok: true, value: undefined });
  const saved = join(app.home, `Caméra- Sony - A7-QR-${item.id.slice(0, 8)}.pdf`);
  assert.equal(readFileSync(saved).subarray(0, 5).toString(), '%PDF-');
});

test('cancelling the dialog rejects with "Enregistrement annulé." and writes nothing', async () => {
  const before = readdirSync(app.home, { recursive: true }).sort();
  const saving = saveFromPage();
  await openDialog();
  await xdotool('key', 'Escape');
  assert.deepEqual(await saving, { ok: false, error: 'Enregistrement annulé.' });
  assert.deepEqual(readdirSync(app.home, { recursive: true }).sort(), before);
});

test('the proposed file name keeps the name readable and safe for any folder', async () => {
  const id = '1a2b3c4d-0000-4000-8000-000000000000';
  const cases = [
    ['Caméra: Sony / A7', 'Caméra- Sony - A7-QR-1a2b3c4d.pdf'],
    ['...', 'Materiel-QR-1a2b3c4d.pdf'],
    ['  Projecteur <B>?*|\\"\t\u0001  ..', 'Projecteur -B--------  -QR-1a2b3c4d.pdf'],
    ['Came\u0301ra', 'Caméra-QR-1a2b3c4d.pdf'],
    ['x'.repeat(120), 'x'.repeat(90) + '-QR-1a2b3c4d.pdf'],
  ];
  const names = await app.page.evaluate(([c, i]) => c.map(([name]) => labelFilename(name, i)), [cases, id]);
  assert.deepEqual(names, cases.map(([, expected]) => expected));
});

test('the item name is wrapped to the label: 48 px up to five lines, then 38 px, seven lines at most', async () => {
  const repeat = (word, n) => Array(n).fill(word).join(' ');
  const cases = [
    { name: 'Caméra Sony A7', size: 48, spacing: 58, lines: ['Caméra Sony A7'] },
    { name: 'Abcdefghij'.repeat(30), size: 38, spacing: 46, count: 7, ellipsis: true },
    { name: repeat('Projecteur', 6), size: 38, spacing: 58, lines: Array(3).fill(repeat('Projecteur', 2)) },
    { name: repeat('Projecteur', 11), size: 38, spacing: 46, count: 6 },
    { name: repeat('Micro HF', 18), size: 38, spacing: 46, count: 7, ellipsis: true },
    { name: 'Sony ' + 'W'.repeat(40), size: 48, spacing: 58, first: 'Sony' },
  ];
  const results = await app.page.evaluate((names) => names.map((name) => {
    const ctx = document.createElement('canvas').getContext('2d');
    const { lines, size, spacing } = labelLines(ctx, name);
    return { lines, size, spacing, font: ctx.font, widest: Math.max(...lines.map((l) => ctx.measureText(l).width)) };
  }), cases.map((c) => c.name));

  cases.forEach((c, n) => {
    const got = results[n];
    const what = c.name.slice(0, 30);
    assert.equal(got.font, `bold ${c.size}px sans-serif`, what);
    assert.equal(got.size, c.size, what);
    assert.equal(got.spacing, c.spacing, what);
    assert.ok(got.widest <= 555, `${what}: a line is ${got.widest} px wide`);
    if (c.lines) assert.deepEqual(got.lines, c.lines, what);
    if (c.count) assert.equal(got.lines.length, c.count, what);
    if (c.first) assert.equal(got.lines[0], c.first, what);
    assert.equal(got.lines.at(-1).endsWith('…'), Boolean(c.ellipsis), what);
    // Nothing is lost or invented before the cut: the lines read back as the name.
    const text = got.lines.join('').replace(/…$/, '');
    assert.ok(c.name.replace(/ /g, '').startsWith(text.replace(/ /g, '')), what);
  });
});
