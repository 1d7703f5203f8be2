// Image files chosen in the real window are measured by their header before anything decodes
// them: a PNG of a few hundred kilobytes declaring 20 000 × 20 000 pixels (1.6 GB once decoded)
// is refused by every picker that takes a photo from a file, with its message beside the picker,
// while the renderer's memory stays flat; the other formats' headers are read as well, a file
// whose header says nothing readable is refused, and a small photo still goes through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createDeflate, crc32 } from 'node:zlib';
import { once } from 'node:events';
import { randomUUID } from 'node:crypto';
import { startApp, day } from './harness.mjs';

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const tooLarge = /^Image trop grande : 20\s000 × 20\s000 pixels\. Choisis une photo de 36 mégapixels au plus\.$/;
const unreadable = 'Image illisible : choisis une photo JPEG, PNG, GIF, WebP ou BMP.';
const heavy = 'Image JPEG trop lourde à décoder : enregistre-la plus petite ou en JPEG standard.';

let app;
let page;
let itemId;

// ---- files ------------------------------------------------------------------------------------

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A grey PNG of `width` × `height`, every pixel `grey`: deflate makes 400 MB of equal rows a few
// hundred kilobytes, and they are deflated a block of rows at a time.
async function png(width, height, { grey = 0 } = {}) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 0, 0, 0, 0], 8); // 8 bits, grey, deflate, no filter, no interlace
  const rowBytes = width + 1;
  const rowsPerBlock = Math.max(1, Math.floor(8e6 / rowBytes));
  const block = Buffer.alloc(rowBytes * rowsPerBlock, grey);
  for (let y = 0; y < rowsPerBlock; y++) block[y * rowBytes] = 0; // no filter on each row
  const deflate = createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (part) => parts.push(part));
  const ended = once(deflate, 'end');
  for (let y = 0; y < height; y += rowsPerBlock)
    if (!deflate.write(block.subarray(0, rowBytes * Math.min(rowsPerBlock, height - y)))) await once(deflate, 'drain');
  deflate.end();
  await ended;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header),
    pngChunk('IDAT', Buffer.concat(parts)), pngChunk('IEND', Buffer.alloc(0))]);
}

// A JPEG header up to its first scan: `marker` C0 (baseline) or C2 (progressive), three
// components sampled `sampling` (0x11 for 4:4:4), then `scans` start-of-scan markers.
function jpeg(width, height, { marker = 0xc0, sampling = 0x11, scans = 1 } = {}) {
  const sof = [0xff, marker, 0, 17, 8, height >> 8, height & 255, width >> 8, width & 255, 3,
    1, sampling, 0, 2, 0x11, 1, 3, 0x11, 1];
  const sos = [0xff, 0xda, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0, 0, 0];
  return Buffer.from([0xff, 0xd8, ...sof, ...Array(scans).fill(sos).flat(), 0xff, 0xd9]);
}

const le16 = (n) => [n & 255, n >> 8];
const le24 = (n) => [n & 255, (n >> 8) & 255, n >> 16];
const le32 = (n) => [n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255];
const gif = (width, height) => Buffer.from([...Buffer.from('GIF89a'), ...le16(width), ...le16(height), 0, 0, 0,
  0x2c, 0, 0, 0, 0, ...le16(width), ...le16(height), 0, 2, 2, 0x4c, 0x01, 0, 0x3b]);
const webp = (width, height) => Buffer.from([...Buffer.from('RIFF'), ...le32(22), ...Buffer.from('WEBPVP8X'),
  ...le32(10), 0, 0, 0, 0, ...le24(width - 1), ...le24(height - 1)]);
const bmp = (width, height) => Buffer.from([...Buffer.from('BM'), ...le32(54), 0, 0, 0, 0, ...le32(54), ...le32(40),
  ...le32(width), ...le32(height), 1, 0, 24, 0, ...Array(24).fill(0)]);

// ---- memory -----------------------------------------------------------------------------------

function parentOf(pid) {
  try {
    // The name in the second field may hold spaces: the parent follows its closing parenthesis.
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return '';
  }
}

// The program's renderers: its descendants started as web-engine renderers, or forked by one of
// its zygotes (a forked renderer keeps its zygote's command line).
function renderers(root) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!pid || pid === root) continue;
    const parent = parentOf(pid);
    const isRenderer = commandOf(pid).includes('--type=renderer') ||
      (commandOf(parent).includes('--type=zygote') && parentOf(parent) !== 0);
    if (!isRenderer) continue;
    for (let up = parent, hops = 0; up > 1 && hops < 10; up = parentOf(up), hops++)
      if (up === root) {
        found.push(pid);
        break;
      }
  }
  return found;
}

