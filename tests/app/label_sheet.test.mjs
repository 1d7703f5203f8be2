// Label runs in the real window: the inventory's filtered list and its selection mode on an A4
// sheet and on a label printer's roll, saved through Qt's save dialog, then read back with real
// PDF tools, rendered at 300 dpi and every label decoded with zbarimg where its model puts it.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, answerFileDialog, sqlite } from './harness.mjs';

const DPI = 300;
const px = (mm) => (mm * DPI) / 25.4;

let app;
let page;
const made = [];
before(async () => {
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  page = app.page;
  const names = ['Caméra Sony FX30', 'Projecteur Epson EB-W49 avec télécommande et sacoche de transport', 'Трипод Manfrotto'];
  for (let n = 0; n < 45; n += 1) {
    const name = `${names[n % 3]} ${n + 1}`;
    const id = await app.invoke('add_item', {
      item: { name, category: n < 43 ? 'display' : 'sound', owner: 'school', owner_name: '', value_cents: 0,
        location: '', serial: '', notes: '', photo: '' },
    });
    made.push({ id, name });
  }
  await page.evaluate(() => load());
});
after(async () => { await app?.close(); });
// Each test starts on the inventory, whatever the last one left on screen.
beforeEach(() => page.evaluate(() => show('inventory')));

function renderPages(file, name) {
  const prefix = join(app.home, name);
  execFileSync('pdftoppm', ['-r', String(DPI), '-png', file, prefix]);
  return (n, count) => `${prefix}-${String(n + 1).padStart(String(count).length, '0')}.png`;
}

