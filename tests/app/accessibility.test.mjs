// Keyboard and screen-reader use of the real window: axe-core run in the page on each screen, the
// contrast of every text against the background it is drawn on, the password dialog keeping and
// giving back the focus, focus moving to each new screen's heading, and focused elements never
// hidden under the fixed bars.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';
import { join } from 'node:path';
import { startApp, day } from './harness.mjs';

// Read from the package and evaluated in the page: the page's content policy refuses script tags.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let app;
let page;
let itemId;
let loanId;
let workbook;
const item = (name, owner, category) => ({ name, category, owner, owner_name: owner === 'school' ? '' : 'Mme Dupont',
  value_cents: 45000, location: 'Local 12', serial: 'SN-' + name.length, notes: '', photo: '' });

before(async () => {
  app = await startApp();
  page = app.page;
  const rules = Array.from({ length: 15 }, (_, i) => `Règle ${i + 1}.`).join('\n');
  await app.invoke('save_mail_settings', { value: JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be',
    copies: 'martin@ecole.be', rules }) });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé', section: 'Cinéma',
    year: '2', email: 'zoe.lemaire@etu.ecole.be' }] });
  const [student] = await app.invoke('list_students');
  // Enough cards that the list runs on under the bottom bar.
  const categories = ['camera', 'light', 'display', 'sound', 'computer'];
  for (let i = 0; i < 24; i++)
    await app.invoke('add_item', { item: item(`Projecteur ${i + 1}`, ['school', 'personal', 'association'][i % 3], categories[i % 5]) });
  itemId = await app.invoke('add_item', { item: item('Caméra Sony FX30', 'personal', 'camera') });
  const loan = { item_id: itemId, student_id: student.id, borrower: '', start_date: day(0), end_date: day(2),
    mail_settings: JSON.stringify({ rules }), rules_snapshot: rules, terms_accepted: true, signer_name: 'Zoé Lemaire',
    signature: [[[0.1, 0.5], [0.4, 0.2], [0.9, 0.6]]], anomalies: '' };
  loanId = await app.invoke('add_loan', { loan });
  // A late one too: the overdue banner and the late badge have colours of their own.
  const late = await app.invoke('add_item', { item: item('Micro Rode', 'school', 'sound') });
  await app.invoke('add_loan', { loan: { ...loan, item_id: late, start_date: day(-9), end_date: day(-3) } });
  // One whose return finds it out of service.
  const broken = await app.invoke('add_item', { item: item('Trépied cassé', 'school', 'camera') });
  await app.invoke('add_loan', { loan: { ...loan, item_id: broken, start_date: day(-4), end_date: day(-1) } });
  workbook = join(app.home, 'classe.xlsx');
  execFileSync('/usr/bin/python3', ['-c', `
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.append(['Nom', 'Prénom', 'Option', 'Année', 'E-mail'])
for i in range(40):
    ws.append(['Martin%d' % i, 'Léa', 'Son', 1 + i % 3, 'lea%d@ecole.be' % i])
for i in range(30):
    ws.append(['Sans%d' % i, None, 'Son', 1, None])
    ws.append(['Roux%d' % i, 'Tom', 'Son', 1, 'pas-un-email'])
wb.save(sys.argv[1])`, workbook]);
  await page.evaluate(async () => { await load(); await loadPeople(); });
});
after(async () => { await app?.close(); });

// ---- the screens ------------------------------------------------------------------------------

