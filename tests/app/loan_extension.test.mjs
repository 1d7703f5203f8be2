// Extending a loan in the real window: refused over the item's next loan with that loan named,
// then accepted, kept with its days on the item page, the loan card and the loan document, which a
// PDF renderer and a text reader read back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day, pdfFile, pdfText } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
let app;
let page;
let item;
let current;

before(async () => {
  app = await startApp();
  page = app.page;
  item = await app.invoke('add_item', { item: { name: 'Caméra Sony FX30', category: 'camera', owner: 'school',
    owner_name: '', value_cents: 0, location: '', serial: 'SN123', notes: '', photo: '' } });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await app.invoke('list_students');
  const loan = (start, end) => ({ item_id: item, student_id: student.id, borrower: '', start_date: start, end_date: end,
    mail_settings: JSON.stringify({ rules, teacher_name: 'M. Dubois', teacher_email: 'dubois@ecole.be' }),
    rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' });
  current = await app.invoke('add_loan', { loan: loan(day(-2), day(2)) });
  await app.invoke('add_loan', { loan: loan(day(5), day(7)) });
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

const label = (d) => page.evaluate((x) => dateLabel(x), d);

test('an extension over the next loan is refused naming it, then one up to the day before is kept and shown', async () => {
  await page.evaluate((id) => detail(id), item);
  await page.waitForSelector('#current-loan .loan-extend');
  await page.click('#current-loan .loan-extend summary');
  await page.fill('#current-loan [name=extend-to]', day(6));
  await page.press('#current-loan [name=extend-to]', 'Enter');
  await page.waitForFunction(() => document.querySelector('#current-loan .extend-form .error').textContent !== '');
  assert.equal(await page.textContent('#current-loan .extend-form .error'),
    `Prolongation impossible : le matériel est prévu pour Lemaire Zoé · Cinéma · 2 du ${await label(day(5))} au ${await label(day(7))}.`);
  assert.equal(sqlite(app.dbPath, `SELECT end_date || extensions FROM loans WHERE id='${current}'`), day(2) + '[]');

  await page.fill('#current-loan [name=extend-to]', day(4));
  await page.click('#current-loan .extend-form button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Prêt prolongé'));
  assert.equal(await page.textContent('#message'), `Prêt prolongé jusqu’au ${await label(day(4))}.`);
  assert.equal(sqlite(app.dbPath, `SELECT end_date FROM loans WHERE id='${current}'`), day(4));
  const kept = JSON.parse(sqlite(app.dbPath, `SELECT extensions FROM loans WHERE id='${current}'`));
  assert.deepEqual(kept.map(({ from, to }) => [from, to]), [[day(2), day(4)]]);
  await page.waitForFunction(() => document.querySelector('#current-loan .loan-extensions'));
  assert.match(await page.textContent('#current-loan'), new RegExp(`Retour prévu le ${(await label(day(4))).replace(/\//g, '\\/')}`));
  assert.match(await page.textContent('#current-loan .loan-extensions'), /retour du .* reporté au /);

  // The loan screen's card says it too.
  await page.evaluate(() => openLoansScreen());
  await page.fill('#loan-search', 'Caméra');
  await page.waitForSelector(`.loan[data-id="${current}"] .loan-extensions`);
});

test('the loan document lists the extension, read back from its text', async () => {
  const bytes = await page.evaluate(async (id) => Array.from(await makeLoanPdf(await fullLoan(id))), current);
  const text = pdfText(pdfFile(app.home, bytes));
  assert.match(text, /PROLONGATION/);
  assert.match(text, /Prolongé le .* : retour du .* reporté au /);
});
