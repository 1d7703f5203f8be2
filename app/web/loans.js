// Loans and students: the loans screen with its month calendar and list, the loan form, the
// students screen with its two-step workbook import, and the browser preview of their commands.
'use strict';

let students = [];
let loans = [];
let peopleLoaded = false;
let pendingStudents = null;
let calendarMonth = firstOfMonth(new Date());
let selectedDay = null;

const weekdays = ['Lun', 'Mar', 'Mer', 'Jeu', 'Ven', 'Sam', 'Dim'];

function firstOfMonth(date) {
  return new Date(date.getFullYear(), date.getMonth(), 1);
}

function loanStatus(loan, today = localDay()) {
  if (loan.cancelled) return 'Annulé';
  if (loan.returned_date) return 'Rendu le ' + dateLabel(loan.returned_date);
  if (loan.end_date < today) return 'En retard';
  if (loan.start_date > today) return 'À venir';
  return 'En cours';
}

const isOpen = (loan) => !loan.cancelled && !loan.returned_date;

// A loan occupies the calendar up to its return once returned, else up to its planned end.
function coversDay(loan, day) {
  return !loan.cancelled && loan.start_date <= day && (loan.returned_date || loan.end_date) >= day;
}

async function loadPeople() {
  const [studentList, loanList] = await Promise.all([call('list_students'), call('list_loans')]);
  students = studentList;
  loans = loanList;
  peopleLoaded = true;
  window.syncLoanReminders();
}

// ---- calendar and list ----------------------------------------------------------------------

function renderCalendar() {
  const year = calendarMonth.getFullYear();
  const month = calendarMonth.getMonth();
  $('#month-title').textContent = monthLabel(calendarMonth);
  const lead = (calendarMonth.getDay() + 6) % 7;
  const length = new Date(year, month + 1, 0).getDate();
  const today = localDay();
  const first = localDay(calendarMonth);
  const last = localDay(new Date(year, month, length));
  const counted = loans.filter((loan) => coversRange(loan, first, last));
  const cells = weekdays.map((name) => `<span class="weekday">${name}</span>`);
  for (let i = 0; i < lead; i++) cells.push('<span class="blank"></span>');
  for (let date = 1; date <= length; date++) {
    const day = localDay(new Date(year, month, date));
    let count = 0;
    for (const loan of counted) if (coversDay(loan, day)) count++;
    const classes = ['day'];
    if (day === today) classes.push('today');
    if (day === selectedDay) classes.push('chosen');
    if (count) classes.push('booked');
    const line = count ? `<small>${count} prêt${count > 1 ? 's' : ''}</small>` : '';
    cells.push(`<button type="button" class="${classes.join(' ')}" data-day="${day}" ` +
      `aria-label="${esc(`${dateLabel(day)}, ${count} prêt(s)`)}"><span>${date}</span>${line}</button>`);
  }
  $('#calendar').innerHTML = cells.join('');
  renderLoans();
}

function coversRange(loan, first, last) {
  return !loan.cancelled && loan.start_date <= last && (loan.returned_date || loan.end_date) >= first;
}

function loanCard(loan, today) {
  const status = loanStatus(loan, today);
  const open = isOpen(loan);
  const parts = [`<article class="loan" data-id="${esc(loan.id)}"><div class="loan-head"><div class="loan-text">` +
    `<strong>${esc(loan.item_name)}</strong><span>${esc(loan.borrower)}</span>` +
    `<small>${esc(dateLabel(loan.start_date))} → ${esc(dateLabel(loan.end_date))}</small></div>` +
    `<span class="badge status${status === 'En retard' ? ' late' : ''}">${esc(status)}</span></div>`];
  if (open && loan.end_date < today)
    parts.push('<button type="button" class="full" data-action="overdue">Relancer les professeurs par e-mail</button>');
  // The block's content is drawn when it is first opened: thousands of signatures would
  // otherwise be parsed and drawn at every keystroke of the search.
  if (loan.signed_at) parts.push('<details class="loan-terms"><summary>Règlement et signature</summary></details>');
  parts.push('<div class="loan-actions">' +
    '<button type="button" data-action="pdf">Enregistrer le bon de prêt PDF signé</button>' +
    '<button type="button" data-action="mail">Préparer l’e-mail de prêt</button></div>');
  if (open) {
    parts.push('<div class="loan-actions">');
    if (loan.start_date <= today) parts.push('<button type="button" class="primary" data-action="return">Matériel rendu</button>');
    parts.push('<button type="button" class="danger" data-action="cancel">Annuler le prêt</button></div>');
  }
  parts.push('</article>');
  return parts.join('');
}