function decode(picture, crop) {
  const cell = join(app.home, 'cell.png');
  execFileSync('convert', [picture, '-crop', crop, '+repage', cell]);
  return execFileSync('zbarimg', ['--raw', '-q', cell], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// The darkest column (or row) of `picture` within a strip, in millimetres: where an outline lies.
function outlineAt(picture, { x, y, width, height, vertical }) {
  const raw = execFileSync('convert', [picture, '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-colorspace', 'Gray', '-depth', '8', 'gray:-']);
  const sums = new Array(vertical ? width : height).fill(0);
  for (let row = 0; row < height; row += 1)
    for (let column = 0; column < width; column += 1) sums[vertical ? column : row] += raw[row * width + column];
  let best = 0;
  for (let i = 1; i < sums.length; i += 1) if (sums[i] < sums[best]) best = i;
  return (((vertical ? x : y) + best + 0.5) * 25.4) / DPI;
}

test('the filtered list on a 4 × 10 sheet from the third cell, shifted, outlined: every label decodes where it should', async () => {
  // The filter leaves the 43 display items; the screen says how many labels and sheets.
  await page.click('#category-filter [data-category="display"]');
  // The labels follow the list as the inventory shows it.
  const order = await page.evaluate(() => visibleItems().map((item) => item.id));
  await page.click('#labels-sheet');
  await page.waitForSelector('#labels:not([hidden])');
  await page.selectOption('#labels-model', 'a4-4x10');
  await page.click('#labels-start [data-cell="2"]');
  await page.fill('#labels-offset-x', '0.5');
  await page.fill('#labels-offset-y', '-0.3');
  await page.dispatchEvent('#labels-offset-y', 'change');
  await page.check('#labels-outlines');
  assert.equal(await page.textContent('#labels-summary'), '43 matériels · 43 étiquettes · 2 planches');
  assert.match(await page.textContent('#labels'), /Imprimer à 100 %, sans ajustement/);

  const target = join(app.home, 'planche.pdf');
  const saving = page.click('#labels-save');
  await answerFileDialog('Enregistrer', target);
  await saving;
  await page.waitForSelector('#labels-save:not([disabled])');
  assert.equal(await page.textContent('#labels-error'), '');
  assert.ok(existsSync(target));

  execFileSync('qpdf', ['--check', target]);
  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  assert.match(info, /^Pages:\s+2$/m);
  assert.match(info, /^Page size:\s+595\.27\d? x 841\.8\d pts \(A4\)$/m);
  assert.match(readFileSync(target).toString('latin1'), /\/PrintScaling \/None/);

  const pictureOf = renderPages(target, 'planche');
  const shown = order.map((id) => made.find((item) => item.id === id));
  assert.equal(shown.length, 43);
  const geometry = { left: 9.75, top: 21.43, width: 45.72, height: 25.4, gap: 2.54 };
  const offset = { x: 0.5, y: -0.3 };
  shown.forEach((item, index) => {
    const cell = index + 2;
    const sheet = Math.floor(cell / 40);
    const column = cell % 4;
    const row = Math.floor((cell % 40) / 4);
    const left = geometry.left + column * (geometry.width + geometry.gap) + offset.x;
    const top = geometry.top + row * geometry.height + offset.y;
    const picture = pictureOf(sheet, 2);
    const crop = `${Math.round(px(geometry.width))}x${Math.round(px(geometry.height))}+${Math.round(px(left))}+${Math.round(px(top))}`;
    assert.equal(decode(picture, crop), 'quillby-lendra:item:' + item.id, `label ${index + 1}`);
    // The outline's left and top edges within 0.2 mm of the model's place for the label.
    if (index % 7 === 0) {
      const edgeX = outlineAt(picture, { x: Math.round(px(left - 1)), y: Math.round(px(top + 3)), width: Math.round(px(2)), height: Math.round(px(10)), vertical: true });
      const edgeY = outlineAt(picture, { x: Math.round(px(left + 3)), y: Math.round(px(top - 1)), width: Math.round(px(10)), height: Math.round(px(2)), vertical: false });
      assert.ok(Math.abs(edgeX - left) <= 0.2, `label ${index + 1}: left edge at ${edgeX} mm, expected ${left}`);
      assert.ok(Math.abs(edgeY - top) <= 0.2, `label ${index + 1}: top edge at ${edgeY} mm, expected ${top}`);
    }
  });
  // The names are text: a long one is cut to two lines with an ellipsis; the short id is there.
  const text = execFileSync('pdftotext', ['-f', '1', '-l', '1', target, '-'], { encoding: 'utf8' });
  assert.match(text, /Caméra Sony\s+FX30 \d+/);
  assert.match(text, new RegExp(shown[0].id.slice(0, 8).toUpperCase()));
  assert.match(text, /…/);

  // The shift is kept for this model and comes back with it.
  const stored = JSON.parse(sqlite(app.dbPath, "SELECT value FROM preferences WHERE key = 'label_sheets'"));
  assert.deepEqual(stored.offsets['a4-4x10'], { x: 0.5, y: -0.3 });
  await page.click('#labels-back');
  await page.click('#labels-sheet');
  assert.equal(await page.inputValue('#labels-model'), 'a4-4x10');
  assert.equal(await page.inputValue('#labels-offset-x'), '0.5');
  await page.click('#labels-back');
  await page.click('#category-filter [data-category="display"]');
});

test('ticked items on a 17 × 54 roll: one label a page of the label\'s size, turned, two copies each', async () => {
  await page.click('#select-mode');
  for (const item of [made[0], made[4]]) {
    await page.fill('#search', item.name);
    await page.click(`#items button.item[data-id="${item.id}"]`);
  }
  assert.equal(await page.textContent('#selection-count'), '2 sélectionnés');
  assert.equal(await page.isVisible('#detail'), false, 'a click in selection mode ticks, it does not open');
  await page.fill('#search', '');
  await page.click('#labels-roll');
  await page.selectOption('#labels-model', 'roll-17x54');
  await page.fill('#labels-copies', '2');
  assert.equal(await page.textContent('#labels-summary'), '2 matériels · 4 étiquettes');

  const target = join(app.home, 'rouleau.pdf');
  const saving = page.click('#labels-save');
  await answerFileDialog('Enregistrer', target);
  await saving;
  await page.waitForSelector('#labels-save:not([disabled])');
  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  assert.match(info, /^Pages:\s+4$/m);
  // 17 × 54 mm, portrait as the printer feeds it.
  assert.match(info, /^Page size:\s+48\.189 x 153\.071 pts$/m);
  const pictureOf = renderPages(target, 'rouleau');
  // In the inventory's order, each item's copies together.
  const order = await page.evaluate((ids) => items.map((item) => item.id).filter((id) => ids.includes(id)), [made[0].id, made[4].id]);
  const expected = [order[0], order[0], order[1], order[1]].map((id) => 'quillby-lendra:item:' + id);
  const read = expected.map((_, n) => execFileSync('zbarimg', ['--raw', '-q', pictureOf(n, 4)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim());
  assert.deepEqual(read, expected);
  await page.click('#labels-back');
  await page.click('#select-mode');
});

test('a sheet that does not fit, or copies out of range, are refused with a message and nothing is saved', async () => {
  await page.click('#labels-sheet');
  await page.selectOption('#labels-model', 'custom');
  const cases = [
    [{ columns: '4', width: '60' }, /dépassent la largeur de la feuille A4/],
    [{ columns: '2.5' }, /^Colonnes : un nombre entier de 1 à 10\.$/],
    [{ columns: '2', width: '60', height: '12' }, /QR demande au moins 16 mm/],
  ];
  for (const [fields, expected] of cases) {
    for (const [key, value] of Object.entries(fields)) await page.fill('#labels-custom-' + key, value);
    await page.click('#labels-save');
    assert.match(await page.textContent('#labels-error'), expected);
  }
  await page.selectOption('#labels-model', 'a4-3x7');
  await page.fill('#labels-copies', '11');
  await page.click('#labels-save');
  assert.equal(await page.textContent('#labels-error'), 'Copies par matériel : un nombre entier de 1 à 10.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'labels-copies');
  await page.fill('#labels-copies', '1');
  // No dialog opened for any of them.
  const dialogs = execFileSync('bash', ['-c', 'xdotool search --onlyvisible --name "^Enregistrer$" || true'], { encoding: 'utf8' });
  assert.equal(dialogs.trim(), '');
  await page.click('#labels-back');
});

test('the first free cell is chosen by keyboard: arrows move, the sheet keeps one tab stop', async () => {
  await page.click('#labels-sheet');
  await page.selectOption('#labels-model', 'a4-3x7');
  await page.focus('#labels-start [data-cell="0"]');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  const pressed = await page.$$eval('#labels-start [aria-pressed="true"]', (cells) => cells.map((c) => [c.dataset.cell, c.tabIndex, c.getAttribute('aria-label')]));
  assert.deepEqual(pressed, [['4', 0, 'Ligne 2, colonne 2']]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.cell), '4');
  assert.equal(await page.$$eval('#labels-start [tabindex="0"]', (cells) => cells.length), 1);
  assert.match(await page.textContent('#labels-start-hint'), /Les 4 premières étiquettes/);
  await page.click('#labels-back');
});

test('printing a sheet through the system dialog gives A4 pages with the labels where the model puts them', async () => {
  const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8', timeout: 15000 }).trim();
  await page.click('#labels-sheet');
  await page.selectOption('#labels-model', 'a4-3x7');
  await page.fill('#labels-offset-x', '0');
  await page.fill('#labels-offset-y', '0');
  await page.uncheck('#labels-outlines');
  await page.fill('#labels-copies', '1');
  const order = await page.evaluate(() => visibleItems().map((item) => item.id));
  const target = join(app.home, 'imprime.pdf');
  const printing = page.click('#labels-print');
  await printing;
  const dialog = await new Promise((resolve) => {
    const look = () => {
      try { resolve(xdotool('search', '--onlyvisible', '--name', '^Imprimer$').split('\n')[0]); } catch { setTimeout(look, 200); }
    };
    look();
  });
  xdotool('windowfocus', '--sync', dialog);
  // The PDF file is the last printer listed; the list is Alt+N, the output file's field Alt+F.
  for (const key of ['alt+n', 'End', 'alt+f', 'ctrl+a']) xdotool('key', key);
  xdotool('type', '--delay', '2', target);
  xdotool('key', 'Return');
  await page.waitForSelector('#labels-print:not([disabled])');
  await page.waitForFunction(() => !document.querySelector('#label-print'));
  assert.ok(existsSync(target), await page.textContent('#message'));
  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  assert.match(info, /^Pages:\s+3$/m);
  assert.match(info, /^Page size:\s+59[45]\.\d+ x 84[12]\.\d+ pts \(A4\)$/m);
  const pictureOf = renderPages(target, 'imprime');
  // First label of the first sheet and the first of the last one, each in its cell.
  for (const [index, sheet] of [[0, 0], [42, 2]]) {
    const left = 7.2;
    const top = 15.15;
    const crop = `${Math.round(px(63.5))}x${Math.round(px(38.1))}+${Math.round(px(left))}+${Math.round(px(top))}`;
    assert.equal(decode(pictureOf(sheet, 3), crop), 'quillby-lendra:item:' + order[index], `label ${index + 1}`);
  }
  await page.click('#labels-back');
});
