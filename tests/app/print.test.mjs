// Printing in the real window: the system print dialog answered from the keyboard, the page
// printed to a PDF file and read back by real PDF tools and a real QR decoder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startApp } from './harness.mjs';

const run = promisify(execFile);
// Asynchronous on purpose: a blocking wait would also stop this process from talking to the page.
const xdotool = (...args) => run('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());
const dialogTitle = '^Imprimer$';

let app;
let page;
let item;
before(async () => {
  // The dialog must be a real window on the display, whatever platform the caller chose.
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  page = app.page;
  const name = 'Projecteur Epson EB-W49';
  const id = await app.invoke('add_item', {
    item: { name, category: 'display', owner: 'school', owner_name: '', value_cents: 0, location: '', serial: '',
      notes: '', photo: '' },
  });
  item = { id, name };
  await page.evaluate(async (i) => { await load(); detail(i); }, id);
  await page.waitForSelector('#detail:not([hidden]) .label-card');
});
after(async () => { await app?.close(); });

// Waits for the print dialog and gives it the keyboard, as a person clicking into it would.
async function openDialog() {
  const window = (await xdotool('search', '--sync', '--onlyvisible', '--name', dialogTitle)).split('\n')[0];
  await xdotool('windowfocus', '--sync', window);
  return window;
}

const message = () => page.textContent('#message');

test('printing the item page to a PDF file gives one page with the label text and a QR code that reads', async () => {
  const folder = join(app.home, 'impressions');
  mkdirSync(folder);
  const target = join(folder, 'etiquette.pdf');
  await page.evaluate(() => message(''));
  await page.click('#print-label');
  await openDialog();

  // The window keeps answering while the dialog is open, and the button waits for the print.
  assert.equal(await app.invoke('platform_info'), 'linux');
  assert.equal(await page.isDisabled('#print-label'), true);

  // The PDF file is the last of the printers the dialog lists (the only one on a machine with
  // none); the list is Alt+N, the output file's field Alt+F.
  await xdotool('key', 'alt+n');
  await xdotool('key', 'End');
  await xdotool('key', 'alt+f');
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '2', target);
  await xdotool('key', 'Return');
  await page.waitForSelector('#print-label:not([disabled])');
  assert.equal(await message(), '');
  assert.ok(existsSync(target), 'the PDF was written where the dialog was told');

  const info = execFileSync('pdfinfo', [target], { encoding: 'utf8' });
  assert.match(info, /^Pages:\s+1$/m);
  const text = execFileSync('pdftotext', ['-layout', target, '-'], { encoding: 'utf8' });
  assert.match(text, /Projecteur Epson EB-W49/);
  assert.match(text, new RegExp(item.id.slice(0, 8).toUpperCase()));
  // Only the label: none of the page's other texts reach the paper.
  for (const hidden of ['Imprimer via le système', 'Étiquette d’inventaire', 'Catégorie', 'Inventaire'])
    assert.doesNotMatch(text, new RegExp(hidden), hidden);

  const picture = join(app.home, 'printed');
  execFileSync('pdftoppm', ['-r', '300', '-png', '-singlefile', target, picture]);
  const decoded = execFileSync('zbarimg', ['--raw', '-q', picture + '.png'], { encoding: 'utf8' }).trim();
  assert.equal(decoded, 'quillby-lendra:item:' + item.id);
});

test('a cancelled print says "Impression annulée." whichever way it was asked for, and writes nothing', async () => {
  const triggers = [
    ['the button', () => page.click('#print-label')],
    ['window.print()', () => page.evaluate(() => { window.print(); })],
    ['Ctrl+P', () => page.keyboard.press('Control+p')],
  ];
  const before = readdirSync(app.home, { recursive: true }).sort();
  for (const [name, trigger] of triggers) {
    await page.evaluate(() => message(''));
    await trigger();
    await openDialog();
    await xdotool('key', 'Escape');
    await page.waitForFunction(() => document.querySelector('#message').textContent !== '');
    assert.equal(await message(), 'Impression annulée.', name);
    assert.equal(await page.isDisabled('#print-label'), false, name);
  }
  assert.deepEqual(readdirSync(app.home, { recursive: true }).sort(), before);
});
