// Kits and checked returns in the real window: three items lent under one signature through the
// loan form, their document listing the three; a return with an accessory missing and a photo,
// shown on the card and in the document, whose text pdftotext reads back; an item
// found out of service, refused for lending, then put back in service with a note.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day, pdfFile, pdfText } from './harness.mjs';

let app;
let page;
const ids = {};

const item = (name, accessories = '') => app.invoke('add_item', { item: { name, category: 'camera', owner: 'school',
  owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '', accessories } });

before(async () => {
  app = await startApp();
  page = app.page;
  ids.camera = await item('Caméra Sony FX30', 'Batterie NP-FZ100\nChargeur\nCarte SD 128 Go');
  ids.tripod = await item('Trépied Manfrotto');
  ids.mic = await item('Micro Rode NTG');
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  await page.evaluate(() => load());
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();
const waitText = (selector, wanted) => page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w,
  [selector, wanted]);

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

async function choose(search, id) {
  await page.fill('#loan-item-search', search);
  await page.click(`#loan-item-options [data-id="${id}"]`);
}

test('a kit of three items is signed once, one loan an item, and its document lists the three', async () => {
  await page.click('#nav-loans');
  await page.click('#new-loan');
  await page.waitForSelector('#loan-editor:not([hidden])');
  await page.fill('#loan-student-search', 'lem');
  await page.selectOption('#loan-student', { index: 1 });
  await page.fill('#loan-form [name=start_date]', day(0));
  await page.fill('#loan-form [name=end_date]', day(3));
  await choose('sony', ids.camera);
  await page.click('#loan-kit-add');
  // The search is free again, and has the keyboard, for the next item.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loan-item-search');
  await choose('trépied', ids.tripod);
  await page.click('#loan-kit-add');
  await choose('rode', ids.mic);
  assert.deepEqual(await page.locator('#loan-kit-list li span').allInnerTexts(), ['Caméra Sony FX30', 'Trépied Manfrotto']);
  const free = await page.evaluate(([s, e]) => `Les 3 matériels sont disponibles du ${dateLabel(s)} au ${dateLabel(e)}.`, [day(0), day(3)]);
  await waitText('#loan-availability', free);

  // Remembered as the camera's usual kit, then offered when the camera alone is chosen.
  assert.equal(await text('#loan-kit-remember'), 'Mémoriser comme lot habituel de « Caméra Sony FX30 »');
  await page.click('#loan-kit-remember');
  await page.waitForFunction(() => document.querySelector('#loan-kit-status').textContent.startsWith('Lot habituel'));
  assert.deepEqual(JSON.parse(sqlite(app.dbPath, `SELECT usual_kit FROM items WHERE id='${ids.camera}'`)), [ids.tripod, ids.mic]);

  await page.fill('#loan-form [name=signer_name]', 'Zoé Lemaire');
  await sign();
  await page.check('#loan-form [name=terms_accepted]');
  await page.click('#confirm-loan');
  await waitText('#message', 'Prêt de 3 matériels enregistré sur cet appareil.');
  const rows = sqlite(app.dbPath, 'SELECT item_id, group_id, signature_json, signed_at FROM loans ORDER BY rowid').split('\n')
    .map((row) => row.split('|'));
  assert.deepEqual(rows.map((row) => row[0]), [ids.camera, ids.tripod, ids.mic]);
  assert.notEqual(rows[0][1], '');
  assert.equal(new Set(rows.map((row) => row.slice(1).join('|'))).size, 1, 'one group, one signature');

  const loanId = sqlite(app.dbPath, `SELECT id FROM loans WHERE item_id='${ids.tripod}'`);
  const bytes = await page.evaluate(async (id) => {
    const loan = await fullLoan(id);
    loan.kit = await kitLoans(loan);
    return Array.from(await makeLoanPdf(loan));
  }, loanId);
  const read = pdfText(pdfFile(app.home, bytes));
  assert.match(read, /Lot de 3 matériels/);
  for (const name of [/Sony FX30/, /Manfrotto/, /Rode NTG/]) assert.match(read, name);

  // The usual kit is offered the next time the camera is chosen.
  await page.click('#new-loan');
  await page.fill('#loan-form [name=start_date]', day(10));
  await page.fill('#loan-form [name=end_date]', day(11));
  await choose('sony', ids.camera);
  assert.equal(await text('#loan-usual-kit'), 'Lot habituel de « Caméra Sony FX30 » : Trépied Manfrotto, Micro Rode NTG.');
  await page.click('#loan-usual-kit-add');
  assert.deepEqual(await page.locator('#loan-kit-list li span').allInnerTexts(),
    ['Caméra Sony FX30', 'Trépied Manfrotto', 'Micro Rode NTG']);
  await page.click('#loan-editor-back');
});

test('a kit comes back at once, with a missing accessory and a photo, and an item out of service', async () => {
  const loanId = sqlite(app.dbPath, `SELECT id FROM loans WHERE item_id='${ids.camera}'`);
  await page.fill('#loan-search', 'Sony');
  // By keyboard: Enter opens the dialog on the first state, Escape closes it and gives the focus back.
  const button = `.loan[data-id="${loanId}"] [data-action=return]`;
  await page.focus(button);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#return-dialog[open]');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.type, document.activeElement.value]), ['radio', 'conforme']);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#return-dialog:not([open])', { state: 'attached' });
  assert.equal(await page.evaluate((s) => document.activeElement === document.querySelector(s), button), true);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM loans WHERE returned_date IS NOT NULL'), '0');
  await page.click(button);
  await page.waitForSelector('#return-dialog[open]');
  assert.equal(await text('#return-title'), 'Retour du lot');
  assert.equal(await page.locator('#return-form .return-item').count(), 3);
  // The loan clicked comes first, then the rest of its kit.
  const [camera, tripod] = [page.locator('.return-item').nth(0), page.locator('.return-item', { hasText: 'Trépied' })];
  assert.match(await camera.locator('legend').first().innerText(), /Sony FX30/);
  assert.deepEqual(await camera.locator('.return-accessories label').allInnerTexts(),
    ['Batterie NP-FZ100', 'Chargeur', 'Carte SD 128 Go']);
  await camera.locator('input[value="Chargeur"]').uncheck();

  // A missing accessory needs a note: the dialog says so beside the item and records nothing.
  await page.click('#return-form button[type=submit]');
  assert.match(await camera.locator('.error').innerText(), /^Décris ce qui a été constaté dans la note/);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM loans WHERE returned_date IS NOT NULL'), '0');

  await camera.locator('textarea').fill('Chargeur oublié à la maison, rapporté lundi.');
  const jpeg = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#c31e73';
    ctx.fillRect(0, 0, 320, 240);
    return canvas.toDataURL('image/jpeg', 0.9).split(',')[1];
  });
  const photo = { name: 'retour.jpg', mimeType: 'image/jpeg', buffer: Buffer.from(jpeg, 'base64') };
  for (let n = 0; n < 3; n++) {
    await camera.locator('input[type=file]').setInputFiles(photo);
    await camera.locator(`.return-thumbs img >> nth=${n}`).waitFor();
  }
  // Three at most: the fourth cannot be chosen.
  assert.equal(await camera.locator('.return-photo-count').innerText(), '3 photos sur 3');
  assert.equal(await camera.locator('input[type=file]').isDisabled(), true);
  await camera.locator('[data-action=return-photo-remove] >> nth=2').click();
  await camera.locator('[data-action=return-photo-remove] >> nth=1').click();
  assert.equal(await camera.locator('.return-photo-count').innerText(), '1 photo sur 3');

  await tripod.locator('input[value=hors_service]').check();
  await tripod.locator('textarea').fill('Pied cassé.');
  // The photo leaves as its JPEG bytes beside the call, named in its check, never as text.
  const shown = await camera.locator('.return-thumbs img').getAttribute('src');
  await page.evaluate(() => {
    const calling = window.call;
    window.returnCall = null;
    window.call = (name, args) => {
      if (name === 'record_returns') window.returnCall = {
        photos: args.checks.map((check) => check.photos),
        sent: Object.fromEntries(Object.entries(args).filter(([key]) => key.startsWith('photo_'))
          .map(([key, value]) => [key, value instanceof Uint8Array || value instanceof Blob ? 'bytes' : typeof value])),
        text: JSON.stringify(args, (key, value) => (value instanceof Uint8Array || value instanceof Blob ? null : value)).length,
      };
      return calling(name, args);
    };
  });
  await page.click('#return-form button[type=submit]');
  await waitText('#message', 'Retour de 3 matériels enregistré.');
  const call = await page.evaluate(() => window.returnCall);
  assert.deepEqual(call.photos, [[{ bytes: 'photo_0' }], [], []]);
  assert.deepEqual(call.sent, { photo_0: 'bytes' });
  assert.ok(call.text < 2000, `${call.text} characters of text`);
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM loans WHERE returned_date IS NOT NULL'), '3');
  assert.equal(sqlite(app.dbPath, `SELECT return_state||'|'||return_missing||'|'||json_array_length(return_photos) FROM loans WHERE id='${loanId}'`),
    'conforme|["Chargeur"]|1');
  // Kept as the very data URL the dialog showed.
  assert.equal(sqlite(app.dbPath, `SELECT json_extract(return_photos, '$[0]') FROM loans WHERE id='${loanId}'`), shown);

  // The card says what was found.
  const summary = `.loan[data-id="${loanId}"] .return-summary`;
  await page.waitForSelector(summary);
  assert.equal(await text(summary), 'Retour : Conforme · manquant : Chargeur · Chargeur oublié à la maison, rapporté lundi.');
  await page.click(`.loan[data-id="${loanId}"] .return-detail summary`);
  await page.waitForSelector(`.loan[data-id="${loanId}"] .return-detail img`);

  // So does the loan's document, in its "Retour" block.
  const bytes = await page.evaluate(async (id) => {
    const loan = await fullLoan(id);
    loan.kit = await kitLoans(loan);
    return Array.from(await makeLoanPdf(loan));
  }, loanId);
  const read = pdfText(pdfFile(app.home, bytes));
  assert.match(read, /RETOUR/);
  assert.match(read, /Manquant : Chargeur/);
  assert.match(read, /Hors service/);
  assert.match(read, /Pied cassé/);
});