function residentKb(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

// Runs `work`, sampling the renderers' resident memory every 5 ms; answers its result and the
// largest growth of one renderer over its memory before, in MB.
async function peakGrowth(work) {
  const pids = renderers(app.proc.pid);
  assert.ok(pids.length > 0, 'the program has a renderer');
  const before = new Map(pids.map((pid) => [pid, residentKb(pid)]));
  const peak = new Map(before);
  const sample = () => { for (const pid of pids) peak.set(pid, Math.max(peak.get(pid), residentKb(pid))); };
  const timer = setInterval(sample, 5);
  try {
    const result = await work();
    sample();
    return { result, growthMb: Math.max(...pids.map((pid) => (peak.get(pid) - before.get(pid)) / 1024)) };
  } finally {
    clearInterval(timer);
  }
}

// ---- pickers ----------------------------------------------------------------------------------

// Every place a page takes a photo from a file: how to reach it, its file field, the line that
// answers beside it.
const pickers = [
  { name: 'photo du matériel', input: '#photo', line: '#photo-error', open: () => page.click('#add') },
  { name: 'étiquette du numéro de série (fiche)', input: '#serial-photo', line: '#ocr-status', open: () => page.click('#add') },
  { name: 'étiquette du numéro de série (page du matériel)', input: '#detail-serial-photo', line: '#detail-ocr-status',
    open: async () => {
      await page.evaluate((id) => detail(id), itemId);
      await page.waitForSelector('#detail-serial-photo');
    } },
  { name: 'photo du retour', input: '#return-form [data-action=return-file]', line: '#return-form .return-item .error',
    open: async () => {
      await page.evaluate((id) => detail(id), itemId);
      await page.click('#current-loan [data-action=return]');
      await page.waitForSelector('#return-dialog[open]');
    } },
];

async function pick(picker, file) {
  await page.evaluate(() => {
    if (document.querySelector('#return-dialog').open) document.querySelector('#return-dialog').close();
    show('inventory');
  });
  await picker.open();
  await page.setInputFiles(picker.input, file);
  await page.waitForFunction((line) => !busy && document.querySelector(line)?.textContent.startsWith('Image'),
    picker.line, { timeout: 60000 });
  return page.textContent(picker.line);
}

before(async () => {
  app = await startApp();
  page = app.page;
  itemId = await app.invoke('add_item', { item: { name: 'Caméra Sony FX30', category: 'camera', owner: 'school',
    owner_name: '', value_cents: null, location: '', serial: '', notes: '', photo: '' } });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: '' }] });
  const [student] = await app.invoke('list_students');
  await app.invoke('add_loan', { loan: { item_id: itemId, student_id: student.id, borrower: '', start_date: day(-1),
    end_date: day(2), mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true,
    signer_name: 'Zoé Lemaire', signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' } });
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

test('a 20 000 × 20 000 PNG bomb is refused by every photo picker before any decoding', async () => {
  const bomb = join(app.home, 'bombe.png');
  writeFileSync(bomb, await png(20000, 20000));
  for (const picker of pickers) {
    const { result, growthMb } = await peakGrowth(() => pick(picker, bomb));
    console.log(`${picker.name}: renderer memory grew by ${growthMb.toFixed(0)} MB at most`);
    assert.match(result, tooLarge, picker.name);
    assert.ok(growthMb < 300, `${picker.name}: the renderer grew by ${growthMb.toFixed(0)} MB`);
  }
});

test('each format is measured by its header, an unreadable header is refused, a small photo goes through', async () => {
  const returnPhoto = pickers.at(-1);
  const cases = [
    ['jpeg.jpg', jpeg(20000, 20000), tooLarge],
    // 34.8 megapixels, within the pixel budget, but a progressive 4:4:4 JPEG holds 209 MB of
    // coefficients while it decodes.
    ['progressif.jpg', jpeg(5900, 5900, { marker: 0xc2 }), heavy],
    ['passes.jpg', jpeg(640, 480, { scans: 65 }), heavy],
    ['gif.gif', gif(20000, 20000), tooLarge],
    ['webp.webp', webp(20000, 20000), tooLarge],
    ['bmp.bmp', bmp(20000, 20000), tooLarge],
    ['texte.png', Buffer.from('pas une image, malgré son nom'), unreadable],
    ['vide.jpg', Buffer.alloc(0), unreadable],
    ['tronque.png', (await png(64, 48)).subarray(0, 20), unreadable],
  ];
  for (const [name, bytes, wanted] of cases) {
    const file = join(app.home, name);
    writeFileSync(file, bytes);
    const answer = await pick(returnPhoto, file);
    if (wanted instanceof RegExp) assert.match(answer, wanted, name);
    else assert.equal(answer, wanted, name);
  }
  assert.equal(await page.locator('#return-form .return-thumbs img').count(), 0, 'nothing refused was kept');

  const small = join(app.home, 'petite.png');
  writeFileSync(small, await png(64, 48, { grey: 128 }));
  await page.setInputFiles(returnPhoto.input, small);
  await page.waitForSelector('#return-form .return-thumbs img');
  assert.equal(await page.textContent(returnPhoto.line), '');
  assert.equal(await page.textContent('#return-form .return-photo-count'), '1 photo sur 3');
});
