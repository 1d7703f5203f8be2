// Importing an inventory in the real window: a CSV file in Windows-1252 with a duplicate, an
// error and a column the program does not know, its preview, a column given its field, then one
// import however often the button is pressed, the new items left selected for their labels; and a
// workbook written by openpyxl.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, sqlite } from './harness.mjs';

let app;
let page;

before(async () => {
  app = await startApp();
  page = app.page;
  await app.invoke('add_item', { item: { name: 'Déjà là', category: 'camera', owner: 'school', owner_name: '',
    value_cents: null, location: '', serial: 'SN-OLD', notes: '', photo: '' } });
  await page.evaluate(() => load());
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();

test('a CSV file is previewed, its columns chosen, and imported once with the new items selected', async () => {
  const file = join(app.home, 'inventaire.csv');
  const rows = ['Nom;Famille;Numéro de série;Valeur', 'Caméra Sony;Caméra / prise de vues;SN-1;1 899,00 €',
    'Trépied;Éclairage;;12,5', 'Ancienne;camera;sn-old;', 'Lampe;Inconnue;;'];
  // Windows-1252: the euro sign is byte 0x80 there.
  writeFileSync(file, Buffer.from((rows.join('\r\n') + '\r\n').replace('€', '\x80'), 'latin1'));

  // What each preview call carries: the file leaves once, as a file; a column's change names the
  // file the program kept.
  await page.evaluate(() => {
    const calling = window.call;
    window.previewCalls = [];
    window.call = (name, args) => {
      if (name === 'preview_inventory_import')
        window.previewCalls.push(Object.fromEntries(Object.entries(args).map(([key, value]) =>
          [key, value instanceof Blob ? 'file' : Array.isArray(value) && typeof value[0] === 'number' ? 'numbers' : value])));
      return calling(name, args);
    };
  });
  await page.click('#home-import');
  await page.waitForSelector('#import:not([hidden])');
  await page.setInputFiles('#import-file', file);
  await page.waitForSelector('#import-preview:not([hidden])');
  // "Famille" is no header the program knows: every row lacks its category until it is chosen.
  assert.equal(await text('#import-counts'), '4 lignes : 0 à importer, 0 doublon, 4 erreurs.');
  assert.equal(await page.locator('#import-confirm').isDisabled(), true);
  await page.selectOption('#import-mapping select[data-column="1"]', 'category');
  await page.waitForFunction(() => document.querySelector('#import-counts').textContent.startsWith('4 lignes : 2'));
  assert.equal(await text('#import-counts'), '4 lignes : 2 à importer, 1 doublon, 1 erreur.');
  assert.deepEqual(await page.locator('#import-rows tbody tr td:nth-child(2)').allInnerTexts(),
    ['À importer', 'À importer', 'Doublon', 'Erreur']);
  assert.match(await text('#import-rows tbody tr:nth-child(4)'), /Catégorie inconnue\./);
  const calls = await page.evaluate(() => window.previewCalls);
  assert.deepEqual(calls.map((args) => Object.keys(args).sort()), [['bytes'], ['mapping', 'token']]);
  assert.equal(calls[0].bytes, 'file');
  assert.match(calls[1].token, /^[0-9a-f-]{36}$/);
  assert.deepEqual(calls[1].mapping, ['name', 'category', 'serial', 'value']);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM items'), '1', 'nothing written before the import');

  // Pressed twice as fast as a double click: one import.
  await page.evaluate(() => { document.querySelector('#import-confirm').click(); document.querySelector('#import-confirm').click(); });
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('2 matériels importés'));
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM items'), '3');
  assert.equal(sqlite(app.dbPath, "SELECT name||'|'||category||'|'||coalesce(value_cents,'') FROM items WHERE serial='SN-1'"),
    'Caméra Sony|camera|189900');
  assert.equal(await page.isVisible('#inventory'), true);
  assert.match(await text('#selection-count'), /^2 /);
});

test('a workbook written by openpyxl is read from its first sheet, its columns remembered', async () => {
  const file = join(app.home, 'inventaire.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.append(['NOM', 'Famille', 'numero de serie', 'Valeur'])
ws.append(['Micro Rode', 'Son', 'R-1', 249.9])
ws.append(['Projecteur', 'Diffusion TV / projection', None, None])
wb.save(sys.argv[1])`, file]);
  await page.click('#home-import');
  await page.setInputFiles('#import-file', file);
  await page.waitForFunction(() => document.querySelector('#import-counts')?.textContent.startsWith('2 lignes'));
  // "Famille" was given the category last time.
  assert.equal(await page.locator('#import-mapping select[data-column="1"]').inputValue(), 'category');
  assert.equal(await text('#import-counts'), '2 lignes : 2 à importer, 0 doublon, 0 erreur.');
  await page.click('#import-confirm');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('2 matériels importés'));
  assert.equal(sqlite(app.dbPath, "SELECT value_cents FROM items WHERE name='Micro Rode'"), '24990');
});
