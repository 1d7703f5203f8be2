// The camera, label-reading and PDF-sharing screens in the real window, with a stand-in camera
// tool beside a copy of the program: the program takes the tool beside its own executable first,
// so the stand-in is what it runs. The stand-in keeps each mode word and request and answers what
// the test put in its answer file for that mode. The last test runs the real tool instead, with a
// test camera offered through the system's camera stack, and takes a photo in its window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { startApp, startAppWithTestCamera, privateHome, program, appId, sqlite } from './harness.mjs';

let app;
let toolDir;
before(async () => {
  const folders = privateHome();
  const bin = join(folders.home, 'program');
  toolDir = join(folders.home, 'tool');
  mkdirSync(bin);
  mkdirSync(toolDir);
  copyFileSync(program, join(bin, 'quillby-lendra'));
  chmodSync(join(bin, 'quillby-lendra'), 0o755);
  writeFileSync(join(bin, 'lendra-camera'), `#!/bin/sh\nn=$(ls '${toolDir}' | grep -c '^request-')\n` +
    `printf '%s' "$1" > '${toolDir}/mode-'$n\ncat > '${toolDir}/request-'$n\ncat '${toolDir}/answer-'"$1"\n`);
  chmodSync(join(bin, 'lendra-camera'), 0o755);
  app = await startApp({ folders, program: join(bin, 'quillby-lendra') });
  await app.page.waitForFunction(() => document.body.classList.contains('desktop'));
});
after(async () => { await app?.close(); });

function answer(mode, value) {
  writeFileSync(join(toolDir, 'answer-' + mode), typeof value === 'string' ? value : JSON.stringify(value));
}

// Every run of the stand-in so far: its mode word and its request.
function runs() {
  const out = [];
  for (let n = 0; existsSync(join(toolDir, 'request-' + n)); n += 1)
    out.push({ mode: readFileSync(join(toolDir, 'mode-' + n), 'utf8'), request: readFileSync(join(toolDir, 'request-' + n), 'utf8') });
  return out;
}
function clearRuns() {
  for (let n = 0; existsSync(join(toolDir, 'request-' + n)); n += 1) {
    rmSync(join(toolDir, 'request-' + n));
    rmSync(join(toolDir, 'mode-' + n));
  }
}

// A small JPEG as a camera would give it, drawn by the page itself.
async function jpeg(width, height) {
  return app.page.evaluate(([w, h]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const context = canvas.getContext('2d');
    context.fillStyle = '#3a6';
    context.fillRect(0, 0, w, h);
    return canvas.toDataURL('image/jpeg', 0.9);
  }, [width, height]);
}

async function statusAfter(selector, action, previous) {
  await action();
  await app.page.waitForFunction(([s, p]) => document.querySelector(s).textContent !== p && !busy, [selector, previous]);
  return app.page.textContent(selector);
}

test('on Linux the desktop controls and texts are shown', async () => {
  const state = await app.page.evaluate(() => ({
    body: document.body.classList.contains('desktop'),
    cameras: ['desktop-material-camera', 'desktop-serial-camera'].map((id) => document.getElementById(id).hidden),
    hint: document.getElementById('draft-mac-hint').hidden,
    mode: document.getElementById('mode').textContent,
    share: document.getElementById('draft-share').textContent,
  }));
  assert.deepEqual(state, { body: true, cameras: [false, false], hint: true, mode: 'Linux · base locale',
    share: 'Joindre le PDF et préparer un e-mail' });
  await app.page.evaluate(() => loadPeople());
  await app.page.waitForFunction(() => document.querySelector('#reminder-status').textContent.startsWith('Sur cet ordinateur'));
  assert.equal(await app.page.textContent('#reminder-status'),
    'Sur cet ordinateur, les retards sont vérifiés à l’ouverture de l’app et signalés dans le calendrier.');
  assert.equal(await app.page.isHidden('#reminder-toggle'), true);
});

