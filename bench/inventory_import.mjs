// Importing a whole inventory, run by hand:
//   node bench/inventory_import.mjs [rows=5000]
// Writes a workbook of that many items with openpyxl (every column of the import, a few serial
// numbers repeated and a few rows in error), then in a fresh program times the preview and the
// import as the page asks for them, three runs each on a fresh database, and how late the
// window's frames come meanwhile (the longest gap between two animation frames). Needs a display
// (Xvfb) like the app tests.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from '../tests/app/harness.mjs';

const rows = Number(process.argv[2] || 5000);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = [];
for (let run = 0; run < 3; run += 1) {
  const app = await startApp();
  try {
    const file = join(app.home, 'inventaire.xlsx');
    execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
n = int(sys.argv[2])
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet()
ws.append(['Nom', 'Catégorie', 'Propriétaire', 'Nom du propriétaire', 'Valeur', 'Emplacement', 'Numéro de série', 'Notes', 'Accessoires'])
cats = ['Caméra / prise de vues', 'Éclairage', 'Son', 'Informatique', 'Diffusion TV / projection']
for i in range(n):
    serial = 'SN-%05d' % (i if i % 97 else i - 1)
    ws.append(['Matériel %d' % i, cats[i % 5] if i % 211 else 'Inconnue', 'ASBL' if i % 7 == 0 else 'École',
               'Les Amis' if i % 7 == 0 else '', 12.5 + i, 'Local %d' % (i % 40), serial, 'État correct', 'Housse\\nChargeur'])
wb.save(sys.argv[1])`, file, String(rows)]);
    const bytes = Array.from(readFileSync(file));
    const timing = await app.page.evaluate(async (data) => {
      let longest = 0;
      let last = performance.now();
      let running = true;
      const watch = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      const t0 = performance.now();
      // As the page sends a chosen file: its bytes, handed over as a file.
      const preview = await call('preview_inventory_import', { bytes: new Uint8Array(data) });
      const t1 = performance.now();
      const ids = await call('import_inventory', { token: preview.token, mapping: preview.mapping });
      const t2 = performance.now();
      running = false;
      return { preview: t1 - t0, import: t2 - t1, longestFrameGap: longest, toImport: preview.to_import,
        duplicates: preview.duplicates, errors: preview.errors, imported: ids.length };
    }, bytes);
    results.push(timing);
    console.log(JSON.stringify(timing));
  } finally {
    await app.close();
  }
}
console.log(`preview median ${median(results.map((r) => r.preview)).toFixed(0)} ms, import median ` +
  `${median(results.map((r) => r.import)).toFixed(0)} ms, longest frame gap ` +
  `${Math.max(...results.map((r) => r.longestFrameGap)).toFixed(0)} ms`);
