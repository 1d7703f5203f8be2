// Label reading and the camera window with the real camera tool built beside the program: a label
// photo chosen in the detail block is read on this machine, and a click on the serial line puts
// the number, without its label, into the field; the camera window is cancelled as a person does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, root } from './harness.mjs';

let app;
let photos;
let labels;
before(async () => {
  // Two photographed labels: one with a barcode of its number, one with text only.
  photos = mkdtempSync(join(tmpdir(), 'lendra-labels-'));
  execFileSync('/usr/bin/python3', [join(root, 'tests/fixtures/make_labels.py'), photos, '2']);
  labels = JSON.parse(readFileSync(join(photos, 'labels.json'), 'utf8')).labels;
  app = await startApp();
  await app.page.waitForFunction(() => document.body.classList.contains('desktop'));
});
after(async () => {
  await app?.close();
  rmSync(photos, { recursive: true, force: true });
});

test('a label photo from the detail block is read, and the serial line fills the field', async () => {
  const id = await app.invoke('add_item', { item: { name: 'Caméscope', category: 'camera', owner: 'school',
    owner_name: '', location: '', serial: '', notes: '', photo: '' } });
  for (const label of labels) {
    await app.page.evaluate(async (itemId) => { await load(); detail(itemId); }, id);
    await app.page.setInputFiles('#detail-serial-photo', join(photos, label.file));
    await app.page.waitForFunction(() => !busy && /^(Choisis|Aucun)/.test(document.querySelector('#detail-ocr-status').textContent),
      null, { timeout: 60000 });
    const lines = await app.page.$$eval('#detail-ocr-lines button', (buttons) => buttons.map((b) => b.textContent));
    if (label.barcode) assert.equal(lines[0], label.serial, 'the barcode value comes first');
    const index = lines.findIndex((line) => line.includes(label.serial));
    assert.ok(index >= 0, `${label.serial} among ${JSON.stringify(lines)}`);
    await app.page.click(`#detail-ocr-lines button:nth-child(${index + 1})`);
    assert.equal(await app.page.inputValue('#detail-serial'),
      await app.page.evaluate((line) => cleanSerial(line), lines[index]));
    if (!label.barcode) assert.equal(await app.page.inputValue('#detail-serial'), label.serial, lines[index]);
    assert.equal(await app.page.textContent('#detail-ocr-status'), 'Numéro proposé : corrige-le si besoin, puis enregistre.');
  }
});

test('a photo the tool cannot decode and a PNG are answered in the status line', async () => {
  const answer = await app.settle('recognize_serial', { photo: 'data:image/jpeg;base64,' + Buffer.from('pas une image').toString('base64') });
  assert.equal(answer.ok, false);
  assert.equal(answer.type, 'string');
  assert.notEqual(answer.error, '');
  assert.deepEqual(await app.settle('recognize_serial', { photo: 'data:image/png;base64,iVBORw0KGgo=' }),
    { ok: false, error: 'Photo invalide.', type: 'string' });
});

const xdotool = (...args) => new Promise((ok, ko) =>
  execFile('xdotool', args, { encoding: 'utf8', timeout: 30000 }, (error, out) => (error ? ko(error) : ok(out.trim()))));

test('the form camera button waits for the camera window, and "Annuler" there cancels the photo', async () => {
  await app.page.evaluate(() => add());
  await app.page.click('#desktop-serial-camera');
  const toolWindow = (await xdotool('search', '--sync', '--onlyvisible', '--name', 'Choisir une caméra')).split('\n')[0];
  // While the window is open the page still answers, and its photo controls wait.
  assert.deepEqual(await app.page.evaluate(async () => ({
    platform: await window.nativeBridge.invoke('platform_info'),
    disabled: ['save', 'desktop-material-camera', 'desktop-serial-camera', 'photo', 'serial-photo'].map((id) => document.getElementById(id).disabled),
    status: document.querySelector('#ocr-status').textContent,
  })), { platform: 'linux', disabled: [true, true, true, true, true],
    status: 'Choisis une caméra dans la fenêtre native, puis prends la photo.' });
  // "Annuler" sits at the bottom left of the window, 20 pixels in, 19 above its lower edge's row.
  const geometry = await xdotool('getwindowgeometry', toolWindow);
  const height = Number(/Geometry: \d+x(\d+)/.exec(geometry)[1]);
  await xdotool('mousemove', '--window', toolWindow, '70', String(height - 39));
  await xdotool('click', '1');
  await app.page.waitForFunction(() => !busy, null, { timeout: 30000 });
  assert.equal(await app.page.textContent('#ocr-status'), 'Prise de photo annulée.');
  assert.equal(await app.page.isEnabled('#desktop-serial-camera'), true);
  assert.equal(await app.page.evaluate(() => window.serialPhoto), '');
});
