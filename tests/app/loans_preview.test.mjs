// The loan pages in Debian's Chromium without the program: the calendar's counting, the preview's
// own loan commands in local storage, and the loan screens' layout at the smallest window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';
import { program } from './harness.mjs';

// The pages staged beside the program under test.
const pages = 'file://' + join(dirname(program), 'web/index.html');
const itemId = '0f8e36a4-5b7c-4d2e-9a1b-3c4d5e6f7a8b';
let browser;
let page;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync',
      '--allow-file-access-from-files'],
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 860 } });
  page = await context.newPage();
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(pages);
  await page.evaluate((id) => {
    localStorage.setItem('lendra-preview', JSON.stringify([{ id, name: 'Projecteur Epson', category: 'display',
      owner: 'school', owner_name: '', value_cents: null, location: 'Salle 3', serial: 'EP-1', notes: '', photo: '',
      serial_photo: '', archived: false }]));
    localStorage.setItem('lendra-preview-students', JSON.stringify([{ id: 's1', last_name: 'Lemaire',
      first_name: 'Zoé', section: 'Cinéma', year: '2', email: '' }]));
  }, itemId);
  await page.reload();
});
after(async () => { await browser?.close(); });

test('the calendar lays out months from Monday and counts loans up to their return, or up to today while out', async () => {
  // Loans as the program lists them, with the state it decides: every day here is past.
  const loan = (start, end, more = {}) => ({ id: start + end, item_id: itemId, item_name: 'Projecteur Epson',
    borrower: 'Lemaire Zoé · Cinéma', start_date: start, end_date: end, returned_date: null, cancelled: false,
    signed_at: '', state: more.cancelled ? 'cancelled' : more.returned_date ? 'returned' : 'late', ...more });
  const cases = [
    // month, loans, expected [leading blanks, day buttons, days that show a count]
    [[2026, 2], [], [6, 31, []]],
    [[2028, 1], [], [1, 29, []]],
    [[2026, 4], [loan('2026-05-03', '2026-05-05', { returned_date: '2026-05-04' })], [4, 31, ['03:1 prêt', '04:1 prêt']]],
    [[2026, 4], [loan('2026-05-03', '2026-05-05', { returned_date: '2026-05-07' }),
      loan('2026-05-04', '2026-05-04', { returned_date: '2026-05-04' })],
      [4, 31, ['03:1 prêt', '04:2 prêts', '05:1 prêt', '06:1 prêt', '07:1 prêt']]],
    // Never returned: the item is still out, every day up to today (past the end of this month).
    [[2026, 4], [loan('2026-05-28', '2026-05-29')], [4, 31, ['28:1 prêt', '29:1 prêt', '30:1 prêt (retour en retard)', '31:1 prêt (retour en retard)']]],
    [[2026, 4], [loan('2026-05-03', '2026-05-05', { cancelled: true })], [4, 31, []]],
  ];
  for (const [[year, month], stored, expected] of cases) {
    const seen = await page.evaluate(([y, m, l]) => {
      loans = l;
      calendarMonth = new Date(y, m, 1);
      renderCalendar();
      const grid = document.querySelector('#calendar');
      return [grid.querySelectorAll('.blank').length, grid.querySelectorAll('button.day').length,
        [...grid.querySelectorAll('button.day small')].map((s) => s.closest('button').dataset.day.slice(8) + ':' + s.textContent)];
    }, [year, month, stored]);
    assert.deepEqual(seen, expected, `${year}-${month + 1}`);
  }
});

test('the preview keeps loans in local storage with its own refusals', async () => {
  const settle = (name, args) => page.evaluate(([n, a]) => call(n, a).then((v) => v, (e) => 'refused: ' + e.message), [name, args]);
  const loan = (start, end) => ({ item_id: itemId, student_id: 's1', borrower: '', start_date: start, end_date: end,
    signature: [[[0.1, 0.1], [0.5, 0.5], [0.9, 0.1]]], signer_name: 'Zoé', rules_snapshot: 'r', terms_accepted: true,
    anomalies: '', mail_settings: '{}' });
  const id = await settle('add_loan', { loan: loan('2026-05-03', '2026-05-05') });
  assert.match(id, /^[0-9a-f-]{36}$/);
  for (const [name, args, answer] of [
    ['add_loan', { loan: loan('2026-05-05', '2026-05-04') }, 'refused: Le retour doit suivre le départ.'],
    ['add_loan', { loan: loan('2026-05-05', '2026-05-09') }, 'refused: Matériel déjà réservé sur cette période.'],
    ['close_loan', { id: 'inconnu', day: '2026-05-04', cancel: false }, 'refused: Prêt introuvable.'],
    ['close_loan', { id, day: '2026-05-04', cancel: false }, null],
  ])
    assert.deepEqual(await settle(name, args), answer, name + ' ' + JSON.stringify(args));
  const [stored] = JSON.parse(await page.evaluate(() => localStorage.getItem('lendra-preview-loans')));
  assert.deepEqual([stored.borrower, stored.item_name, stored.returned_date, stored.cancelled, stored.signature_json, stored.item_snapshot],
    ['Lemaire Zoé · Cinéma', 'Projecteur Epson', '2026-05-04', false, '[[[0.1,0.1],[0.5,0.5],[0.9,0.1]]]',
      '{"name":"Projecteur Epson","serial":"EP-1","owner":"school","owner_name":"","category":"display"}']);
  // Once returned, the same days can be booked again.
  assert.match(await settle('add_loan', { loan: loan('2026-05-05', '2026-05-09') }), /^[0-9a-f-]{36}$/);
});