test('the item form: a cancelled capture, an item photo, and a label read into the serial field', async () => {
  await app.page.evaluate(() => add());
  clearRuns();
  answer('capture', { cancelled: true });
  assert.equal(await statusAfter('#form-error', () => app.page.click('#desktop-material-camera'), ''), 'Prise de photo annulée.');
  assert.equal(await app.page.evaluate(() => photo), '');
  assert.deepEqual(runs(), [{ mode: 'capture', request: '{}' }]);

  // A photo larger than the form keeps is brought down to 1280 pixels on its longer side.
  answer('capture', { photo: await jpeg(1600, 1000) });
  assert.equal(await statusAfter('#form-error', () => app.page.click('#desktop-material-camera'), 'Prise de photo annulée.'),
    'Photo ajoutée à la fiche.');
  const kept = await app.page.evaluate(async () => {
    const image = await labelImage(photo);
    return { start: photo.slice(0, 23), width: image.naturalWidth, height: image.naturalHeight, shown: !$('#preview').hidden };
  });
  assert.deepEqual(kept, { start: 'data:image/jpeg;base64,', width: 1280, height: 800, shown: true });

  const label = await jpeg(400, 300);
  answer('capture', { photo: label });
  answer('ocr', { lines: ['Model 5', 'S/N: ABC123', '<b>Made in</b> Belgium'] });
  clearRuns();
  assert.equal(await statusAfter('#ocr-status', () => app.page.click('#desktop-serial-camera'), ''),
    'Choisis la ligne du numéro, puis vérifie les caractères 0/O et 1/I.');
  assert.deepEqual(await app.page.$$eval('#ocr-lines button', (buttons) => buttons.map((b) => b.textContent)),
    ['Model 5', 'S/N: ABC123', '<b>Made in</b> Belgium']);
  assert.deepEqual(runs().map((run) => run.mode), ['capture', 'ocr']);
  assert.equal(runs()[1].request, JSON.stringify({ photo: label }), 'the label photo goes unchanged to the reader');
  assert.equal(await app.page.evaluate(() => window.serialPhoto), label);

  await app.page.click('#ocr-lines button:nth-child(2)');
  assert.equal(await app.page.inputValue('#form [name=serial]'), 'ABC123');
  assert.equal(await app.page.textContent('#ocr-status'), 'Numéro proposé : corrige-le si besoin, puis enregistre.');
  assert.equal(await app.page.evaluate(() => document.activeElement.name), 'serial');

  // The tool's own message reaches the status line unchanged.
  answer('ocr', { error: 'Image illisible : format inconnu.' });
  assert.equal(await statusAfter('#ocr-status', () => app.page.click('#reread-form-serial'), 'Numéro proposé : corrige-le si besoin, puis enregistre.'),
    'Image illisible : format inconnu.');
  assert.equal(await app.page.evaluate(() => window.serialPhoto), label, 'the photo stays for another try');
});

test('a photo that cannot be decoded is refused, and a long reading shows its first 100 lines', async () => {
  await app.page.evaluate(() => add());
  answer('capture', { photo: 'data:image/jpeg;base64,AAAA' });
  assert.equal(await statusAfter('#form-error', () => app.page.click('#desktop-material-camera'), ''),
    'Impossible de créer l’image de l’étiquette.');
  assert.equal(await app.page.evaluate(() => photo), '');

  answer('capture', { photo: await jpeg(200, 100) });
  answer('ocr', { lines: Array.from({ length: 150 }, (_, n) => `Ligne ${n + 1}`) });
  await statusAfter('#ocr-status', () => app.page.click('#desktop-serial-camera'), '');
  const shown = await app.page.$$eval('#ocr-lines button', (buttons) => buttons.map((b) => b.textContent));
  assert.equal(shown.length, 100);
  assert.equal(shown[99], 'Ligne 100');
});

test('the detail block photographs a label, fills the serial from a line and saves both', async () => {
  const id = await app.invoke('add_item', { item: { name: 'Projecteur', category: 'display', owner: 'school',
    owner_name: '', location: '', serial: '', notes: '', photo: '' } });
  await app.page.evaluate(async (itemId) => { await load(); detail(itemId); }, id);
  assert.equal(await app.page.isVisible('#detail-serial-camera'), true);
  const label = await jpeg(300, 200);
  answer('capture', { photo: label });
  answer('ocr', { lines: ['Numéro de série - 42-XY', 'SN12345', 'Serial No. XY-9'] });
  await statusAfter('#detail-ocr-status', () => app.page.click('#detail-serial-camera'), '');
  await app.page.waitForFunction(() => document.querySelectorAll('#detail-ocr-lines button').length === 3);
  for (const [n, expected] of [[1, '42-XY'], [2, '12345'], [3, 'XY-9']]) {
    await app.page.click(`#detail-ocr-lines button:nth-child(${n})`);
    assert.equal(await app.page.inputValue('#detail-serial'), expected);
  }
  await app.page.click('#save-serial');
  await app.page.waitForFunction(() => document.querySelector('#message').textContent === 'Numéro de série enregistré.');
  assert.equal(sqlite(app.dbPath, `SELECT serial || '|' || (serial_photo = '${label}') FROM items WHERE id='${id}'`), 'XY-9|1');

  answer('capture', { cancelled: true });
  assert.equal(await statusAfter('#detail-ocr-status', () => app.page.click('#detail-serial-camera'), ''), 'Prise de photo annulée.');
  answer('capture', { error: 5 });
  assert.equal(await statusAfter('#detail-ocr-status', () => app.page.click('#detail-serial-camera'), 'Prise de photo annulée.'),
    'Aucune photo reçue.');
});

