// Loans screen: the month calendar and the loan list with each loan's actions; keeps the loan and
// student records every screen reads. Offers window.loans, window.students, window.peopleLoaded,
// window.fullLoan, window.selectedDay, window.loadPeople, window.isOpen, window.renderCalendar,
// window.openLoansScreen. Uses $, esc, call, native, show, frenchLower (app.js), message,
// showFailure (messages.js),
// localDay, dateLabel, dateTimeText, monthLabel (dates.js), signatureSvg (loan-rules.js),
// prepareLoanMail, mailSettingsOf (mail.js), renderOverdueBanner, prepareOverdueMail, syncLoanReminders
// (reminders.js) and saveLoanPdf (loan-pdf.js).
'use strict';

window.loans = [];
window.students = [];
// True once the records were read: the screens keep them right after each change of their own.
window.peopleLoaded = false;
// The day chosen on the calendar, or null when the list shows every day.
window.selectedDay = null;
let calendarMonth = firstOfMonth(new Date());

const weekdays = ['Lun', 'Mar', 'Mer', 'Jeu', 'Ven', 'Sam', 'Dim'];
const weekdayFormat = new Intl.DateTimeFormat('fr-BE', { weekday: 'long' });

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

window.isOpen = (loan) => !loan.cancelled && !loan.returned_date;

// A loan occupies the calendar up to its return once returned, else up to its planned end.
function coversDay(loan, day) {
  return !loan.cancelled && loan.start_date <= day && (loan.returned_date || loan.end_date) >= day;
}

// The list keeps every loan without its rules, signature and item snapshot: the one loan whose
// terms, PDF or mail are asked for is read whole.
window.fullLoan = function fullLoan(id) {
  return call('get_loan', { id });
};

// People in French alphabetical order: accents after the plain letter, never after "Z"
// ("Elodie", "Élodie", "Emma"); the program lists them by their bytes.
const frenchOrder = new Intl.Collator('fr');
function byName(a, b) {
  return frenchOrder.compare(a.last_name, b.last_name) || frenchOrder.compare(a.first_name, b.first_name) ||
    frenchOrder.compare(a.section, b.section) || frenchOrder.compare(a.year, b.year);
}

window.loadPeople = async function loadPeople() {
  const [studentList, loanList] = await Promise.all([call('list_students'), call('list_loan_summaries')]);
  window.students = studentList.sort(byName);
  window.loans = loanList;
  window.peopleLoaded = true;
  window.syncLoanReminders();
};

// ---- calendar and list ----------------------------------------------------------------------

window.renderCalendar = function renderCalendar() {
  const year = calendarMonth.getFullYear();
  const month = calendarMonth.getMonth();
  const monthName = monthLabel(calendarMonth);
  $('#month-title').textContent = monthName;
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
    // The name read out is the cell's own text with the rest of the date around it, so that it
    // holds what is seen: "lundi 3 mars 2026, 1 prêt".
    const line = count ? `<small>${count} prêt${count > 1 ? 's' : ''}</small>` : '<span class="visually-hidden">aucun prêt</span>';
    const weekday = weekdayFormat.format(new Date(year, month, date, 12));
    const said = (day === today ? ', aujourd’hui' : '') + ', ';
    cells.push(`<button type="button" class="${classes.join(' ')}" data-day="${day}" aria-pressed="${day === selectedDay}">` +
      `<span class="visually-hidden">${esc(weekday)} </span><span>${date}</span>` +
      `<span class="visually-hidden"> ${esc(monthName)}${said}</span>${line}</button>`);
  }
  $('#calendar').innerHTML = cells.join('');
  renderLoans();
};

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
  if (native && !String(mailSettingsOf(loan.mail_settings).teacher_name ?? '').trim()) parts.push(lenderForm());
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

// A loan made before the mail settings existed names no lender: its PDF says "Non renseigné"
// until the teacher is named here, once.
function lenderForm() {
  return '<details class="loan-lender"><summary>Renseigner le professeur prêteur</summary>' +
    '<p class="hint">Ce prêt date d’avant les réglages e-mail : son bon de prêt indique « Non renseigné ». ' +
    'Le professeur prêteur ne se renseigne qu’une fois.</p>' +
    '<label>Nom du professeur<input name="lender-name" maxlength="120" autocomplete="off"></label>' +
    '<label>E-mail du professeur<input name="lender-email" type="email" autocomplete="off"></label>' +
    '<button type="button" class="full" data-action="lender">Enregistrer le professeur prêteur</button></details>';
}

async function setLender(card, id) {
  try {
    await call('set_loan_lender', { id, name: card.querySelector('[name=lender-name]').value,
      email: card.querySelector('[name=lender-email]').value });
    await loadPeople();
    renderCalendar();
    message('Professeur prêteur enregistré pour ce prêt.');
  } catch (error) {
    showFailure(error);
  }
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

window.openLoansScreen = async function openLoansScreen() {
  show('loans');
  renderCalendar();
  try {
    await loadPeople();
    renderCalendar();
  } catch (error) {
    showFailure(error);
  }
};

async function closeLoan(id, cancel) {
  if (!confirm(cancel ? 'Annuler ce prêt ?' : 'Confirmer le retour du matériel aujourd’hui ?')) return;
  try {
    await call('close_loan', { id, day: localDay(), cancel });
    await loadPeople();
    renderCalendar();
    message(cancel ? 'Prêt annulé.' : 'Retour enregistré.');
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
    lender: () => setLender(card, id),
  };
  actions[button.dataset.action]();
}

async function fillTerms(event) {
  const block = event.target;
  if (!block.matches('details.loan-terms') || !block.open || block.dataset.filled) return;
  block.dataset.filled = '1';
  try {
    const loan = await window.fullLoan(block.closest('.loan').dataset.id);
    block.insertAdjacentHTML('beforeend', `<div class="terms-body">${termsBody(loan)}</div>`);
  } catch (error) {
    delete block.dataset.filled;
    showFailure(error);
  }
}

function moveMonth(step) {
  calendarMonth = new Date(calendarMonth.getFullYear(), calendarMonth.getMonth() + step, 1);
  renderCalendar();
}

// ---- start ----------------------------------------------------------------------------------

function bindLoans() {
  $('#nav-loans').onclick = openLoansScreen;
  $('#home-loans').onclick = () => {
    openLoansScreen();
    $('#loan-search').focus();
  };
  $('#loan-search').addEventListener('input', renderCalendar);
  $('#prev-month').onclick = () => moveMonth(-1);
  $('#next-month').onclick = () => moveMonth(1);
  $('#all-loans').onclick = () => {
    window.selectedDay = null;
    renderCalendar();
  };
  $('#calendar').addEventListener('click', (event) => {
    const button = event.target.closest('button.day');
    if (!button) return;
    window.selectedDay = button.dataset.day;
    renderCalendar();
  });
  $('#loan-list').addEventListener('click', loanAction);
  $('#loan-list').addEventListener('toggle', fillTerms, true);
}

bindLoans();
