// Students at term scale in the real window: French order on the students screen and in the loan
// form, the import preview naming its ignored rows and the e-mails it left out, and the student
// page with its loans, its correction, its removal and the "left the school" mark; the database is
// read with the sqlite3 shell after.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { startApp, sqlite, clickAndConfirm, day } from './harness.mjs';

let app;
let page;
before(async () => {
  app = await startApp();
  page = app.page;
});
after(async () => { await app?.close(); });

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const student = (last_name, first_name, section = 'Ordre', year = '1') =>
  ({ id: randomUUID(), last_name, first_name, section, year, email: '' });
const idOf = async (last_name) => (await app.invoke('list_students')).find((s) => s.last_name === last_name).id;

async function lend(studentId, itemName, start, end, close) {
  const item = await app.invoke('add_item', { item: { name: itemName, category: 'camera', owner: 'school',
    owner_name: '', location: '', serial: '', notes: '', photo: '' } });
  const id = await app.invoke('add_loan', { loan: { item_id: item, student_id: studentId, borrower: '', start_date: start,
    end_date: end, mail_settings: '{}', rules_snapshot: rules, terms_accepted: true, signer_name: 'Signataire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  if (close) await app.invoke('close_loan', { id, day: close.day, cancel: !!close.cancel });
  return id;
}

async function openStudents() {
  await page.click('#nav-students');
  await page.waitForSelector('#students-home:not([hidden])');
}

test('names are in French order on the students screen and in the loan form', async () => {
  await app.invoke('import_students', { students: ['Zola', 'Émile', 'Emma', 'Elodie', 'Éloïse', 'eloi'].map((n) => student(n, 'Test')) });
  await page.evaluate(() => loadPeople());
  await openStudents();
  await page.fill('#student-search', 'ordre');
  const listed = await page.$$eval('#student-list .student strong', (rows) => rows.map((r) => r.textContent));
  assert.deepEqual(listed, ['Elodie Test', 'eloi Test', 'Éloïse Test', 'Émile Test', 'Emma Test', 'Zola Test']);

  await page.evaluate(() => openLoan());
  await page.waitForSelector('#loan-editor:not([hidden])');
  await page.fill('#loan-student-search', 'ordre');
  const offered = await page.$$eval('#loan-student option', (options) => options.filter((o) => o.value).map((o) => o.textContent));
  assert.deepEqual(offered.map((text) => text.split(' ')[0]), ['Elodie', 'eloi', 'Éloïse', 'Émile', 'Emma', 'Zola']);
});

test('the import preview lists each ignored row and each e-mail left out, with its sheet and row', async () => {
  const workbook = join(app.home, 'classe-b.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Classe B'
ws.append(['Nom', 'Prénom', 'Option', 'Année', 'E-mail'])
ws.append(['Dupont', 'Élodie', 'Photo', 1, 'pas-un-email'])
ws.append(['Martin', None, 'Photo', 1, 'martin@ecole.be'])
ws.append([])
for i in range(300):
    ws.append(['Sans%d' % i, 'Année', 'Photo', None])
ws.append(['Petit', 'Jean', 'Photo', 1, 'jean@ecole.be'])
wb.save(sys.argv[1])`, workbook]);
  await openStudents();
  await page.setInputFiles('#student-file', workbook);
  await page.waitForSelector('#student-preview:not([hidden])');
  assert.equal(await page.textContent('#student-summary'),
    '2 ligne(s) reconnue(s), 302 ligne(s) ignorée(s). 1 e-mail(s) non valable(s), laissé(s) vide(s).');
  assert.equal(await page.textContent('#student-ignored-title'), 'Lignes ignorées (302)');
  const ignored = await page.$$eval('#student-ignored-rows li', (rows) => rows.map((r) => r.textContent));
  assert.equal(ignored.length, 302);
  assert.deepEqual(ignored.slice(0, 3), ['Feuille « Classe B », ligne 3 : Il manque le prénom.',
    'Feuille « Classe B », ligne 4 : Ligne vide.', 'Feuille « Classe B », ligne 5 : Il manque l’année.']);
  assert.deepEqual(await page.$$eval('#student-bad-email-rows li', (rows) => rows.map((r) => r.textContent)),
    ['Feuille « Classe B », ligne 2 : « pas-un-email » n’est pas une adresse e-mail valable.']);
  // Hundreds of rows scroll in their own box: the confirmation stays within reach.
  const box = await page.$eval('#student-ignored .notes-wrap', (el) => ({ height: el.clientHeight, content: el.scrollHeight }));
  assert.ok(box.height <= 230 && box.content > box.height, JSON.stringify(box));

  await page.click('#confirm-import');
  await page.waitForSelector('#student-preview', { state: 'hidden' });
  assert.equal(sqlite(app.dbPath, "SELECT last_name||'|'||email FROM students WHERE section='Photo' ORDER BY last_name"),
    'Dupont|\nPetit|jean@ecole.be');
});

test('the student page shows the loans, corrects the fields, marks a student as left and removes one without loans', async () => {
  await app.invoke('import_students', { students: [student('Lambert', 'Chloé', 'Cinéma', '2'), student('Noel', 'Hugo', 'Son', '1')] });
  const chloe = await idOf('Lambert');
  await lend(chloe, 'Trépied ancien', day(-30), day(-25), { day: day(-20) }); // returned late
  await lend(chloe, 'Micro annulé', day(-15), day(-14), { day: day(-15), cancel: true });
  await lend(chloe, 'Caméra en retard', day(-6), day(-2)); // still out
  await lend(chloe, 'Projecteur à venir', day(3), day(4));
  await page.evaluate(() => loadPeople());

  // From the list, by keyboard.
  await openStudents();
  await page.fill('#student-search', 'Lambert');
  await page.focus('#student-list button.student');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#student-page:not([hidden])');
  assert.equal(await page.textContent('#student-page-title'), 'Lambert Chloé');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'student-page-title');
  const lines = await page.$$eval('#student-loans li', (rows) => rows.map((r) => [r.querySelector('strong').textContent,
    r.querySelector('.badge').textContent]));
  assert.deepEqual(lines, [['Projecteur à venir', 'À venir'], ['Caméra en retard', 'En retard'], ['Micro annulé', 'Annulé'],
    ['Trépied ancien', 'Rendu le ' + await page.evaluate((d) => dateLabel(d), day(-20))]]);
  assert.equal(await page.textContent('#student-late-count'), '2 retour(s) en retard');
  assert.deepEqual(await page.$$eval('#student-late li strong', (rows) => rows.map((r) => r.textContent)),
    ['Caméra en retard', 'Trépied ancien']);
  assert.ok(await page.isHidden('#student-delete'));

  // Correction: refused with the import's message, then saved.
  await page.click('#student-edit');
  await page.fill('#student-form [name="year"]', '  ');
  await page.click('#student-form button[type="submit"]');
  assert.equal(await page.textContent('#student-form-error'),
    'Chaque étudiant doit avoir un nom, prénom, option et année (200 caractères maximum).');
  await page.fill('#student-form [name="year"]', 'Bloc 3');
  await page.fill('#student-form [name="email"]', ' chloe@ecole.be ');
  await page.click('#student-form button[type="submit"]');
  await page.waitForSelector('#student-form', { state: 'hidden' });
  assert.equal(sqlite(app.dbPath, `SELECT year||'|'||email||'|'||left_school FROM students WHERE id='${chloe}'`), 'Bloc 3|chloe@ecole.be|0');

  // Left: shown as such, kept with the loans, no longer offered in the loan form; and back.
  await page.click('#student-left');
  await page.waitForFunction(() => document.querySelector('#student-left').getAttribute('aria-pressed') === 'true');
  assert.match(await page.textContent('#student-page-state'), /^A quitté l’école/);
  assert.equal(sqlite(app.dbPath, `SELECT left_school||'|'||(SELECT count(*) FROM loans WHERE student_id='${chloe}') FROM students WHERE id='${chloe}'`), '1|4');
  await page.click('#student-page-back');
  assert.match(await page.textContent('#student-list'), /A quitté l’école/);
  await page.evaluate(() => openLoan());
  await page.fill('#loan-student-search', 'Lambert');
  assert.equal(await page.$$eval('#loan-student option', (o) => o.filter((x) => x.value).length), 0);
  assert.equal((await app.settle('add_loan', { loan: { item_id: 'x', student_id: chloe, borrower: '', start_date: day(10),
    end_date: day(10), mail_settings: '{}', rules_snapshot: rules, terms_accepted: true, signer_name: 'C',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } })).ok, false);
  await openStudents();
  await page.fill('#student-search', 'Lambert');
  await page.click('#student-list button.student');
  await page.click('#student-left');
  await page.waitForFunction(() => document.querySelector('#student-left').getAttribute('aria-pressed') === 'false');
  await page.evaluate(() => openLoan());
  await page.fill('#loan-student-search', 'Lambert');
  assert.equal(await page.$$eval('#loan-student option', (o) => o.filter((x) => x.value).length), 1);

  // Removal: only a student without loans, after a confirmation.
  const hugo = await idOf('Noel');
  await openStudents();
  await page.fill('#student-search', 'Noel');
  await page.click('#student-list button.student');
  assert.equal(await page.textContent('#student-late-count'), '0 retour(s) en retard');
  await clickAndConfirm(page, '#student-delete', false);
  assert.equal(sqlite(app.dbPath, `SELECT count(*) FROM students WHERE id='${hugo}'`), '1');
  await clickAndConfirm(page, '#student-delete');
  await page.waitForSelector('#students-home:not([hidden])');
  assert.equal(sqlite(app.dbPath, `SELECT count(*) FROM students WHERE id='${hugo}'`), '0');
  assert.deepEqual(await app.settle('delete_student', { id: chloe }), { ok: false, type: 'string',
    error: 'Cet étudiant a des prêts : il ne peut pas être supprimé. Marque-le plutôt comme ayant quitté l’école.' });
  assert.equal(sqlite(app.dbPath, 'PRAGMA integrity_check'), 'ok');
});