function termsBody(loan) {
  const rules = String(loan.rules_snapshot || '').split('\n').map((line) => `<li>${esc(line)}</li>`).join('');
  const signed = dateTimeText(loan.signed_at);
  return `<ol>${rules}</ol><p><strong>Anomalie(s) au départ :</strong> ${esc(loan.anomalies || 'Aucune anomalie renseignée')}</p>` +
    `<p>Signé par ${esc(loan.signer_name)} · ${esc(signed)}</p>${window.signatureSvg(loan.signature_json)}`;
}

// French lower-casing costs about 20 µs a call: each loan's search text is made once per load.
const loanHaystacks = new WeakMap();
function loanHaystack(loan) {
  let text = loanHaystacks.get(loan);
  if (text === undefined) {
    text = frenchLower(loan.item_name + ' ' + loan.borrower);
    loanHaystacks.set(loan, text);
  }
  return text;
}

function renderLoans() {
  window.renderOverdueBanner();
  const search = frenchLower($('#loan-search').value);
  const today = localDay();
  const shown = loans.filter((loan) => (!selectedDay || coversDay(loan, selectedDay)) && loanHaystack(loan).includes(search));
  $('#loan-day').textContent = selectedDay
    ? 'Prêts du ' + dateLabel(selectedDay)
    : 'Tous les prêts · les dates réservées restent visibles même si le retour est en retard.';
  listedLoans = shown;
  listedCount = 0;
  $('#loan-list').innerHTML = shown.length ? '' : '<div class="empty"><span class="empty-glyph">▦</span>' +
    '<h3>Aucun prêt sur cette période</h3><p>Choisis un matériel et un emprunteur pour créer un prêt.</p></div>';
  if (shown.length) renderMoreLoans(today);
}

// Cards are added a batch at a time as the end of the list comes near the screen: laying out
// thousands of cards at every keystroke of the search would take about a second.
const loanBatch = 20;
let listedLoans = [];
let listedCount = 0;
const loanSentinel = new IntersectionObserver((entries) => {
  if (entries.some((entry) => entry.isIntersecting)) renderMoreLoans(localDay());
}, { rootMargin: '800px 0px' });

function renderMoreLoans(today) {
  const list = $('#loan-list');
  const more = list.querySelector('.loan-more');
  if (more) {
    loanSentinel.unobserve(more);
    more.remove();
  }
  const next = listedLoans.slice(listedCount, listedCount + loanBatch);
  listedCount += next.length;
  const rest = listedCount < listedLoans.length ? '<div class="loan-more" aria-hidden="true"></div>' : '';
  list.insertAdjacentHTML('beforeend', next.map((loan) => loanCard(loan, today)).join('') + rest);
  if (rest) loanSentinel.observe(list.querySelector('.loan-more'));
}

async function openLoansScreen() {
  show('loans');
  renderCalendar();
  try {
    await loadPeople();
    renderCalendar();
  } catch (error) {
    showFailure(error);
  }
}

async function closeLoan(id, cancel) {
  if (!confirm(cancel ? 'Annuler ce prêt ?' : 'Confirmer le retour du matériel aujourd’hui ?')) return;
  try {
    await call('close_loan', { id, day: localDay(), cancel });
    await loadPeople();
    renderCalendar();
  } catch (error) {
    showFailure(error);
  }
}

async function saveLoanPdfFrom(button, id) {
  button.disabled = true;
  try {
    await window.saveLoanPdf(id);
    message('Bon de prêt PDF enregistré.');
  } catch (error) {
    showFailure(error);
  } finally {
    button.disabled = false;
  }
}

function loanAction(event) {
  const button = event.target.closest('button[data-action]');
  const card = event.target.closest('.loan');
  if (!button || !card) return;
  const id = card.dataset.id;
  const actions = {
    return: () => closeLoan(id, false),
    cancel: () => closeLoan(id, true),
    pdf: () => saveLoanPdfFrom(button, id),
    mail: () => prepareLoanMail(id),
    overdue: () => prepareOverdueMail(id),
  };
  actions[button.dataset.action]();
}

