// Accessories in the real window: typed in the item form one a line, refused beyond their limits
// with nothing saved, shown on the item page, frozen with a loan at departure (its card and its
// document keep what went out even after the item changes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day, pdfFile, pdfText } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
let app;
let page;

before(async () => {
  app = await startApp();
  page = app.page;
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  await page.evaluate(() => load());
});
after(async () => { await app?.close(); });

test('accessories typed in the form are kept one a line, shown on the item page, and refused past 30', async () => {
  await page.click('#add');
  await page.fill('#form [name=name]', 'Caméra Sony FX30');
  await page.fill('#form [name=accessories]', Array.from({ length: 31 }, (_, i) => `Accessoire ${i + 1}`).join('\n'));
  await page.click('#save');
  await page.waitForFunction(() => document.querySelector('#form-error').textContent !== '');
  assert.equal(await page.textContent('#form-error'), 'Accessoires : 30 lignes au plus, de 120 caractères chacune au plus.');
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM items'), '0');

  await page.fill('#form [name=accessories]', '  Batterie NP-FZ100\n\nChargeur  \nCarte SD 128 Go\n');
  await page.click('#save');
  await page.waitForSelector('#detail:not([hidden]) .accessory-list');
  assert.deepEqual(await page.$$eval('.accessory-list li', (items) => items.map((li) => li.textContent)),
    ['Batterie NP-FZ100', 'Chargeur', 'Carte SD 128 Go']);
  assert.equal(sqlite(app.dbPath, 'SELECT accessories FROM items'), 'Batterie NP-FZ100\nChargeur\nCarte SD 128 Go');
});

test('a loan keeps the accessories that went out with its item, on its card and in its document', async () => {
  const item = sqlite(app.dbPath, 'SELECT id FROM items');
  const [student] = await app.invoke('list_students');
  const loan = await app.invoke('add_loan', { loan: { item_id: item, student_id: student.id, borrower: '',
    start_date: day(0), end_date: day(3), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules,
    terms_accepted: true, signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  // The item changes after the departure: the loan still says what went out.
  const current = await app.invoke('get_item', { id: item });
  await app.invoke('update_item', { id: item, item: { ...current, accessories: 'Batterie seule' } });
  await page.evaluate(async () => { await load(); await openLoansScreen(); });
  await page.waitForSelector(`.loan[data-id="${loan}"] .loan-accessories`);
  assert.equal(await page.textContent(`.loan[data-id="${loan}"] .loan-accessories`), 'Avec : Batterie NP-FZ100 · Chargeur · Carte SD 128 Go');

  const bytes = await page.evaluate(async (id) => Array.from(await makeLoanPdf(await fullLoan(id))), loan);
  const text = pdfText(pdfFile(app.home, bytes));
  assert.match(text, /ACCESSOIRES REMIS/);
  assert.match(text, /Batterie NP-FZ100 · Chargeur · Carte SD 128 Go/);
  assert.doesNotMatch(text, /Batterie seule/);
});