const screens = [
  ['inventaire', async () => {
    await page.click('#nav-inventory');
    await page.waitForSelector('#items .item');
  }],
  ['fiche du matériel', async () => {
    await page.evaluate((id) => detail(id), itemId);
    await page.waitForSelector('#label-area .label-card');
  }],
  ['formulaire du matériel', async () => {
    await page.click('#nav-new');
    await page.waitForSelector('#editor:not([hidden])');
  }],
  ['prêts et calendrier', async () => {
    await page.click('#nav-loans');
    await page.waitForSelector(`#calendar button.booked[data-day="${day(0)}"]`);
    await page.click(`#calendar button[data-day="${day(0)}"]`);
    await page.waitForSelector('.loan');
  }],
  ['formulaire de prêt avec un lot', async () => {
    await page.click('#new-loan');
    await page.waitForSelector('#loan-editor:not([hidden])');
    for (const name of ['Projecteur 4', 'Projecteur 5']) {
      await page.fill('#loan-item-search', name);
      await page.click(`#loan-item-options [role=option]:has-text("${name} ·")`);
      await page.click('#loan-kit-add');
    }
    await page.waitForSelector('#loan-kit-list li');
  }],
  ['étudiants avec aperçu d’import', async () => {
    await page.click('#nav-students');
    await page.setInputFiles('#student-file', workbook);
    await page.waitForSelector('#student-preview:not([hidden])');
  }],
  ['fiche d’un étudiant avec ses prêts et la correction ouverte', async () => {
    await page.click('#nav-students');
    await page.click('#student-list button.student >> text=Lemaire Zoé');
    await page.waitForSelector('#student-page:not([hidden]) #student-loans li');
    await page.click('#student-edit');
  }],
  ['étiquettes · planche personnalisée, en sélection', async () => {
    await page.click('#nav-inventory');
    await page.evaluate((id) => pickItems([id]), itemId);
    await page.click('#labels-sheet');
    await page.waitForSelector('#labels:not([hidden])');
    await page.evaluate(() => { if (picking()) $('#select-mode').click(); });
    await page.selectOption('#labels-model', 'custom');
    await page.fill('#labels-custom-columns', '4');
    await page.fill('#labels-custom-width', '70');
  }],
  ['retours en série avec un prêt à rendre', async () => {
    await page.click('#nav-loans');
    await page.click('#open-batch-returns');
    await page.waitForSelector('#returns:not([hidden])');
    await page.fill('#returns-code', itemId.slice(0, 8));
    await page.press('#returns-code', 'Enter');
    await page.fill('#returns-code', 'inconnu');
    await page.press('#returns-code', 'Enter');
    await page.waitForSelector('#returns-list li');
  }],
  ['import d’inventaire avec son aperçu', async () => {
    const file = join(app.home, 'inventaire.csv');
    writeFileSync(file, 'Nom;Catégorie;Numéro de série\nTrépied;camera;T-1\nLampe;inconnue;\n');
    await page.click('#nav-inventory');
    await page.click('#home-import');
    await page.setInputFiles('#import-file', file);
    await page.waitForSelector('#import-preview:not([hidden])');
  }],
  ['statistiques de l’année scolaire', async () => {
    await page.click('#nav-inventory');
    await page.click('#home-stats');
    await page.waitForSelector('#stats-tables table');
  }],
  ['réglages e-mail', async () => {
    await page.evaluate(() => openMailSettings());
    await page.waitForSelector('#mail-settings:not([hidden])');
  }],
  ['brouillon d’e-mail', async () => {
    await page.evaluate((id) => prepareLoanMail(id), loanId);
    await page.waitForSelector('#mail-draft:not([hidden])');
  }],
  ['retour contrôlé avec une photo', async () => {
    await page.click('#nav-loans');
    await page.click(`#calendar button[data-day="${day(0)}"]`);
    await page.click(`.loan[data-id="${loanId}"] [data-action=return]`);
    await page.waitForSelector('#return-dialog[open]');
    await page.check('#return-dialog input[value=anomalie]');
    await page.click('#return-dialog button[type=submit]');
    await page.waitForSelector('#return-dialog .return-item .error:not(:empty)');
  }],
  ['fiche d’un matériel hors service', async () => {
    await page.evaluate(async () => {
      const broken = loans.find((loan) => loan.item_name === 'Trépied cassé');
      if (isOpen(broken)) {
        await call('record_returns', { day: localDay(), checks: [{ loan_id: broken.id, state: 'hors_service', notes: 'Pied cassé.' }] });
        await load();
        await loadPeople();
      }
      await detail(broken.item_id);
    });
    await page.waitForSelector('#item-service form');
  }],
  ['sauvegarde avec le mot de passe demandé', async () => {
    await page.click('#nav-inventory');
    await page.click('#home-backup');
    await page.click('#admin-password');
    await page.waitForSelector('.admin-dialog');
  }],
];

