// The pages opened from their files in Debian's Chromium, without the program: the browser
// preview keeps its own items and password in local storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { program } from './harness.mjs';

// The pages staged beside the program under test.
const pages = 'file://' + join(dirname(program), 'web/index.html');
let browser;
let context;
let page;
let profile;
// Every uncaught script error of the page: a script that runs before a name it needs is defined
// stops there, and its screen loses its handlers without a word.
const scriptErrors = [];

before(async () => {
  profile = mkdtempSync(join(tmpdir(), 'lendra-chromium-'));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--allow-file-access-from-files'],
  });
  context = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  page = await context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  page.on('pageerror', (error) => scriptErrors.push(error.message));
  await page.goto(pages);
});
after(async () => {
  await browser?.close();
  rmSync(profile, { recursive: true, force: true });
});

const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key);

test('the preview says so and starts empty', async () => {
  assert.equal(await page.locator('#mode').innerText(), 'Aperçu navigateur · stockage séparé');
  assert.match(await page.locator('#items').innerText(), /Ton inventaire commence ici/);
});

test('the preview keeps the desktop controls hidden and its own texts', async () => {
  assert.deepEqual(await page.evaluate(() => ({
    desktop: document.body.classList.contains('desktop'),
    hidden: [...document.querySelectorAll('.desktop-only')].map((element) => element.hidden),
    share: document.querySelector('#draft-share').textContent,
  })), { desktop: false, hidden: [true, true, true], share: 'Joindre le PDF signé et ouvrir le partage' });
});

test('an item added in the preview lives in local storage, and its label says the QR code is native only', async () => {
  await page.click('#nav-new');
  await page.fill('#form [name=name]', 'Trépied Manfrotto');
  await page.selectOption('#form [name=category]', 'camera');
  await page.fill('#form [name=value]', '89.5');
  await page.click('#save');
  await page.waitForSelector('#detail:not([hidden]) #label-area:not(:empty)');
  assert.equal(await page.locator('#label-area').innerText(),
    'Le vrai code QR est disponible uniquement dans l’application native.');
  const items = JSON.parse(await stored('lendra-preview'));
  assert.equal(items.length, 1);
  assert.deepEqual({ name: items[0].name, value_cents: items[0].value_cents, archived: items[0].archived },
    { name: 'Trépied Manfrotto', value_cents: 8950, archived: false });
  await page.reload();
  assert.equal(await page.locator('#count').innerText(), '1 objet');
});

test('deleting in the preview asks for the preview password, kept as a digest', async () => {
  await page.click('#items .item');
  await page.click('#delete-item');
  const dialog = page.locator('.admin-dialog');
  await dialog.locator('[name=password]').fill('Cadenas');
  await dialog.locator('[name=confirm]').fill('Cadenas');
  await dialog.locator('button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Matériel supprimé.');
  assert.equal(JSON.parse(await stored('lendra-preview')).length, 0);
  assert.equal(await stored('lendra-preview-admin'),
    createHash('sha256').update('wombat-kiruna:Cadenas', 'utf8').digest('hex'));
});

test('a recognised label line loses its serial-number label before it fills the field', async () => {
  const cases = [
    ['S/N: ABC123', 'ABC123'],
    ['Numéro de série - 42', '42'],
    ['numero  de   serie#7', '7'],
    ['Serial No. XY-9', 'XY-9'],
    ['serial number: Q1', 'Q1'],
    ['SN12345', '12345'],
    ['Model 5', 'Model 5'],
    ['sn ' + 'x'.repeat(200), 'x'.repeat(160)],
  ];
  for (const [line, expected] of cases)
    assert.equal(await page.evaluate((l) => cleanSerial(l), line), expected, line);
});

test('in the preview a label photo is kept and its reading is left to the program', async () => {
  const { execFileSync } = await import('node:child_process');
  const label = join(profile, 'label.png');
  execFileSync('convert', ['-size', '320x120', 'xc:white', label]);
  await page.click('#nav-new');
  await page.setInputFiles('#serial-photo', label);
  await page.waitForFunction(() => document.querySelector('#ocr-status').textContent.startsWith('Photo conservée'));
  assert.equal(await page.locator('#ocr-status').innerText(),
    'Photo conservée. La lecture automatique est disponible dans l’application native.');
  assert.equal(await page.locator('#serial-preview').isVisible(), true);
  assert.match(await page.evaluate(() => window.serialPhoto), /^data:image\/jpeg;base64,/);
  await page.click('#remove-serial-photo');
  assert.equal(await page.evaluate(() => window.serialPhoto), '');
  assert.equal(await page.locator('#serial-preview').isHidden(), true);
});

test('the preview refuses exports and restores with their own messages', async () => {
  await page.click('#nav-inventory');
  await page.click('#home-backup');
  const status = () => page.locator('#message').innerText();
  for (const button of ['#export-backup', '#export-csv', '#export-recovery']) {
    await page.click(button);
    assert.equal(await status(), 'Export disponible dans l’application native.', button);
    assert.equal(await page.isEnabled(button), true);
  }
  await page.setInputFiles('#backup-file', { name: 'sauvegarde.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
  assert.equal(await status(), 'Restauration disponible dans l’application native.');
  assert.equal(await page.isVisible('#restore-preview'), false);
  await page.click('#backup-back');
});

test('a command the preview does not stand in for answers that only the program has it', async () => {
  const answers = await page.evaluate(async () => {
    const outcome = (name) => call(name, {}).then(() => 'answered', (error) => error.message);
    return [await outcome('export_backup'), await outcome('item_qr'), await outcome('list_loans')];
  });
  assert.deepEqual(answers, [
    'Fonction disponible uniquement dans l’application native.',
    'Le vrai code QR est disponible uniquement dans l’application native.',
    'answered',
  ]);
});

test('every screen fits an 800 x 600 window without sideways scrolling', async () => {
  await page.setViewportSize({ width: 800, height: 600 });
  await page.evaluate(() => {
    localStorage.setItem('lendra-preview', JSON.stringify([{
      id: '0f8e36a4-5b7c-4d2e-9a1b-3c4d5e6f7a8b', name: 'Un nom de matériel très long '.repeat(6), category: 'display',
      owner: 'association', owner_name: 'ASBL '.repeat(30), value_cents: 123456789, location: 'Local '.repeat(30),
      serial: 'SN'.repeat(80), notes: 'Note '.repeat(100), photo: '', serial_photo: '', archived: false,
    }]));
  });
  await page.reload();
  const screens = {
    inventory: () => {},
    editor: () => page.click('#nav-new'),
    detail: async () => { await page.click('#nav-inventory'); await page.click('#items .item'); },
    backup: async () => { await page.click('#nav-inventory'); await page.click('#home-backup'); },
  };
  for (const [name, open] of Object.entries(screens)) {
    await open();
    await page.screenshot({ path: join(tmpdir(), `lendra-preview-${name}-800.png`) });
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
    assert.ok(widths[0] <= widths[1], `${name}: ${widths[0]} px wide in a ${widths[1]} px window`);
  }
});

test('no script fails while the preview starts and runs every screen above', () => {
  assert.deepEqual(scriptErrors, []);
});
