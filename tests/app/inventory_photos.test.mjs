// The inventory list with a few hundred photographed items in the real window: every card shows
// its own item's photo after start, after a save, after an archive and after a restore, images
// are fetched only for cards near the screen, and the photo address answers nothing but the
// small image of an existing item's photo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, sqlite, clickAndConfirm } from './harness.mjs';

const count = 300;
let app;
let page;
// Item id -> the colour of its photo, [r, g, b].
const colours = new Map();

// A distinct colour per number, far enough apart to survive JPEG compression.
const colourOf = (n) => [(n % 8) * 32 + 16, ((n >> 3) % 8) * 32 + 16, ((n >> 6) % 8) * 32 + 16];

before(async () => {
  app = await startApp();
  page = app.page;
  // Photos made as the form makes them: a canvas encoded as JPEG at quality 0.78.
  const ids = await page.evaluate(async ([total, colourList]) => {
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 480;
    const context = canvas.getContext('2d');
    const made = [];
    for (let i = 0; i < total; i++) {
      const [r, g, b] = colourList[i];
      context.fillStyle = `rgb(${r},${g},${b})`;
      context.fillRect(0, 0, canvas.width, canvas.height);
      const photo = canvas.toDataURL('image/jpeg', 0.78);
      made.push(await window.nativeBridge.invoke('add_item', { item: { name: 'Objet ' + i, category: 'camera',
        owner: 'school', owner_name: '', value_cents: null, location: 'Local ' + i, serial: 'SN' + i, notes: '', photo } }));
    }
    return made;
  }, [count, Array.from({ length: count }, (_, i) => colourOf(i))]);
  ids.forEach((id, i) => colours.set(id, colourOf(i)));
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll('#items .item').length === n, count, { timeout: 30000 });
});
after(async () => { await app?.close(); });

// Scrolls through the list as a person would and reads the middle pixel of every card's image;
// answers the cards whose image is missing or of another colour than `expected` says.
async function wrongCards(expected) {
  return page.evaluate(async (wanted) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const wrong = [];
    for (const card of document.querySelectorAll('#items .item')) {
      card.scrollIntoView({ block: 'center' });
      const image = card.querySelector('img.thumb');
      const colour = wanted[card.dataset.id];
      if (!image) {
        if (colour) wrong.push(card.dataset.id + ': no image');
        continue;
      }
      const until = performance.now() + 5000;
      while (!(image.getAttribute('src') && image.complete && image.naturalWidth) && performance.now() < until)
        await new Promise((r) => setTimeout(r, 10));
      if (!image.naturalWidth) {
        wrong.push(card.dataset.id + ': not loaded');
        continue;
      }
      context.drawImage(image, image.naturalWidth / 2, image.naturalHeight / 2, 1, 1, 0, 0, 1, 1);
      const pixel = Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
      if (!colour || pixel.some((v, i) => Math.abs(v - colour[i]) > 10)) wrong.push(card.dataset.id + ': ' + pixel);
    }
    window.scrollTo(0, 0);
    return wrong;
  }, Object.fromEntries(expected));
}

test('after start every card shows its own photo, fetched only as it nears the screen', async () => {
  assert.equal(await page.locator('#count').innerText(), count + ' objets');
  const fetched = await page.evaluate(() => document.querySelectorAll('#items img.thumb[src]').length);
  assert.ok(fetched > 0 && fetched < count / 2, `${fetched} images fetched before scrolling`);
  // The list carries no photo bytes.
  assert.equal(await page.evaluate(() => items.some((item) => 'photo' in item)), false);
  assert.deepEqual(await wrongCards(colours), []);
});

test('a list drawn over several frames ends in the items\' order, also when a search redraws it midway', async () => {
  const drawn = await page.evaluate(async () => {
    const frames = async (n) => { for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r)); };
    const shownIds = () => Array.from(document.querySelectorAll('#items .item'), (card) => card.dataset.id);
    const out = {};
    cards.clear();
    render();
    out.firstFrame = shownIds().length;
    await frames(4);
    out.whole = shownIds();
    out.expected = items.map((item) => item.id);
    cards.clear();
    render();
    $('#search').value = 'objet 2';
    $('#search').dispatchEvent(new Event('input'));
    await frames(4);
    out.searched = shownIds();
    out.matching = items.filter((item) => item.name.toLowerCase().includes('objet 2')).map((item) => item.id);
    $('#search').value = '';
    $('#search').dispatchEvent(new Event('input'));
    await frames(4);
    out.cleared = shownIds();
    return out;
  });
  assert.ok(drawn.firstFrame > 0 && drawn.firstFrame < count, `${drawn.firstFrame} cards in the first frame`);
  assert.deepEqual(drawn.whole, drawn.expected);
  assert.ok(drawn.matching.length > 1 && drawn.matching.length < count);
  assert.deepEqual(drawn.searched, drawn.matching);
  assert.deepEqual(drawn.cleared, drawn.expected);
});