function fillTerms(event) {
  const block = event.target;
  if (!block.matches('details.loan-terms') || !block.open || block.dataset.filled) return;
  const loan = loans.find((candidate) => candidate.id === block.closest('.loan').dataset.id);
  if (!loan) return;
  block.insertAdjacentHTML('beforeend', `<div class="terms-body">${termsBody(loan)}</div>`);
  block.dataset.filled = '1';
}

function moveMonth(step) {
  calendarMonth = new Date(calendarMonth.getFullYear(), calendarMonth.getMonth() + step, 1);
  renderCalendar();
}

// ---- loan form ------------------------------------------------------------------------------

const loanForm = () => $('#loan-form').elements;

function studentText(student) {
  return `${student.last_name} ${student.first_name} · ${student.section} · ${student.year}`;
}

// As for loans, each student's search text is made once per load, not at every keystroke.
const studentHaystacks = new WeakMap();
function studentHaystack(student) {
  let text = studentHaystacks.get(student);
  if (text === undefined) {
    text = frenchLower([student.last_name, student.first_name, student.section, student.year].join(' '));
    studentHaystacks.set(student, text);
  }
  return text;
}

function matchingStudents(search) {
  const wanted = frenchLower(search);
  return students.filter((s) => studentHaystack(s).includes(wanted));
}

// A list of ten thousand options takes longer to build than a keystroke may: the list offers the
// first matches and says how many more the search hides; the chosen student always stays.
const maxStudentOptions = 200;

function fillStudentOptions() {
  const select = $('#loan-student');
  const previous = select.value;
  const matches = matchingStudents($('#loan-student-search').value);
  const shown = matches.slice(0, maxStudentOptions);
  const kept = previous && !shown.some((s) => s.id === previous) && matches.find((s) => s.id === previous);
  if (kept) shown.push(kept);
  const hidden = matches.length - shown.length;
  select.innerHTML = '<option value="">Choisir un étudiant…</option>' +
    shown.map((s) => `<option value="${esc(s.id)}">${esc(studentText(s))}</option>`).join('') +
    (hidden > 0 ? `<option value="" disabled>… ${hidden} autre(s) : précise la recherche</option>` : '');
  select.value = shown.some((s) => s.id === previous) ? previous : '';
  if (select.value !== previous) window.clearLoanSignature();
}

function applyLoanItem() {
  const item = items.find((candidate) => candidate.id === $('#loan-item').value);
  const notice = $('#loan-owner');
  notice.hidden = !item;
  if (item)
    notice.textContent = 'Propriétaire : ' + (item.owner_name || owners[item.owner] || item.owner) + ' · ' +
      (item.location || 'Emplacement non renseigné');
  const needsPermission = !!item && item.owner !== 'school';
  $('#loan-permission').hidden = !needsPermission;
  loanForm().permission.required = needsPermission;
}

function applyBorrowerType() {
  const student = loanForm().borrower_type.value === 'student';
  $('#loan-student-fields').hidden = !student;
  $('#loan-student').required = student;
  $('#loan-association-field').hidden = student;
  loanForm().borrower.required = !student;
}

// The item list is kept right by the inventory screens after every change, and the students
// after every import: only a first opening reads them.
window.openLoan = async function (itemId) {
  try {
    if (!peopleLoaded) await loadPeople();
  } catch (error) {
    showFailure(error);
    return;
  }
  $('#loan-form').reset();
  $('#loan-student-search').value = '';
  const select = $('#loan-item');
  select.innerHTML = '<option value="">Choisir un matériel…</option>' + items.filter((item) => !item.archived)
    .map((item) => `<option value="${esc(item.id)}">${esc(item.name + ' · ' + (item.owner_name || owners[item.owner] || item.owner))}</option>`)
    .join('');
  select.value = itemId && items.some((item) => item.id === itemId && !item.archived) ? itemId : '';
  fillStudentOptions();
  $('#loan-error').textContent = '';
  const day = selectedDay || localDay();
  loanForm().start_date.value = day;
  loanForm().end_date.value = day;
  applyBorrowerType();
  applyLoanItem();
  let rules = '';
  try {
    rules = (await window.currentMailSettings()).rules;
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
  }
  window.setupLoanAgreement(rules);
  show('loan-editor');
};

