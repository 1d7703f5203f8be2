// A teacher saves the whole data set, exports the inventory, and restores the backup in the real
// window; the files are read back with unzip, zipinfo, sqlite3, sha256sum and Python's csv.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { copyFileSync, mkdirSync, readdirSync, renameSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, sqlite, answerConfirm, answerFileDialog } from './harness.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());

let app;
let page;
let saved;
before(async () => {
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  page = app.page;
  saved = join(app.home, 'exports');
  mkdirSync(saved);
  for (const [name, notes] of [['Sony FX30', '=HYPERLINK("x")'], ['Rode "NTG"', 'ligne 1\nligne 2; fin']])
    await app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '', value_cents: 1234,
      location: 'Local 12', serial: '  -SN1', notes, photo: '' } });
  await page.reload();
  await page.waitForFunction(() => typeof window.nativeBridge !== 'undefined');
  await page.click('#home-backup');
});
after(async () => { await app?.close(); });

const text = (selector) => page.locator(selector).innerText();
const waitStatus = (value) => page.waitForFunction(
  (v) => document.querySelector('#message').textContent === v, value, { timeout: 30000 });

// Presses an export button and answers the real save dialog with a typed path.
async function exportTo(button, file, done = 'Export enregistré à l’emplacement choisi.') {
  await page.click(button);
  await answerFileDialog('Enregistrer', join(saved, file));
  if (done) await waitStatus(done);
  return join(saved, file);
}

// Chooses an archive in the real open dialog: the program reads it from its file.
async function chooseArchive(path) {
  await page.click('#choose-backup');
  await answerFileDialog('Ouvrir', path);
}

test('the backup archive is a plain ZIP that real tools read back whole', async () => {
  const archive = await exportTo('#export-backup', 'sauvegarde.zip');
  execFileSync('unzip', ['-tq', archive]);
  const listing = execFileSync('zipinfo', [archive], { encoding: 'utf8' }).split('\n').filter((l) => l.startsWith('-'));
  assert.equal(listing.length, 2);
  for (const [line, name] of listing.map((l, i) => [l, ['manifest.json', 'database.sqlite3'][i]])) {
    assert.match(line, /^-rw-r--r--/);
    assert.match(line, / defN 80-Jan-01 00:00 /);
    assert.ok(line.endsWith(' ' + name), line);
  }
  const unpacked = join(app.home, 'unpacked');
  execFileSync('unzip', ['-q', archive, '-d', unpacked]);
  const manifest = JSON.parse(execFileSync('cat', [join(unpacked, 'manifest.json')], { encoding: 'utf8' }));
  assert.equal(sqlite(join(unpacked, 'database.sqlite3'), 'PRAGMA integrity_check'), 'ok');
  assert.equal(sqlite(join(unpacked, 'database.sqlite3'), 'SELECT count(*) FROM items'), '2');
  assert.equal(execFileSync('sha256sum', [join(unpacked, 'database.sqlite3')], { encoding: 'utf8' }).split(' ')[0],
    manifest.sha256);
  assert.deepEqual([manifest.format, manifest.version, manifest.items, manifest.students, manifest.loans],
    ['Quillby-Lendra', 1, 2, 0, 0]);
  // The layout of the database inside, added after the older keys.
  assert.equal(String(manifest.schema_version), sqlite(join(unpacked, 'database.sqlite3'), 'PRAGMA user_version'));
  assert.ok(manifest.schema_version > 0);
  assert.deepEqual(Object.keys(manifest).at(-1), 'schema_version');
});

test('the inventory CSV reads back into the item rows with formulas guarded', async () => {
  const csv = await exportTo('#export-csv', 'inventaire.csv');
  const rows = JSON.parse(execFileSync('/usr/bin/python3', ['-c',
    'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], encoding="utf-8-sig", newline=""), delimiter=";"))))',
    csv], { encoding: 'utf8' }));
  assert.deepEqual(rows[0], ['Identifiant', 'Nom', 'Catégorie', 'Propriétaire', 'Nom propriétaire', 'Valeur EUR',
    'Emplacement', 'Numéro de série', 'Notes', 'Accessoires', 'Hors service']);
  assert.equal(rows.length, 3);
  const byName = Object.fromEntries(rows.slice(1).map((r) => [r[1], r]));
  assert.deepEqual(byName['Rode "NTG"'].slice(2), ['camera', 'school', '', '12.34', 'Local 12', "'-SN1",
    'ligne 1\nligne 2; fin', '', '']);
  assert.equal(byName['Sony FX30'][8], '\'=HYPERLINK("x")');
});

test('the copy before a restore is refused while none was taken', async () => {
  await page.click('#export-recovery');
  await waitStatus('Aucune copie avant restauration disponible.');
});

