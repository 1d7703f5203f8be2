// Values the pages cannot read, written straight into the database file before the program starts
// (a file from elsewhere, an old version, a hand edit): a time that is not one in an item's
// service log, JSON texts that do not parse or have another shape, a loan whose planned return is
// empty. The item page, the statistics and the loan screen skip them, show the rest and say so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const note = 'Une valeur enregistrée illisible a été ignorée.';
let app;
let page;
const ids = {};

const quoted = (text) => `'${text.replaceAll("'", "''")}'`;

before(async () => {
  // A first run makes the records as the program writes them.
  const first = await startApp({ keep: true });
  const item = (name) => first.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '',
    value_cents: null, location: '', serial: '', notes: '', photo: '', accessories: 'Batterie\nChargeur' } });
  ids.broken = await item('Trépied cassé');
  ids.late = await item('Caméra Sony FX30');
  ids.returned = await item('Micro Zoom H5');
  await first.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await first.invoke('list_students');
  const loan = (itemId, start, end) => first.invoke('add_loan', { loan: { item_id: itemId, student_id: student.id,
    borrower: '', start_date: start, end_date: end, mail_settings: JSON.stringify({ rules }), rules_snapshot: rules,
    terms_accepted: true, signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  ids.broken_loan = await loan(ids.broken, day(-6), day(-4));
  await first.invoke('record_returns', { day: day(-4), checks: [{ loan_id: ids.broken_loan, state: 'hors_service',
    missing: [], notes: 'Pied cassé.', photos: [] }] });
  ids.returned_loan = await loan(ids.returned, day(-3), day(-2));
  await first.invoke('record_returns', { day: day(-2), checks: [{ loan_id: ids.returned_loan, state: 'anomalie',
    missing: ['Chargeur'], notes: 'Rayure.', photos: [] }] });
  ids.late_loan = await loan(ids.late, day(-2), day(1));
  await first.close();

  // Then the file is changed behind the program's back.
  const set = (table, id, values) => sqlite(first.dbPath, `UPDATE ${table} SET ${Object.entries(values)
    .map(([column, value]) => `${column}=${quoted(value)}`).join(', ')} WHERE id=${quoted(id)}`);
  set('items', ids.broken, {
    service_log: JSON.stringify([{ at: 'pas une heure', out: true, note: 'Pied cassé.' }, { out: false }, 'rien', 42]),
    usual_kit: '{"pas":"une liste"}' });
  set('items', ids.late, { service_log: '[{"at": 1700000000000, "out": tru', usual_kit: '[' });
  set('loans', ids.late_loan, { end_date: '', extensions: 'pas du JSON', signature_json: '[[["a", "b"]], 7]',
    item_snapshot: '[1, 2]', mail_settings: 'null', signed_at: 'hier' });
  set('loans', ids.returned_loan, { return_missing: '[1, {"x": 2}]', return_photos: '"une photo"',
    extensions: JSON.stringify([{ from: '2026-02-30', to: 'demain', at: 'jamais' }]) });

  app = await startApp({ folders: first });
  page = app.page;
  await page.evaluate(() => firstLoad);
});
after(async () => { await app?.close(); });

async function noteShown() {
  await page.waitForFunction((text) => document.querySelector('#message').textContent.includes(text), note);
}

test('the item page of an item out of service keeps its block and its put-back form', async () => {
  await page.evaluate(() => message(''));
  await page.click(`#items .item[data-id="${ids.broken}"]`);
  await page.waitForSelector('#item-service form');
  await noteShown();
  assert.equal(await page.textContent('#item-service h2'), 'Hors service');
  // The entry without a readable time is shown without it, the others that are no entries go.
  assert.deepEqual(await page.$$eval('.service-log li', (rows) => rows.map((row) => row.textContent)),
    ['Mis hors service (date illisible) : Pied cassé.', 'Remis en service (date illisible)']);
  assert.match(await page.textContent('#item-history'), /Rendu le/);

  // The form works: the item is put back in service.
  await page.fill('#item-service textarea', 'Pied remplacé.');
  await page.click('#item-service button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Matériel remis en service'));
  assert.equal(sqlite(app.dbPath, `SELECT out_of_service FROM items WHERE id='${ids.broken}'`), '0');
});

test('the item page of an item on a loan with unreadable values shows the loan', async () => {
  await page.evaluate(() => { show('inventory'); message(''); });
  await page.click(`#items .item[data-id="${ids.late}"]`);
  await page.waitForSelector('#current-loan [data-action=return]');
  await noteShown();
  assert.match(await page.textContent('#current-loan'), /Retour prévu le \(date illisible\)/);
});

test('the statistics screen shows its tables with a loan whose planned return is empty', async () => {
  await page.evaluate(() => { show('inventory'); message(''); });
  await page.click('#home-stats');
  await page.waitForSelector('#stats-tables table');
  await noteShown();
  assert.equal(await page.textContent('#stats-error'), '');
  assert.equal(await page.locator('#stats-tables table').count(), 7);
  const overdue = await page.$$eval('section[aria-labelledby="stats-overdue-title"] tbody tr',
    (rows) => rows.map((row) => [...row.querySelectorAll('td')].slice(0, 3).map((cell) => cell.textContent)));
  assert.deepEqual(overdue, [['Caméra Sony FX30', 'Lemaire Zoé · Cinéma · 2', '(date illisible)']]);
});

test('the loan screen lists every loan, their terms and signature open, and the returned one', async () => {
  await page.evaluate(() => { show('inventory'); message(''); });
  await page.click('#nav-loans');
  await page.waitForSelector(`.loan[data-id="${ids.late_loan}"]`);
  await noteShown();
  assert.equal(await page.locator(`.loan[data-id="${ids.returned_loan}"]`).count(), 1);
  assert.match(await page.textContent(`.loan[data-id="${ids.returned_loan}"] .return-summary`), /Retour : Anomalie · Rayure\./);
  assert.match(await page.textContent(`.loan[data-id="${ids.returned_loan}"] .loan-extensions`), /\(date illisible\)/);
  await page.click(`.loan[data-id="${ids.late_loan}"] .loan-terms summary`);
  await page.waitForSelector(`.loan[data-id="${ids.late_loan}"] .loan-terms svg.saved-signature`);
  await page.click(`.loan[data-id="${ids.returned_loan}"] .return-detail summary`);
  await page.waitForSelector(`.loan[data-id="${ids.returned_loan}"] .return-detail .hint`);
  assert.equal(await page.textContent(`.loan[data-id="${ids.returned_loan}"] .return-detail .hint`), 'Aucune photo prise au retour.');
});
