// The loan screen at the scale of a term: open loans first (late, current, upcoming), then the
// closed ones, newest first; status buttons that count what they would show and follow the search;
// the overdue banner that leads to the late loans; a calendar that counts what the list shows and
// keeps an overdue loan's days up to today.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, day, returnAsOffered } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}.`).join('\n');

let app;
let page;
// name -> [start, end, closing]: each loan on an item of its own, named for what it is.
const fixture = {
  'Caméra rendue': [-20, -15, 'return'],
  'Micro annulé': [-6, -2, 'cancel'],
  'Trépied rendu hier': [-9, -3, 'return'],
  'Projecteur en retard': [-10, -4],
  'Écran très en retard': [-30, -25],
  'Perche en cours': [-1, 2],
  'Drone à venir': [3, 5],
  'Mixette à venir bientôt': [1, 1],
};

before(async () => {
  app = await startApp({ args: ['-geometry', '1180x860'] });
  page = app.page;
  const ids = {};
  for (const [name, [start, end, closing]] of Object.entries(fixture)) {
    const item = await app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '',
      value_cents: null, location: '', serial: '', notes: '', photo: '' } });
    const borrower = name.startsWith('Perche') ? 'ASBL Les Ateliers' : 'ASBL Vidéo Club';
    ids[name] = await app.invoke('add_loan', { loan: { item_id: item, student_id: null, borrower, start_date: day(start),
      end_date: day(end), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true,
      signer_name: 'M. Peeters', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
    // Returned on the planned end day, except the loan returned yesterday, which came back late.
    if (closing) await app.invoke('close_loan', { id: ids[name], cancel: closing === 'cancel',
      day: name === 'Trépied rendu hier' ? day(-1) : day(end) });
  }
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

// The names of the cards in list order: only those near the screen are in the page, so the list
// is scrolled through from its head.
const cardNames = () => page.evaluate(async () => {
  const names = [];
  const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  for (let y = 0; y <= document.documentElement.scrollHeight; y += innerHeight / 2) {
    scrollTo(0, y);
    await frame();
    for (const name of document.querySelectorAll('#loan-list .loan strong'))
      if (!names.includes(name.textContent)) names.push(name.textContent);
  }
  return names;
});
const counts = () => page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#loan-filter button'),
  (button) => [button.dataset.group, Number(button.querySelector('.chip-count').textContent)])));
const pressed = () => page.evaluate(() => Array.from(document.querySelectorAll('#loan-filter button[aria-pressed=true]'),
  (button) => button.dataset.group));
// The count line of each calendar cell (with what it says to screen readers) from `from` to `to` days from today that lies in the month shown.
const cells = (from, to) => page.evaluate(([days]) => days.map((d) => {
  const cell = document.querySelector(`#calendar button[data-day="${d}"]`);
  return cell ? cell.querySelector('small')?.textContent ?? '' : null;
}), [Array.from({ length: to - from + 1 }, (_, i) => day(from + i))]);
const cell = async (offset) => (await cells(offset, offset))[0];
const search = async (text) => {
  await page.fill('#loan-search', text);
};

test('open loans come first, late ones at the head; closed loans follow, the latest closed first', async () => {
  await page.click('#nav-loans');
  await page.waitForSelector('#loan-list .loan');
  assert.deepEqual(await cardNames(), ['Écran très en retard', 'Projecteur en retard', 'Perche en cours',
    'Mixette à venir bientôt', 'Drone à venir', 'Trépied rendu hier', 'Micro annulé', 'Caméra rendue']);
  assert.deepEqual(await counts(), { all: 8, late: 2, current: 1, upcoming: 2, closed: 3 });
  assert.deepEqual(await pressed(), ['all']);
  await page.evaluate(() => scrollTo(0, 0));
  await page.screenshot({ path: join(tmpdir(), 'lendra-loan-list-1180.png') });
});