test('the signature pad stops at 100 strokes and 20 000 points; any change of the loan clears it', async () => {
  await page.click('#nav-loans');
  await page.click('#new-loan');
  // The pad is offered once an item is found free on the days.
  await page.fill('#loan-form [name=start_date]', '2030-01-07');
  await page.fill('#loan-form [name=end_date]', '2030-01-08');
  await page.fill('#loan-item-search', 'epson');
  await page.click(`#loan-item-options [data-id="${itemId}"]:not([aria-disabled])`);
  const pad = page.locator('#signature-pad');
  await pad.waitFor();
  await pad.scrollIntoViewIfNeeded();
  const box = await pad.boundingBox();
  const stroke = async () => {
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.8, box.y + box.height * 0.7, { steps: 5 });
    await page.mouse.up();
  };
  const cases = [
    // strokes and points already drawn, then one more stroke: [strokes, points] after it
    [99, 99, [100, 105]],
    [100, 100, [100, 100]],
    [1, 19998, [2, 20000]],
    [1, 20000, [1, 20000]],
  ];
  for (const [strokes, points, expected] of cases) {
    await page.evaluate(([n, total]) => {
      window.clearLoanSignature();
      const existing = Array.from({ length: n }, () => [[0.5, 0.5]]);
      existing[0] = Array.from({ length: total - n + 1 }, () => [0.5, 0.5]);
      signatureStrokes.push(...existing);
      signaturePoints = total;
    }, [strokes, points]);
    await stroke();
    assert.deepEqual(await page.evaluate(() => [window.loanSignature().length,
      window.loanSignature().reduce((sum, s) => sum + s.length, 0)]), expected, `${strokes} strokes, ${points} points`);
  }
  await page.check('#loan-form [name=terms_accepted]');
  await page.fill('#loan-form [name=anomalies]', 'Rayure');
  assert.deepEqual(await page.evaluate(() => [window.loanSignature().length, document.querySelector('#signature-status').textContent]),
    [0, 'Signature effacée : les anomalies ont changé. Signe à nouveau.']);
  assert.equal(await page.isChecked('#loan-form [name=terms_accepted]'), false);
});

test('the loan form shows the answer for the days it holds: a slower answer for earlier days is not shown over it', async () => {
  await page.evaluate((id) => {
    // Days ending on the 8th answer late and find the item taken; the 9th answers at once.
    const real = previewCommands.loan_availability;
    previewCommands.loan_availability = async (args) => {
      if (args.end_date !== '2030-01-08') return real(args);
      await new Promise((r) => setTimeout(r, 600));
      return { today: localDay(), conflicts: [{ item_id: id, still_out: false, loan_id: 'x', borrower: 'ASBL Test',
        start_date: '2030-01-08', end_date: '2030-01-08', message: 'Ce matériel est déjà réservé sur cette période (dates incluses).' }] };
    };
    window.openLoan(id);
  }, itemId);
  await page.waitForSelector('#loan-editor:not([hidden])');
  const line = () => page.locator('#loan-availability').innerText();
  await page.fill('#loan-form [name=start_date]', '2030-01-07');
  await page.fill('#loan-form [name=end_date]', '2030-01-08');
  await page.waitForTimeout(300); // the question for the 8th has left
  await page.fill('#loan-form [name=end_date]', '2030-01-09');
  await page.waitForFunction(() => document.querySelector('#loan-availability').textContent.startsWith('Disponible'));
  await page.waitForTimeout(700); // the answer for the 8th has come meanwhile
  assert.equal(await line(), 'Disponible du 07/01/2030 au 09/01/2030.');
  assert.equal(await page.isVisible('#signature-pad'), true);
  // Kept for those days: back to the 8th, the form says at once why not.
  await page.fill('#loan-form [name=end_date]', '2030-01-08');
  assert.equal(await line(), 'Ce matériel est déjà réservé sur cette période (dates incluses). Choisis d’autres dates ou un autre matériel.');
  assert.equal(await page.isVisible('#signature-pad'), false);
  await page.reload();
});

test('the students screen refuses the workbook import outside the program', async () => {
  await page.click('#nav-students');
  await page.setInputFiles('#student-file', { name: 'classe.xlsx', mimeType: 'application/octet-stream', buffer: Buffer.from('PK') });
  assert.equal(await page.locator('#message').innerText(), 'L’import XLSX est disponible uniquement dans l’application native.');
  assert.equal(await page.locator('#student-count').innerText(), '1 étudiant(s)');
});

test('the loan screens fit 1180 x 860 and 800 x 600 without sideways scrolling', async () => {
  const screens = {
    loans: () => page.click('#nav-loans'),
    'loan-editor': async () => { await page.click('#nav-loans'); await page.click('#new-loan'); await page.waitForSelector('#loan-editor:not([hidden])'); },
    students: () => page.click('#nav-students'),
  };
  for (const [width, height] of [[1180, 860], [800, 600]]) {
    await page.setViewportSize({ width, height });
    for (const [name, open] of Object.entries(screens)) {
      await open();
      await page.screenshot({ path: join(tmpdir(), `lendra-loans-${name}-${width}.png`), fullPage: true });
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(widths[0] <= widths[1], `${name}: ${widths[0]} px wide in a ${widths[1]} px window`);
    }
  }
});