test('a photo saved from the form replaces that card alone; the other cards stay as drawn', async () => {
  const [id] = colours.keys();
  const file = join(app.home, 'new-photo.png');
  execFileSync('convert', ['-size', '800x600', 'xc:rgb(240,240,16)', file]);
  await page.evaluate(() => { for (const card of document.querySelectorAll('#items .item')) card.kept = true; });
  await page.click(`#items .item[data-id="${id}"]`);
  await page.waitForSelector('#detail:not([hidden]) #edit-item');
  await page.click('#edit-item');
  await page.waitForSelector('#editor:not([hidden]) #preview:not([hidden])');
  await page.setInputFiles('#photo', file);
  await page.waitForFunction(() => document.querySelector('#preview').src.length > 1000 && !busy);
  await page.click('#save');
  await page.waitForSelector('#detail:not([hidden]) .label-card svg');
  // The detail page shows the whole photo, as stored.
  assert.equal(await page.locator('.detail-photo').getAttribute('src'),
    sqlite(app.dbPath, `SELECT photo FROM items WHERE id='${id}'`));
  await page.click('#nav-inventory');
  colours.set(id, [240, 240, 16]);
  const redrawn = await page.evaluate(() => Array.from(document.querySelectorAll('#items .item'))
    .filter((card) => !card.kept).map((card) => card.dataset.id));
  assert.deepEqual(redrawn, [id]);
  assert.deepEqual(await wrongCards(colours), []);
});

test('archiving updates its card in place; a refused archiving and a serial number leave the list as it was', async () => {
  const ids = [...colours.keys()];
  const [archivedId, lentId, serialId] = [ids[5], ids[6], ids[7]];
  await app.invoke('import_students', { students: [{ id: 'x', last_name: 'Martin', first_name: 'Léa',
    section: '3A', year: '3', email: '' }] });
  const studentId = sqlite(app.dbPath, 'SELECT id FROM students');
  const day = await page.evaluate(() => localDay());
  const rules = Array.from({ length: 15 }, (_, i) => 'Règle ' + (i + 1)).join('\n');
  await app.invoke('add_loan', { loan: { item_id: lentId, student_id: studentId, borrower: '', start_date: day,
    end_date: day, mail_settings: '{}', rules_snapshot: rules, terms_accepted: true, signer_name: 'Léa',
    signature: [[[0.1, 0.1], [0.2, 0.3], [0.3, 0.2], [0.4, 0.4], [0.5, 0.3]]], anomalies: '' } });

  await page.evaluate(() => { for (const card of document.querySelectorAll('#items .item')) card.kept = true; });
  await page.evaluate((id) => detail(id), archivedId);
  await page.waitForSelector('#detail:not([hidden]) #archive-item');
  await clickAndConfirm(page, '#archive-item');
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Matériel archivé.');
  await page.evaluate((id) => detail(id), lentId);
  await page.waitForSelector(`#detail:not([hidden]) h1:text-is("Objet 6")`);
  await clickAndConfirm(page, '#archive-item');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Archivage impossible'));
  await page.evaluate((id) => detail(id), serialId);
  await page.waitForSelector(`#detail:not([hidden]) h1:text-is("Objet 7")`);
  await page.fill('#detail-serial', 'SN-NEW');
  await page.press('#detail-serial', 'Enter');
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Numéro de série enregistré.');
  await page.click('#nav-inventory');

  assert.equal(await page.locator('#count').innerText(), count - 1 + ' objets');
  assert.equal(await page.locator(`#items .item[data-id="${archivedId}"]`).count(), 0);
  await page.click('#state-filter [data-state="all"]');
  assert.match(await page.locator(`#items .item[data-id="${archivedId}"]`).innerText(), /Archivé · Local/);
  assert.doesNotMatch(await page.locator(`#items .item[data-id="${lentId}"]`).innerText(), /Archivé/);
  const redrawn = await page.evaluate(() => Array.from(document.querySelectorAll('#items .item'))
    .filter((card) => !card.kept).map((card) => card.dataset.id));
  assert.deepEqual(redrawn, [archivedId]);
  assert.deepEqual(await wrongCards(colours), []);
});

