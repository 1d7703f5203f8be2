// A teacher keeps the inventory in the real window: add with a photo, edit, search and filter,
// archive, delete behind the administrator password; then the database is read from outside.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { writeFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, sqlite, clickAndConfirm } from './harness.mjs';

let app;
let page;
before(async () => {
  app = await startApp();
  page = app.page;
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();

async function fillForm(fields) {
  for (const [name, value] of Object.entries(fields)) {
    const field = page.locator(`#form [name="${name}"]`);
    if ((await field.evaluate((e) => e.tagName)) === 'SELECT') await field.selectOption(value);
    else await field.fill(value);
  }
}

test('an empty inventory invites a first item', async () => {
  assert.equal(await text('#count'), '0 objet');
  assert.match(await text('#items'), /Ton inventaire commence ici/);
});

test('adding an item with a large photo stores a 1280 px JPEG and opens its detail page', async () => {
  const big = join(app.home, 'camera.png');
  execFileSync('convert', ['-size', '4000x3000', 'gradient:#39b3bd-#c31e73', big]);
  const notImage = join(app.home, 'notice.pdf');
  writeFileSync(notImage, '%PDF-1.4\n%fake\n');

  await page.click('#add');
  assert.equal(await text('#editor-title'), 'Ajouter du matériel');
  await page.setInputFiles('#photo', notImage);
  await page.waitForFunction(() => document.querySelector('#photo-error').textContent !== '');
  assert.equal(await text('#photo-error'), 'Image illisible : choisis une photo JPEG, PNG, GIF, WebP ou BMP.');
  await page.setInputFiles('#photo', big);
  await page.waitForSelector('#preview:not([hidden])');
  assert.equal(await text('#photo-error'), '');

  assert.equal(await page.locator('#owner-label').isHidden(), true);
  await fillForm({ name: '  Sony FX30  ', category: 'camera', owner: 'personal', owner_name: 'Mme Dupont',
    value: '19.99', location: 'Local 12, armoire B', serial: ' SN-42 ', notes: 'Rayure légère' });
  assert.equal(await page.locator('#owner-label').isVisible(), true);
  await page.click('#save');
  await page.waitForSelector('#detail:not([hidden]) .label-card svg');
  assert.equal(await text('#detail-content h1'), 'Sony FX30');
  const facts = await text('#detail-content .facts');
  assert.match(facts, /19,99\s€/);
  assert.match(facts, /Mme Dupont/);

  const row = sqlite(app.dbPath, "SELECT name||'|'||owner||'|'||value_cents||'|'||serial||'|'||archived FROM items");
  assert.equal(row, 'Sony FX30|personal|1999|SN-42|0');
  const stored = sqlite(app.dbPath, 'SELECT photo FROM items');
  assert.ok(stored.startsWith('data:image/jpeg;base64,'));
  const jpeg = join(app.home, 'stored.jpg');
  writeFileSync(jpeg, Buffer.from(stored.slice(23), 'base64'));
  assert.equal(execFileSync('identify', ['-format', '%m %wx%h', jpeg], { encoding: 'utf8' }), 'JPEG 1280x960');
});

test('editing shows the value with two decimals and saves the change; owner school hides the name', async () => {
  await page.click('#edit-item');
  assert.equal(await text('#editor-title'), 'Modifier le matériel');
  assert.equal(await page.inputValue('#form [name=value]'), '19.99');
  await fillForm({ value: '', location: 'Réserve du local 14', owner: 'school' });
  assert.equal(await page.locator('#owner-label').isHidden(), true);
  await page.click('#save');
  await page.waitForSelector('#detail:not([hidden]) .label-card');
  assert.match(await text('#detail-content .facts'), /Non renseignée/);
  assert.equal(sqlite(app.dbPath, "SELECT coalesce(value_cents,'null')||'|'||location||'|'||owner FROM items"),
    'null|Réserve du local 14|school');
});

test('printing the detail page shows the label card alone', async () => {
  await page.emulateMedia({ media: 'print' });
  try {
    const visible = async (selector) => page.locator(selector).first().isVisible();
    assert.equal(await visible('.label-card'), true);
    for (const hidden of ['header.top', '.bottom-nav', '#detail-content h1', '.facts', '.serial-edit', '#save-label',
      '#print-label', '#detail button.back', '.label-heading'])
      assert.equal(await visible(hidden), false, hidden);
    // The sheet is white all the way down, not only behind the body's content.
    assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor,
      getComputedStyle(document.body).backgroundColor]), ['rgb(255, 255, 255)', 'rgb(255, 255, 255)']);
  } finally {
    await page.emulateMedia({ media: 'screen' });
  }
});

