// A label crafted to act for the user: its QR text is an item's own text followed by the keys that
// would open and confirm a return (CR, Tab, Escape, Space, more characters), typed by a scanner
// that types like a keyboard. On every screen that listens for scans, the scan opens what it
// should and nothing else happens: no return dialog, no confirmation, no return in the database.
// The keys enter the window's input pipeline through the debugging port with the times a scanner
// gives them, 3 ms apart: the page reads a scanner's pace from the keys' own times, and keys sent
// through the X server come apart whenever the loaded machine stalls the sender.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day, answerConfirm } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
// What the label adds after the item's text, long enough to outlast the drawing of the item page.
const trailer = '\r\r\r\r'.repeat(6) + '\t\r \r\x1bzz\r\t\t\r\r';
const returned = "SELECT count(*) FROM loans WHERE returned_date IS NOT NULL OR return_state != ''";

let app;
let page;
let session;
const ids = {};

async function addItem(name) {
  return app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '', value_cents: 0,
    location: '', serial: '', notes: '', photo: '', accessories: 'Batterie\nChargeur' } });
}

// A key as the window's input takes it: CR, Tab, Escape and Space by their names, other
// characters as typed.
function keyOf(char) {
  const named = { '\r': ['Enter', 'Enter', 13, '\r'], '\t': ['Tab', 'Tab', 9], '\x1b': ['Escape', 'Escape', 27],
    ' ': [' ', 'Space', 32, ' '] };
  if (named[char]) {
    const [key, code, keyCode, text] = named[char];
    return { key, code, windowsVirtualKeyCode: keyCode, text };
  }
  return { key: char, text: char, windowsVirtualKeyCode: char.toUpperCase().charCodeAt(0) };
}

// When the last key sent is stamped: the keys go faster than their times say.
let lastKeyAt = 0;

// A person takes more than half a second to bring the next label, or to press a key after a
// scan: what comes next is stamped after that.
async function afterLastScan() {
  const wait = lastKeyAt + 500 - Date.now();
  if (wait > 0) await new Promise((resume) => setTimeout(resume, wait));
}

// Every key of `text`, pressed and released 3 ms apart; settles once the page has taken them all.
async function scan(text) {
  await afterLastScan();
  const start = Date.now() / 1000;
  lastKeyAt = (start + [...text].length * 0.003) * 1000;
  const sent = [];
  [...text].forEach((char, n) => {
    const key = keyOf(char);
    const at = start + n * 0.003;
    sent.push(session.send('Input.dispatchKeyEvent', { ...key, type: key.text ? 'keyDown' : 'rawKeyDown', timestamp: at }));
    sent.push(session.send('Input.dispatchKeyEvent', { ...key, text: undefined, type: 'keyUp', timestamp: at + 0.001 }));
  });
  await Promise.all(sent);
}

