// Where each item stands, at a glance: the inventory cards say who has it and until when (late in
// the failure colour), two filters show what is out or late, and the item page shows the open loan
// with its actions and the item's whole history. A return or a cancellation made from the item page
// puts the card, the page and the calendar right without reloading the inventory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, clickAndConfirm, sqlite, day, returnAsOffered } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const longName = 'Caméra Sony FX30 avec objectif 18-105 mm, poignée de tournage et deux batteries de rechange';
const borrower = 'Lemaire Zoé · Cinéma · 2';

let app;
let page;
const ids = {};
const loanIds = {};

before(async () => {
  app = await startApp();
  page = app.page;
  const add = (name, category, serial) => app.invoke('add_item', { item: { name, category, owner: 'school', owner_name: '',
    value_cents: null, location: 'Local 12', serial, notes: '', photo: '' } });
  ids.tripod = await add('Trépied Manfrotto', 'camera', '');
  ids.rode = await add('Micro Rode', 'sound', 'RODE-7');
  ids.sony = await add(longName, 'camera', 'SN-42');
  ids.epson = await add('Projecteur Epson', 'display', 'EP-1');
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await app.invoke('list_students');
  const loan = (item, start, end) => app.invoke('add_loan', { loan: { item_id: item, student_id: student.id, borrower: '',
    start_date: start, end_date: end, mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true,
    signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  // The projector: an older loan returned late, one cancelled, and one overdue still out.
  loanIds.epsonOld = await loan(ids.epson, day(-40), day(-35));
  sqlite(app.dbPath, `UPDATE loans SET returned_date='${day(-33)}' WHERE id='${loanIds.epsonOld}'`);
  loanIds.epsonCancelled = await loan(ids.epson, day(-30), day(-28));
  await app.invoke('close_loan', { id: loanIds.epsonCancelled, day: day(-31), cancel: true });
  loanIds.epsonLate = await loan(ids.epson, day(-10), day(-3));
  loanIds.sony = await loan(ids.sony, day(-1), day(2));
  loanIds.rode = await loan(ids.rode, day(3), day(5));
  await page.evaluate(() => load());
  await page.click('#nav-inventory');
});
after(async () => { await app?.close(); });

const card = (id) => `#items .item[data-id="${id}"]`;
const statusOf = (id) => page.locator(`${card(id)} .item-status`).innerText();
const label = (d) => page.evaluate((x) => dateLabel(x), d);
const shownIds = () => page.$$eval('#items .item', (cards) => cards.map((c) => c.dataset.id).sort());

test('each card says whether its item is available, lent, late or reserved', async () => {
  await page.waitForSelector(`${card(ids.epson)} .item-status`);
  const cases = [
    [ids.tripod, 'Disponible'],
    [ids.sony, `Prêté à ${borrower} · retour le ${await label(day(2))}`],
    // Late from the day after the planned return.
    [ids.epson, `En retard depuis le ${await label(day(-2))} · ${borrower}`],
    [ids.rode, `Réservé à partir du ${await label(day(3))}`],
  ];
  for (const [id, text] of cases) assert.equal(await statusOf(id), text);
  const colour = (id) => page.$eval(`${card(id)} .item-status`, (e) => getComputedStyle(e).color);
  assert.equal(await colour(ids.epson), 'rgb(255, 169, 187)', 'late: the failure colour');
  assert.notEqual(await colour(ids.sony), 'rgb(255, 169, 187)');
});

test('a card shows the serial number, or the short id of the label when there is none', async () => {
  const code = (id) => page.locator(`${card(id)} .item-code`).innerText();
  assert.equal(await code(ids.sony), 'N° SN-42');
  assert.equal(await code(ids.tripod), 'Réf. ' + ids.tripod.slice(0, 8).toUpperCase());
});

test('a long name wraps to a second line instead of being cut', async () => {
  const name = await page.$eval(`${card(ids.sony)} strong`, (e) => ({ text: e.textContent, height: e.getBoundingClientRect().height,
    line: parseFloat(getComputedStyle(e).lineHeight), whiteSpace: getComputedStyle(e).whiteSpace }));
  assert.equal(name.text, longName);
  assert.notEqual(name.whiteSpace, 'nowrap');
  assert.ok(name.height > 1.5 * name.line, `two lines: ${name.height}px for a line of ${name.line}px`);
  const short = await page.$eval(`${card(ids.tripod)} strong`, (e) => e.getBoundingClientRect().height /
    parseFloat(getComputedStyle(e).lineHeight));
  assert.ok(short < 1.5, 'a short name keeps one line');
});

test('the "Sortis" and "En retard" filters show the cards out and late, from the mouse and the keyboard', async () => {
  const late = '#inventory-loan-filter [data-loans=late]';
  const out = '#inventory-loan-filter [data-loans=out]';
  assert.match(await page.locator(out).innerText(), /^Sortis\s+2$/);
  assert.match(await page.locator(late).innerText(), /^En retard\s+1$/);
  await page.click(late);
  assert.deepEqual(await shownIds(), [ids.epson]);
  assert.equal(await page.locator('#count').innerText(), '1 objet');
  assert.equal(await page.getAttribute(late, 'aria-pressed'), 'true');
  await page.focus(out);
  await page.keyboard.press('Enter');
  assert.deepEqual(await shownIds(), [ids.epson, ids.sony].sort());
  assert.equal(await page.getAttribute(late, 'aria-pressed'), 'false');
  assert.equal(await page.getAttribute(out, 'aria-pressed'), 'true');
  await page.keyboard.press('Space'); // pressed again: every card comes back
  assert.equal(await page.getAttribute(out, 'aria-pressed'), 'false');
  assert.deepEqual(await shownIds(), Object.values(ids).sort());
});

test('the page of a late item shows its loan, blocks lending and lists its history', async () => {
  await page.click(card(ids.epson));
  await page.waitForSelector('#current-loan');
  const current = await page.locator('#current-loan').innerText();
  assert.match(current, /^Prêt en cours/);
  assert.ok(current.includes(borrower), current);
  assert.ok(current.includes(`Retour prévu le ${await label(day(-3))}`), current);
  assert.ok(current.includes(`En retard depuis le ${await label(day(-2))}`), current);
  assert.equal(await page.locator('#lend-item').isDisabled(), true);
  await page.waitForSelector('#item-history li');
  const states = await page.locator('#item-history li .badge').allInnerTexts();
  assert.deepEqual(states, [`En retard depuis le ${await label(day(-2))}`, 'Annulé', `Rendu le ${await label(day(-33))}`]);
  assert.equal(await page.locator('#item-history .history-totals').innerText(),
    '2 prêts · 19 jours de sortie · 1 retour en retard');
});

test('a return from the item page puts the page, the card and the calendar right without reloading the list', async () => {
  await page.evaluate(() => {
    window.__calls = [];
    const command = window.call;
    window.call = (name, args) => { window.__calls.push(name); return command(name, args); };
  });
  await returnAsOffered(page, '#current-loan [data-action=return]');
  await page.waitForFunction(() => !document.querySelector('#current-loan'));
  assert.equal(await page.locator('#lend-item').isDisabled(), false);
  await page.waitForFunction((text) => document.querySelector('#item-history li .badge')?.textContent === text,
    `Rendu le ${await label(day(0))}`);
  assert.equal(await page.locator('#item-history .history-totals').innerText(),
    '2 prêts · 19 jours de sortie · 2 retours en retard');
  assert.equal(sqlite(app.dbPath, `SELECT returned_date FROM loans WHERE id='${loanIds.epsonLate}'`), day(0));

  await page.click('#nav-inventory');
  await page.waitForFunction((id) => document.querySelector(`#items .item[data-id="${id}"] .item-status`)?.textContent ===
    'Disponible', ids.epson);
  assert.match(await page.locator('#inventory-loan-filter [data-loans=late]').innerText(), /^En retard\s+0$/);
  const calls = await page.evaluate(() => window.__calls);
  assert.ok(calls.includes('list_item_statuses') && calls.includes('record_returns'), calls.join());
  assert.ok(!calls.includes('list_item_summaries') && !calls.includes('list_items'), calls.join());
  // The calendar's records took the return too.
  await page.waitForFunction(([id, today]) => loans.find((loan) => loan.id === id)?.returned_date === today,
    [loanIds.epsonLate, day(0)]);
});

test('a loan made from the item page through the loan form shows on the card and the page', async () => {
  await page.click(card(ids.epson));
  await page.waitForSelector('#item-history li');
  await page.click('#lend-item');
  await page.waitForSelector('#loan-editor:not([hidden])');
  await page.fill('#loan-student-search', 'Lemaire');
  await page.selectOption('#loan-student', { index: 1 });
  await page.fill('#loan-form [name=start_date]', day(1));
  await page.fill('#loan-form [name=end_date]', day(4));
  await page.waitForFunction(() => !document.querySelector('#signature-pad').closest('[hidden]'));
  await page.fill('#loan-form [name=signer_name]', 'Zoé Lemaire');
  await page.check('#loan-form [name=terms_accepted]');
  const pad = page.locator('#signature-pad');
  await pad.scrollIntoViewIfNeeded();
  const box = await pad.boundingBox();
  await page.mouse.move(box.x + 0.1 * box.width, box.y + 0.5 * box.height);
  await page.mouse.down();
  await page.mouse.move(box.x + 0.6 * box.width, box.y + 0.3 * box.height, { steps: 6 });
  await page.mouse.up();
  await page.click('#confirm-loan');
  await page.waitForSelector('#loans:not([hidden])');
  await page.click('#nav-inventory');
  await page.waitForFunction(([id, text]) => document.querySelector(`#items .item[data-id="${id}"] .item-status`)?.textContent ===
    text, [ids.epson, `Réservé à partir du ${await label(day(1))}`]);
  await page.click(card(ids.epson));
  await page.waitForSelector('#current-loan');
  assert.match(await page.locator('#current-loan').innerText(), /^Réservation à venir/);
  assert.equal(await page.locator('#item-history li .badge').first().innerText(), 'À venir');
  await page.click('#nav-inventory');
});

test('a reservation can be cancelled from the item page, which keeps lending open', async () => {
  await page.click(card(ids.rode));
  await page.waitForSelector('#current-loan');
  assert.match(await page.locator('#current-loan').innerText(), /^Réservation à venir/);
  assert.equal(await page.locator('#lend-item').isDisabled(), false);
  assert.equal(await page.locator('#current-loan [data-action=return]').count(), 0, 'nothing to give back yet');
  await clickAndConfirm(page, '#current-loan [data-action=cancel]');
  assert.equal(app.dialogs.at(-1), 'Annuler ce prêt ?');
  await page.waitForFunction(() => document.querySelector('#item-history li .badge')?.textContent === 'Annulé');
  assert.equal(await page.locator('#current-loan').count(), 0);
  assert.equal(await page.locator('#item-history .history-totals').innerText(), 'Aucun prêt');
  await page.click('#nav-inventory');
  assert.equal(await statusOf(ids.rode), 'Disponible');
});

test('the loan PDF and mail of the open loan are offered on the item page', async () => {
  await page.click(card(ids.sony));
  await page.waitForSelector('#current-loan');
  const actions = await page.locator('#current-loan .loan-actions button').allInnerTexts();
  assert.deepEqual(actions, ['Matériel rendu', 'Annuler le prêt', 'Enregistrer le bon de prêt PDF signé',
    'Préparer l’e-mail de prêt']);
  assert.equal(await page.textContent('#current-loan .loan-extend summary'), 'Prolonger');
  await page.click('#current-loan [data-action=mail]');
  // No teacher is set: the mail action answers as it does on the loan card.
  await page.waitForFunction(() => document.querySelector('#message').textContent !== '');
  assert.equal(await page.locator('#message').innerText(), 'Renseigne d’abord le professeur dans « E-mails & règlement ».');
});
