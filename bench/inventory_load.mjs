// Run by hand under a display: time from start to the inventory drawn, and a reload of the list,
// with 300 items carrying 200 KB photos.  DISPLAY=:77 node bench/inventory_load.mjs
import { startApp, privateHome } from '../tests/app/harness.mjs';

const folders = privateHome();
const photo = 'data:image/jpeg;base64,' + 'Q'.repeat(200000 - 23);
{
  const app = await startApp({ folders, keep: true });
  for (let i = 0; i < 300; i++)
    await app.invoke('add_item', { item: { name: 'Caméra ' + i, category: 'camera', owner: 'school', owner_name: '',
      value_cents: 100, location: 'Local', serial: 'SN' + i, notes: '', photo } });
  await app.close();
}
const runs = [];
for (let run = 0; run < 3; run++) {
  const started = Date.now();
  const app = await startApp({ folders, keep: true });
  await app.page.waitForFunction(() => document.querySelector('#count').textContent === '300 objets' &&
    document.querySelector('#items .item'), null, { timeout: 60000 });
  const firstList = Date.now() - started;
  const reloads = [];
  for (let i = 0; i < 5; i++)
    reloads.push(await app.page.evaluate(async () => { const t0 = performance.now(); await load(); return performance.now() - t0; }));
  const bridgeOnly = await app.page.evaluate(async () => {
    const t0 = performance.now(); await window.nativeBridge.invoke('list_items'); return performance.now() - t0;
  });
  reloads.sort((a, b) => a - b);
  runs.push({ firstList, reloadMedian: Math.round(reloads[2]), listItemsThroughBridge: Math.round(bridgeOnly) });
  await app.close();
}
console.log(JSON.stringify(runs, null, 1));