test('the detail page saves the label as a PDF through the save dialog', async () => {
  const xdotool = (...args) => promisify(execFile)('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());
  const clicking = page.click('#save-label');
  const dialog = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^Enregistrer$')).split('\n')[0];
  await xdotool('windowfocus', '--sync', dialog);
  await xdotool('key', 'Return');
  await clicking;
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'PDF enregistré.');
  const saved = readdirSync(app.home).filter((name) => name.endsWith('.pdf') && name !== 'notice.pdf');
  const id = sqlite(app.dbPath, 'SELECT id FROM items');
  assert.deepEqual(saved, [`Sony FX30-QR-${id.slice(0, 8)}.pdf`]);
  assert.equal(readFileSync(join(app.home, saved[0])).subarray(0, 5).toString(), '%PDF-');
  execFileSync('qpdf', ['--check', join(app.home, saved[0])]);
});

test('the serial-number block saves the trimmed number on Enter and keeps the label photo', async () => {
  const id = sqlite(app.dbPath, 'SELECT id FROM items');
  sqlite(app.dbPath, `UPDATE items SET serial_photo='data:image/jpeg;base64,AAAA' WHERE id='${id}'`);
  await page.evaluate(() => load());
  await page.evaluate((i) => detail(i), id);
  assert.equal(await page.locator('#reread-serial').isVisible(), true);
  await page.fill('#detail-serial', '  SN-777  ');
  await page.press('#detail-serial', 'Enter');
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Numéro de série enregistré.');
  assert.equal(sqlite(app.dbPath, "SELECT serial||'|'||serial_photo FROM items"), 'SN-777|data:image/jpeg;base64,AAAA');
  assert.equal(await page.inputValue('#detail-serial'), 'SN-777');
});

test('search, owner, state and category filters narrow the list', async () => {
  for (const [name, category, owner, ownerName, location] of [
    ['Projecteur Epson', 'display', 'personal', 'M. Lambert', 'Salle 3'],
    ['Micro Rode', 'sound', 'other', 'Lycée voisin', ''],
  ])
    await app.invoke('add_item', { item: { name, category, owner, owner_name: ownerName, value_cents: null, location, serial: '', notes: '', photo: '' } });
  await page.evaluate(() => load());
  await page.click('#nav-inventory');
  const names = async () => (await page.locator('#items .item strong').allInnerTexts());
  assert.deepEqual(await names(), ['Micro Rode', 'Projecteur Epson', 'Sony FX30']);
  assert.equal(await text('#count'), '3 objets');

  await page.fill('#search', 'RÉSERVE');
  assert.deepEqual(await names(), ['Sony FX30']);
  await page.fill('#search', 'lambert');
  assert.deepEqual(await names(), ['Projecteur Epson']);
  await page.fill('#search', 'introuvable');
  assert.match(await text('#items'), /Aucun résultat/);
  await page.fill('#search', '');

  await page.click('#owner-filter [data-owner=personal]');
  assert.deepEqual(await names(), ['Projecteur Epson']);
  await page.click('#owner-filter [data-owner=all]');
  await page.click('#category-filter [data-category=sound]');
  assert.deepEqual(await names(), ['Micro Rode']);
  assert.equal(await text('#count'), '1 objet');
  await page.click('#category-filter [data-category=sound]');
  assert.equal((await names()).length, 3);
});

