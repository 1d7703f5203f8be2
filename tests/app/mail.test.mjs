// Mail settings and the mail link through the real window: the link reaches the desktop's
// opener unchanged, as one argument, never through a shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { startApp, privateHome, sqlite, waitUntil } from './harness.mjs';

let app;
let record;
let mailRecord;
before(async () => {
  const folders = privateHome();
  // Stands in for the desktop's xdg-open: writes each argument on its own line. For a link that
  // asks it to, it stays open a while, as a bare xdg-open does while the mail program it ran in
  // the foreground is open, and then notes that it ended.
  const bin = join(folders.home, 'bin');
  mkdirSync(bin);
  record = join(folders.home, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${record}'; done\n` +
    `case "$1" in *reste-ouvert*) sleep 6; echo "$$" >> '${record}.ended';; esac\n` +
    `case "$1" in *sans-programme*) i=0; while [ $i -lt 20 ]; do echo "xdg-open: ligne $i $1" >&2; i=$((i+1)); done; exit 3;; esac\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  // The desktop's default mail program, which the camera tool starts to hand a PDF over: it
  // writes the link it was given.
  mailRecord = join(folders.home, 'emailed.txt');
  const mailProgram = join(bin, 'record-mail');
  writeFileSync(mailProgram, `#!/bin/sh\nprintf '%s' "$1" > '${mailRecord}'\n`);
  chmodSync(mailProgram, 0o755);
  mkdirSync(join(folders.env.XDG_DATA_HOME, 'applications'), { recursive: true });
  mkdirSync(folders.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(folders.env.XDG_DATA_HOME, 'applications', 'lendra-test-mail.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test mail\nExec=${mailProgram} %u\nMimeType=x-scheme-handler/mailto;\n`);
  writeFileSync(join(folders.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/mailto=lendra-test-mail.desktop\n');
  app = await startApp({ folders, env: { PATH: bin + ':' + process.env.PATH } });
});
after(async () => { await app?.close(); });

test('settings are saved, read back and kept in the database', async () => {
  assert.equal(await app.invoke('get_mail_settings'), '{}');
  const settings = JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be', copies: '', rules: 'Règle' });
  assert.equal(await app.invoke('save_mail_settings', { value: settings }), null);
  assert.equal(await app.invoke('get_mail_settings'), settings);
  assert.equal(sqlite(app.dbPath, "SELECT value FROM preferences WHERE key='loan_mail'"), settings);
});

test('a mailto link reaches the opener as one unchanged argument', async () => {
  const marker = join(app.home, 'shell-ran');
  const url = `mailto:dupont@ecole.be?subject=Pr%C3%AAt%20%22A%22&body=$(touch%20${marker});'x' \`id\``;
  assert.equal(await app.invoke('open_mail', { url }), null);
  assert.equal(readFileSync(record, 'utf8'), url + '\n');
  assert.equal(existsSync(marker), false);
  const refused = await app.settle('open_mail', { url: 'https://ecole.be' });
  assert.deepEqual(refused, { ok: false, error: 'Lien e-mail invalide ou trop long.', type: 'string' });
  assert.equal(readFileSync(record, 'utf8'), url + '\n', 'nothing more reached the opener');
});

test('the window never waits for the mail program, which runs on and leaves no zombie', async () => {
  const timings = await app.page.evaluate(async () => {
    const t0 = performance.now();
    const opening = window.nativeBridge.invoke('open_mail', { url: 'mailto:dupont@ecole.be?subject=reste-ouvert' })
      .then((value) => ({ value, ms: performance.now() - t0 }), (error) => ({ error }));
    await new Promise((r) => setTimeout(r, 200));
    const t1 = performance.now();
    const platform = await window.nativeBridge.invoke('platform_info');
    return { platform, atOnce: performance.now() - t1, opening: await opening };
  });
  assert.equal(timings.platform, 'linux');
  assert.ok(timings.atOnce < 1000, `platform_info waited ${timings.atOnce} ms for the mail program`);
  assert.equal(timings.opening.value, null, JSON.stringify(timings.opening));
  assert.ok(timings.opening.ms < 5000, `open_mail waited ${timings.opening.ms} ms for the mail program`);
  assert.equal(existsSync(record + '.ended'), false, 'the mail program is still open');
  // It runs on to its own end, and the program then collects it.
  assert.equal(await waitUntil(() => existsSync(record + '.ended'), 15000), true, 'the mail program was stopped');
  // Once ended it is collected: its process goes, where a zombie would stay.
  const pid = Number(readFileSync(record + '.ended', 'utf8').trim().split('\n').at(-1));
  const gone = () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch (error) {
      return error.code === 'ESRCH';
    }
  };
  assert.equal(await waitUntil(gone, 20000), true, `the mail program (${pid}) was never collected`);
  const children = execFileSync('ps', ['-o', 'pid=,stat=,comm=', '--ppid', String(app.proc.pid)], { encoding: 'utf8' })
    .split('\n').filter((line) => / Z/.test(line));
  assert.deepEqual(children, [], 'no child left as a zombie');
});

// ---- drafts prepared by the page and handed over as a mailto: link ---------------------------

const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1} : « soin » & 100 %`).join('\n');

// Reads a link the way a mail application does: every part percent-decoded.
function parseMailto(url) {
  assert.match(url, /^mailto:[A-Za-z0-9%\-_.!~*'()]*\?cc=[A-Za-z0-9%\-_.!~*'(),]*&subject=[^&]*&body=[^&]*$/, 'plain ASCII, every part encoded');
  const [to, query] = url.slice('mailto:'.length).split('?');
  const fields = Object.fromEntries(query.split('&').map((pair) => pair.split('=')));
  return {
    to: decodeURIComponent(to),
    cc: fields.cc.split(',').map(decodeURIComponent),
    subject: decodeURIComponent(fields.subject),
    body: decodeURIComponent(fields.body).split('\n'),
  };
}

let student;
let loanId;
let lateId;
async function prepareLoans() {
  if (loanId) return;
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé', section: 'Cinéma', year: '2',
    email: 'zoe.lemaire@etu.ecole.be' }] });
  [student] = await app.invoke('list_students');
  const item = await app.invoke('add_item', { item: { name: 'Caméra Sony FX30 & trépied', category: 'camera', owner: 'school',
    owner_name: '', location: '', serial: '', notes: '', photo: '' } });
  // Made before the teacher was known: the summary takes the teacher from the current settings.
  const loan = { item_id: item, student_id: student.id, borrower: '', start_date: '2026-03-02', end_date: '2030-03-06',
    mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: 'Rayure ; câble manquant' };
  loanId = await app.invoke('add_loan', { loan });
  lateId = await app.invoke('add_loan', { loan: { ...loan, start_date: '2026-01-05', end_date: '2026-01-09', anomalies: '',
    mail_settings: JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'Dupont@Ecole.be',
      copies: 'martin@ecole.be; dupont@ecole.be; zoe.lemaire@etu.ecole.be', rules }) } });
  await app.invoke('save_mail_settings', { value: JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be',
    copies: 'martin@ecole.be; dupont@ecole.be', rules }) });
  await app.page.evaluate(() => loadPeople());
}

// Clicks "Ouvrir le mail sans pièce jointe" and returns what reached the opener and the page.
async function openDraft() {
  const before = existsSync(record) ? readFileSync(record, 'utf8') : '';
  await app.page.click('#draft-open');
  await app.page.waitForFunction(() => document.querySelector('#draft-error').textContent !== '');
  const after = existsSync(record) ? readFileSync(record, 'utf8') : '';
  return { opened: after.slice(before.length).trim(), line: await app.page.textContent('#draft-error') };
}

test('the loan summary reaches the mail application with every field and line', async () => {
  await prepareLoans();
  const [loan, start, end, signed] = await app.page.evaluate((id) => {
    const found = loans.find((l) => l.id === id);
    return [found, dateLabel(found.start_date), dateLabel(found.end_date), new Date(Number(found.signed_at)).toLocaleString('fr-BE')];
  }, loanId);
  await app.page.evaluate((id) => window.prepareLoanMail(id), loanId);
  assert.equal(await app.page.isVisible('#mail-draft'), true);
  const { opened, line } = await openDraft();
  assert.equal(line, 'Brouillon transmis à l’application mail. Vérifie le compte expéditeur et confirme l’envoi dans celle-ci.');
  assert.deepEqual(parseMailto(opened), {
    to: 'zoe.lemaire@etu.ecole.be',
    cc: ['dupont@ecole.be', 'martin@ecole.be'],
    subject: 'Quillby-Lendra — Prêt de Caméra Sony FX30 & trépied',
    body: [
      'Bonjour,', '', 'Voici le récapitulatif du prêt :', '',
      'Matériel : Caméra Sony FX30 & trépied',
      'Emprunteur : Lemaire Zoé · Cinéma · 2',
      'Départ : ' + start,
      'Retour prévu : ' + end,
      'Professeur prêteur : Mme Dupont',
      'Anomalie(s) constatée(s) au départ : Rayure ; câble manquant',
      'Référence : ' + loan.id,
      'Règlement lu et signé sur écran par Zoé Lemaire le ' + signed,
      '', 'OSTRELLE', 'Option Vantorel', 'RÈGLEMENT DE PRÊT',
      ...rules.split('\n'),
      '', 'Merci,', 'Mme Dupont', 'Quillby-Lendra',
    ],
  });
});

test('the overdue reminder goes to the teacher, copies without the teacher in any case', async () => {
  await prepareLoans();
  const [start, end] = await app.page.evaluate(() => [dateLabel('2026-01-05'), dateLabel('2026-01-09')]);
  await app.page.evaluate(() => window.renderOverdueBanner());
  assert.equal(await app.page.textContent('#overdue-banner'),
    '1 prêt(s) en retardPrépare une relance aux professeurs prêteurs depuis la fiche du prêt.Voir les prêts en retard');
  await app.page.evaluate((id) => window.prepareOverdueMail(id), lateId);
  assert.equal(await app.page.textContent('#draft-error'),
    'Relance préparée pour les professeurs ; envoi à confirmer dans l’application mail.');
  const { opened } = await openDraft();
  assert.deepEqual(parseMailto(opened), {
    to: 'Dupont@Ecole.be',
    cc: ['martin@ecole.be', 'zoe.lemaire@etu.ecole.be'],
    subject: 'Quillby-Lendra — RETARD : Caméra Sony FX30 & trépied',
    body: [
      'Bonjour,', '', 'Le retour du matériel suivant est dépassé et aucun retour n’est enregistré :', '',
      'Matériel : Caméra Sony FX30 & trépied',
      'Emprunteur : Lemaire Zoé · Cinéma · 2',
      'Départ : ' + start,
      'Retour prévu : ' + end,
      'Professeur prêteur : Mme Dupont',
      'Référence : ' + lateId,
      '',
      'Merci de vérifier la situation avec l’emprunteur et d’enregistrer « Matériel rendu » dès sa restitution.',
      '',
      'Quillby-Lendra',
    ],
  });
  await app.page.evaluate((id) => { message(''); return window.prepareOverdueMail(id); }, loanId);
  assert.equal(await app.page.textContent('#message'), 'Ce prêt n’est pas en retard.');
});

test('a draft whose link would pass 30 000 characters is refused before any command', async () => {
  await prepareLoans();
  await app.page.evaluate((id) => window.prepareLoanMail(id), loanId);
  // "é" is six characters once encoded: 5 000 of them alone pass the limit.
  const cases = [['é'.repeat(5000), 'Message trop long pour l’application mail.', 0],
    ['a', 'Brouillon transmis à l’application mail. Vérifie le compte expéditeur et confirme l’envoi dans celle-ci.', 1]];
  for (const [body, expected, commands] of cases) {
    await app.page.evaluate((text) => {
      document.querySelector('#draft-body').value = text;
      document.querySelector('#draft-error').textContent = '';
      window.invokedNames = [];
      // The bridge object is fixed; every page command goes through the shell's caller.
      const original = window.call;
      window.call = (name, args) => {
        window.invokedNames.push(name);
        return original(name, args);
      };
      window.restoreInvoke = () => { window.call = original; };
    }, body);
    const { opened, line } = await openDraft();
    const names = await app.page.evaluate(() => { window.restoreInvoke(); return window.invokedNames; });
    assert.equal(line, expected);
    assert.deepEqual(names, commands ? ['open_mail'] : []);
    assert.equal(opened === '', !commands);
  }
});

test('addresses and the settings form follow the address rules', async () => {
  await prepareLoans();
  const emails = [
    ['a@b.c', true], ['prenom.nom@ecole.sub.be', true], ['a@bc', false], ['a b@c.d', false], ['a@@c.d', false],
    ['a@b.', false], ['a@.b', false], ['a;b@c.d', false], ['<a@b.c>', false], [' a@b.c', false],
    // The program's one rule: nothing that could reach into another field of a link or a command line.
    ["eleve',attachment='/etc/hostname,@ecole.be", false], ["o'brien@ecole.be", false], ['a\\b@ecole.be', false],
    ['a%40b@ecole.be', false], ['"a"@ecole.be', false], ['mailto:a@ecole.be', false], ['MAILTO:a@ecole.be', false],
    ['x!#$&*/=?^_`{|}~@ecole.be', true], ['a@ecole_x.be', false], ['élève@ecole.be', false],
  ];
  const results = await app.page.evaluate((c) => c.map(([text]) => validEmail(text)), emails);
  assert.deepEqual(results, emails.map(([, valid]) => valid));

  // A message shown earlier stays until closed: it is closed first, so that the area shows only
  // what the form gives it.
  const submit = (fields) => app.page.evaluate(async (f) => {
    document.querySelector('#message-close').click();
    await window.openMailSettings();
    const form = document.querySelector('#mail-form');
    for (const [key, value] of Object.entries(f)) form.elements[key].value = value;
    document.querySelector('#mail-save').click();
    // The form says what is wrong at once; a good one is said saved once the program has it.
    const said = () => document.querySelector('#mail-error').textContent || document.querySelector('#message').textContent;
    for (const until = performance.now() + 20000; !said() && performance.now() < until;)
      await new Promise((r) => setTimeout(r, 20));
    return [document.querySelector('#mail-error').textContent, document.querySelector('#message').textContent];
  }, fields);
  const base = { teacher_name: ' Mme Dupont', teacher_email: ' dupont@ecole.be ', rules };
  assert.deepEqual(await submit({ ...base, rules: rules.split('\n').slice(1).join('\n') }),
    ['Le règlement doit contenir 15 lignes non vides.', '']);
  assert.deepEqual(await submit({ ...base, copies: 'martin@ecole.be, x@y' }), ['L’adresse e-mail « x@y » n’est pas valide.', '']);
  assert.deepEqual(await submit({ ...base, copies: 'martin@ecole.be, leroy@ecole.be;martin@ecole.be;' }),
    ['', 'Réglages e-mail enregistrés.']);
  assert.deepEqual(JSON.parse(await app.invoke('get_mail_settings')), { teacher_name: ' Mme Dupont',
    teacher_email: 'dupont@ecole.be', copies: 'martin@ecole.be; leroy@ecole.be', rules });
});

