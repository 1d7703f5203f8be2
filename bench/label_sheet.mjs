// Label sheets at inventory scale, run by hand:
//   node bench/label_sheet.mjs [labels=300] [model=a4-4x10]
// Makes that many items in a fresh program, times the labels screen's PDF for all of them (codes
// asked of the program, PDF drawn by the page), then checks the file as a printer would get it:
// rendered at 300 dpi, every label decoded with zbarimg in the cell the model gives it, and each
// label's outline found within 0.2 mm of its place. Needs a display (Xvfb) like the app tests.
import { execFileSync } from 'node:child_process';
import { writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from '../tests/app/harness.mjs';

const count = Number(process.argv[2] || 300);
const modelId = process.argv[3] || 'a4-4x10';
const DPI = 300;
const px = (mm) => (mm * DPI) / 25.4;

const app = await startApp();
try {
  const names = ['Caméra Sony FX30', 'Projecteur Epson EB-W49 avec télécommande', 'Micro HF Sennheiser EW 112P G4', 'Œil-de-bœuf LED'];
  for (let n = 0; n < count; n += 1)
    await app.invoke('add_item', { item: { name: `${names[n % names.length]} n° ${n + 1}`, category: 'camera', owner: 'school',
      owner_name: '', value_cents: 0, location: '', serial: '', notes: '', photo: '' } });
  await app.page.evaluate(() => load());

  const runs = [];
  let pdf;
  let order;
  for (let run = 0; run < 3; run += 1) {
    const out = await app.page.evaluate(async (id) => {
      labelCodes.clear();
      const model = SHEET_MODELS.find((m) => m.id === id);
      const list = visibleItems().map((item) => ({ id: item.id, name: item.name }));
      const started = performance.now();
      const labels = await codesFor(list);
      const codes = performance.now() - started;
      const bytes = await makeLabelsPdf({ kind: 'sheet', model, labels, copies: 1, start: 0, offset: { x: 0, y: 0 }, outlines: true });
      const total = performance.now() - started;
      let text = '';
      for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
      return { codes, total, b64: btoa(text), order: list.map((item) => item.id) };
    }, modelId);
    runs.push(out);
    pdf = Buffer.from(out.b64, 'base64');
    order = out.order;
  }
  const file = join(app.home, 'labels.pdf');
  writeFileSync(file, pdf);
  const model = await app.page.evaluate((id) => SHEET_MODELS.find((m) => m.id === id), modelId);
  console.log(`${count} labels on ${model.name}: PDF ${(statSync(file).size / 1e6).toFixed(2)} MB`);
  for (const r of runs) console.log(`  codes ${r.codes.toFixed(0)} ms, codes + PDF ${r.total.toFixed(0)} ms`);

  execFileSync('pdftoppm', ['-r', String(DPI), '-png', file, join(app.home, 'page')]);
  const perPage = model.columns * model.rows;
  const pages = Math.ceil(count / perPage);
  let decoded = 0;
  let worst = 0;
  const picture = (page) => join(app.home, `page-${String(page + 1).padStart(String(pages).length, '0')}.png`);
  const cell = join(app.home, 'cell.png');
  order.forEach((id, index) => {
    const page = Math.floor(index / perPage);
    const column = (index % perPage) % model.columns;
    const row = Math.floor((index % perPage) / model.columns);
    const left = model.left + column * (model.width + model.gap_x);
    const top = model.top + row * (model.height + model.gap_y);
    execFileSync('convert', [picture(page), '-crop', `${Math.round(px(model.width))}x${Math.round(px(model.height))}+${Math.round(px(left))}+${Math.round(px(top))}`, '+repage', cell]);
    const read = execFileSync('zbarimg', ['--raw', '-q', cell], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    if (read === 'quillby-lendra:item:' + id) decoded += 1;
    // The outline's left edge: the darkest column of a strip across it.
    const strip = { x: Math.round(px(left - 1)), y: Math.round(px(top + 3)), width: Math.round(px(2)), height: Math.round(px(10)) };
    const raw = execFileSync('convert', [picture(page), '-crop', `${strip.width}x${strip.height}+${strip.x}+${strip.y}`, '+repage', '-colorspace', 'Gray', '-depth', '8', 'gray:-']);
    const sums = new Array(strip.width).fill(0);
    for (let y = 0; y < strip.height; y += 1) for (let x = 0; x < strip.width; x += 1) sums[x] += raw[y * strip.width + x];
    const darkest = sums.indexOf(Math.min(...sums));
    worst = Math.max(worst, Math.abs(((strip.x + darkest + 0.5) * 25.4) / DPI - left));
  });
  console.log(`  ${decoded}/${count} labels decoded by zbarimg in their cells at ${DPI} dpi; outlines at most ${worst.toFixed(3)} mm from their place`);
} finally {
  await app.close();
}
