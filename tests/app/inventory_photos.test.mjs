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
  await page.waitForFunction((n) => document.querySelector('#count').textContent === n + ' objets' &&
    document.querySelector('#items .item'), count, { timeout: 30000 });
});
after(async () => { await app?.close(); });

// Scrolls through the list as a person would and reads the middle pixel of every card's image
// as it comes on screen; answers the cards whose image is missing or of another colour than
// `expected` says, and the list's order when the screen did not show every shown item in it.
async function wrongCards(expected) {
  return page.evaluate(async (wanted) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const wrong = [];
    const seen = new Set();
    window.scrollTo(0, 0);
    for (;;) {
      await frame();
      for (const card of document.querySelectorAll('#items .item')) {
        const box = card.getBoundingClientRect();
        if (box.bottom <= 0 || box.top >= window.innerHeight || seen.has(card.dataset.id)) continue;
        seen.add(card.dataset.id);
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
      const scrolled = window.scrollY;
      window.scrollBy(0, window.innerHeight / 2);
      if (window.scrollY === scrolled) break;
    }
    const order = visibleItems().map((item) => item.id).join(' ');
    if ([...seen].join(' ') !== order) wrong.push(`seen ${seen.size} of ${visibleItems().length}, or out of order`);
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

test('only the rows near the screen are in the page, wherever the list is scrolled or searched', async () => {
  const seen = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const shownIds = () => Array.from(document.querySelectorAll('#items .item'), (card) => card.dataset.id);
    const list = $('#items');
    const out = { order: items.map((item) => item.id) };
    window.scrollTo(0, 0);
    await frame();
    out.top = shownIds();
    window.scrollTo(0, list.offsetTop + list.offsetHeight / 2);
    await frame();
    out.middle = shownIds();
    // A card stays where it is on the page while the drawn rows move around it.
    const card = document.querySelector(`#items .item[data-id="${out.middle[Math.floor(out.middle.length / 2)]}"]`);
    const placeOf = () => card.getBoundingClientRect().top + window.scrollY;
    const before = placeOf();
    window.scrollBy(0, window.innerHeight / 3);
    await frame();
    out.moved = { stillThere: card.isConnected, by: Math.round(placeOf() - before), firstChanged: shownIds()[0] !== out.middle[0] };
    // At the very end the last card closes the list.
    window.scrollTo(0, document.documentElement.scrollHeight);
    await frame();
    out.end = shownIds();
    out.lastGap = list.getBoundingClientRect().bottom - list.lastElementChild.getBoundingClientRect().bottom;
    // A search while far down: the shorter list shows its own rows, from wherever the page lands.
    window.scrollTo(0, list.offsetTop + list.offsetHeight / 2);
    await frame();
    $('#search').value = 'objet 2';
    $('#search').dispatchEvent(new Event('input'));
    await frame();
    out.searched = shownIds();
    out.matching = items.filter((item) => item.name.toLowerCase().includes('objet 2')).map((item) => item.id);
    $('#search').value = '';
    $('#search').dispatchEvent(new Event('input'));
    window.scrollTo(0, 0);
    await frame();
    out.cleared = shownIds();
    return out;
  });
  // Each drawn window is one unbroken run of the list, and far smaller than it.
  const runOf = (ids, order) => {
    const start = order.indexOf(ids[0]);
    assert.ok(ids.length > 0 && start >= 0, 'cards in the page');
    assert.deepEqual(ids, order.slice(start, start + ids.length));
    return start;
  };
  assert.ok(seen.top.length < count / 3, `${seen.top.length} cards in the page`);
  assert.equal(runOf(seen.top, seen.order), 0);
  const middle = runOf(seen.middle, seen.order);
  assert.ok(middle > 0 && middle < count / 2, `the middle window starts at ${middle}`);
  assert.deepEqual(seen.moved, { stillThere: true, by: 0, firstChanged: true });
  assert.equal(runOf(seen.end, seen.order) + seen.end.length, count);
  assert.ok(Math.abs(seen.lastGap) < 1, `${seen.lastGap} px below the last card`);
  assert.ok(seen.matching.length > 1 && seen.matching.length < count);
  runOf(seen.searched, seen.matching);
  assert.deepEqual(seen.cleared, seen.top);
});

test('a photo saved from the form replaces that card alone; the other cards stay as drawn', async () => {
  // The newest item: its card is at the top of the list, on screen.
  const id = [...colours.keys()].at(-1);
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

test('archiving and a serial number update their cards in place; a refused archiving leaves the list as it was', async () => {
  const ids = [...colours.keys()];
  // Near the top of the list, which shows the newest first.
  const [archivedId, lentId, serialId] = [ids[count - 6], ids[count - 7], ids[count - 8]];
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
  await page.waitForSelector(`#detail:not([hidden]) h1:text-is("Objet ${count - 7}")`);
  await clickAndConfirm(page, '#archive-item');
  await page.waitForFunction(() => document.querySelector('#message').textContent.startsWith('Archivage impossible'));
  await page.evaluate((id) => detail(id), serialId);
  await page.waitForSelector(`#detail:not([hidden]) h1:text-is("Objet ${count - 8}")`);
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
  // The serial number shows on its card: that card alone is made again with the archived one.
  assert.deepEqual(redrawn.sort(), [archivedId, serialId].sort());
  assert.match(await page.locator(`#items .item[data-id="${serialId}"]`).innerText(), /N° SN-NEW/);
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