test('archiving asks first, moves the item to the archived list, and an open loan blocks it', async () => {
  const sony = sqlite(app.dbPath, "SELECT id FROM items WHERE name='Sony FX30'");
  await page.click(`#items .item[data-id="${sony}"]`);
  await clickAndConfirm(page, '#archive-item', false);
  assert.equal(sqlite(app.dbPath, `SELECT archived FROM items WHERE id='${sony}'`), '0', 'refused: nothing changes');
  await clickAndConfirm(page, '#archive-item');
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Matériel archivé.');
  assert.equal(app.dialogs.at(-1), 'Archiver ce matériel ? Il restera dans l’historique et les sauvegardes.');
  assert.equal(await text('#archive-item'), 'Réactiver');
  assert.equal(await page.locator('#lend-item').isDisabled(), true);
  await page.click('#nav-inventory');
  assert.equal(await page.locator(`#items .item[data-id="${sony}"]`).count(), 0);
  await page.click('#state-filter [data-state=archived]');
  assert.match(await text(`#items .item[data-id="${sony}"]`), /Archivé · Réserve du local 14/);
  await page.click('#state-filter [data-state=active]');

  const epson = sqlite(app.dbPath, "SELECT id FROM items WHERE name='Projecteur Epson'");
  sqlite(app.dbPath, `INSERT INTO loans(id,item_id,borrower,start_date,end_date) VALUES ('l1','${epson}','Zoé','2030-01-01','2030-01-05')`);
  await page.click(`#items .item[data-id="${epson}"]`);
  await clickAndConfirm(page, '#archive-item');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Archivage impossible'));
  assert.equal(sqlite(app.dbPath, `SELECT archived FROM items WHERE id='${epson}'`), '0');
});

test('deleting asks for the administrator password, creating it the first time', async () => {
  const rode = sqlite(app.dbPath, "SELECT id FROM items WHERE name='Micro Rode'");
  await page.click('#nav-inventory');
  await page.click(`#items .item[data-id="${rode}"]`);
  await clickAndConfirm(page, '#delete-item');
  const dialog = page.locator('.admin-dialog');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Créer le mot de passe administrateur');
  await dialog.locator('[name=password]').fill('Cadenas 2026');
  await dialog.locator('[name=confirm]').fill('Cadenas 2027');
  await dialog.locator('button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('.admin-error').textContent !== '');
  assert.equal(await dialog.locator('.admin-error').innerText(), 'Les deux mots de passe ne correspondent pas.');
  await dialog.locator('[name=confirm]').fill('Cadenas 2026');
  await dialog.locator('button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Matériel supprimé.');
  assert.equal(await page.locator('.admin-overlay').count(), 0);
  assert.equal(sqlite(app.dbPath, `SELECT count(*) FROM items WHERE id='${rode}'`), '0');
  assert.match(sqlite(app.dbPath, "SELECT value FROM preferences WHERE key='admin_password'"), /^pbkdf2-sha256\$60000\$[0-9a-f]{32}\$[0-9a-f]{64}$/);

  // Now the password exists: a wrong one keeps the dialog open, cancel changes nothing.
  const sony = sqlite(app.dbPath, "SELECT id FROM items WHERE name='Sony FX30'");
  await page.evaluate((id) => detail(id), sony);
  await clickAndConfirm(page, '#delete-item');
  await dialog.waitFor();
  assert.equal(await dialog.locator('h2').innerText(), 'Mot de passe administrateur');
  await dialog.locator('[name=password]').fill('mauvais');
  await dialog.locator('button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('.admin-error')?.textContent !== '');
  assert.equal(await dialog.locator('.admin-error').innerText(), 'Mot de passe administrateur incorrect.');
  await dialog.locator('.cancel').click();
  assert.equal(await page.locator('.admin-overlay').count(), 0);
  assert.equal(sqlite(app.dbPath, `SELECT count(*) FROM items WHERE id='${sony}'`), '1');

  // An item with a loan: the right password, then the deletion rule answers in the message line.
  const epson = sqlite(app.dbPath, "SELECT id FROM items WHERE name='Projecteur Epson'");
  await page.evaluate((id) => detail(id), epson);
  await clickAndConfirm(page, '#delete-item');
  await dialog.locator('[name=password]').fill('Cadenas 2026');
  await dialog.locator('button[type=submit]').click();
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Suppression impossible'));
  assert.equal(await page.locator('.admin-overlay').count(), 0);
  assert.equal(sqlite(app.dbPath, `SELECT count(*) FROM items WHERE id='${epson}'`), '1');
});
