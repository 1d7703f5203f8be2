// Students and loans through the real window: a workbook written by openpyxl is previewed and
// imported, a student borrows an item, and the loan is returned; the database is read after.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { startApp, sqlite } from './harness.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.close(); });

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');

test('a workbook is previewed, imported once, and a student borrows and returns an item', async () => {
  const workbook = join(app.home, 'classe.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.append(['Liste des étudiants 2026'])
ws.append([])
ws.append(['NOM', ' Prénom ', 'Option', 'Année', 'E-mail'])
ws.append(['Lemaire', 'Zoé', 'Cinéma', 2, 'zoe@ecole.be'])
ws.append(['Dupont', 'Élodie', 'Photographie', 'Bloc 1', ''])
ws.append(['Martin', None, 'Son', 'B3', None])
wb.save(sys.argv[1])`, workbook]);
  const bytes = Array.from(readFileSync(workbook));

  const preview = await app.invoke('preview_students', { bytes });
  assert.deepEqual(preview.students.map((s) => [s.last_name, s.first_name, s.section, s.year, s.email]), [
    ['Lemaire', 'Zoé', 'Cinéma', '2', 'zoe@ecole.be'],
    ['Dupont', 'Élodie', 'Photographie', 'Bloc 1', ''],
  ]);
  assert.equal(preview.ignored, 1);
  assert.deepEqual(await app.invoke('import_students', { students: preview.students }), { inserted: 2, duplicates: 0 });
  assert.deepEqual(await app.invoke('import_students', { students: preview.students }), { inserted: 0, duplicates: 2 });
  const students = await app.invoke('list_students');
  assert.deepEqual(students.map((s) => s.last_name), ['Dupont', 'Lemaire']);

  const item = await app.invoke('add_item', { item: { name: 'Sony FX30', category: 'camera', owner: 'school',
    owner_name: '', location: '', serial: 'SN-1', notes: '', photo: '' } });
  const zoe = students.find((s) => s.first_name === 'Zoé');
  const loan = {
    item_id: item, student_id: zoe.id, borrower: '', start_date: '2026-03-02', end_date: '2026-03-06',
    mail_settings: '{}', rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: ' Rayure sur le boîtier ',
  };
  const id = await app.invoke('add_loan', { loan });
  assert.deepEqual(await app.settle('add_loan', { loan: { ...loan, start_date: '2026-03-06', end_date: '2026-03-09' } }),
    { ok: false, error: 'Pas encore rendu : prêté à Lemaire Zoé · Cinéma · 2, retour prévu le 06/03/2026.', type: 'string' });
  const [listed] = await app.invoke('list_loans');
  assert.equal(listed.borrower, 'Lemaire Zoé · Cinéma · 2');
  assert.equal(listed.anomalies, 'Rayure sur le boîtier');
  assert.equal(await app.invoke('close_loan', { id, day: '2026-03-05', cancel: false }), null);

  assert.equal(sqlite(app.dbPath, "SELECT borrower||'|'||returned_date||'|'||cancelled||'|'||signature_json FROM loans"),
    'Lemaire Zoé · Cinéma · 2|2026-03-05|0|[[[0.1,0.5],[0.4,0.2],[0.9,0.6]]]');
  assert.equal(sqlite(app.dbPath, 'SELECT item_snapshot FROM loans'),
    '{"name":"Sony FX30","category":"camera","owner":"school","owner_name":"","serial":"SN-1","accessories":""}');
  assert.equal(sqlite(app.dbPath, 'PRAGMA integrity_check'), 'ok');
});

test('students are listed in French alphabetical order, accents beside their plain letter', async () => {
  const names = ['Zola', 'Émile', 'Emma', 'Elodie', 'Éloïse', 'eloi'];
  await app.invoke('import_students', { students: names.map((last) => ({ id: randomUUID(), last_name: last,
    first_name: 'Test', section: 'Ordre', year: '1', email: '' })) });
  await app.page.evaluate(async () => { show('students'); await loadPeople(); });
  await app.page.fill('#student-search', 'ordre');
  const shown = await app.page.$$eval('#student-list .student strong', (rows) => rows.map((r) => r.textContent));
  assert.deepEqual(shown, ['Elodie Test', 'eloi Test', 'Éloïse Test', 'Émile Test', 'Emma Test', 'Zola Test']);
});
