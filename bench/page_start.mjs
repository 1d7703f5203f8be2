// Run by hand under a display: the page's start to the first inventory card on screen, with a
// filled database of 3 000 items (photos), 10 000 students and 20 000 loans, for one build of
// the program or another (to compare two builds).
//   DISPLAY=:77 node bench/page_start.mjs [PROGRAM]
// Reports, per run, the time from the program's launch and the page's own clock (performance.now,
// from the page's navigation) when the first card shows.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, root, program as built } from '../tests/app/harness.mjs';

const program = process.argv[2] || built;
const size = 3000;
const photo = 'data:image/jpeg;base64,' +
  execFileSync('convert', ['-size', '320x240', 'plasma:', 'jpeg:-']).toString('base64');

const folders = privateHome();
{
  const app = await startApp({ folders, keep: true, program });
  await app.invoke('list_items');
  await app.close();
}
const photoFile = join(folders.home, 'photos.json');
writeFileSync(photoFile, JSON.stringify([photo]));
execFileSync('/usr/bin/python3', [join(root, 'bench/fill_inventory.py'), folders.dbPath, photoFile, String(size), '10000', '20000']);

const runs = [];
for (let run = 0; run < 3; run++) {
  const launched = Date.now();
  const app = await startApp({ folders, keep: true, program });
  const handle = await app.page.waitForFunction(() => {
    const card = document.querySelector('#items .item');
    return card && card.getBoundingClientRect().height > 0 && performance.now();
  }, null, { timeout: 120000, polling: 'raf' });
  const inPage = await handle.jsonValue();
  runs.push({ fromLaunchMs: Date.now() - launched, pageClockMs: Math.round(inPage) });
  await app.close();
}
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log(JSON.stringify({ program, runs, medianFromLaunchMs: median(runs.map((r) => r.fromLaunchMs)),
  medianPageClockMs: median(runs.map((r) => r.pageClockMs)) }, null, 1));
