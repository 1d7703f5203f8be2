// Run by hand under a display: a backup of a database of about 1 000 MB (or the size given in MB)
// exported, chosen and restored in the real window, with the longest wait of the window's page
// during each (a timer every 10 ms: how late it fired at worst).
//   DISPLAY=:77 node bench/backup_window.mjs [megabytes]
import { execFileSync } from 'node:child_process';
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, answerConfirm, answerFileDialog } from '../tests/app/harness.mjs';

const megabytes = Number(process.argv[2] ?? 1000);
const folders = privateHome();
const { home, dbPath } = folders;
{
  const app = await startApp({ folders, keep: true });
  await app.invoke('list_items');
  await app.close();
}

// Items whose photos hardly compress, written straight into the database by the engine itself.
const rows = Math.round(megabytes * 1e6 / 300_000);
execFileSync('sqlite3', [dbPath, "INSERT INTO items(id,name,category,owner,owner_name,value_cents,location,serial," +
  "notes,photo) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + rows + ") " +
  "SELECT lower(hex(randomblob(16))),'Caméra '||i,'camera','school','',100,'Local','SN'||i,''," +
  "'data:image/jpeg;base64,'||hex(randomblob(150000)) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"]);
console.log('base', Math.round(statSync(dbPath).size / 1e6), 'Mo');

const app = await startApp({ folders, keep: true, env: { QT_QPA_PLATFORM: 'xcb' } });
const page = app.page;
await page.click('#home-backup');
const said = (text) => page.waitForFunction((t) => document.querySelector('#message').textContent === t, text,
  { timeout: 1_800_000, polling: 50 });
// The page's longest wait since the last reading.
await page.evaluate(() => {
  window.longestWait = 0;
  window.longWaits = [];
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    window.longestWait = Math.max(window.longestWait, now - last - 10);
    if (now - last - 10 > 50) window.longWaits.push([Math.round(last), Math.round(now - last - 10)]);
    last = now;
  }, 10);
  // When each command answered, to tell the program's waits from the page's own work.
  const calling = window.call;
  window.answered = [];
  window.call = async (name, args) => {
    try {
      return await calling(name, args);
    } finally {
      if (name !== 'backup_progress') window.answered.push([name, Math.round(performance.now())]);
    }
  };
});
const longest = () => page.evaluate(() => { const w = window.longestWait; window.longestWait = 0; return Math.round(w); });
const peakRss = () => Number(execFileSync('sh', ['-c', `grep VmHWM /proc/${app.proc.pid}/status | tr -dc 0-9`])) / 1024;
// The program's own memory (anonymous pages), sampled every 100 ms: the resident size also counts the
// pages of the database file the engine maps, which the system takes back whenever it needs them.
const anonMb = () => Number(execFileSync('sh', ['-c', `grep RssAnon /proc/${app.proc.pid}/status | tr -dc 0-9`])) / 1024;
let anonPeak = 0;
const sampling = setInterval(() => { try { anonPeak = Math.max(anonPeak, anonMb()); } catch { /* gone */ } }, 100);
const anonPeakSince = () => { const peak = anonPeak; anonPeak = 0; return Math.round(peak); };

const archive = join(home, 'sauvegarde.zip');
const figures = { idleRssMb: Math.round(Number(execFileSync('sh', ['-c',
  `grep VmRSS /proc/${app.proc.pid}/status | tr -dc 0-9`])) / 1024) };
figures.idleAnonMb = Math.round(anonMb());
await longest();
anonPeakSince();
let started = Date.now();
await page.click('#export-backup');
await answerFileDialog('Enregistrer', archive);
await said('Export enregistré à l’emplacement choisi.');
figures.exportMs = Date.now() - started;
figures.exportLongestWaitMs = await longest();
figures.exportAnonPeakMb = anonPeakSince();
figures.archiveMb = Math.round(statSync(archive).size / 1e6);

started = Date.now();
await page.click('#choose-backup');
await answerFileDialog('Ouvrir', archive);
await said('Vérifie le contenu avant de remplacer les données.');
figures.chosenToSummaryMs = Date.now() - started;
figures.summaryLongestWaitMs = await longest();
figures.summaryAnonPeakMb = anonPeakSince();

await page.check('#restore-agree');
const clicking = page.click('#restore-backup');
await answerConfirm(true);
await clicking;
await page.fill('.admin-dialog [name=password]', 'secret');
await page.fill('.admin-dialog [name=confirm]', 'secret');
// The confirmation before it holds the page by design, waiting for its answer.
await longest();
started = Date.now();
await page.click('.admin-dialog button[type=submit]');
await said('Restauration terminée. Les identifiants QR sont conservés.');
figures.passwordToRestoredMs = Date.now() - started;
figures.restoreLongestWaitMs = await longest();
figures.restoreAnonPeakMb = anonPeakSince();
figures.peakRssMb = Math.round(peakRss());
figures.longWaits = await page.evaluate(() => window.longWaits);
figures.answered = await page.evaluate(() => window.answered);
clearInterval(sampling);
console.log(JSON.stringify(figures));
await app.close();
