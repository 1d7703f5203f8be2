// The loan side of the real window: students imported from a workbook written by openpyxl, a
// signed loan to a student, the calendar, a refused double booking, return and cancellation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, sqlite, clickAndConfirm, day, returnAsOffered } from './harness.mjs';

let app;
let page;
let camera;
before(async () => {
  app = await startApp();
  page = app.page;
  camera = await app.invoke('add_item', { item: { name: 'Caméra Blackmagic', category: 'camera', owner: 'personal',
    owner_name: 'Mme Dupont', value_cents: null, location: '', serial: 'BM-7', notes: '', photo: '' } });
  // Added behind the page's back: the page reads its list again, as after a restore.
  await page.evaluate(() => load());
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();
const waitText = (selector, wanted) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w,
  [selector, wanted]);

// Draws on the signature pad with the mouse: each stroke is a list of [x, y] fractions.
async function sign(strokes) {
  const pad = page.locator('#signature-pad');
  await pad.scrollIntoViewIfNeeded();
  const box = await pad.boundingBox();
  for (const stroke of strokes) {
    const at = ([x, y]) => [box.x + x * box.width, box.y + y * box.height];
    await page.mouse.move(...at(stroke[0]));
    await page.mouse.down();
    for (const point of stroke.slice(1)) await page.mouse.move(...at(point), { steps: 4 });
    await page.mouse.up();
  }
}

const free = (start, end) => page.evaluate(([s, e]) => `Disponible du ${dateLabel(s)} au ${dateLabel(e)}.`, [start, end]);

async function fillLoan({ student, borrower, start, end, available = true }) {
  await page.click('#new-loan');
  await page.waitForSelector('#loan-editor:not([hidden])');
  if (student) {
    await page.fill('#loan-student-search', student);
    await page.selectOption('#loan-student', { index: 1 });
  } else {
    await page.check('#loan-form [name=borrower_type][value=association]');
    await page.fill('#loan-form [name=borrower]', borrower);
  }
  await page.fill('#loan-form [name=start_date]', start);
  await page.fill('#loan-form [name=end_date]', end);
  // After the days: an item those days leave unavailable cannot be chosen.
  await page.fill('#loan-item-search', 'blackmagic');
  const option = page.locator(`#loan-item-options [data-id="${camera}"]`);
  if (available) await option.click();
  else {
    await page.waitForSelector(`#loan-item-options [data-id="${camera}"][aria-disabled=true]`);
    assert.match(await option.innerText(), /Indisponible sur ces dates : prêté à Lemaire Zoé · Cinéma · 2 du /);
    return;
  }
  await page.check('#loan-form [name=permission]');
  // The rules and the pad come once the program has found the item free on those days.
  await waitText('#loan-availability', await free(start, end));
  await page.fill('#loan-form [name=signer_name]', 'Zoé Lemaire');
}

test('a workbook is previewed with its summary, then imported once', async () => {
  const workbook = join(app.home, 'classe.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.append(['Nom', 'Prénom', 'Option', 'Année', 'E-mail'])
ws.append(['Lemaire', 'Zoé', 'Cinéma', 2, 'zoe@ecole.be'])
ws.append(['Dupont', 'Élodie', 'Photographie', 'Bloc 1', ''])
ws.append(['Martin', None, 'Son', 'B3', None])
ws.append(['Nguyen', 'Minh', 'Cinéma', 3, ''])
wb.save(sys.argv[1])`, workbook]);

  await page.click('#nav-students');
  for (const [answer, status] of [['#cancel-import', 'Import annulé.'],
    ['#confirm-import', '3 étudiant(s) ajouté(s), 0 doublon(s) ignoré(s).']]) {
    await page.setInputFiles('#student-file', workbook);
    await waitText('#message', 'Vérifie les colonnes avant de confirmer.');
    await page.screenshot({ path: join(tmpdir(), 'lendra-students-preview.png') });
    assert.equal(await text('#student-summary'), '3 ligne(s) reconnue(s), 1 ligne(s) ignorée(s).');
    assert.deepEqual(await page.locator('#student-rows tr td:first-child').allInnerTexts(), ['Lemaire', 'Dupont', 'Nguyen']);
    await page.click(answer);
    await waitText('#message', status);
    assert.equal(await page.locator('#student-preview').isHidden(), true);
  }
  assert.equal(await text('#student-count'), '3 étudiant(s)');
  await page.fill('#student-search', 'cinéma');
  assert.deepEqual(await page.locator('#student-list strong').allInnerTexts(), ['Lemaire Zoé', 'Nguyen Minh']);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM students'), '3');
});

test('a signed loan to a student shows on the calendar; changing a day withdraws the signature', async () => {
  await page.click('#nav-loans');
  await waitText('#loan-day', 'Tous les prêts · les dates réservées restent visibles même si le retour est en retard.');
  assert.match(await text('#loan-list'), /Aucun prêt sur cette période/);

  await fillLoan({ student: 'lem', start: day(0), end: day(2) });
  assert.equal(await page.locator('#loan-student option:checked').innerText(), 'Lemaire Zoé · Cinéma · 2');
  assert.equal(await text('#loan-owner'), 'Propriétaire : Mme Dupont · Emplacement non renseigné');
  await sign([[[0.1, 0.6], [0.3, 0.3], [0.5, 0.7], [0.8, 0.4]]]);
  assert.equal(await text('#signature-status'), 'Signature dessinée.');
  await page.check('#loan-form [name=terms_accepted]');

  await page.fill('#loan-form [name=end_date]', day(1));
  assert.equal(await text('#signature-status'), 'Signature effacée : les dates ont changé. Signe à nouveau.');
  assert.equal(await page.isChecked('#loan-form [name=terms_accepted]'), false);
  await waitText('#loan-availability', await free(day(0), day(1)));

  // Taps alone are not a signature.
  await sign([[[0.2, 0.2]], [[0.6, 0.6]]]);
  assert.equal(await text('#signature-status'), 'Signe en traçant dans le cadre.');
  await page.check('#loan-form [name=terms_accepted]');
  await page.click('#confirm-loan');
  assert.equal(await text('#loan-error'), 'Accepte le règlement et signe dans le cadre.');

  await sign([[[0.1, 0.6], [0.3, 0.3], [0.5, 0.7], [0.8, 0.4]]]);
  await page.click('#confirm-loan');
  await waitText('#message', 'Prêt enregistré sur cet appareil.');
  assert.equal(await page.locator('#loans').isVisible(), true);
  for (const [offset, count] of [[0, '1 prêt'], [1, '1 prêt'], [2, '']]) {
    const cell = page.locator(`#calendar button[data-day="${day(offset)}"]`);
    if (await cell.count()) assert.equal(await cell.locator('small').allInnerTexts().then((t) => t.join('')), count);
  }
  assert.match(await page.locator(`#calendar button[data-day="${day(0)}"]`).getAttribute('class'), /\btoday\b/);
  assert.equal(await text('.loan .badge'), 'En cours');
  await page.screenshot({ path: join(tmpdir(), 'lendra-loans.png') });

  await page.click('.loan summary');
  await page.locator('.loan .terms-body').waitFor(); // read whole when first opened
  assert.equal(await page.locator('.loan .terms-body li').count(), 15);
  assert.equal(await page.locator('.loan svg.saved-signature polyline').count(), 3);
  assert.match(await text('.loan .terms-body'), /Signé par Zoé Lemaire · \d{2}\/\d{2}\/\d{4} \d{2}:\d{2}:\d{2}/);
});

test('an overlapping loan of the same item is refused with the program’s message, before anything is signed', async () => {
  await page.click('#nav-loans');
  await fillLoan({ borrower: 'ASBL Les Ateliers · M. Peeters', start: day(1), end: day(4), available: false });
  await page.click('#loan-editor-back');
  await fillLoan({ borrower: 'ASBL Les Ateliers · M. Peeters', start: day(5), end: day(6) });
  // The days moved onto the booked ones after the item was chosen: the form says why, and offers no signing.
  await page.fill('#loan-form [name=start_date]', day(1));
  await waitText('#loan-availability',
    'Ce matériel est déjà réservé sur cette période (dates incluses). Choisis d’autres dates ou un autre matériel.');
  assert.equal(await page.isVisible('#loan-agreement'), false);
  assert.equal(await page.isVisible('#confirm-loan'), false);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM loans'), '1');
});

test('a future loan can be cancelled but not returned; the current one is returned today', async () => {
  await page.click('#loan-editor-back');
  await fillLoan({ borrower: 'ASBL Les Ateliers · M. Peeters', start: day(5), end: day(6) });
  await sign([[[0.1, 0.5], [0.5, 0.2], [0.9, 0.5]]]);
  await page.check('#loan-form [name=terms_accepted]');
  await page.click('#confirm-loan');
  await waitText('#message', 'Prêt enregistré sur cet appareil.');
  await page.fill('#loan-search', 'ateliers');
  const future = page.locator('.loan');
  assert.equal(await future.count(), 1);
  assert.equal(await future.locator('.badge').innerText(), 'À venir');
  assert.equal(await future.locator('[data-action=return]').count(), 0);

  for (const accept of [false, true]) await clickAndConfirm(page, '.loan [data-action=cancel]', accept);
  await page.waitForSelector('.loan .badge:text-is("Annulé")');
  await page.fill('#loan-search', '');
  await returnAsOffered(page, '.loan:has-text("Lemaire Zoé") [data-action=return]');
  await page.waitForSelector('.loan:has-text("Lemaire Zoé") .badge:text-matches("^Rendu le ")');

  assert.equal(sqlite(app.dbPath, "SELECT borrower||'|'||start_date||'|'||end_date||'|'||coalesce(returned_date,'')||'|'||cancelled FROM loans ORDER BY start_date"),
    [`Lemaire Zoé · Cinéma · 2|${day(0)}|${day(1)}|${day(0)}|0`, `ASBL Les Ateliers · M. Peeters|${day(5)}|${day(6)}||1`].join('\n'));
  const [rules, settings, signer] = sqlite(app.dbPath,
    "SELECT rules_snapshot, json_extract(mail_settings,'$.rules'), signer_name FROM loans WHERE cancelled=0").split('|');
  assert.equal(rules, settings);
  assert.equal(rules.split('\n').length, 15);
  assert.equal(signer, 'Zoé Lemaire');
});

test('the loan form offers the inventory as it now stands: an archived item is gone, a renamed one renamed', async () => {
  const tripod = await app.invoke('add_item', { item: { name: 'Trépied', category: 'camera', owner: 'school',
    owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  await page.evaluate(() => load());
  const offered = async () => {
    await page.evaluate(() => openLoan());
    await page.waitForSelector('#loan-editor:not([hidden])');
    await page.press('#loan-item-search', 'ArrowDown');
    return page.locator('#loan-item-options .option-name').allInnerTexts();
  };
  assert.ok((await offered()).includes('Trépied · École'));

  await page.evaluate((id) => detail(id), tripod);
  await page.waitForSelector('#detail:not([hidden]) #archive-item');
  await clickAndConfirm(page, '#archive-item');
  await waitText('#message', 'Matériel archivé.');
  assert.ok(!(await offered()).some((option) => option.startsWith('Trépied')));

  await app.invoke('archive_item', { id: tripod, archived: false });
  await app.invoke('update_item', { id: tripod, item: { name: 'Trépied vidéo', category: 'camera', owner: 'school',
    owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  await page.click('#nav-inventory');
  await page.evaluate((id) => refreshItem(id), tripod);
  const options = await offered();
  assert.ok(options.includes('Trépied vidéo · École') && !options.includes('Trépied · École'), options.join(' | '));
});