test('a status button shows its loans alone, from the keyboard too, and its counts follow the search', async () => {
  await page.focus('#loan-filter button[data-group=closed]');
  await page.keyboard.press('Enter');
  assert.deepEqual(await pressed(), ['closed']);
  assert.deepEqual(await cardNames(), ['Trépied rendu hier', 'Micro annulé', 'Caméra rendue']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Space');
  assert.deepEqual(await pressed(), ['upcoming']);
  assert.deepEqual(await cardNames(), ['Mixette à venir bientôt', 'Drone à venir']);

  await search('ateliers');
  assert.deepEqual(await counts(), { all: 1, late: 0, current: 1, upcoming: 0, closed: 0 });
  assert.match(await page.innerText('#loan-list'), /Aucun prêt sur cette période\s+Choisis un autre état ou modifie la recherche\./);
  await page.click('#loan-filter button[data-group=all]');
  assert.deepEqual(await cardNames(), ['Perche en cours']);
  await search('');
});

test('the calendar counts the loans the list shows and keeps an overdue loan’s days up to today', async () => {
  await page.click('#loan-filter button[data-group=all]');
  // Today: the two late loans, still out, and the current one; the late loan returned yesterday no more.
  assert.equal(await cell(0), '3 prêts (retour en retard)');
  assert.match(await page.getAttribute(`#calendar button[data-day="${day(0)}"]`, 'class'), /\boverdue\b/);
  await search('perche');
  const inMonth = (offset) => day(offset).slice(0, 7) === day(0).slice(0, 7);
  assert.deepEqual(await cells(-1, 2), [-1, 0, 1, 2].map((offset) => (inMonth(offset) ? '1 prêt' : null)));
  assert.equal(await cell(0), '1 prêt');
  await search('');
  await page.click('#loan-filter button[data-group=late]');
  assert.equal(await cell(0), '2 prêts (retour en retard)');
  assert.equal(await cell(1), '');
  await page.click('#loan-filter button[data-group=closed]');
  assert.equal(await cell(0), '');
  await page.click('#loan-filter button[data-group=all]');
});

test('the overdue banner leads to the late loans, whatever was searched', async () => {
  await search('perche');
  assert.equal(await page.innerText('#overdue-banner strong'), '2 prêt(s) en retard');
  await page.click('#overdue-banner button');
  assert.deepEqual(await pressed(), ['late']);
  assert.equal(await page.inputValue('#loan-search'), '');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.group), 'late');
  // The first late card in sight, below the status buttons.
  const box = await page.locator('#loan-list .loan').first().boundingBox();
  const buttons = await page.locator('#loan-filter').boundingBox();
  assert.ok(box.y >= buttons.y + buttons.height && box.y + 80 < await page.evaluate(() => innerHeight), `first late card at ${box.y}`);
  await page.screenshot({ path: join(tmpdir(), 'lendra-loan-list-late.png') });
  assert.deepEqual(await cardNames(), ['Écran très en retard', 'Projecteur en retard']);
});

test('a returned late loan moves to the closed ones and frees the days after today', async () => {
  await returnAsOffered(page, '.loan:has-text("Projecteur en retard") [data-action=return]');
  await page.waitForFunction(() => document.querySelectorAll('#loan-list .loan').length === 1);
  assert.deepEqual(await cardNames(), ['Écran très en retard']);
  assert.deepEqual(await counts(), { all: 8, late: 1, current: 1, upcoming: 2, closed: 4 });
  assert.equal(await page.innerText('#overdue-banner strong'), '1 prêt(s) en retard');
  assert.equal(await cell(0), '1 prêt (retour en retard)');
  await page.click('#loan-filter button[data-group=closed]');
  assert.deepEqual(await cardNames(), ['Projecteur en retard', 'Trépied rendu hier', 'Micro annulé', 'Caméra rendue']);
  await page.click('#loan-filter button[data-group=all]');
  assert.equal(await cell(0), '3 prêts (retour en retard)', 'returned today, it still counts today');
});