test('an item out of service is refused for lending until it is put back in service with a note', async () => {
  await page.click('#nav-inventory');
  const card = `#items .item[data-id="${ids.tripod}"]`;
  await page.waitForFunction((s) => document.querySelector(`${s} .item-status`)?.textContent === 'Hors service', card);
  await page.click(card);
  await page.waitForSelector('#item-service');
  assert.match(await text('#item-service'), /Mis hors service le .* : Pied cassé\./);
  assert.equal(await page.locator('#lend-item').isDisabled(), true);

  // The program refuses it whatever a page sends, and the loan form does not offer it.
  const refused = await page.evaluate(async (id) => {
    try {
      await call('add_loan', { loan: { item_id: id, student_id: null, borrower: 'ASBL X', start_date: '2030-01-01',
        end_date: '2030-01-02', mail_settings: '{}', rules_snapshot: Array(15).fill('Règle').join('\n'), terms_accepted: true,
        signer_name: 'X', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
      return 'accepted';
    } catch (error) {
      return messageOf(error);
    }
  }, ids.tripod);
  assert.equal(refused, 'Ce matériel est hors service : remets-le en service avant de le prêter.');
  await page.evaluate(() => openLoan());
  await page.fill('#loan-item-search', 'trépied');
  await page.waitForSelector(`#loan-item-options [data-id="${ids.tripod}"][aria-disabled=true]`);
  assert.match(await text(`#loan-item-options [data-id="${ids.tripod}"]`), /Hors service : à remettre en service/);

  await page.evaluate((id) => detail(id), ids.tripod);
  await page.waitForSelector('#service-form');
  await page.click('#service-form button[type=submit]');
  assert.match(await text('#service-form .error'), /^Indique dans une note/);
  await page.fill('#service-form textarea', 'Pied remplacé.');
  await page.click('#service-form button[type=submit]');
  await waitText('#message', 'Matériel remis en service : il peut de nouveau être prêté.');
  await page.waitForFunction(() => !document.querySelector('#item-service') && !document.querySelector('#lend-item').disabled);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lend-item');
  assert.match(await page.locator('.service-log').textContent(), /Remis en service le .* : Pied remplacé\./);
  assert.equal(sqlite(app.dbPath, `SELECT out_of_service FROM items WHERE id='${ids.tripod}'`), '0');
});