async function submitLoan(event) {
  event.preventDefault();
  const form = loanForm();
  const strokes = window.loanSignature();
  if (!form.terms_accepted.checked || !strokes.some((stroke) => stroke.length > 2)) {
    $('#loan-error').textContent = 'Accepte le règlement et signe dans le cadre.';
    return;
  }
  const button = $('#confirm-loan');
  button.disabled = true;
  try {
    const student = form.borrower_type.value === 'student';
    const settings = await window.currentMailSettings();
    const loan = {
      item_id: form.item_id.value,
      student_id: student ? form.student_id.value : null,
      borrower: student ? '' : form.borrower.value.trim(),
      start_date: form.start_date.value,
      end_date: form.end_date.value,
      mail_settings: JSON.stringify({ ...settings, rules: window.activeLoanRules }),
      rules_snapshot: window.activeLoanRules,
      terms_accepted: form.terms_accepted.checked,
      signer_name: form.signer_name.value.trim(),
      signature: strokes,
      anomalies: form.anomalies.value.trim(),
    };
    await call('add_loan', { loan });
    await loadPeople();
    selectedDay = null;
    show('loans');
    renderCalendar();
    message('Prêt enregistré sur cet appareil.');
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
  } finally {
    button.disabled = false;
  }
}

// ---- students -------------------------------------------------------------------------------

function renderStudents() {
  const shown = matchingStudents($('#student-search').value);
  $('#student-count').textContent = shown.length + ' étudiant(s)';
  $('#student-list').innerHTML = shown.map((s) => '<div class="student">' +
    `<strong>${esc(s.last_name)} ${esc(s.first_name)}</strong><span>${esc(s.section)} · ${esc(s.year)}</span>` +
    (s.email ? `<small>${esc(s.email)}</small>` : '') + '</div>').join('');
}

async function openStudentsScreen() {
  show('students');
  renderStudents();
  try {
    await loadPeople();
    renderStudents();
  } catch (error) {
    showFailure(error);
  }
}

function dropPendingStudents() {
  pendingStudents = null;
  $('#student-preview').hidden = true;
}

function previewSummary(preview) {
  let text = `${preview.students.length} ligne(s) reconnue(s), ${preview.ignored} ligne(s) ignorée(s).`;
  if (preview.uncertain_years)
    text += ` ${preview.uncertain_years} niveau(x) non fourni(s), affiché(s) « À préciser ».`;
  return text;
}

async function pickStudentFile(event) {
  dropPendingStudents();
  const file = event.target.files && event.target.files[0];
  if (!file) return;
  const status = $('#student-status');
  if (!native) {
    status.textContent = 'L’import XLSX est disponible uniquement dans l’application native.';
    return;
  }
  if (file.size > 10000000) {
    status.textContent = 'Fichier limité à 10 Mo.';
    return;
  }
  status.textContent = 'Lecture du fichier…';
  try {
    const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
    const preview = await call('preview_students', { bytes });
    pendingStudents = preview.students;
    $('#student-summary').textContent = previewSummary(preview);
    $('#student-rows').innerHTML = pendingStudents.slice(0, 100).map((s) =>
      '<tr>' + [s.last_name, s.first_name, s.section, s.year, s.email].map((v) => `<td>${esc(v)}</td>`).join('') + '</tr>').join('');
    $('#student-preview').hidden = false;
    status.textContent = 'Vérifie les colonnes avant de confirmer.';
  } catch (error) {
    showFailure(error, status);
  }
}

function cancelImport() {
  dropPendingStudents();
  $('#student-file').value = '';
  $('#student-status').textContent = 'Import annulé.';
}

async function confirmImport() {
  if (!pendingStudents) return;
  const button = $('#confirm-import');
  button.disabled = true;
  try {
    const result = await call('import_students', { students: pendingStudents });
    dropPendingStudents();
    $('#student-file').value = '';
    await loadPeople();
    renderStudents();
    $('#student-status').textContent =
      `${result.inserted} étudiant(s) ajouté(s), ${result.duplicates} doublon(s) ignoré(s).`;
  } catch (error) {
    showFailure(error, $('#student-status'));
  } finally {
    button.disabled = false;
  }
}

// ---- browser preview ------------------------------------------------------------------------

function previewList(key) {
  try {
    const stored = JSON.parse(localStorage.getItem('lendra-preview-' + key) || '[]');
    return Array.isArray(stored) ? stored : [];
  } catch (error) {
    return [];
  }
}