test('the draft screen hands the signed PDF, the addresses and the text to the tool', async () => {
  const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
  await app.invoke('save_mail_settings', { value: JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be',
    copies: 'martin@ecole.be', rules }) });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé', section: 'Cinéma',
    year: '2', email: 'zoe.lemaire@etu.ecole.be' }] });
  const [student] = await app.invoke('list_students');
  const item = await app.invoke('add_item', { item: { name: 'Caméra Sony FX30', category: 'camera', owner: 'school',
    owner_name: '', location: '', serial: '', notes: '', photo: '' } });
  const loanId = await app.invoke('add_loan', { loan: { item_id: item, student_id: student.id, borrower: '', start_date: '2026-03-02',
    end_date: '2030-03-06', mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  await app.page.evaluate(async (id) => { await loadPeople(); window.prepareLoanMail(id); }, loanId);
  clearRuns();
  answer('share', { opened: true });
  const line = await statusAfter('#draft-error', () => app.page.click('#draft-share'), '');
  assert.equal(line, 'Choisis ton application mail et vérifie les destinataires et la pièce jointe avant d’envoyer. Aucun envoi confirmé par Lendra.');
  const [run] = runs();
  assert.equal(run.mode, 'share');
  assert.deepEqual(Object.keys(JSON.parse(run.request)), ['body', 'cc', 'path', 'recipients', 'subject'], 'keys in byte order');
  const request = JSON.parse(run.request);
  const name = await app.page.evaluate((id) => window.loanPdfFilename(loans.find((loan) => loan.id === id)), loanId);
  assert.ok(name.endsWith(loanId.slice(0, 8) + '.pdf'), name);
  assert.deepEqual({ ...request, body: request.body.split('\n')[0] }, {
    body: 'Bonjour,', cc: ['dupont@ecole.be', 'martin@ecole.be'],
    path: join(app.home, 'cache', appId, 'loan-pdf-share', name),
    recipients: ['zoe.lemaire@etu.ecole.be', 'dupont@ecole.be', 'martin@ecole.be'],
    subject: 'Quillby-Lendra — Prêt de Caméra Sony FX30',
  });
  assert.equal(request.body, await app.page.inputValue('#draft-body'));
  assert.equal(readFileSync(request.path).subarray(0, 5).toString(), '%PDF-');

  answer('share', { error: 'Aucune application compatible avec le partage par e-mail.' });
  assert.equal(await statusAfter('#draft-error', () => app.page.click('#draft-share'), line),
    'Aucune application compatible avec le partage par e-mail.');
  assert.equal(await app.page.isEnabled('#draft-share'), true);
});

const run = (program, ...args) => new Promise((ok, ko) =>
  execFile(program, args, { encoding: 'utf8', timeout: 30000 }, (error, out) => (error ? ko(error) : ok(out.trim()))));

// How much the pixels of an image file differ: 0 for one flat colour, as a window showing no picture.
const spread = (file) => run('identify', '-format', '%[fx:standard_deviation]', file).then(Number);

test('the real camera tool shows the test camera live and its photo becomes the item photo', async () => {
  const real = await startAppWithTestCamera();
  try {
    await real.page.waitForFunction(() => document.body.classList.contains('desktop'));
    await real.page.evaluate(() => add());
    await real.page.click('#desktop-material-camera');
    const toolWindow = (await run('xdotool', 'search', '--sync', '--onlyvisible', '--name', 'Choisir une caméra')).split('\n')[0];
    const [width, height] = /Geometry: (\d+)x(\d+)/.exec(await run('xdotool', 'getwindowgeometry', toolWindow)).slice(1).map(Number);

    // The live picture: the preview area, 20 pixels in from the sides and 75 from the top, soon shows
    // the camera's colour bars instead of a flat background.
    const shot = join(real.home, 'preview.png');
    const crop = `${width - 40}x${height - 155}+20+75`;
    let live = 0;
    for (let attempt = 0; attempt < 60 && live < 0.1; attempt += 1) {
      await new Promise((r) => setTimeout(r, 250));
      await run('import', '-window', toolWindow, '-crop', crop, shot);
      live = await spread(shot);
    }
    assert.ok(live >= 0.1, `the preview shows the camera's picture (spread ${live})`);

    // "Prendre la photo" sits at the bottom right, 115 pixels from the right edge, 39 above the bottom.
    await run('xdotool', 'mousemove', '--window', toolWindow, String(width - 115), String(height - 39));
    await run('xdotool', 'click', '1');
    await real.page.waitForFunction(() => !busy && document.querySelector('#form-error').textContent !== '', null, { timeout: 30000 });
    assert.equal(await real.page.textContent('#form-error'), 'Photo ajoutée à la fiche.');
    const photo = await real.page.evaluate(() => photo);
    assert.equal(photo.slice(0, 23), 'data:image/jpeg;base64,');
    const file = join(real.home, 'photo.jpg');
    writeFileSync(file, Buffer.from(photo.slice(23), 'base64'));
    // The camera's 1920 x 1080 came as 1800 x 1012 from the tool; the form keeps 1280 on the longer side.
    assert.equal(await run('identify', '-format', '%m %w %h', file), 'JPEG 1280 720');
    assert.ok(await spread(file) >= 0.1, 'the photo holds the camera picture, not a flat image');
    assert.equal(await real.page.isVisible('#preview'), true);
    assert.equal(await real.page.isEnabled('#desktop-material-camera'), true);
  } finally {
    await real.close();
  }
});
