// Scanning labels in the real window: a barcode scanner that types like a keyboard (keys sent to
// the window by the X server, also as a QWERTY scanner on an AZERTY layout writes them), the step
// each scanned item calls for, the series of returns, and the camera tool's scan window with a test
// camera showing a printed label.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { randomUUID } from 'node:crypto';
import { startApp, startAppWithTestCamera, answerConfirm, sqlite, day } from './harness.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args, { timeout: 20000 }).then((r) => r.stdout.trim());
const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');

let app;
let page;
const ids = {};
let student;
const loanIds = {};

async function addItem(name, extra = {}) {
  return app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '', value_cents: 0,
    location: '', serial: '', notes: '', photo: '', ...extra } });
}

function loan(item, start, end) {
  return { item_id: item, student_id: student.id, borrower: '', start_date: start, end_date: end,
    mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' };
}

// What a QWERTY scanner on a French AZERTY layout types for `text`: the keys it presses, read as
// that layout reads them.
function asAzerty(text) {
  const keys = { 1: '&', 2: 'é', 3: '"', 4: "'", 5: '(', 6: '-', 7: 'è', 8: '_', 9: 'ç', 0: 'à', a: 'q', q: 'a', z: 'w', w: 'z', m: ',', ':': 'M', '-': ')' };
  return Array.from(text, (c) => keys[c] ?? c).join('');
}

// When the last scan ended. The page takes the keys that follow a code at a scanner's pace as
// the scanner's own; a person takes more than half a second to bring the next label or to type.
let lastScanAt = 0;
async function afterLastScan() {
  const pause = lastScanAt + 500 - Date.now();
  if (pause > 0) await new Promise((resume) => setTimeout(resume, pause));
}

// Keys typed into the program's window by the X server, 3 ms apart, as a scanner sends them; on
// the French layout for an AZERTY entry, so that every character is a key of the keyboard.
async function scannerTypes(text, { layout = 'us' } = {}) {
  await afterLastScan();
  const window = (await xdotool('search', '--onlyvisible', '--name', '^Quillby-Lendra')).split('\n')[0];
  await xdotool('windowfocus', '--sync', window);
  if (layout !== 'us') await run('setxkbmap', [layout]);
  try {
    await xdotool('type', '--delay', '3', text);
    await xdotool('key', 'Return');
  } finally {
    lastScanAt = Date.now();
    if (layout !== 'us') await run('setxkbmap', ['us']);
  }
}

before(async () => {
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  page = app.page;
  ids.out = await addItem('Caméra Sony FX30');
  ids.late = await addItem('Micro Zoom H5');
  ids.free = await addItem('Trépied Manfrotto', { serial: 'MT190-XPRO' });
  ids.archived = await addItem('Vieux projecteur');
  await app.invoke('archive_item', { id: ids.archived, archived: true });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  [student] = await app.invoke('list_students');
  loanIds.out = await app.invoke('add_loan', { loan: loan(ids.out, day(-2), day(3)) });
  loanIds.late = await app.invoke('add_loan', { loan: loan(ids.late, day(-9), day(-3)) });
  await page.evaluate(() => load());
  await page.evaluate(() => show('inventory'));
});
after(async () => { await app?.close(); });

test('a scanner typing on the inventory opens the scanned item on the step it calls for', async () => {
  const cases = [
    // An item out: its return is the main action, under the keyboard.
    { code: 'quillby-lendra:item:' + ids.out, where: 'outside', focus: 'Matériel rendu' },
    // The same label from a QWERTY scanner on an AZERTY layout, into the search field.
    { code: asAzerty('quillby-lendra:item:' + ids.free), where: 'search', focus: 'Prêter ce matériel', layout: 'fr' },
    // The short id printed under the code, and a maker's barcode that is the serial number.
    { code: ids.late.slice(0, 8).toUpperCase(), where: 'outside', focus: 'Matériel rendu' },
    { code: 'MT190-XPRO', where: 'outside', focus: 'Prêter ce matériel' },
  ];
  for (const c of cases) {
    await page.evaluate(() => { show('inventory'); message(''); document.activeElement.blur(); });
    if (c.where === 'search') await page.focus('#search');
    await scannerTypes(c.code, c);
    await page.waitForFunction(() => !document.querySelector('#detail').hidden && document.activeElement?.tagName === 'BUTTON',
      null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), c.focus, c.code);
    assert.equal(await page.inputValue('#search'), '', 'nothing the scanner typed stays in the search');
  }

  // An archived item: its page, with lending held.
  await page.evaluate(() => { show('inventory'); document.activeElement.blur(); });
  await scannerTypes('quillby-lendra:item:' + ids.archived);
  await page.waitForFunction(() => !document.querySelector('#detail').hidden);
  assert.match(await page.textContent('#detail h1'), /Vieux projecteur/);
  assert.equal(await page.isDisabled('#lend-item'), true);

  // A label of no item here: said where the user looks, and nothing opens.
  await page.evaluate(() => { show('inventory'); message(''); document.activeElement.blur(); });
  const unknown = 'quillby-lendra:item:' + randomUUID();
  await scannerTypes(unknown);
  await page.waitForFunction(() => document.querySelector('#message').textContent !== '');
  assert.equal(await page.textContent('#message'), `QR inconnu : ${unknown}.`);
  assert.equal(await page.isVisible('#inventory'), true);

  // A person typing a word at a person's pace outside the fields is not a scan.
  await afterLastScan();
  await page.evaluate(() => message(''));
  await page.keyboard.type(ids.out.slice(0, 8), { delay: 120 });
  await page.keyboard.press('Enter');
  assert.equal(await page.isVisible('#inventory'), true);
  assert.equal(await page.textContent('#message'), '');
});

