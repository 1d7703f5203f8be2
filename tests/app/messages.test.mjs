// Every message shows where the user is looking: in one area fixed above the navigation bar,
// inside the window whatever its size and however far the page is scrolled, information in the
// neutral colour and failures in the failure colour, as French text alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, clickAndConfirm, answerFileDialog, returnAsOffered } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');

async function seed(app) {
  const ids = [];
  for (let i = 0; i < 40; ++i)
    ids.push(await app.invoke('add_item', { item: { name: 'Projecteur ' + String(i).padStart(2, '0'), category: 'display',
      owner: 'school', owner_name: '', location: 'Local 12', serial: '', notes: '', photo: '' } }));
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: 'zoe.lemaire@etu.ecole.be' }] });
  const [student] = await app.invoke('list_students');
  // Ended long ago and never returned: the start says so.
  await app.invoke('add_loan', { loan: { item_id: ids[0], student_id: student.id, borrower: '', start_date: '2026-01-05',
    end_date: '2026-01-09', mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true,
    signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
}

// Waits for the message, then checks that its whole box is inside the window and above the
// navigation bar, and that it has the colour of its kind.
async function shows(page, expected, kind) {
  await page.waitForFunction((text) => document.querySelector('#message').textContent.startsWith(text), expected)
    .catch(async (error) => {
      throw new Error(`${error.message}: the message is «${await page.textContent('#message')}»`);
    });
  const box = await page.evaluate(() => {
    const area = document.querySelector('#message-area');
    const rect = area.getBoundingClientRect();
    const nav = document.querySelector('.bottom-nav').getBoundingClientRect();
    return { hidden: area.hidden, top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right, navTop: nav.top,
      width: innerWidth, height: innerHeight, failure: area.classList.contains('failure'),
      text: document.querySelector('#message').textContent,
      heard: document.querySelector(area.classList.contains('failure') ? '#announce-failure' : '#announce').textContent };
  });
  assert.equal(box.hidden, false, expected);
  assert.ok(box.top >= 0 && box.left >= 0 && box.right <= box.width && box.bottom <= box.navTop, JSON.stringify(box));
  assert.equal(box.failure, kind === 'failure', expected);
  assert.equal(box.heard, box.text);
  assert.ok(!box.text.startsWith('Error'), box.text);
}

for (const [width, height] of [[800, 600], [1180, 860]]) {
  test(`at ${width} × ${height}, each message is seen in the window, above the navigation bar`, async () => {
    const app = await startApp({ args: ['-geometry', `${width}x${height}`] });
    const { page } = app;
    try {
      assert.deepEqual(await page.evaluate(() => [innerWidth, innerHeight]), [width, height]);
      await seed(app);
      // The start, with a late loan.
      await page.reload();
      await page.waitForFunction(() => typeof window.nativeBridge !== 'undefined');
      await shows(page, '1 prêt(s) en retard', 'information');

      // The inventory scrolled to its end: an item there archived from its page.
      await page.evaluate(() => scrollTo(0, document.body.scrollHeight));
      await page.click('#items .item >> nth=-2'); // the last one is out on loan
      await clickAndConfirm(page, '#archive-item');
      await shows(page, 'Matériel archivé.', 'information');
      // Nothing of the page is left under the area: its end scrolls above it.
      await page.evaluate(() => scrollTo(0, document.body.scrollHeight));
      const [contentEnd, areaTop] = await page.evaluate(() => [
        document.querySelector('main').lastElementChild.getBoundingClientRect().bottom,
        document.querySelector('#message-area').getBoundingClientRect().top]);
      assert.ok(contentEnd <= areaTop + 1, `${contentEnd} > ${areaTop}`);

      // A return recorded on the loan screen.
      await page.click('#nav-loans');
      await returnAsOffered(page, '.loan button[data-action=return]');
      await shows(page, 'Retour enregistré.', 'information');

      // A mail draft asked for before the lending teacher is known, then the mail settings saved.
      await page.click('.loan button[data-action=mail]');
      await shows(page, 'Renseigne d’abord le professeur', 'failure');
      await page.click('#open-mail-settings');
      await page.fill('#mail-form [name=teacher_name]', 'Mme Dupont');
      await page.fill('#mail-form [name=teacher_email]', 'dupont@ecole.be');
      await page.fill('#mail-form [name=rules]', rules);
      await page.click('#mail-save');
      await shows(page, 'Réglages e-mail enregistrés.', 'information');

      // A refused archive on the backup screen, far below the password section's top.
      await page.click('#nav-inventory');
      await page.click('#home-backup');
      const notZip = join(app.home, 'sauvegarde.zip');
      writeFileSync(notZip, 'pas une archive');
      await page.click('#choose-backup');
      await answerFileDialog('Ouvrir', notZip);
      await shows(page, 'Archive ZIP illisible.', 'failure');

      // It stays until closed.
      await page.click('#nav-students');
      assert.equal(await page.textContent('#message'), 'Archive ZIP illisible.');
      await page.click('#message-close');
      assert.equal(await page.isHidden('#message-area'), true);
    } finally {
      await app.close();
    }
  });
}

test('a loan made before the mail settings gets its lending teacher once, from its card', async () => {
  const app = await startApp();
  const { page } = app;
  try {
    await seed(app);
    const [loan] = await app.invoke('list_loan_summaries');
    await page.evaluate(() => openLoansScreen());
    const card = `.loan[data-id="${loan.id}"]`;
    await page.click(`${card} .loan-lender summary`);
    await page.fill(`${card} [name=lender-name]`, 'Mme Dupont');
    await page.fill(`${card} [name=lender-email]`, "dupont@ecole.be',attachment='/etc/hostname");
    await page.click(`${card} [data-action=lender]`);
    await shows(page, 'L’adresse e-mail « dupont@ecole.be\',attachment=\'/etc/hostname » n’est pas valide.', 'failure');
    await page.fill(`${card} [name=lender-email]`, 'dupont@ecole.be');
    await page.click(`${card} [data-action=lender]`);
    await shows(page, 'Professeur prêteur enregistré pour ce prêt.', 'information');
    const settings = JSON.parse((await app.invoke('get_loan', { id: loan.id })).mail_settings);
    assert.equal(settings.teacher_name, 'Mme Dupont');
    assert.equal(settings.teacher_email, 'dupont@ecole.be');
    assert.equal(typeof settings.rules, 'string', 'the rules kept with the loan stay');
    assert.equal(await page.locator(`${card} .loan-lender`).count(), 0, 'offered once');
    assert.deepEqual(await app.settle('set_loan_lender', { id: loan.id, name: 'M. Lenoir', email: 'lenoir@ecole.be' }),
      { ok: false, error: 'Le professeur prêteur de ce prêt est déjà renseigné.', type: 'string' });
  } finally {
    await app.close();
  }
});