// The four loan and student commands of the browser preview, on arrays kept in local storage.
async function previewLoanCall(name, args = {}) {
  const stored = previewList(name === 'list_students' ? 'students' : 'loans');
  const save = () => localStorage.setItem('lendra-preview-loans', JSON.stringify(stored));
  switch (name) {
    case 'list_students':
      return stored;
    case 'list_loans':
      return stored.slice().sort((a, b) => (a.start_date === b.start_date ? (a.id < b.id ? -1 : 1) : a.start_date < b.start_date ? -1 : 1));
    case 'add_loan': {
      const loan = args.loan;
      if (loan.end_date < loan.start_date) throw new Error('Le retour doit suivre le départ.');
      if (stored.some((other) => other.item_id === loan.item_id && isOpen(other) &&
        other.start_date <= loan.end_date && loan.start_date <= other.end_date))
        throw new Error('Matériel déjà réservé sur cette période.');
      const item = items.find((candidate) => candidate.id === loan.item_id) || {};
      const student = loan.student_id ? previewList('students').find((s) => s.id === loan.student_id) : null;
      const id = crypto.randomUUID();
      stored.push({
        ...loan,
        item_snapshot: JSON.stringify({ name: item.name ?? '', serial: item.serial ?? '', owner: item.owner ?? '',
          owner_name: item.owner_name ?? '', category: item.category ?? '' }),
        signature_json: JSON.stringify(loan.signature || []),
        signed_at: String(Date.now()),
        id,
        borrower: student ? `${student.last_name} ${student.first_name} · ${student.section}` : loan.borrower,
        item_name: item.name ?? '',
        returned_date: null,
        cancelled: false,
      });
      save();
      return id;
    }
    case 'close_loan': {
      const loan = stored.find((candidate) => candidate.id === args.id);
      if (!loan) throw new Error('Prêt introuvable.');
      loan.cancelled = !!args.cancel;
      if (!args.cancel) loan.returned_date = args.day;
      save();
      return null;
    }
    default:
      throw new Error('Commande inconnue : ' + name);
  }
}
for (const name of ['list_students', 'list_loans', 'add_loan', 'close_loan'])
  previewCommands[name] = (args) => previewLoanCall(name, args);

// ---- start ----------------------------------------------------------------------------------

function bindLoans() {
  $('#nav-loans').onclick = openLoansScreen;
  $('#home-loans').onclick = () => {
    openLoansScreen();
    $('#loan-search').focus();
  };
  $('#nav-students').onclick = openStudentsScreen;
  $('#new-loan').onclick = () => window.openLoan();
  $('#loan-editor-back').onclick = openLoansScreen;
  $('#loan-search').addEventListener('input', renderCalendar);
  $('#prev-month').onclick = () => moveMonth(-1);
  $('#next-month').onclick = () => moveMonth(1);
  $('#all-loans').onclick = () => {
    selectedDay = null;
    renderCalendar();
  };
  $('#calendar').addEventListener('click', (event) => {
    const button = event.target.closest('button.day');
    if (!button) return;
    selectedDay = button.dataset.day;
    renderCalendar();
  });
  $('#loan-list').addEventListener('click', loanAction);
  $('#loan-list').addEventListener('toggle', fillTerms, true);

  const form = $('#loan-form');
  form.addEventListener('submit', submitLoan);
  $('#loan-item').addEventListener('change', () => {
    loanForm().permission.checked = false;
    applyLoanItem();
  });
  for (const radio of form.querySelectorAll('[name=borrower_type]')) radio.addEventListener('change', applyBorrowerType);
  $('#loan-student-search').addEventListener('input', fillStudentOptions);
  // What the borrower signs for: changing any of it withdraws the signature. Only `input`:
  // a text field's `change` comes at blur, when the pen already touches the pad.
  for (const name of ['item_id', 'student_id', 'borrower', 'start_date', 'end_date', 'signer_name', 'anomalies'])
    form.elements[name].addEventListener('input', () => window.clearLoanSignature());
  for (const radio of form.querySelectorAll('[name=borrower_type]'))
    radio.addEventListener('input', () => window.clearLoanSignature());

  $('#student-file').addEventListener('change', pickStudentFile);
  $('#cancel-import').onclick = cancelImport;
  $('#confirm-import').onclick = confirmImport;
  $('#student-search').addEventListener('input', renderStudents);
}

bindLoans();