test('on this computer the reminder switch is hidden and both reminder commands give the desktop answer', async () => {
  await prepareLoans();
  await app.page.evaluate(() => loadPeople());
  await app.page.waitForFunction(() => document.querySelector('#reminder-status').textContent.startsWith('Sur cet ordinateur'));
  assert.equal(await app.page.textContent('#reminder-status'),
    'Sur cet ordinateur, les retards sont vérifiés à l’ouverture de l’app et signalés dans le calendrier.');
  assert.equal(await app.page.isHidden('#reminder-toggle'), true);
  for (const [name, args] of [['sync_loan_reminders', {}], ['set_loan_reminders', { enabled: true }]])
    assert.deepEqual(await app.settle(name, args),
      { ok: false, error: 'Les rappels locaux sont disponibles sur téléphone.', type: 'string' }, name);
});

test('the PDF hand-over reaches the mail program with the PDF attached and the copies in Cc', async () => {
  await prepareLoans();
  await app.page.evaluate((id) => window.prepareLoanMail(id), loanId);
  await app.page.click('#draft-share');
  await app.page.waitForFunction(() => document.querySelector('#draft-error').textContent !== '');
  assert.equal(await app.page.textContent('#draft-error'),
    'Choisis ton application mail et vérifie les destinataires et la pièce jointe avant d’envoyer. Aucun envoi confirmé par Lendra.');
  assert.equal(await app.page.isEnabled('#draft-share'), true);
  const link = readFileSync(mailRecord, 'utf8');
  assert.ok(link.startsWith('mailto:'), link);
  const [path, query = ''] = link.slice('mailto:'.length).split('?');
  const fields = query.split('&').map((field) => field.split('=')).map(([k, v]) => [k, decodeURIComponent(v)]);
  const after = (name) => fields.filter(([k]) => k === name).map(([, v]) => v);
  const copies = await app.page.evaluate(() => emailList(document.querySelector('#draft-cc').value));
  assert.ok(copies.includes('dupont@ecole.be') && copies.includes('martin@ecole.be'), copies.join());
  assert.deepEqual(after('cc'), copies);
  const shown = await app.page.evaluate(() => [document.querySelector('#draft-subject').value,
    document.querySelector('#draft-body').value]);
  assert.deepEqual(after('subject'), ['Quillby-Lendra — Prêt de Caméra Sony FX30 & trépied']);
  assert.deepEqual(after('subject'), [shown[0]]);
  assert.deepEqual(after('body'), [shown[1]], 'the body reaches the mail program byte for byte');
  const [attached] = after('attach');
  assert.match(attached, /\/cache\/be\.ostrelle\.quillby-lendra\/loan-pdf-share\/Pret-[^/]+\.pdf$/);
  assert.equal(readFileSync(attached).subarray(0, 5).toString(), '%PDF-');
  // Students' names and signatures: the folders and the document are for their owner only.
  assert.equal(statSync(attached).mode & 0o777, 0o600);
  assert.equal(statSync(dirname(attached)).mode & 0o777, 0o700);
  assert.equal(statSync(dirname(dirname(attached))).mode & 0o777, 0o700);
  assert.equal(decodeURIComponent(path), 'zoe.lemaire@etu.ecole.be', 'the student is the recipient');
  assert.equal(existsSync(record) && readFileSync(record, 'utf8').includes('Caméra Sony'), false, 'no link went to the opener');
});