// The page's performance.now(), by which the series times its window of repeats, in the test's
// hands: held still, or moved on, whatever time the keys take to arrive. The keys' own times, by
// which the page tells a scanner's pace, stay the system's (a clock installed by the driver would
// stamp them too). Also notes every line the series says, in order.
function takePageClock() {
  const real = performance.now.bind(performance);
  let ahead = 0;
  let heldAt = null;
  performance.now = () => heldAt ?? real() + ahead;
  window.pageClock = {
    hold() { heldAt = real() + ahead; },
    moveOn(ms) {
      if (heldAt === null) ahead += ms;
      else heldAt += ms;
    },
    go() {
      if (heldAt !== null) ahead = heldAt - real();
      heldAt = null;
    },
  };
  window.returnsLines = [];
  const line = document.querySelector('#returns-error');
  new MutationObserver(() => { if (line.textContent) window.returnsLines.push(line.textContent); })
    .observe(line, { childList: true, characterData: true, subtree: true });
}

test('returns in a series: each open loan once, repeats within 2 s counted once, one confirmation records exactly those', async () => {
  await page.evaluate(takePageClock);
  await page.evaluate(() => openLoansScreen());
  await page.click('#open-batch-returns');
  await page.waitForSelector('#returns:not([hidden])');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'returns-code');

  // The scanner types into the field; the same label read twice at once counts once, silently.
  const said = () => page.evaluate(() => window.returnsLines);
  await page.evaluate(() => window.pageClock.hold());
  await scannerTypes('quillby-lendra:item:' + ids.out);
  await page.waitForFunction(() => window.returnsLines.length === 1);
  assert.match((await said())[0], /^Ajouté : Caméra Sony FX30/);
  await scannerTypes('quillby-lendra:item:' + ids.out);
  // Read again past 2 s, it is said to be there already; the read before it said nothing (its
  // keys reached the page before these).
  await page.evaluate(() => window.pageClock.moveOn(2100));
  await scannerTypes('quillby-lendra:item:' + ids.out);
  await page.waitForFunction(() => window.returnsLines.length === 2);
  assert.equal((await said())[1], '« Caméra Sony FX30 » est déjà dans la liste.');
  assert.equal(await page.textContent('#returns-count'), '1 prêt');
  await page.evaluate(() => window.pageClock.go());
  // Outside the field too, as an AZERTY entry.
  await page.evaluate(() => document.activeElement.blur());
  await scannerTypes(asAzerty('quillby-lendra:item:' + ids.late), { layout: 'fr' });
  await page.waitForFunction(() => document.querySelector('#returns-count').textContent === '2 prêts');
  // An item that is not out, and an unknown code, are refused with their reason.
  await afterLastScan();
  await page.fill('#returns-code', ids.free);
  await page.press('#returns-code', 'Enter');
  assert.equal(await page.textContent('#returns-error'), 'Aucun prêt en cours pour « Trépied Manfrotto ».');
  await page.fill('#returns-code', 'ABC-123');
  await page.press('#returns-code', 'Enter');
  assert.equal(await page.textContent('#returns-error'), 'QR inconnu : ABC-123.');
  const listed = await page.$$eval('#returns-list li', (rows) => rows.map((row) => row.textContent));
  assert.equal(listed.length, 2);
  assert.match(listed[0], /Caméra Sony FX30.*Lemaire Zoé/);
  assert.match(listed[1], /Micro Zoom H5 En retard.*Lemaire Zoé/);

  const confirming = page.click('#returns-confirm');
  await answerConfirm(true);
  await confirming;
  await page.waitForFunction(() => document.querySelector('#returns-count').textContent === '0 prêt');
  assert.equal(await page.textContent('#returns-error'), '2 retours enregistrés.');
  const today = await page.evaluate(() => localDay());
  assert.equal(sqlite(app.dbPath, 'SELECT id, returned_date FROM loans ORDER BY id').split('\n').sort().join('\n'),
    [`${loanIds.late}|${today}`, `${loanIds.out}|${today}`].sort().join('\n'));
});

