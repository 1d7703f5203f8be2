// The loan document in the real window: loans made through the bridge are drawn by the page,
// saved through Qt's save dialog answered from the keyboard, and read back by real PDF tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startApp, privateHome, sqlite, answerFileDialog, cameraPhoto, pdfFile, pdfImages, pdfLines, pdfText } from './harness.mjs';

const run = promisify(execFile);
const xdotool = (...args) => run('xdotool', args, { timeout: 15000 }).then((r) => r.stdout.trim());

const shortRules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}`).join('\n');
const longRules = Array.from({ length: 15 }, (_, i) =>
  `Règle ${i + 1} : ` + 'le matériel prêté reste sous la responsabilité de l’emprunteur jusqu’à son retour complet. '.repeat(4)).join('\n');
const longSerial = 'SN' + '0123456789ABCDEF'.repeat(8);
const signature = [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]], [[0.2, 0.8], [0.7, 0.8]]];
const settings = JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be', copies: '', rules: shortRules });

let app;
const loanIds = {};
before(async () => {
  app = await startApp({ env: { QT_QPA_PLATFORM: 'xcb' } });
  const addItem = (serial) => app.invoke('add_item', { item: { name: 'Projecteur: Epson / EB', category: 'display',
    owner: 'personal', owner_name: 'M. Martin', location: '', serial, notes: '', photo: '' } });
  const longItem = await addItem(longSerial);
  const shortItem = await addItem('EB-2041');
  const loan = (item, start, end, extra) => app.invoke('add_loan', { loan: {
    item_id: item, student_id: null, borrower: 'ASBL Lumière · Jean Pirard', start_date: start, end_date: end,
    mail_settings: settings, rules_snapshot: shortRules, terms_accepted: true, signer_name: 'Jean Pirard',
    signature, anomalies: '', ...extra } });
  loanIds.long = await loan(longItem, '2026-01-12', '2026-01-13', { rules_snapshot: longRules,
    anomalies: Array.from({ length: 30 }, (_, i) => `Rayure ${i + 1} sur le boîtier, côté gauche.`).join('\n') });
  // The closed loans first: the open one, its days past, keeps its item out until it is returned.
  loanIds.cancelled = await loan(shortItem, '2026-01-19', '2026-01-20', {});
  await app.invoke('close_loan', { id: loanIds.cancelled, day: '2026-01-19', cancel: true });
  loanIds.returned = await loan(shortItem, '2026-01-26', '2026-01-27', {});
  await app.invoke('close_loan', { id: loanIds.returned, day: '2026-01-27', cancel: false });
  loanIds.short = await loan(shortItem, '2026-01-05', '2026-01-06', {});
  // The document shows the item as it was lent, not as it is now.
  await app.invoke('update_item', { id: shortItem, item: { name: 'Renamed', category: 'camera', owner: 'school',
    owner_name: '', value_cents: 0, location: '', serial: 'NEW', notes: '', photo: '' } });
  await app.page.evaluate(() => loadPeople());
});
after(async () => { await app?.close(); });

// Page pixels (the layout's A4 at 150 pixels an inch) in the points pdftotext gives.
const PT = 595.2756 / 1240;

// Makes the document of a loan in the page, writes it to a file and reads its lines back.
let made = 0;
async function draw(id) {
  const { ms, b64 } = await app.page.evaluate(async (loanId) => {
    const loan = await window.fullLoan(loanId);
    const started = performance.now();
    const bytes = await window.makeLoanPdf(loan);
    const ms = performance.now() - started;
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return { ms, b64: btoa(text) };
  }, id);
  made += 1;
  const file = pdfFile(app.home, Buffer.from(b64, 'base64'), `made-${made}.pdf`);
  const lines = pdfLines(file);
  return { ms, file, size: statSync(file).size, lines, pages: Math.max(...lines.map((line) => line.page)) + 1 };
}

function pdfInfo(path) {
  const info = execFileSync('pdfinfo', [path], { encoding: 'utf8' });
  return (key) => info.match(new RegExp(`^${key}:\\s*(.*)$`, 'm'))?.[1];
}

test('a long loan is saved through the dialog as a checked A4 PDF of three pages', async () => {
  const folder = join(app.home, 'loans');
  mkdirSync(folder);
  const target = join(folder, 'long.pdf');
  const saving = app.page.evaluate((id) => window.saveLoanPdf(id).then(() => 'saved', (e) => String(e)), loanIds.long);
  const dialog = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^Enregistrer$')).split('\n')[0];
  await xdotool('windowfocus', '--sync', dialog);
  await xdotool('key', 'ctrl+a');
  await xdotool('type', '--delay', '2', target);
  await xdotool('key', 'Return');
  assert.equal(await saving, 'saved');

  execFileSync('qpdf', ['--check', target]);
  const field = pdfInfo(target);
  assert.equal(field('Title'), 'Bon de prêt — Projecteur: Epson / EB');
  assert.equal(field('Creator'), 'Quillby-Lendra');
  assert.equal(field('Pages'), '3');
  assert.match(field('Page size'), /^595\.2\d* x 841\.8\d* pts \(A4\)/);
  execFileSync('pdftoppm', ['-r', '50', '-png', target, join(folder, 'page')]);
});

test('three pages are made in under a second, as text of a few kilobytes', async () => {
  // The best of three warm runs: the machine may be busy with other work.
  await draw(loanIds.long);
  const runs = [await draw(loanIds.long), await draw(loanIds.long), await draw(loanIds.long)];
  const { ms, size, pages } = runs.reduce((best, run) => (run.ms < best.ms ? run : best));
  console.log(`loan PDF: 3 pages in ${ms.toFixed(0)} ms (runs ${runs.map((r) => r.ms.toFixed(0)).join(', ')}), ${size} bytes`);
  assert.equal(pages, 3);
  assert.ok(ms < 1000, `${ms} ms`);
  assert.ok(size < 100000, `${size} bytes`);
});

test('pages are headed, numbered and footed; rules and the acceptance block are never split', async () => {
  const { lines, pages } = await draw(loanIds.long);
  const on = (text) => lines.filter((line) => line.text === text).map((line) => line.page);
  assert.deepEqual(on('BON DE PRÊT DU MATÉRIEL'), [0]);
  assert.deepEqual(on('BON DE PRÊT — SUITE'), [1, 2]);
  assert.deepEqual(on('Quillby-Lendra · Copie du prêt enregistré'), [0, 1, 2]);
  for (let n = 0; n < pages; n++) assert.deepEqual(on(`${n + 1} / ${pages}`), [n]);
  // Nothing but the footer below the bottom limit.
  const footer = ['Quillby-Lendra · Copie du prêt enregistré', ...Array.from({ length: pages }, (_, n) => `${n + 1} / ${pages}`)];
  for (const line of lines) if (line.bottom > (1754 - 100) * PT) assert.ok(footer.includes(line.text), line.text);

  // Each rule is written from "N." up to the next rule's number on one page.
  const body = lines.filter((line) => Math.abs(line.x - 80 * PT) < 1 && line.bottom < (1754 - 100) * PT);
  const starts = body.map((line, i) => [line, i]).filter(([line]) => /^\d+\. Règle/.test(line.text)).map(([, i]) => i);
  assert.equal(starts.length, 15);
  starts.forEach((start, n) => {
    const end = n < 14 ? starts[n + 1] : body.findIndex((line) => line.text === 'ACCEPTATION & SIGNATURE');
    const rulePages = new Set(body.slice(start, end).map((line) => line.page));
    assert.equal(rulePages.size, 1, `rule ${n + 1} spans pages ${[...rulePages]}`);
  });
  const block = ['ACCEPTATION & SIGNATURE', 'Nom : Jean Pirard'].map((text) => on(text)[0]);
  const signedLine = lines.find((line) => line.text.startsWith('Signé sur écran le '));
  assert.deepEqual([...block, signedLine.page], [pages - 1, pages - 1, pages - 1]);
  assert.ok(signedLine.bottom + 175 * PT <= (1754 - 100) * PT, 'the signature frame fits above the footer');

  // The serial number without spaces is cut into pieces that each fit the column.
  const serial = lines.filter((line) => Math.abs(line.x - (80 + 560) * PT) < 1 && line.page === 0 &&
    /^[0-9A-F]+$/.test(line.text.replace(/^SN/, '')));
  assert.ok(serial.length > 1);
  assert.equal(serial.map((line) => line.text).join(''), longSerial);
  // The reader's boxes run a little past the glyphs' advance widths the line breaking adds up.
  for (const piece of serial) assert.ok(piece.right - piece.x <= 500 * PT * 1.01, `${piece.right - piece.x}`);
});

test('each loan shows its status, the frozen item and its pages', async () => {
  const cases = [
    { loan: 'short', pages: 1, status: 'PRÊT ENREGISTRÉ', returned: false },
    { loan: 'cancelled', pages: 1, status: 'PRÊT ANNULÉ', returned: false },
    // The return field pushes the acceptance block, kept whole, to a second page.
    { loan: 'returned', pages: 2, status: 'MATÉRIEL RENDU', returned: true },
  ];
  for (const c of cases) {
    const { lines, file } = await draw(loanIds[c.loan]);
    const has = (text) => lines.some((line) => line.text === text);
    for (const status of ['PRÊT ENREGISTRÉ', 'PRÊT ANNULÉ', 'MATÉRIEL RENDU']) assert.equal(has(status), status === c.status, c.loan);
    assert.equal(has('RETOUR ENREGISTRÉ'), c.returned, c.loan);
    assert.ok(has('Projecteur: Epson / EB') && has('M. Martin') && has('EB-2041') && !has('Renamed'), c.loan);
    assert.ok(has('Mme Dupont · dupont@ecole.be') && has('Aucune anomalie renseignée.'), c.loan);
    execFileSync('qpdf', ['--check', file]);
    assert.equal(pdfInfo(file)('Pages'), String(c.pages), c.loan);
  }
});

test('a name the standard fonts cannot spell is drawn as a picture in its place, the rest of its line stays text', async () => {
  const item = await app.invoke('add_item', { item: { name: 'Micro Rode NTG', category: 'sound', owner: 'school', owner_name: '',
    location: '', serial: '', notes: '', photo: '' } });
  const id = await app.invoke('add_loan', { loan: { item_id: item, student_id: null, borrower: 'Иван Петров · ASBL Lumière',
    start_date: '2026-03-02', end_date: '2026-03-03', mail_settings: settings, rules_snapshot: shortRules,
    terms_accepted: true, signer_name: 'Иван Петров', signature, anomalies: '' } });
  const { file, lines } = await draw(id);
  const text = pdfText(file);
  assert.ok(!text.includes('Иван'));
  for (const wanted of ['EMPRUNTEUR', 'ASBL Lumière', 'Nom :', 'Micro Rode NTG']) assert.ok(text.includes(wanted), wanted);
  // Where the name stands, before the text of its line, the page is inked.
  const rest = lines.find((line) => line.text.endsWith('ASBL Lumière'));
  assert.ok(rest.x > 80 * PT + 50, `${rest.x}`);
  const box = [80, rest.y / PT, rest.x / PT - 80, (rest.bottom - rest.y) / PT].map(Math.round);
  const gray = execFileSync('pdftoppm', ['-r', '150', '-gray', '-f', '1', '-l', '1', '-x', String(box[0]), '-y', String(box[1]),
    '-W', String(box[2]), '-H', String(box[3]), file]);
  const pixels = gray.subarray(gray.length - box[2] * box[3]);
  const inked = pixels.filter((value) => value < 128).length;
  assert.ok(inked > 200, `${inked} dark pixels of ${pixels.length}`);
});

test('the file name follows the label name with the loan id', async () => {
  const id = '1a2b3c4d-0000-4000-8000-000000000000';
  const cases = [
    ['Caméra: Sony / A7', 'Pret-Caméra- Sony - A7-1a2b3c4d.pdf'],
    ['...', 'Pret-Materiel-1a2b3c4d.pdf'],
    ['Kit-QR-Son', 'Pret-Kit-Son-QR-1a2b3c4d.pdf'],
  ];
  const names = await app.page.evaluate(([c, i]) => c.map(([name]) => window.loanPdfFilename({ item_name: name, id: i })), [cases, id]);
  assert.deepEqual(names, cases.map(([, expected]) => expected));
  const missing = await app.page.evaluate(() => window.saveLoanPdf('nope').then(() => 'saved', (e) => String(e)));
  assert.equal(missing, 'Prêt introuvable.'); // the program's own answer, as for any command
});

test('a kit of 8 returned with three camera photos each is saved small, its text readable, its photos at their shown size', async () => {
  const names = Array.from({ length: 8 }, (_, n) => `Caméra Sony FX30 n° ${n + 1}`);
  const ids = [];
  for (const name of names)
    ids.push(await app.invoke('add_item', { item: { name, category: 'camera', owner: 'school', owner_name: '', location: '',
      serial: '', notes: '', photo: '' } }));
  const loans = await app.invoke('add_kit_loan', { item_ids: ids, loan: { item_id: ids[0], student_id: null,
    borrower: 'Zoé Lemaire', start_date: '2026-02-02', end_date: '2026-02-04', mail_settings: settings,
    rules_snapshot: shortRules, terms_accepted: true, signer_name: 'Zoé Lemaire', signature, anomalies: '' } });
  const photos = [await cameraPhoto(app.page, 1), await cameraPhoto(app.page, 2), await cameraPhoto(app.page, 3)];
  for (const id of loans)
    await app.invoke('record_returns', { day: '2026-02-04', checks: [{ loan_id: id, state: 'anomalie', missing: [],
      notes: 'Rayure sur l’écran.', photos }] });
  await app.page.evaluate(() => loadPeople());

  const target = join(app.home, 'kit.pdf');
  const saving = app.page.evaluate((id) => window.saveLoanPdf(id).then(() => 'saved', (e) => String(e)), loans[0]);
  await answerFileDialog('Enregistrer', target);
  assert.equal(await saving, 'saved');
  execFileSync('qpdf', ['--check', target]);
  const size = statSync(target).size;
  console.log(`kit of 8 with 3 photos each: ${size} bytes`);
  assert.ok(size < 2000000, `${size} bytes`);

  const text = pdfText(target);
  for (const wanted of ['Zoé Lemaire', 'Lot de 8 matériels, signé une seule fois :', ...names, 'RETOUR',
    'RÈGLEMENT DE PRÊT', '15. Règle 15', 'Rayure sur l’écran.']) assert.ok(text.includes(wanted), wanted);
  // Each photo is a JPEG no wider than its third of the text width at 150 dpi.
  const jpegs = pdfImages(target).filter((image) => image.encoding === 'jpeg');
  assert.equal(jpegs.length, 24);
  for (const image of jpegs) assert.ok(image.width <= (1080 - 40) / 3 + 1 && image.width > 200, `${image.width} × ${image.height}`);
});

test('a return photo that is not an image is left out, and the document says so in its place', async () => {
  const folders = privateHome();
  let other = await startApp({ folders, keep: true });
  try {
    const item = await other.invoke('add_item', { item: { name: 'Trépied Manfrotto', category: 'camera', owner: 'school',
      owner_name: '', location: '', serial: '', notes: '', photo: '' } });
    const loan = await other.invoke('add_loan', { loan: { item_id: item, student_id: null, borrower: 'Zoé Lemaire',
      start_date: '2026-01-05', end_date: '2026-01-06', mail_settings: settings, rules_snapshot: shortRules,
      terms_accepted: true, signer_name: 'Zoé Lemaire', signature, anomalies: '' } });
    const photo = await cameraPhoto(other.page, 4, 640, 480);
    await other.invoke('record_returns', { day: '2026-01-06', checks: [{ loan_id: loan, state: 'conforme', missing: [], notes: '',
      photos: [photo] }] });
    await other.close();
    // Text behind the JPEG prefix, a number, then the good photo.
    sqlite(folders.dbPath, "UPDATE loans SET return_photos = json_array('data:image/jpeg;base64,cGFzIHVuZSBpbWFnZQ==', " +
      "42, json_extract(return_photos, '$[0]'))");
    other = await startApp({ folders });
    const bytes = await other.page.evaluate(async (id) => Array.from(await makeLoanPdf(await fullLoan(id))), loan);
    const file = pdfFile(folders.home, bytes);
    const text = pdfText(file);
    assert.equal(text.split('Photo illisible, non reproduite.').length - 1, 2, text);
    assert.match(text, /MATÉRIEL RENDU/);
    assert.equal(pdfImages(file).filter((image) => image.encoding === 'jpeg').length, 1);
  } finally {
    await other.close();
    rmSync(folders.home, { recursive: true, force: true });
  }
});