test('without a mail program the draft fails in one sentence and can be copied whole', async () => {
  await prepareLoans();
  await app.page.evaluate((id) => window.prepareLoanMail(id), loanId);
  await app.page.fill('#draft-subject', 'Objet \\c avec\ttabulation');
  // The stand-in opener fails for this link, as xdg-open does with no mail program set up.
  await app.page.fill('#draft-to', 'sans-programme@ecole.be');
  assert.equal(await app.page.isHidden('#draft-copy'), true);
  await app.page.click('#draft-open');
  await app.page.waitForFunction(() => document.querySelector('#draft-error').textContent !== '');
  assert.equal(await app.page.textContent('#draft-error'),
    'Aucun programme de messagerie n’est configuré sur cet ordinateur.');
  assert.equal(await app.page.isVisible('#draft-copy'), true);
  assert.equal(await app.page.textContent('#draft-copy'), 'Copier le message');
  await app.page.click('#draft-copy');
  await app.page.waitForFunction(() => document.querySelector('#draft-error').textContent.startsWith('Message copié'));
  const expected = await app.page.evaluate(() => `À : sans-programme@ecole.be\nCc : ${
    emailList(document.querySelector('#draft-cc').value).join(', ')}\nObjet : ${
    document.querySelector('#draft-subject').value}\n\n${document.querySelector('#draft-body').value}`);
  assert.equal(execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8' }), expected);
});

test('an address outside the rule is refused by name on the page', async () => {
  await prepareLoans();
  await app.page.evaluate((id) => window.prepareLoanMail(id), loanId);
  await app.page.fill('#draft-to', "eleve',attachment='/etc/hostname,@ecole.be");
  await app.page.click('#draft-open');
  await app.page.waitForFunction(() => document.querySelector('#draft-error').textContent !== '');
  assert.equal(await app.page.textContent('#draft-error'),
    "L’adresse e-mail « eleve',attachment='/etc/hostname,@ecole.be » n’est pas valide.");
});