before(async () => {
  app = await startApp();
  page = app.page;
  session = await page.context().newCDPSession(page);
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await app.invoke('list_students');
  for (const name of ['inventory', 'loans', 'returns', 'returns-outside', 'detail']) {
    ids[name] = await addItem(`Caméra ${name}`);
    await app.invoke('add_loan', { loan: { item_id: ids[name], student_id: student.id, borrower: '', start_date: day(-2),
      end_date: day(3), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true,
      signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  }
  ids.other = await addItem('Trépied');
  await page.evaluate(async () => {
    await load();
    await loadPeople();
    // Whether the return dialog ever opens.
    window.returnDialogOpened = false;
    new MutationObserver(() => { if (document.querySelector('#return-dialog').open) window.returnDialogOpened = true; })
      .observe(document.querySelector('#return-dialog'), { attributes: true });
  });
});
after(async () => { await app?.close(); });

test('a label followed by CR, Tab and Escape at scanner pace opens its page and records no return', async () => {
  const detailOf = (name) => async () => {
    await page.waitForFunction((n) => !document.querySelector('#detail').hidden &&
      document.querySelector('#detail h1')?.textContent === n, name);
  };
  const cases = [
    { screen: 'inventory', prepare: () => page.evaluate(() => show('inventory')), opens: detailOf('Caméra inventory') },
    { screen: 'loans', prepare: () => page.evaluate(() => openLoansScreen()), opens: detailOf('Caméra loans') },
    // "Retours en série", into its field (where the screen puts the keyboard) and outside it: the
    // item joins the list, and the list is not recorded.
    { screen: 'returns', prepare: () => page.click('#open-batch-returns'), opens: () => page.waitForFunction(() =>
      !document.querySelector('#returns').hidden && document.querySelector('#returns-count').textContent === '1 prêt' &&
      document.querySelector('#returns-list').textContent.includes('Caméra returns')) },
    { screen: 'returns-outside', prepare: async () => {
      await page.click('#open-batch-returns');
      await page.evaluate(() => document.activeElement.blur());
    }, opens: () => page.waitForFunction(() => !document.querySelector('#returns').hidden &&
      document.querySelector('#returns-list').textContent.includes('Caméra returns-outside')) },
    // Another item's page, its heading under the keyboard.
    { screen: 'detail', prepare: async () => {
      await page.evaluate((id) => detail(id), ids.other);
      await page.waitForFunction(() => document.querySelector('#detail h1')?.textContent === 'Trépied');
    }, opens: detailOf('Caméra detail') },
  ];
  for (const c of cases) {
    await page.evaluate(() => { openLoansScreen(); message(''); window.returnDialogOpened = false; });
    await c.prepare();
    await scan('quillby-lendra:item:' + ids[c.screen] + trailer);
    await c.opens();
    // Any record already asked for is answered before this one (record commands run in order).
    await app.invoke('list_items');
    assert.equal(sqlite(app.dbPath, returned), '0', `${c.screen}: no return recorded`);
    assert.equal(await page.evaluate(() => window.returnDialogOpened), false, `${c.screen}: no return dialog`);
    assert.deepEqual(app.dialogs, [], `${c.screen}: no confirmation asked`);
  }
});

// Tab then Enter arriving together, as a scanner's keys do: the focus lands on the control and the
// Enter follows at once.
const tabThenEnter = () => scan('\t\r');

// The user's own key, pressed once the focus has been where it is for a person's pause: stamped
// 400 ms after both now (the page has already moved the focus) and the last key sent, whenever
// it reaches the page.
async function personPresses(char) {
  const key = keyOf(char);
  const at = Math.max(Date.now(), lastKeyAt) / 1000 + 0.4;
  lastKeyAt = at * 1000;
  await session.send('Input.dispatchKeyEvent', { ...key, type: 'keyDown', timestamp: at });
  await session.send('Input.dispatchKeyEvent', { ...key, text: undefined, type: 'keyUp', timestamp: at + 0.001 });
}

test('Enter alone never confirms a return: only a click, or a key after the user moved the focus there', async () => {
  await afterLastScan();
  await page.evaluate((id) => detail(id), ids.inventory);
  await page.click('#current-loan [data-action=return]');
  await page.waitForSelector('#return-dialog[open]');
  // The dialog opens on the first state, and Enter in its fields submits nothing.
  assert.deepEqual(await page.evaluate(() => [document.activeElement.type, document.activeElement.value]), ['radio', 'conforme']);
  await page.keyboard.press('Enter');
  await page.focus('#return-form input[type=checkbox]');
  await page.keyboard.press('Enter');
  // From "Annuler", a Tab and an Enter arriving together reach the confirm button and do nothing.
  await page.focus('#return-form [data-action=return-cancel]');
  await tabThenEnter();
  assert.equal(await page.evaluate(() => document.activeElement.type), 'submit');
  await app.invoke('list_items');
  assert.equal(sqlite(app.dbPath, returned), '0');
  assert.equal(await page.isVisible('#return-dialog'), true);
  // The user's own Enter, once the focus has been on the button for a person's pause, records.
  await personPresses('\r');
  await page.waitForSelector('#return-dialog:not([open])', { state: 'attached' });
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Retour enregistré.');
  assert.equal(sqlite(app.dbPath, "SELECT return_state, return_missing FROM loans WHERE returned_date IS NOT NULL"), 'conforme|[]');

  // "Retours en série": the same for the button that records the list.
  await page.evaluate(() => openLoansScreen());
  await page.click('#open-batch-returns');
  await page.fill('#returns-code', ids.loans);
  await page.press('#returns-code', 'Enter');
  await page.waitForFunction(() => document.querySelector('#returns-count').textContent === '1 prêt');
  await page.focus('#returns-list button');
  await tabThenEnter();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'returns-confirm');
  await app.invoke('list_items');
  assert.deepEqual(app.dialogs, [], 'no confirmation asked');
  const confirming = personPresses('\r');
  await answerConfirm(true);
  await confirming;
  await page.waitForFunction(() => document.querySelector('#returns-count').textContent === '0 prêt');
  assert.equal(sqlite(app.dbPath, returned), '2');
});