test('a checked archive is restored behind the password, with a safety copy and fresh lists', async () => {
  const archive = join(saved, 'sauvegarde.zip');
  await app.invoke('add_item', { item: { name: 'Ajouté après', category: 'sound', owner: 'school', owner_name: '',
    value_cents: null, location: '', serial: '', notes: '', photo: '' } });

  assert.equal(await page.isVisible('#backup-file'), false);
  await chooseArchive(archive);
  await waitStatus('Vérifie le contenu avant de remplacer les données.');
  // The archive's date in the fr-BE form, beside its counts.
  assert.match(await text('#restore-summary'),
    /^Sauvegarde v1 du \d{1,2} \S+ 20\d\d à \d\d:\d\d : 2 matériel\(s\), 0 étudiant\(s\), 0 prêt\(s\)\. Identifiants QR conservés\.$/);
  assert.equal(await text('#backup-chosen'), 'sauvegarde.zip');
  // The keyboard goes on to the agreement, the next step.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'restore-agree');
  await page.click('#restore-backup');
  assert.equal(await text('#message'), 'Confirme le remplacement des données.');

  // Cancelling the password dialog keeps the preview, the box and the file.
  await page.check('#restore-agree');
  let restoring = page.click('#restore-backup');
  await answerConfirm(true);
  await restoring;
  await page.waitForSelector('.admin-dialog');
  await page.click('.admin-dialog .cancel');
  assert.equal(await page.isVisible('#restore-preview'), true);
  assert.equal(await page.isChecked('#restore-agree'), true);
  assert.equal(await text('#backup-chosen'), 'sauvegarde.zip');
  assert.equal(sqlite(app.dbPath, 'SELECT count(*) FROM items'), '3');

  // First use: the password is created, then the restore runs with it at once.
  restoring = page.click('#restore-backup');
  await answerConfirm(true);
  await restoring;
  await page.fill('.admin-dialog [name=password]', 'secret');
  await page.fill('.admin-dialog [name=confirm]', 'secret');
  await page.click('.admin-dialog button[type=submit]');
  await waitStatus('Restauration terminée. Les identifiants QR sont conservés.');
  assert.equal(await page.isVisible('#restore-preview'), false);
  assert.equal(await text('#backup-chosen'), '');
  assert.equal(sqlite(app.dbPath, "SELECT group_concat(name, '|') FROM (SELECT name FROM items ORDER BY name)"),
    'Rode "NTG"|Sony FX30');
  assert.equal(sqlite(app.dbPath, 'PRAGMA integrity_check'), 'ok');
  await page.click('#backup-back');
  assert.equal(await text('#count'), '2 objets');
  const copies = readdirSync(join(app.dataDir, 'recovery'));
  assert.equal(copies.length, 1);
  assert.match(copies[0], /^avant-restauration-\d+\.zip$/);
  assert.equal(sqlite(app.dbPath, "SELECT count(*) FROM preferences WHERE key='admin_password'"), '1');

  // The copy taken before the restore can be saved elsewhere.
  await page.click('#home-backup');
  const before = await exportTo('#export-recovery', 'avant.zip');
  execFileSync('unzip', ['-tq', before]);
});

test('a wrong password keeps the dialog open; a failure after it closes the dialog and shows in the status', async () => {
  await chooseArchive(join(saved, 'sauvegarde.zip'));
  await waitStatus('Vérifie le contenu avant de remplacer les données.');
  await page.check('#restore-agree');
  let restoring = page.click('#restore-backup');
  await answerConfirm(true);
  await restoring;
  await page.fill('.admin-dialog [name=password]', 'faux');
  await page.click('.admin-dialog button[type=submit]');
  await page.waitForFunction(() => document.querySelector('.admin-error')?.textContent ===
    'Mot de passe administrateur incorrect.');
  assert.equal(await page.isVisible('.admin-dialog'), true);

  // The safety copy cannot be written: the restore stops before touching the data.
  const recovery = join(app.dataDir, 'recovery');
  rmSync(recovery, { recursive: true });
  writeFileSync(recovery, 'occupé');
  await page.fill('.admin-dialog [name=password]', 'secret');
  await page.click('.admin-dialog button[type=submit]');
  await waitStatus('Not a directory');
  assert.equal(await page.locator('.admin-dialog').count(), 0);
  assert.equal(await page.isVisible('#restore-preview'), true);
  rmSync(recovery);
});

test('a file that is not a backup gets its message and no preview', async () => {
  const notZip = join(app.home, 'notes.zip');
  writeFileSync(notZip, 'ceci n’est pas une archive');
  await chooseArchive(notZip);
  await waitStatus('Archive ZIP illisible.');
  assert.equal(await page.isVisible('#restore-preview'), false);
  assert.equal(existsSync(join(app.dataDir, 'recovery')), false);
});

test('an archive of a later version\'s schema is refused by the preview, naming both schemas', async () => {
  const later = join(app.home, 'plus-recente.zip');
  // The program's own archive, its manifest saying one schema more than this program reads.
  const current = Number(sqlite(app.dbPath, 'PRAGMA user_version'));
  execFileSync('/usr/bin/python3', ['-c', `
import json, sys, zipfile
source, target, schema = sys.argv[1], sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(source) as z:
    manifest = json.loads(z.read('manifest.json'))
    database = z.read('database.sqlite3')
manifest['schema_version'] = schema
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', json.dumps(manifest, indent=2))
    z.writestr('database.sqlite3', database)
`, join(saved, 'sauvegarde.zip'), later, String(current + 1)]);
  await chooseArchive(later);
  await waitStatus(`Sauvegarde refusée : elle vient d’une version plus récente de Quillby-Lendra (schéma ${current + 1}, `
    + `celui-ci lit jusqu’au schéma ${current}).`);
  assert.equal(await page.isVisible('#restore-preview'), false);
  assert.equal(existsSync(join(app.dataDir, 'recovery')), false);
});

