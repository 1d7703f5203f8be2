// The loan form asks whether the chosen item is free on the chosen days before it offers the rules
// and the signature: an item still out is refused at once naming its holder, the item search finds
// by name, serial number and label short id and marks what the days leave unavailable, and a
// signature withdrawn by a change of the loan says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';
import { startApp, day } from './harness.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const label = (text) => text.split('-').reverse().join('/'); // dateLabel for fr-BE

let app;
let page;
const ids = {};
const item = (name, serial, owner = 'school') => ({ name, category: 'camera', owner, owner_name: owner === 'school' ? '' : 'Mme Dupont',
  value_cents: null, location: 'Local 12', serial, notes: '', photo: '' });

before(async () => {
  app = await startApp();
  page = app.page;
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await app.invoke('list_students');
  ids.student = student.id;
  ids.projector = await app.invoke('add_item', { item: item('Projecteur Epson', 'EP-1') });
  ids.camera = await app.invoke('add_item', { item: item('Caméra Sony FX30', 'SN-FX30-77') });
  ids.light = await app.invoke('add_item', { item: item('Panneau LED Aputure', 'AP-200', 'personal') });
  ids.tripod = await app.invoke('add_item', { item: item('Trépied Manfrotto', 'MF-3') });
  const loan = (itemId, start, end, borrower) => ({ item_id: itemId, student_id: borrower ? null : student.id,
    borrower: borrower || '', start_date: start, end_date: end, mail_settings: JSON.stringify({ rules }),
    rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' });
  // Out since last week and not back: late.
  await app.invoke('add_loan', { loan: loan(ids.projector, day(-9), day(-3)) });
  // Booked later by an association.
  await app.invoke('add_loan', { loan: loan(ids.light, day(3), day(5), 'ASBL Les Ateliers · M. Peeters') });
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();
const setDays = async (start, end) => {
  await page.fill('#loan-form [name=start_date]', start);
  await page.fill('#loan-form [name=end_date]', end);
};
const availability = (wanted) => page.waitForFunction((w) => document.querySelector('#loan-availability').textContent === w,
  wanted, { timeout: 5000 }).catch(async () => assert.equal(await text('#loan-availability'), wanted));
const signingOffered = () => page.evaluate(() => {
  const block = document.querySelector('#loan-agreement');
  return !block.hidden && !block.disabled && !document.querySelector('#confirm-loan').hidden;
});
const shownOptions = () => page.locator('#loan-item-options [role=option]').evaluateAll((options) =>
  options.map((o) => ({ id: o.dataset.id, text: o.textContent, disabled: o.getAttribute('aria-disabled') === 'true' })));

async function sign() {
  const pad = page.locator('#signature-pad');
  await pad.scrollIntoViewIfNeeded();
  const box = await pad.boundingBox();
  await page.mouse.move(box.x + 0.1 * box.width, box.y + 0.6 * box.height);
  await page.mouse.down();
  for (const [x, y] of [[0.3, 0.3], [0.5, 0.7], [0.8, 0.4]])
    await page.mouse.move(box.x + x * box.width, box.y + y * box.height, { steps: 4 });
  await page.mouse.up();
}

test('an item still out is refused naming its holder before the rules and signature are offered', async () => {
  // The item's page keeps its lending button disabled while the item is out; the form opened for
  // the item (as from a scan or a search) starts on today's days.
  await page.evaluate((id) => detail(id), ids.projector);
  assert.equal(await page.locator('#lend-item').isDisabled(), true);
  await page.evaluate((id) => openLoan(id), ids.projector);
  await page.waitForSelector('#loan-editor:not([hidden])');
  assert.equal(await page.inputValue('#loan-item'), ids.projector);
  assert.equal(await page.inputValue('#loan-item-search'), 'Projecteur Epson · École');
  await availability(`Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, retour prévu le ${label(day(-3))}. ` +
    'Choisis d’autres dates ou un autre matériel.');
  assert.equal(await signingOffered(), false);
  assert.equal(await page.isVisible('#signature-pad'), false);

  // From tomorrow the same item can go, with the warning that it is still out.
  await setDays(day(1), day(2));
  await availability(`Disponible du ${label(day(1))} au ${label(day(2))}.`);
  assert.equal(await signingOffered(), true);
  assert.match(await text('#loan-still-out'), /^Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, .* Un nouveau prêt ne peut commencer qu’à partir de demain\.$/);

  // Back to today: closed again.
  await page.fill('#loan-form [name=start_date]', day(0));
  await availability(`Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, retour prévu le ${label(day(-3))}. ` +
    'Choisis d’autres dates ou un autre matériel.');
  assert.equal(await signingOffered(), false);
});

test('the item search finds by name without accents, serial number and label short id', async () => {
  await page.evaluate(() => openLoan());
  await page.waitForSelector('#loan-editor:not([hidden])');
  assert.equal(await page.inputValue('#loan-item'), '');
  const cases = [
    ['camera sony', [ids.camera]],
    ['TRÉPIED', [ids.tripod]],
    ['trepied', [ids.tripod]],
    ['fx30-77', [ids.camera]],
    ['ap-200', [ids.light]],
    [ids.tripod.slice(0, 8).toUpperCase(), [ids.tripod]],
    [ids.camera.slice(0, 5), [ids.camera]],
    ['aucun objet de ce nom', []],
  ];
  for (const [query, wanted] of cases) {
    await page.fill('#loan-item-search', query);
    const found = (await shownOptions()).map((o) => o.id);
    assert.deepEqual(found, wanted, query);
    assert.equal(await page.getAttribute('#loan-item-search', 'aria-expanded'), 'true', query);
  }
  // Each option says where its item stands today.
  await page.fill('#loan-item-search', '');
  await page.press('#loan-item-search', 'ArrowDown');
  const byId = Object.fromEntries((await shownOptions()).map((o) => [o.id, o.text]));
  assert.match(byId[ids.camera], /Disponible/);
  assert.match(byId[ids.projector], new RegExp(`En retard : prêté à Lemaire Zoé · Cinéma · 2, retour prévu le ${label(day(-3))}`));
  assert.match(byId[ids.light], new RegExp(`Réservé par ASBL Les Ateliers · M\\. Peeters du ${label(day(3))} au ${label(day(5))}`));

  // By keyboard: down to an option and Enter chooses it; the list closes and says what was chosen.
  await page.fill('#loan-item-search', 'sony');
  await page.press('#loan-item-search', 'ArrowDown');
  const active = await page.getAttribute('#loan-item-search', 'aria-activedescendant');
  assert.equal(await page.getAttribute(`#${active}`, 'data-id'), ids.camera);
  await page.press('#loan-item-search', 'Enter');
  assert.equal(await page.inputValue('#loan-item'), ids.camera);
  assert.equal(await page.inputValue('#loan-item-search'), 'Caméra Sony FX30 · École');
  assert.equal(await page.getAttribute('#loan-item-search', 'aria-expanded'), 'false');
  await availability(`Disponible du ${label(day(0))} au ${label(day(0))}.`);
});

test('an item the days leave unavailable is marked with who holds it and cannot be chosen', async () => {
  await page.evaluate(() => openLoan());
  await page.waitForSelector('#loan-editor:not([hidden])');
  await setDays(day(4), day(6));
  await page.fill('#loan-item-search', 'aputure');
  const marked = async () => (await shownOptions()).find((o) => o.id === ids.light);
  await page.waitForFunction(() => document.querySelector('#loan-item-options [aria-disabled=true]'), null, { timeout: 5000 });
  const option = await marked();
  assert.equal(option.disabled, true);
  assert.equal(await text('#loan-item-count'),
    '1 matériel(s) trouvé(s). 1 indisponible(s) sur ces dates : change les dates pour les choisir.');
  assert.match(option.text, new RegExp(`Indisponible sur ces dates : réservé par ASBL Les Ateliers · M\\. Peeters du ${label(day(3))} au ${label(day(5))}`));
  // As a hand does: the driver itself would refuse to press what is marked disabled.
  await page.click(`#loan-item-options [data-id="${ids.light}"]`, { force: true });
  assert.equal(await page.inputValue('#loan-item'), '');
  assert.equal(await page.getAttribute('#loan-item-search', 'aria-expanded'), 'true');
  await page.press('#loan-item-search', 'ArrowDown');
  await page.press('#loan-item-search', 'Enter');
  assert.equal(await page.inputValue('#loan-item'), '');

  // Days it leaves free make it a choice again.
  await setDays(day(6), day(7));
  await page.fill('#loan-item-search', 'aputure');
  await page.waitForFunction(() => document.querySelector('#loan-item-options [role=option]:not([aria-disabled=true])'),
    null, { timeout: 5000 });
  await page.click(`#loan-item-options [data-id="${ids.light}"]`);
  assert.equal(await page.inputValue('#loan-item'), ids.light);
  await availability(`Disponible du ${label(day(6))} au ${label(day(7))}.`);

  // axe-core on the form with the list open and the agreement shown.
  await page.fill('#loan-item-search', 'a');
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document.querySelector('#loan-editor')))
    .violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id + ': ' + v.nodes[0].target));
  assert.deepEqual(violations, []);
});

