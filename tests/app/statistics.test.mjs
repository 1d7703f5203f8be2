// The statistics screen in the real window: the school year's figures from a few loans (one
// crossing the period's start, one cancelled, one overdue, one returned late), a chosen period,
// a table saved as CSV through the save dialog and read back, and a figure opening its loans.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, sqlite, day, answerFileDialog } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
let app;
let page;
const ids = {};

before(async () => {
  app = await startApp();
  page = app.page;
  const item = (name, category) => app.invoke('add_item', { item: { name, category, owner: 'school', owner_name: '',
    value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  ids.camera = await item('Caméra Sony', 'camera');
  ids.lamp = await item('Lampe LED', 'light');
  ids.shelf = await item('Jamais sorti', 'light');
  const loan = (itemId, borrower, start, end) => app.invoke('add_loan', { loan: { item_id: itemId, student_id: null,
    borrower, start_date: start, end_date: end, mail_settings: '{}', rules_snapshot: rules, terms_accepted: true,
    signer_name: 'X', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  ids.late = await loan(ids.camera, 'ASBL Ciné', day(-12), day(-10));
  sqlite(app.dbPath, `UPDATE loans SET returned_date='${day(-8)}' WHERE id='${ids.late}'`);
  ids.cancelled = await loan(ids.camera, 'ASBL Ciné', day(-6), day(-5));
  sqlite(app.dbPath, `UPDATE loans SET cancelled=1 WHERE id='${ids.cancelled}'`);
  ids.overdue = await loan(ids.lamp, 'Lemaire Zoé', day(-4), day(-2));
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

const cells = (table) => page.$$eval(`#${table} ~ * tbody tr, section[aria-labelledby="${table}-title"] tbody tr`,
  (rows) => rows.map((row) => [...row.querySelectorAll('td')].map((td) => td.textContent.trim())));

test('the last days hold the loans, the overdue one up to today and not the cancelled one', async () => {
  await page.click('#home-stats');
  await page.waitForSelector('#stats-tables table');
  await page.fill('#stats-form [name=from]', day(-12));
  await page.fill('#stats-form [name=to]', day(0));
  await page.click('#stats-form button[type=submit]');
  await page.waitForFunction((from) => document.querySelector('#stats-period').textContent.includes('13 jours') &&
    document.querySelector('#stats-form [name=from]').value === from, day(-12));
  // The camera: one loan of 5 days (returned 2 days late), the cancelled one counts for nothing;
  // the lamp: out from 4 days ago up to today.
  assert.deepEqual(await cells('stats-top'), [['Caméra Sony', '1', '5', ''], ['Lampe LED', '1', '5', '']]);
  assert.deepEqual(await cells('stats-overdue'), [['Lampe LED', 'Lemaire Zoé',
    await page.evaluate((d) => dateLabel(d), day(-2)), '2']]);
  assert.deepEqual(await cells('stats-late-borrowers'), [['ASBL Ciné', '1']]);
  assert.deepEqual(await cells('stats-never'), [['Jamais sorti', 'Éclairage']]);
  // Light: 5 days out of 13 days × 2 items.
  const light = (await cells('stats-categories')).find((row) => row[0] === 'Éclairage');
  assert.deepEqual(light.slice(0, 4), ['Éclairage', '2', '5', '19,2 %']);

  // A period that starts in the middle of the camera's loan counts its days from there.
  await page.fill('#stats-form [name=from]', day(-10));
  await page.click('#stats-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#stats-period').textContent.includes('11 jours'));
  assert.deepEqual((await cells('stats-top')).find((row) => row[0] === 'Caméra Sony'), ['Caméra Sony', '1', '3', '']);
});

test('a table is saved as CSV with its figures, and a figure opens the loans behind it', async () => {
  const target = join(app.home, 'top.csv');
  const saving = page.click('[data-csv="stats-top"]');
  await answerFileDialog('Enregistrer', target);
  await saving;
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Tableau enregistré.');
  const text = readFileSync(target, 'utf8');
  // The bars are not in the file; most days out first.
  assert.equal(text, '\uFEFF"Matériel";"Prêts";"Jours de sortie"\r\n"Lampe LED";"1";"5"\r\n"Caméra Sony";"1";"3"\r\n');

  await page.click('section[aria-labelledby="stats-overdue-title"] .stats-link');
  await page.waitForSelector('#loans:not([hidden])');
  assert.equal(await page.inputValue('#loan-search'), 'Lampe LED');
  await page.waitForSelector(`.loan[data-id="${ids.overdue}"]`);
  assert.equal(await page.locator('.loan').count(), 1);
});