async function closeDialogs() {
  if (await page.locator('.admin-dialog').count()) await page.keyboard.press('Escape');
  if (await page.locator('#return-dialog[open]').count()) await page.keyboard.press('Escape');
}

// axe-core's findings on the page as it stands: rule, impact and the number of elements.
async function axeFindings() {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ['violations', 'incomplete'] });
    const brief = (list) => list.map((rule) => ({ id: rule.id, impact: rule.impact, count: rule.nodes.length,
      targets: rule.nodes.slice(0, 3).map((node) => node.target.join(' ')) }));
    return { violations: brief(results.violations), incomplete: brief(results.incomplete) };
  });
}

// Every visible text of the page whose colour against the colours painted behind it (its own and
// its ancestors' backgrounds, blended as drawn) is under 4.5:1. Disabled controls are exempt.
function lowContrastTexts() {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => {
      const a = top[3] + bottom[3] * (1 - top[3]);
      return [0, 1, 2].map((i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / (a || 1)).concat(a);
    };
    const luminance = ([r, g, b]) => {
      const channel = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || seen.has(element)) continue;
      seen.add(element);
      if (!element.getClientRects().length || getComputedStyle(element).visibility !== 'visible') continue;
      if (element.closest('button:disabled, svg, .label-card')) continue;
      const box = element.getBoundingClientRect();
      if (!box.width || !box.height) continue;
      let background = [0, 0, 0, 0];
      for (let at = element; at && background[3] < 0.999; at = at.parentElement) {
        const colour = parse(getComputedStyle(at).backgroundColor);
        if (colour && colour[3] > 0) background = over(background, colour);
      }
      background = over(background, parse(getComputedStyle(document.documentElement).backgroundColor));
      const fg = over(parse(getComputedStyle(element).color), background);
      const [l1, l2] = [luminance(fg), luminance(background)].sort((a, b) => b - a);
      const ratio = (l1 + 0.05) / (l2 + 0.05);
      if (ratio < 4.5)
        found.push(`${element.tagName.toLowerCase()}${element.id ? '#' + element.id : ''}.${element.className} ` +
          `« ${node.textContent.trim().slice(0, 30)} » ${ratio.toFixed(2)}:1`);
    }
    return found;
  });
}

const report = [];

test('axe-core finds nothing serious or critical on any screen', async () => {
  const failures = [];
  for (const [name, open] of screens) {
    await closeDialogs();
    await open();
    const { violations, incomplete } = await axeFindings();
    report.push({ screen: name, violations: violations.map((v) => `${v.id} (${v.impact}) ×${v.count}`),
      review: incomplete.map((v) => `${v.id} (${v.impact}) ×${v.count}`) });
    for (const v of violations.filter((v) => v.impact === 'serious' || v.impact === 'critical'))
      failures.push(`${name}: ${v.id} (${v.impact}) ×${v.count} ${v.targets.join(' | ')}`);
  }
  await closeDialogs();
  console.log(JSON.stringify(report, null, 1));
  assert.deepEqual(failures, []);
});

test('every text has a contrast of at least 4.5:1 against its background', async () => {
  const failures = [];
  for (const [name, open] of screens) {
    await closeDialogs();
    await open();
    for (const text of await lowContrastTexts()) failures.push(`${name}: ${text}`);
  }
  await closeDialogs();
  assert.deepEqual(failures, []);
});

// ---- keyboard ---------------------------------------------------------------------------------