test('changing the days after signing withdraws the signature and says so', async () => {
  await page.evaluate((id) => openLoan(id), ids.tripod);
  await page.waitForSelector('#loan-editor:not([hidden])');
  await availability(`Disponible du ${label(day(0))} au ${label(day(0))}.`);
  assert.equal(await text('#signature-note'),
    'La signature est effacée si le matériel, l’emprunteur, les dates, le nom du signataire ou les anomalies changent.');
  await page.fill('#loan-form [name=signer_name]', 'Zoé Lemaire');
  await sign();
  assert.equal(await text('#signature-status'), 'Signature dessinée.');
  await page.check('#loan-form [name=terms_accepted]');

  await page.fill('#loan-form [name=end_date]', day(1));
  assert.equal(await text('#signature-status'), 'Signature effacée : les dates ont changé. Signe à nouveau.');
  assert.equal(await page.getAttribute('#signature-status', 'role'), 'status');
  assert.equal(await page.isChecked('#loan-form [name=terms_accepted]'), false);
  await availability(`Disponible du ${label(day(0))} au ${label(day(1))}.`);

  // Changing the item says so too; clearing a pad that holds nothing stays quiet.
  await sign();
  await page.fill('#loan-item-search', 'sony');
  await page.press('#loan-item-search', 'ArrowDown');
  await page.press('#loan-item-search', 'Enter');
  assert.equal(await text('#signature-status'), 'Signature effacée : le matériel a changé. Signe à nouveau.');
  await page.fill('#loan-form [name=anomalies]', 'Rayure');
  assert.equal(await text('#signature-status'), 'Signature requise.');
});

