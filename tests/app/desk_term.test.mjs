// A whole term at the desk, made through the bridge as the program would hold it: 320 items (22
// identical camcorders told apart by their unit number), 401 students and 2 150 signed loans, 29
// of them overdue and never returned. The three questions asked at the cupboard get their answer
// on the first screen: is this item here, who has it and until when, what is late.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, day, returnAsOffered } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const label = (text) => text.split('-').reverse().join('/');

const itemCount = 320;
const lateCount = 29;
const loanCount = 2150;

let app;
let page;
const items = [];
let students = [];
const late = []; // { item, borrower, end }

before(async () => {
  app = await startApp({ args: ['-geometry', '1180x860'] });
  page = app.page;
  // Every call is sent at once and the program takes them one by one, in order: the fixture is
  // made at the speed of the program, not of the round trips.
  const all = (calls) => page.evaluate((list) => Promise.all(list.map(([n, a]) => window.nativeBridge.invoke(n, a))), calls);
  const itemCalls = Array.from({ length: itemCount }, (_, i) => ['add_item', { item: {
    name: i < 22 ? `Caméscope Canon XA11 n°${i + 1}` : `Matériel ${String(i).padStart(3, '0')}`,
    category: i < 22 ? 'camera' : ['light', 'display', 'sound', 'computer'][i % 4], owner: 'school', owner_name: '',
    value_cents: null, location: 'Local 12', serial: i % 3 ? `SN-${1000 + i}` : '', notes: '', photo: '' } }]);
  items.push(...await all(itemCalls));
  const people = Array.from({ length: 401 }, (_, i) => ({ id: randomUUID(), last_name: `Élève${String(i).padStart(3, '0')}`,
    first_name: i % 2 ? 'Élodie' : 'Emma', section: 'Cinéma', year: String(1 + (i % 3)), email: '' }));
  await app.invoke('import_students', { students: people });
  students = await app.invoke('list_students');

  // Each item is lent in turn over the term, a week at a time: every loan closed (returned, one in
  // twenty cancelled) except, on the first 29 items, the last one, which ended days ago.
  const loan = (item, student, start, end) => ['add_loan', { loan: { item_id: item, student_id: student.id, borrower: '',
    start_date: start, end_date: end, mail_settings: '{}', rules_snapshot: rules, terms_accepted: true,
    signer_name: student.first_name, signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } }];
  // A round lends every item once; its loans are closed before the next round is lent, as the
  // items come back.
  const perItem = Math.ceil(loanCount / itemCount);
  let made = 0;
  for (let round = 0; round < perItem; round++) {
    const plan = [];
    for (let i = 0; i < itemCount && made + plan.length < loanCount; i++) {
      const start = -10 * (perItem - round) - 5 + (i % 3);
      const student = students[(round * itemCount + i) % students.length];
      plan.push({ item: items[i], student, i, start: day(start), end: day(start + 4) });
    }
    made += plan.length;
    const last = made >= loanCount;
    const ids = await all(plan.map((p) => loan(p.item, p.student, p.start, p.end)));
    const closes = [];
    plan.forEach((p, n) => {
      if (last && p.i < lateCount) {
        const s = p.student;
        late.push({ item: p.item, end: p.end, borrower: `${s.last_name} ${s.first_name} · ${s.section} · ${s.year}` });
        return;
      }
      const cancel = (p.i + round) % 20 === 0;
      closes.push(['close_loan', { id: ids[n], day: cancel ? p.start : p.end, cancel }]);
    });
    await all(closes);
  }
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

test('the fixture is a term: 2 150 loans, 29 of them late', async () => {
  const loans = await app.invoke('list_loan_summaries');
  assert.equal(loans.length, loanCount);
  assert.equal(loans.filter((l) => !l.cancelled && !l.returned_date && l.end_date < day(0)).length, lateCount);
});

test('the inventory says which items are late, and who has them since when', async () => {
  await page.click('#nav-inventory');
  const filter = '#inventory-loan-filter [data-loans=late]';
  await page.waitForFunction((f) => /\s29$/.test(document.querySelector(f)?.innerText ?? ''), filter);
  await page.click(filter);
  await page.waitForFunction(() => document.querySelector('#count').textContent === '29 objets');
  // The newest items come first: the first card shown is one of the late ones.
  const shown = await page.locator('#items .item').first().getAttribute('data-id');
  const first = late.find((entry) => entry.item === shown);
  assert.ok(first, 'the first card is a late item');
  const status = await page.locator(`#items .item[data-id="${first.item}"] .item-status`).innerText();
  const next = new Date(first.end);
  next.setDate(next.getDate() + 1);
  const lateSince = `${String(next.getDate()).padStart(2, '0')}/${String(next.getMonth() + 1).padStart(2, '0')}/${next.getFullYear()}`;
  assert.equal(status, `En retard depuis le ${lateSince} · ${first.borrower}`);
  await page.click(filter);
  // The identical camcorders keep their unit number: the name wraps rather than being cut.
  await page.fill('#search', 'Canon XA11 n°22');
  await page.waitForFunction(() => document.querySelector('#count').textContent === '1 objet');
  assert.equal(await page.locator('#items .item strong').innerText(), 'Caméscope Canon XA11 n°22');
  await page.fill('#search', '');
});

test('the loan screen opens on the late loans, and the banner filters them', async () => {
  await page.click('#nav-loans');
  await page.waitForSelector('#loan-list .loan');
  assert.equal(await page.innerText('#overdue-banner strong'), '29 prêt(s) en retard');
  const firstCard = await page.locator('#loan-list .loan').first().innerText();
  assert.match(firstCard, /En retard/);
  // Only the cards near the screen are in the page, not the 2 150.
  assert.ok(await page.locator('#loan-list .loan').count() < 60);
  await page.click('#overdue-banner button');
  const pressed = await page.$$eval('#loan-filter button[aria-pressed=true]', (b) => b.map((x) => x.dataset.group));
  assert.deepEqual(pressed, ['late']);
  assert.equal(await page.innerText('#loan-filter button[data-group=late] .chip-count'), '29');
  // Today's cell counts the loans that are still out past their end.
  const today = await page.$eval(`#calendar button[data-day="${day(0)}"] small`, (e) => e.textContent);
  assert.match(today, /^29 prêts/);
  // A search for one item: the calendar counts its loans only.
  await page.click('#loan-filter button[data-group=all]');
  await page.fill('#loan-search', 'Matériel 100');
  await page.waitForFunction(() => document.querySelector('#loan-filter button[data-group=all] .chip-count').textContent === '7');
  const cells = await page.$$eval('#calendar button small', (all) => all.map((e) => e.textContent).filter(Boolean));
  assert.ok(cells.length > 0, 'some of its days are in the month shown');
  for (const text of cells) assert.match(text, /^1 prêt\b/);
  await page.fill('#loan-search', '');
});

test('a late item cannot be lent for today, names its holder, and can be booked from tomorrow', async () => {
  const first = late[0];
  await page.evaluate((id) => detail(id), first.item);
  await page.waitForSelector('#current-loan');
  assert.equal(await page.locator('#lend-item').isDisabled(), true);
  await page.evaluate(() => openLoan());
  await page.waitForSelector('#loan-editor:not([hidden])');
  await page.fill('#loan-item-search', 'Canon XA11 n°1');
  await page.waitForSelector(`#loan-item-options [data-id="${first.item}"]`);
  const option = await page.locator(`#loan-item-options [data-id="${first.item}"]`).innerText();
  assert.ok(option.includes(first.borrower), option);
  assert.equal(await page.getAttribute(`#loan-item-options [data-id="${first.item}"]`, 'aria-disabled'), 'true');
  await page.fill('#loan-form [name=start_date]', day(1));
  await page.fill('#loan-form [name=end_date]', day(2));
  await page.fill('#loan-item-search', 'Canon XA11 n°1');
  await page.waitForFunction((id) => {
    const option = document.querySelector(`#loan-item-options [data-id="${id}"]`);
    return option && option.getAttribute('aria-disabled') !== 'true';
  }, first.item);
  await page.click(`#loan-item-options [data-id="${first.item}"]`);
  await page.waitForFunction((w) => document.querySelector('#loan-availability').textContent === w,
    `Disponible du ${label(day(1))} au ${label(day(2))}.`);
  assert.match(await page.innerText('#loan-still-out'), /^Pas encore rendu/);
});

test('a return from the item page puts its card, the banner and the filters right', async () => {
  const first = late[0];
  await page.evaluate((id) => detail(id), first.item);
  await page.waitForSelector('#current-loan');
  await returnAsOffered(page, '#current-loan [data-action=return]');
  await page.waitForFunction(() => !document.querySelector('#lend-item').disabled);
  await page.click('#nav-inventory');
  await page.fill('#search', 'Canon XA11 n°1');
  const card = `#items .item[data-id="${first.item}"] .item-status`;
  await page.waitForFunction((c) => document.querySelector(c)?.textContent === 'Disponible', card);
  await page.fill('#search', '');
  assert.match(await page.innerText('#inventory-loan-filter [data-loans=late]'), /\s28$/);
  await page.click('#nav-loans');
  await page.waitForFunction(() => document.querySelector('#overdue-banner strong')?.textContent === '28 prêt(s) en retard');
});
