// Run by hand under a display: a backup of about 100 MB chosen on the backup screen, to its summary
// on screen, then restored to "Restauration terminée.".  DISPLAY=:77 node bench/backup_window.mjs
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, answerConfirm, pageSession } from '../tests/app/harness.mjs';

const folders = privateHome();
const { home, dbPath } = folders;
{
  const app = await startApp({ folders, keep: true });
  await app.invoke('list_items');
await app.close();
}

// About 100 MB of items whose photos do not compress, written straight into the database.
const rows = [];
for (let i = 0; i < 330; i++) {
  const photo = 'data:image/jpeg;base64,' + randomBytes(225_000).toString('base64');
  rows.push(`INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial,notes,photo) VALUES ` +
    `('${randomBytes(16).toString('hex')}','Caméra ${i}','camera','school','',100,'Local','SN${i}','','${photo}');`);
}
writeFileSync(join(home, 'fill.sql'), 'BEGIN;\n' + rows.join('\n') + '\nCOMMIT;\n');
execFileSync('sh', ['-c', `sqlite3 '${dbPath}' < '${join(home, 'fill.sql')}'`]);

// The archive as the program writes it: a manifest and a complete copy, made here with Python.
const copy = join(home, 'copy.sqlite3');
execFileSync('sqlite3', [dbPath, `.backup '${copy}'`]);
execFileSync('sqlite3', [copy, 'PRAGMA journal_mode=DELETE']);
const count = (table) => Number(execFileSync('sqlite3', [copy, `SELECT count(*) FROM ${table}`], { encoding: 'utf8' }));
const sha256 = createHash('sha256').update(execFileSync('cat', [copy], { maxBuffer: 1 << 30 })).digest('hex');
const manifest = `{\n  "format": "Quillby-Lendra",\n  "version": 1,\n  "sha256": "${sha256}",\n  "created_at": "1",\n` +
  `  "items": ${count('items')},\n  "students": ${count('students')},\n  "loans": ${count('loans')}\n}`;
const archive = join(home, 'sauvegarde.zip');
execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    z.writestr("manifest.json", sys.argv[2])
    z.write(sys.argv[3], "database.sqlite3")
`, archive, manifest, copy]);
console.log('database', statSync(dbPath).size, 'bytes; archive', statSync(archive).size, 'bytes');

const app = await startApp({ folders, keep: true, env: { QT_QPA_PLATFORM: 'xcb' } });
const page = app.page;
await page.click('#home-backup');
const status = (text) => page.waitForFunction((t) => document.querySelector('#backup-status').textContent === t, text,
  { timeout: 120000, polling: 20 });

// The driver copies files over 50 MB into the page itself; the engine's own call takes the path.
const session = await pageSession(app.port);
const root = await session.send('DOM.getDocument');
const input = await session.send('DOM.querySelector', { nodeId: root.result.root.nodeId, selector: '#backup-file' });
let started = Date.now();
await session.send('DOM.setFileInputFiles', { nodeId: input.result.nodeId, files: [archive] });
await status('Vérifie le contenu avant de remplacer les données.');
const toSummary = Date.now() - started;

await page.check('#restore-agree');
const clicking = page.click('#restore-backup');
await answerConfirm(true);
await clicking;
await page.fill('.admin-dialog [name=password]', 'secret');
await page.fill('.admin-dialog [name=confirm]', 'secret');
started = Date.now();
await page.click('.admin-dialog button[type=submit]');
await status('Restauration terminée. Les identifiants QR sont conservés.');
const toRestored = Date.now() - started;
// What of that is the reload of the lists the page does afterwards.
const reload = await page.evaluate(async () => {
  const t0 = performance.now();
  await load();
  const t1 = performance.now();
  await loadPeople();
  return { items: Math.round(t1 - t0), people: Math.round(performance.now() - t1) };
});
console.log(JSON.stringify({ chosenToSummaryMs: toSummary, passwordToRestoredMs: toRestored, reloadMs: reload }));
session.close();
await app.close();