test('after a restore that swaps photos between items, every card shows the restored photo', async () => {
  const ids = [...colours.keys()];
  const copy = join(app.home, 'database.sqlite3');
  sqlite(app.dbPath, `VACUUM INTO '${copy}'`);
  // In the archive, the first ten items wear the photo of the item ten places further.
  for (let i = 0; i < 10; i++) {
    sqlite(copy, `UPDATE items SET photo=(SELECT photo FROM items WHERE id='${ids[i + 10]}') WHERE id='${ids[i]}'`);
    colours.set(ids[i], colours.get(ids[i + 10]));
  }
  const bytes = readFileSync(copy);
  const sha = execFileSync('sha256sum', [copy], { encoding: 'utf8' }).split(' ')[0];
  const counts = ['items', 'students', 'loans'].map((t) => Number(sqlite(copy, `SELECT count(*) FROM ${t}`)));
  writeFileSync(join(app.home, 'manifest.json'), '{\n  "format": "Quillby-Lendra",\n  "version": 1,\n' +
    `  "sha256": "${sha}",\n  "created_at": "${Math.floor(Date.now() / 1000)}",\n  "items": ${counts[0]},\n` +
    `  "students": ${counts[1]},\n  "loans": ${counts[2]}\n}`);
  const archive = join(app.home, 'backup.zip');
  execFileSync('zip', ['-q', archive, 'manifest.json', 'database.sqlite3'], { cwd: app.home });
  assert.ok(bytes.length > 0);

  await app.invoke('set_admin_password', { password: 'secret-123' });
  // As the backup screen does: the restore, then the list read again.
  await page.evaluate(async (data) => {
    await call('restore_backup', { bytes: new Uint8Array(data), password: 'secret-123' });
    await load();
  }, Array.from(readFileSync(archive)));
  assert.equal(await page.locator('#count').innerText(), count + ' objets');
  assert.deepEqual(await wrongCards(colours), []);
});

test('the photo address refuses what is not an existing item photo, and never reads a file', async () => {
  const [id] = colours.keys();
  const noPhoto = await app.invoke('add_item', { item: { name: 'Sans photo', category: 'sound', owner: 'school',
    owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  const notJpeg = await app.invoke('add_item', { item: { name: 'Photo illisible', category: 'sound', owner: 'school',
    owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: 'data:image/jpeg;base64,%%%%' } });
  const unknown = '0f0e0d0c-0b0a-4908-8706-050403020100';
  const cases = [
    { path: `.photos/${id}/thumb?v=1`, status: 200, type: 'image/jpeg' },
    { path: `.photos/${id}/thumb`, status: 200, type: 'image/jpeg' },
    { path: `.photos/${unknown}/thumb`, status: 'failed' },
    { path: `.photos/${noPhoto}/thumb`, status: 'failed' },
    { path: `.photos/${notJpeg}/thumb`, status: 'failed' },
    { path: `.photos/${id.toUpperCase()}/thumb`, status: 'failed' },
    { path: `.photos/${id}/photo`, status: 'failed' },
    { path: `.photos/${id}`, status: 'failed' },
    { path: `.photos/${id}/thumb/x`, status: 'failed' },
    { path: '.photos/..%2f..%2f..%2fetc%2fpasswd/thumb', status: 'failed' },
    { path: '.photos/%2fetc%2fpasswd/thumb', status: 'failed' },
    { path: `.photos/${id}%00/thumb`, status: 'invalid' },
    { path: ".photos/x' OR 1=1 --/thumb", status: 'failed' },
    { path: '.photos/', status: 'failed' },
  ];
  const answers = await page.evaluate((list) => Promise.all(list.map(({ path }) => new Promise((done) => {
    const xhr = new XMLHttpRequest();
    try {
      xhr.open('GET', path);
    } catch (error) {
      done({ status: 'invalid: ' + error.message });
      return;
    }
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => done({ status: xhr.status, type: xhr.getResponseHeader('content-type'),
      jpeg: new Uint8Array(xhr.response).slice(0, 2).join(',') === '255,216', size: xhr.response.byteLength });
    xhr.onerror = () => done({ status: 'failed' });
    xhr.send();
  }))), cases);
  // 'failed': the program answered no resource at all; 'invalid': the engine did not even send it.
  cases.forEach((c, i) => {
    const got = answers[i];
    assert.equal(String(got.status).split(':')[0], String(c.status), c.path);
    if (c.status === 200) {
      assert.equal(got.type, c.type, c.path);
      assert.ok(got.jpeg && got.size < 20000, c.path + ': a small JPEG');
    }
  });
  // The pages and the program still answer after all of that.
  assert.equal((await app.invoke('list_item_summaries', { id })).length, 1);
});
