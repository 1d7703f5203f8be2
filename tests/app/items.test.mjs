// Items through the real window's bridge: add, list and the QR label read back by a real decoder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, sqlite } from './harness.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.close(); });

test('an item added from the page is listed, stored, and its QR label decodes to its id', async () => {
  const photo = 'data:image/jpeg;base64,' + 'A'.repeat(200000);
  const id = await app.invoke('add_item', {
    item: {
      name: 'Sony FX30 « plateau »', category: 'camera', owner: 'personal', owner_name: 'Mme Dupont',
      value_cents: 189900, location: 'Local 12', serial: 'SN 42', notes: '', photo,
    },
  });
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  const items = await app.invoke('list_items');
  assert.equal(items.length, 1);
  assert.deepEqual({ ...items[0], photo: items[0].photo.length }, {
    archived: false, serial_photo: '', id, name: 'Sony FX30 « plateau »', category: 'camera', owner: 'personal',
    owner_name: 'Mme Dupont', value_cents: 189900, location: 'Local 12', serial: 'SN 42', notes: '',
    photo: photo.length, accessories: '', out_of_service: false, usual_kit: '[]',
  });
  assert.equal(sqlite(app.dbPath, 'SELECT name||"|"||length(photo)||"|"||archived FROM items'),
    `Sony FX30 « plateau »|${photo.length}|0`);

  const upper = id.toUpperCase();
  const svg = await app.invoke('item_qr', { id: upper });
  assert.match(svg, /^<\?xml[^>]*\?>\s*<svg[^>]* width="287" height="287"/);
  const svgFile = join(app.home, 'label.svg');
  const pngFile = join(app.home, 'label.png');
  writeFileSync(svgFile, svg);
  execFileSync('rsvg-convert', ['-o', pngFile, svgFile]);
  const decoded = execFileSync('zbarimg', ['--raw', '-q', pngFile], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  assert.equal(decoded, 'quillby-lendra:item:' + upper);
});