test('a loan made meanwhile for the same days is refused at saving with the program’s message', async () => {
  await page.evaluate((id) => openLoan(id), ids.camera);
  await page.waitForSelector('#loan-editor:not([hidden])');
  await setDays(day(8), day(9));
  await availability(`Disponible du ${label(day(8))} au ${label(day(9))}.`);
  await page.selectOption('#loan-student', { index: 1 });
  await page.fill('#loan-form [name=signer_name]', 'Zoé Lemaire');
  await sign();
  await page.check('#loan-form [name=terms_accepted]');
  // Another loan of the same item, made behind the form's back after it was found free.
  await app.invoke('add_loan', { loan: { item_id: ids.camera, student_id: null, borrower: 'ASBL Les Ateliers · M. Peeters',
    start_date: day(9), end_date: day(9), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules,
    terms_accepted: true, signer_name: 'M. Peeters', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  await page.click('#confirm-loan');
  await page.waitForFunction(() => document.querySelector('#loan-error').textContent !== '');
  assert.equal(await text('#loan-error'), 'Ce matériel est déjà réservé sur cette période (dates incluses).');
  // Asked again at once: the form now says why, and offers no signing.
  await availability('Ce matériel est déjà réservé sur cette période (dates incluses). Choisis d’autres dates ou un autre matériel.');
  assert.equal(await signingOffered(), false);
});
