// Large arguments sent by the page, run by hand under a display:
//   DISPLAY=:77 node bench/page_transfers.mjs [import|returns|all] [runs=3]
// import: a CSV inventory of about 9 MB chosen in the import screen, then one column given another
// field, as a teacher does; the time until each preview shows.
// returns: a kit of 20 items returned through the return dialog, each with three photos of just
// under 3 MB as data URLs (the most a photo may weigh); the time from "Enregistrer le retour" to
// the message, and the photos read back from the database.
// For each, the growth of the program's own memory (anonymous pages) and of the page's renderer
// (resident size) over what they held just before, sampled every 50 ms, each run in a fresh program.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { startApp, sqlite, day } from '../tests/app/harness.mjs';

const which = process.argv[2] || 'all';
const runs = Number(process.argv[3] || 3);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mb = (kb) => kb / 1024;

function status(pid, field) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(field + ':'));
    return line ? Number(line.replace(/\D/g, '')) : 0;
  } catch {
    return 0;
  }
}

// The web engine's renderers: the processes its zygotes (the program's children) fork; their command
// line is the zygote's.
function renderers(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (pid, depth) => {
    for (const child of children.get(pid) || []) {
      if (depth > 0) out.push(child);
      walk(child, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

// Samples the program's and the renderers' memory until `stop`; growth in MB over the first sample.
function sampler(app) {
  const pages = renderers(app.proc.pid);
  const read = () => ({ program: status(app.proc.pid, 'RssAnon'), page: pages.reduce((sum, pid) => sum + status(pid, 'VmRSS'), 0) });
  const base = read();
  const peak = { ...base };
  const timer = setInterval(() => {
    const now = read();
    peak.program = Math.max(peak.program, now.program);
    peak.page = Math.max(peak.page, now.page);
  }, 50);
  return () => {
    clearInterval(timer);
    const now = read();
    return { programBase: mb(base.program), programGrowth: mb(Math.max(peak.program, now.program) - base.program),
      pageBase: mb(base.page), pageGrowth: mb(Math.max(peak.page, now.page) - base.page) };
  };
}

const ready = 'Vérifie l’aperçu et le champ de chaque colonne, puis importe.';

async function importRun() {
  const app = await startApp();
  try {
    const page = app.page;
    // 5 000 rows (the most a file may hold) of about 1 800 bytes: 9 MB.
    const notes = 'Housse, chargeur et deux batteries rangés dans la valise grise. '.repeat(28);
    const lines = ['Nom;Catégorie;Numéro de série;Notes'];
    for (let i = 0; i < 5000; i++) lines.push(`Matériel ${i};Éclairage;SN-${String(i).padStart(5, '0')};${notes}`);
    const file = join(app.home, 'inventaire.csv');
    writeFileSync(file, lines.join('\r\n') + '\r\n');
    const size = readFileSync(file).length;
    await page.click('#home-import');
    await page.waitForSelector('#import:not([hidden])');
    const until = (text) => page.waitForFunction((t) => document.querySelector('#import-status').textContent === t, text,
      { timeout: 600000, polling: 20 });

    // Chosen through the debugging protocol itself, as a person's choice gives the page a file on
    // disk: the driver's own way would first copy the file into the page's memory.
    const session = await page.context().newCDPSession(page);
    const { root } = await session.send('DOM.getDocument');
    const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#import-file' });
    let stop = sampler(app);
    let t0 = Date.now();
    await session.send('DOM.setFileInputFiles', { nodeId, files: [file] });
    await page.waitForSelector('#import-preview:not([hidden])', { timeout: 600000 });
    await until(ready);
    const first = { ms: Date.now() - t0, ...stop() };
    const counts = await page.locator('#import-counts').innerText();

    // The notes column given to nothing: the rows are judged again under the new mapping.
    stop = sampler(app);
    t0 = Date.now();
    await page.selectOption('#import-mapping select[data-column="3"]', 'ignore');
    await until(ready);
    const again = { ms: Date.now() - t0, ...stop() };
    await session.detach();
    return { size, counts, first, again };
  } finally {
    await app.close();
  }
}

async function returnsRun() {
  const app = await startApp();
  try {
    const page = app.page;
    const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}.`).join('\n');
    await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
      section: 'Cinéma', year: '2', email: '' }] });
    const [student] = await app.invoke('list_students');
    const ids = [];
    for (let i = 0; i < 20; i++)
      ids.push(await app.invoke('add_item', { item: { name: `Caméra ${i + 1}`, category: 'camera', owner: 'school',
        owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '', accessories: 'Batterie\nChargeur' } }));
    await app.invoke('add_kit_loan', { item_ids: ids, loan: { item_id: ids[0], student_id: student.id, borrower: '',
      start_date: day(0), end_date: day(2), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules,
      terms_accepted: true, signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
    await page.evaluate(async () => { await load(); await loadPeople(); });
    await page.click('#nav-loans');
    const loanId = sqlite(app.dbPath, `SELECT id FROM loans WHERE item_id='${ids[0]}'`);

    // What "Matériel rendu" does on the first loan's card.
    await page.evaluate((id) => openReturnCheck(id), loanId);
    await page.waitForSelector('#return-dialog[open]');
    // Three photos of noise, as JPEG data URLs just under the 3 000 000 bytes a photo may weigh,
    // added to each item's check as the dialog's picker adds the photos it reads.
    const photoUrlBytes = await page.evaluate(() => {
      const photo = (seed) => {
        const canvas = document.createElement('canvas');
        canvas.width = 1280;
        canvas.height = 1280;
        const ctx = canvas.getContext('2d');
        const image = ctx.createImageData(1280, 1280);
        for (let i = 0; i < image.data.length; i += 4) {
          for (let c = 0; c < 3; c++) {
            seed = (seed * 1103515245 + 12345) >>> 0;
            image.data[i + c] = seed >>> 24;
          }
          image.data[i + 3] = 255;
        }
        ctx.putImageData(image, 0, 0);
        for (let quality = 1; quality > 0.3; quality -= 0.01) {
          const url = canvas.toDataURL('image/jpeg', quality);
          if (url.length <= 2950000) return url;
        }
        throw new Error('no quality fits');
      };
      const urls = [photo(7), photo(11), photo(13)];
      for (const fieldset of document.querySelectorAll('#return-form .return-item')) {
        returnPhotos.set(fieldset.dataset.id, urls.slice());
        showPhotos(fieldset);
      }
      return urls.map((url) => url.length);
    });
    const stop = sampler(app);
    const t0 = Date.now();
    // Clicked from a timer: the driver's own click waits for the page, which the call holds up.
    await page.evaluate(() => { setTimeout(() => document.querySelector('#return-form button[type=submit]').click()); });
    await page.waitForFunction(() => ['Retour de 20 matériels enregistré.'].includes(document.querySelector('#message').textContent)
      || document.querySelector('#return-error').textContent, null, { timeout: 600000, polling: 20 });
    const ms = Date.now() - t0;
    const memory = stop();
    const error = await page.locator('#return-error').innerText();
    const stored = sqlite(app.dbPath, "SELECT count(*)||' '||coalesce(sum(json_array_length(return_photos)),0)||' '||" +
      "coalesce(sum(length(return_photos)),0) FROM loans WHERE returned_date IS NOT NULL");
    return { photoUrlBytes, ms, ...memory, error, stored };
  } finally {
    await app.close();
  }
}

const fixed = (n) => n.toFixed(0);
if (which === 'import' || which === 'all') {
  const results = [];
  for (let run = 0; run < runs; run++) {
    const result = await importRun();
    console.log(JSON.stringify(result));
    results.push(result);
  }
  for (const step of ['first', 'again'])
    console.log(`import ${step === 'first' ? 'first preview' : 'mapping change'}: median ${fixed(median(results.map((r) => r[step].ms)))} ms, ` +
      `program +${fixed(median(results.map((r) => r[step].programGrowth)))} MB, page +${fixed(median(results.map((r) => r[step].pageGrowth)))} MB`);
}
if (which === 'returns' || which === 'all') {
  const results = [];
  for (let run = 0; run < runs; run++) {
    const result = await returnsRun();
    console.log(JSON.stringify(result));
    results.push(result);
  }
  console.log(`kit return of 20 with 3 photos each: median ${fixed(median(results.map((r) => r.ms)))} ms, ` +
    `program +${fixed(median(results.map((r) => r.programGrowth)))} MB, page +${fixed(median(results.map((r) => r.pageGrowth)))} MB`);
}
