// The loan document in the real window: loans made through the bridge are drawn by the page,
// saved through Qt's save dialog answered from the keyboard, and read back by real PDF tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startApp } from './harness.mjs';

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

// Makes the document of a loan in the page and records every text drawn, with its page.
function draw(id, withBytes = false) {
  return app.page.evaluate(async ([loanId, keep]) => {
    const texts = [];
    const canvases = [];
    const original = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, x, y) {
      if (this.canvas.width === 1240) {
        if (!canvases.includes(this.canvas)) canvases.push(this.canvas);
        texts.push({ text, x, y, page: canvases.indexOf(this.canvas), width: this.measureText(text).width });
      }
      return original.apply(this, arguments);
    };
    try {
      const loan = await window.fullLoan(loanId);
      const started = performance.now();
      const bytes = await window.makeLoanPdf(loan);
      const ms = performance.now() - started;
      return { texts, ms, size: bytes.length, bytes: keep ? Array.from(bytes) : null };
    } finally {
      CanvasRenderingContext2D.prototype.fillText = original;
    }
  }, [id, withBytes]);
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

test('three pages are made in under a second, each image compressed', async () => {
  // The best of three warm runs: the machine may be busy with other work.
  await draw(loanIds.long);
  const runs = [await draw(loanIds.long), await draw(loanIds.long), await draw(loanIds.long)];
  const { ms, size, texts } = runs.reduce((best, run) => (run.ms < best.ms ? run : best));
  console.log(`loan PDF: 3 pages in ${ms.toFixed(0)} ms (runs ${runs.map((r) => r.ms.toFixed(0)).join(', ')}), ${size} bytes`);
  assert.equal(Math.max(...texts.map((t) => t.page)), 2);
  assert.ok(ms < 1000, `${ms} ms`);
  assert.ok(size < 1500000, `${size} bytes`);
});

test('pages are headed, numbered and footed; rules and the acceptance block are never split', async () => {
  const { texts } = await draw(loanIds.long);
  const pages = Math.max(...texts.map((t) => t.page)) + 1;
  const on = (text) => texts.filter((t) => t.text === text).map((t) => t.page);
  assert.deepEqual(on('BON DE PRÊT DU MATÉRIEL'), [0]);
  assert.deepEqual(on('BON DE PRÊT — SUITE'), [1, 2]);
  assert.deepEqual(on('Quillby-Lendra · Copie du prêt enregistré'), [0, 1, 2]);
  for (let n = 0; n < pages; n++) assert.deepEqual(on(`${n + 1} / ${pages}`), [n]);
  // Nothing but the footer below the bottom limit.
  for (const t of texts) if (t.y > 1754 - 100) assert.equal(t.y, 1754 - 45, t.text);

  // Each rule is drawn from "N." up to the next rule's number on one page.
  const body = texts.filter((t) => t.x === 80 && t.y < 1654);
  const starts = body.map((t, i) => [t, i]).filter(([t]) => /^\d+\. Règle/.test(t.text)).map(([, i]) => i);
  assert.equal(starts.length, 15);
  starts.forEach((start, n) => {
    const end = n < 14 ? starts[n + 1] : body.findIndex((t) => t.text === 'ACCEPTATION & SIGNATURE');
    const rulePages = new Set(body.slice(start, end).map((t) => t.page));
    assert.equal(rulePages.size, 1, `rule ${n + 1} spans pages ${[...rulePages]}`);
  });
  const block = ['ACCEPTATION & SIGNATURE', 'Nom : Jean Pirard'].map((text) => on(text)[0]);
  const signedLine = texts.find((t) => t.text.startsWith('Signé sur écran le '));
  assert.deepEqual([...block, signedLine.page], [pages - 1, pages - 1, pages - 1]);
  assert.ok(signedLine.y + 175 <= 1654, 'the signature frame fits above the footer');

  // The serial number without spaces is cut into pieces that each fit the column.
  const serial = texts.filter((t) => t.x === 80 + 560 && t.page === 0 && /^[0-9A-F]+$/.test(t.text.replace(/^SN/, '')));
  assert.ok(serial.length > 1);
  assert.equal(serial.map((t) => t.text).join(''), longSerial);
  for (const piece of serial) assert.ok(piece.width <= 500, `${piece.width}`);
});

test('each loan shows its status, the frozen item and its pages', async () => {
  const cases = [
    { loan: 'short', pages: 1, status: 'PRÊT ENREGISTRÉ', returned: false },
    { loan: 'cancelled', pages: 1, status: 'PRÊT ANNULÉ', returned: false },
    // The return field pushes the acceptance block, kept whole, to a second page.
    { loan: 'returned', pages: 2, status: 'MATÉRIEL RENDU', returned: true },
  ];
  for (const c of cases) {
    const { texts, bytes } = await draw(loanIds[c.loan], true);
    const has = (text) => texts.some((t) => t.text === text);
    assert.equal(Math.max(...texts.map((t) => t.page)) + 1, c.pages, c.loan);
    for (const status of ['PRÊT ENREGISTRÉ', 'PRÊT ANNULÉ', 'MATÉRIEL RENDU']) assert.equal(has(status), status === c.status, c.loan);
    assert.equal(has('RETOUR ENREGISTRÉ'), c.returned, c.loan);
    assert.ok(has('Projecteur: Epson / EB') && has('M. Martin') && has('EB-2041') && !has('Renamed'), c.loan);
    assert.ok(has('Mme Dupont · dupont@ecole.be') && has('Aucune anomalie renseignée.'), c.loan);
    const path = join(app.home, c.loan + '.pdf');
    writeFileSync(path, Buffer.from(bytes));
    execFileSync('qpdf', ['--check', path]);
    assert.equal(pdfInfo(path)('Pages'), String(c.pages), c.loan);
  }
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
