// An item is found by what its label carries: the short id printed on it, and the QR text a
// scanner types, also through an AZERTY layout, which opens the item's page at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';

let app;
const ids = {};
before(async () => {
  app = await startApp();
  for (const name of ['Trépied Manfrotto', 'Micro Rode', 'Projecteur Epson'])
    ids[name] = await app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '',
      location: '', serial: '', notes: '', photo: '' } });
  await app.page.evaluate(() => load());
});
after(async () => { await app?.close(); });

const shownNames = () => app.page.$$eval('#items .item strong', (names) => names.map((n) => n.textContent));

// What a QWERTY scanner's key presses become on a French AZERTY layout.
function azerty(text) {
  const keys = { 1: '&', 2: 'é', 3: '"', 4: "'", 5: '(', 6: '-', 7: 'è', 8: '_', 9: 'ç', 0: 'à', q: 'a', a: 'q',
    w: 'z', z: 'w', m: ',', ';': 'm', ':': 'M', '-': ')' };
  return Array.from(text, (c) => keys[c] ?? c).join('');
}

test('the short id printed on the label finds its item, in either case', async () => {
  const id = ids['Micro Rode'];
  await app.page.fill('#search', id.slice(0, 8).toUpperCase());
  assert.deepEqual(await shownNames(), ['Micro Rode']);
  await app.page.fill('#search', '');
});

for (const [label, typed] of [['as read', (id) => 'quillby-lendra:item:' + id],
  ['through an AZERTY layout', (id) => azerty('quillby-lendra:item:' + id)]]) {
  test(`a QR text typed ${label} opens its item's page`, async () => {
    const id = ids['Projecteur Epson'];
    await app.page.evaluate(() => show('inventory'));
    await app.page.focus('#search');
    await app.page.keyboard.type(typed(id));
    await app.page.waitForFunction(() => !document.querySelector('#detail').hidden);
    assert.match(await app.page.textContent('#detail'), /Projecteur Epson/);
    assert.equal(await app.page.inputValue('#search'), '');
  });
}

test('a QR text of another program or of no item opens nothing', async () => {
  await app.page.evaluate(() => show('inventory'));
  for (const text of ['autre-programme:item:' + ids['Micro Rode'], 'quillby-lendra:item:00000000-0000-4000-8000-000000000000']) {
    await app.page.fill('#search', text);
    assert.equal(await app.page.isHidden('#detail'), true, text);
    assert.deepEqual(await shownNames(), [], text);
  }
  await app.page.fill('#search', '');
});