const focused = () => page.evaluate(() => {
  const element = document.activeElement;
  return { tag: element.tagName.toLowerCase(), id: element.id, name: element.name || '', text: element.textContent.trim().slice(0, 60),
    inDialog: !!element.closest('.admin-overlay') };
});

test('the password dialog keeps the focus until it closes, then gives it back to its button', async () => {
  await closeDialogs();
  for (const closing of ['Escape', 'Annuler']) {
    await page.click('#nav-inventory');
    await page.click('#home-backup');
    await page.focus('#admin-password');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.admin-dialog');
    assert.equal((await focused()).name, 'password', 'the first field has the focus');
    const visited = [];
    for (const key of [...Array(6).fill('Tab'), ...Array(6).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      const at = await focused();
      assert.ok(at.inDialog, `${key} left the dialog for ${JSON.stringify(at)}`);
      visited.push(at.name || at.text);
    }
    assert.deepEqual(visited, ['confirm', 'Annuler', 'Enregistrer', 'password', 'confirm', 'Annuler',
      'confirm', 'password', 'Enregistrer', 'Annuler', 'confirm', 'password']);
    if (closing === 'Escape') await page.keyboard.press('Escape');
    else {
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      assert.equal((await focused()).text, 'Annuler');
      await page.keyboard.press('Enter');
    }
    assert.equal(await page.locator('.admin-dialog').count(), 0);
    assert.equal((await focused()).id, 'admin-password', closing);
  }
});

test('each screen change takes the focus to the new screen’s heading', async () => {
  await closeDialogs();
  const changes = [
    ['#nav-loans', 'Prêts & calendrier'],
    ['#new-loan', 'Prêter du matériel'],
    ['#loan-editor-back', 'Prêts & calendrier'],
    ['#nav-students', 'Étudiants'],
    ['#nav-new', 'Ajouter du matériel'],
    ['#editor .back', 'Inventaire'],
    [`#items .item[data-id="${itemId}"]`, 'Caméra Sony FX30'],
    ['#detail .back', 'Inventaire'],
    ['#home-backup', 'Sauvegarde & transfert'],
    [() => page.evaluate(() => openMailSettings()), 'E-mails & règlement'],
    [() => page.evaluate((id) => prepareLoanMail(id), loanId), 'Récapitulatif de prêt'],
  ];
  for (const [how, heading] of changes) {
    if (typeof how === 'string') {
      await page.focus(how);
      await page.keyboard.press('Enter');
    } else await how();
    await page.waitForFunction((wanted) => document.activeElement.tagName === 'H1' &&
      document.activeElement.textContent === wanted, heading, { timeout: 5000 }).catch(() => {});
    assert.deepEqual(await focused().then(({ tag, text }) => ({ tag, text })), { tag: 'h1', text: heading }, String(how));
  }
  // The home shortcut to the loans asks for the search field, and keeps it.
  await page.click('#nav-inventory');
  await page.click('#home-loans');
  // The screen change moves the focus, if at all, in a microtask of the click: done before any
  // task that follows.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
  assert.equal((await focused()).id, 'loan-search');
});

// Tabs through a screen, both ways, and gives every focused element that the header or the
// bottom bar covers, even in part. Also answers the names and ids of the elements reached.
async function tabThrough(presses) {
  const hidden = [];
  const reached = new Set();
  for (const key of [...Array(presses).fill('Tab'), ...Array(presses).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    const at = await page.evaluate(() => {
      const element = document.activeElement;
      if (element === document.body || element.closest('.top, .bottom-nav')) return null;
      const box = element.getBoundingClientRect();
      const header = document.querySelector('.top').getBoundingClientRect().bottom;
      const bar = document.querySelector('.bottom-nav').getBoundingClientRect().top;
      return { what: element.id || element.name || element.textContent.trim().slice(0, 30),
        covered: box.height > 0 && (box.top < header - 0.5 || box.bottom > bar + 0.5) };
    });
    if (!at) continue;
    reached.add(at.what);
    if (at.covered) hidden.push(at.what);
  }
  return { hidden: [...new Set(hidden)], reached };
}

test('a focused element is never covered by the header or the bottom bar', async () => {
  await closeDialogs();
  await page.click('#nav-inventory');
  assert.deepEqual((await tabThrough(40)).hidden, [], 'inventory');
  await page.click('#nav-new');
  assert.deepEqual((await tabThrough(30)).hidden, [], 'item form');
});

test('the loan form works by keyboard but for the signature, which says it needs a pointer', async () => {
  await closeDialogs();
  await page.click('#nav-loans');
  await page.click('#new-loan');
  await page.waitForSelector('#loan-editor:not([hidden])');
  // The item is searched and chosen from the keyboard; the agreement comes once it is found free.
  await page.focus('#loan-item-search');
  await page.keyboard.type('projecteur 12');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#loan-item-search'), 'Projecteur 12 · Mme Dupont');
  await page.waitForSelector('#loan-agreement:not([hidden]):enabled');
  const { hidden, reached } = await tabThrough(24);
  assert.deepEqual(hidden, []);
  for (const control of ['loan-item-search', 'borrower_type', 'loan-student-search', 'loan-student', 'start_date', 'end_date',
    'signer_name', 'anomalies', 'terms_accepted', 'clear-signature', 'confirm-loan'])
    assert.ok(reached.has(control), `${control} among ${[...reached].join(', ')}`);
  const pad = page.getByRole('img', { name: 'Cadre de signature : la signature se trace au doigt, au stylet ou à la souris, pas au clavier.' });
  assert.equal(await pad.count(), 1);
  assert.equal(await pad.getAttribute('aria-describedby'), 'signature-hint signature-status');
});

test('calendar days are named by what they show, and the filters say which is on', async () => {
  await closeDialogs();
  await page.click('#nav-loans');
  await page.waitForSelector(`#calendar button.booked[data-day="${day(0)}"]`);
  const today = await page.evaluate((d) => {
    const [y, m, n] = d.split('-').map(Number);
    const date = new Date(y, m - 1, n, 12);
    return new Intl.DateTimeFormat('fr-BE', { weekday: 'long' }).format(date) + ' ' + n + ' ' + monthLabel(date);
  }, day(0));
  await page.click(`#calendar button[data-day="${day(0)}"]`);
  // The current loan, the late one still out today, and the one returned today out of service.
  const cell = page.getByRole('button', { name: `${today}, aujourd’hui, 3 prêts (retour en retard)`, exact: true });
  assert.equal(await cell.count(), 1);
  assert.equal(await cell.getAttribute('aria-pressed'), 'true');
  await page.click('#all-loans');
  const loanPressed = () => page.$$eval('#loan-filter button', (buttons) => buttons.map((b) => b.getAttribute('aria-pressed')));
  assert.deepEqual(await loanPressed(), ['true', 'false', 'false', 'false', 'false']);
  await page.getByRole('button', { name: 'En retard 1', exact: true }).click();
  assert.deepEqual(await loanPressed(), ['false', 'true', 'false', 'false', 'false']);
  await page.getByRole('button', { name: 'Tous 3', exact: true }).click();

  await page.click('#nav-inventory');
  const pressed = (group) => page.$$eval(`${group} button`, (buttons) => buttons.map((b) => b.getAttribute('aria-pressed')));
  assert.deepEqual(await pressed('#owner-filter'), ['true', 'false', 'false', 'false']);
  await page.click('#owner-filter [data-owner=personal]');
  assert.deepEqual(await pressed('#owner-filter'), ['false', 'false', 'true', 'false']);
  await page.click('#category-filter [data-category=sound]');
  assert.deepEqual(await pressed('#category-filter'), ['false', 'false', 'false', 'true', 'false']);
  await page.click('#category-filter [data-category=sound]');
  assert.deepEqual(await pressed('#category-filter'), ['false', 'false', 'false', 'false', 'false']);
  await page.click('#owner-filter [data-owner=all]');
});