test('a series whose loan was closed meanwhile records nothing and keeps the list', async () => {
  const again = await app.invoke('add_loan', { loan: loan(ids.free, day(0), day(2)) });
  const other = await app.invoke('add_loan', { loan: loan(ids.out, day(0), day(1)) });
  await page.evaluate(() => openLoansScreen());
  await page.click('#open-batch-returns');
  await page.fill('#returns-code', ids.free);
  await page.press('#returns-code', 'Enter');
  await page.fill('#returns-code', ids.out);
  await page.press('#returns-code', 'Enter');
  // Closed elsewhere while the list was being made.
  await app.invoke('close_loan', { id: other, day: day(0), cancel: true });
  const confirming = page.click('#returns-confirm');
  await answerConfirm(true);
  await confirming;
  await page.waitForFunction(() => document.querySelector('#returns-error').textContent === 'Prêt déjà clôturé ou introuvable.');
  assert.equal(await page.textContent('#returns-count'), '2 prêts');
  assert.equal(sqlite(app.dbPath, `SELECT returned_date IS NULL FROM loans WHERE id = '${again}'`), '1');
});

test('the webcam scan window reads a printed label and opens its item', async () => {
  // The test camera shows a picture of the label's code.
  const picture = join(tmpdir(), `lendra-label-${process.pid}.png`);
  const real = await startAppWithTestCamera({ LENDRA_VIRTUAL_CAMERA_PICTURE: picture });
  try {
    const id = await real.invoke('add_item', { item: { name: 'Enregistreur Tascam', category: 'sound', owner: 'school',
      owner_name: '', value_cents: 0, location: '', serial: '', notes: '', photo: '' } });
    execFileSync('zint', ['-b', '58', '--scale', '6', '-d', 'quillby-lendra:item:' + id, '-o', picture]);
    await real.page.evaluate(() => load());
    const started = Date.now();
    await real.page.click('#scan-inventory');
    await real.page.waitForFunction(() => !document.querySelector('#detail').hidden, null, { timeout: 20000 });
    console.log(`webcam scan: item page ${Date.now() - started} ms after the click`);
    assert.match(await real.page.textContent('#detail h1'), /Enregistreur Tascam/);
    assert.equal(await real.page.isEnabled('#scan-inventory'), true);
  } finally {
    await real.close();
    rmSync(picture, { force: true });
  }
});