test('an archive put under the previewed one\'s name is refused, and the data stay', async () => {
  const chosen = join(saved, 'choisie.zip');
  copyFileSync(join(saved, 'sauvegarde.zip'), chosen);
  await app.invoke('add_item', { item: { name: 'Remplaçant', category: 'sound', owner: 'school', owner_name: '',
    value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  const other = await exportTo('#export-backup', 'autre.zip');
  await chooseArchive(chosen);
  await waitStatus('Vérifie le contenu avant de remplacer les données.');
  assert.match(await text('#restore-summary'), / : 2 matériel\(s\),/);
  renameSync(other, chosen);

  await page.check('#restore-agree');
  const restoring = page.click('#restore-backup');
  await answerConfirm(true);
  await restoring;
  await page.fill('.admin-dialog [name=password]', 'secret');
  await page.click('.admin-dialog button[type=submit]');
  await waitStatus('Le fichier de sauvegarde a changé depuis sa vérification : choisis-le à nouveau.');
  assert.equal(await page.locator('.admin-dialog').count(), 0);
  assert.equal(sqlite(app.dbPath, "SELECT group_concat(name, '|') FROM (SELECT name FROM items ORDER BY name)"),
    'Remplaçant|Rode "NTG"|Sony FX30');
  assert.equal(existsSync(join(app.dataDir, 'recovery')), false);
  sqlite(app.dbPath, "DELETE FROM items WHERE name='Remplaçant'");
});

test('a long export shows its phases and stops on "Annuler", leaving nothing at the chosen place', async () => {
  // Some 150 MB of photos that hardly compress, written beside the program.
  sqlite(app.dbPath, "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) " +
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) " +
    "SELECT 'lourd'||i,'Lourd','camera','school','','','','','data:image/jpeg;base64,'||hex(randomblob(500000)) FROM n");
  const target = await exportTo('#export-backup', 'longue.zip', null);
  await page.waitForSelector('#backup-cancel:visible', { timeout: 30000 });
  // The share done shows once the first step is told.
  assert.match(await text('#backup-phase'), /^(Copie de la base|Calcul de l’empreinte|Compression de l’archive)…( · \d+ %)?$/);
  assert.ok(Number(await page.locator('#backup-bar').getAttribute('max')) === 1000);
  await page.keyboard.press('Tab'); // the page stays usable meanwhile
  await page.click('#backup-cancel');
  await waitStatus('Opération annulée.');
  assert.equal(await page.isVisible('#backup-progress'), false);
  assert.equal(existsSync(target), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'export-backup');
  assert.deepEqual(readdirSync(app.dataDir).filter((name) => name.startsWith('.tmp')), []);
  sqlite(app.dbPath, "DELETE FROM items WHERE name='Lourd'");
});

test('a long restore stops on "Annuler" before it replaces the data, which stay as they were', async () => {
  // Some 60 MB of photos that hardly compress, saved in an archive, then gone from the data.
  sqlite(app.dbPath, "INSERT INTO items(id,name,category,owner,owner_name,location,serial,notes,photo) " +
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) " +
    "SELECT 'lourd'||i,'Lourd','camera','school','','','','','data:image/jpeg;base64,'||hex(randomblob(500000)) FROM n");
  const archive = await exportTo('#export-backup', 'lourde.zip');
  sqlite(app.dbPath, "DELETE FROM items WHERE name='Lourd'");
  await chooseArchive(archive);
  await waitStatus('Vérifie le contenu avant de remplacer les données.');

  await page.check('#restore-agree');
  const restoring = page.click('#restore-backup');
  await answerConfirm(true);
  await restoring;
  await page.fill('.admin-dialog [name=password]', 'secret');
  await page.click('.admin-dialog button[type=submit]');
  // The restore runs under the dialog, whose "Annuler" stops it now.
  await page.waitForSelector('#backup-cancel:visible', { timeout: 30000 });
  await page.click('.admin-dialog .cancel');
  await waitStatus('Opération annulée.');
  assert.equal(await page.isVisible('#backup-progress'), false);
  assert.equal(await page.locator('.admin-dialog').count(), 0);
  assert.equal(sqlite(app.dbPath, "SELECT group_concat(name, '|') FROM (SELECT name FROM items ORDER BY name)"),
    'Rode "NTG"|Sony FX30');
  const recovery = join(app.dataDir, 'recovery');
  assert.deepEqual(existsSync(recovery) ? readdirSync(recovery) : [], []);
  assert.deepEqual(readdirSync(app.dataDir).filter((name) => name.startsWith('.tmp')), []);
});
