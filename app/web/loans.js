// Loans screen: the month calendar and the loan list with each loan's actions; keeps the loan and
// student records every screen reads.
import { accessoryLine } from './accessories.js';
import { show } from './app.js';
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { dateLabel, dateTimeText, dayAfter, localDay, monthLabel } from './dates.js';
import { extensionForm, extensionList } from './loan-extension.js';
import { calendarLoans, drawLoanList } from './loan-list.js';
import { saveLoanPdf } from './loan-pdf.js';
import { signatureSvg } from './loan-rules.js';
import { mailSettingsOf, prepareLoanMail } from './mail.js';
import { message, showFailure } from './messages.js';
import { prepareOverdueMail, renderOverdueBanner, syncLoanReminders } from './reminders.js';
import { openReturnCheck, returnSummary } from './return-check.js';
import { loans, selectedDay, setLoans, setSelectedDay } from './state.js';

export let students = [];
// True once the records were read: the screens keep them right after each change of their own.
export let peopleLoaded = false;
export let calendarMonth = firstOfMonth(new Date());

const weekdays = ['Lun', 'Mar', 'Mer', 'Jeu', 'Ven', 'Sam', 'Dim'];
const weekdayFormat = new Intl.DateTimeFormat('fr-BE', { weekday: 'long' });

function firstOfMonth(date) {
  return new Date(date.getFullYear(), date.getMonth(), 1);
}

export function loanStatus(loan, today = localDay()) {
  switch (loan.state) {
    case 'cancelled': return 'Annulé';
    case 'returned': return 'Rendu le ' + dateLabel(loan.returned_date);
    case 'late': return 'En retard';
    case 'reserved': return 'À venir';
    default: return 'En cours';
  }
}

export const isOpen = (loan) => !loan.cancelled && !loan.returned_date;

// A loan occupies the calendar up to its return once returned; while open, up to its planned end
// or, once that end is past, up to today: the item is still out, and no new loan of it can take
// those days.
function lastDay(loan, today) {
  if (loan.returned_date) return loan.returned_date;
  return loan.state === 'late' ? today : loan.end_date;
}

export function coversDay(loan, day, today = localDay()) {
  return !loan.cancelled && loan.start_date <= day && lastDay(loan, today) >= day;
}

// The list keeps every loan without its rules, signature and item snapshot: the one loan whose
// terms, PDF or mail are asked for is read whole.
export function fullLoan(id) {
  return call('get_loan', { id });
}

// People in French alphabetical order: accents after the plain letter, never after "Z"
// ("Elodie", "Élodie", "Emma"); the program lists them by their bytes.
const frenchOrder = new Intl.Collator('fr');
function byName(a, b) {
  return frenchOrder.compare(a.last_name, b.last_name) || frenchOrder.compare(a.first_name, b.first_name) ||
    frenchOrder.compare(a.section, b.section) || frenchOrder.compare(a.year, b.year);
}

export async function loadPeople() {
  const [studentList, loanList] = await Promise.all([call('list_students'), call('list_loan_summaries')]);
  students = studentList.sort(byName);
  setLoans(loanList);
  peopleLoaded = true;
  syncLoanReminders();
}

// ---- calendar and list ----------------------------------------------------------------------

export function renderCalendar() {
  const year = calendarMonth.getFullYear();
  const month = calendarMonth.getMonth();
  const monthName = monthLabel(calendarMonth);
  $('#month-title').textContent = monthName;
  const lead = (calendarMonth.getDay() + 6) % 7;
  const length = new Date(year, month + 1, 0).getDate();
  const today = localDay();
  const first = localDay(calendarMonth);
  const last = localDay(new Date(year, month, length));
  // The calendar counts the loans the list shows: those of the search and of the status filter.
  const [counts, lateCounts] = monthCounts(calendarLoans(), first, last, length, today);
  const cells = weekdays.map((name) => `<span class="weekday">${name}</span>`);
  for (let i = 0; i < lead; i++) cells.push('<span class="blank"></span>');
  for (let date = 1; date <= length; date++) {
    const day = localDay(new Date(year, month, date));
    const count = counts[date];
    const overdue = lateCounts[date] > 0;
    const classes = ['day'];
    if (day === today) classes.push('today');
    if (day === selectedDay) classes.push('chosen');
    if (count) classes.push('booked');
    if (overdue) classes.push('overdue');
    // The name read out is the cell's own text with the rest of the date around it, so that it
    // holds what is seen: "lundi 3 mars 2026, 1 prêt".
    const late = overdue ? '<span class="visually-hidden"> (retour en retard)</span>' : '';
    const line = count ? `<small>${count} prêt${count > 1 ? 's' : ''}${late}</small>` : '<span class="visually-hidden">aucun prêt</span>';
    const weekday = weekdayFormat.format(new Date(year, month, date, 12));
    const said = (day === today ? ', aujourd’hui' : '') + ', ';
    cells.push(`<button type="button" class="${classes.join(' ')}" data-day="${day}" aria-pressed="${day === selectedDay}">` +
      `<span class="visually-hidden">${esc(weekday)} </span><span>${date}</span>` +
      `<span class="visually-hidden"> ${esc(monthName)}${said}</span>${line}</button>`);
  }
  $('#calendar').innerHTML = cells.join('');
  renderLoans();
}

// For each day of the month from `first` to `last` (index 1 to `length`), how many of `shown` cover
// it and how many of those are overdue on it (open, past their planned end): each loan adds its
// span once, so a term of loans costs one pass, not one per day.
function monthCounts(shown, first, last, length, today) {
  const covering = new Array(length + 2).fill(0);
  const late = new Array(length + 2).fill(0);
  const dateOf = (day) => Number(day.slice(8, 10));
  for (const loan of shown) {
    if (loan.cancelled) continue;
    const from = loan.start_date < first ? first : loan.start_date;
    const until = lastDay(loan, today);
    const to = until > last ? last : until;
    if (from > to) continue;
    covering[dateOf(from)]++;
    covering[dateOf(to) + 1]--;
    if (loan.returned_date) continue;
    const overdueFrom = dayAfter(loan.end_date);
    const lateFrom = overdueFrom < from ? from : overdueFrom;
    if (lateFrom > to) continue;
    late[dateOf(lateFrom)]++;
    late[dateOf(to) + 1]--;
  }
  for (let date = 1; date <= length; date++) {
    covering[date] += covering[date - 1];
    late[date] += late[date - 1];
  }
  return [covering, late];
}

export function loanCard(loan, today) {
  const status = loanStatus(loan, today);
  const open = isOpen(loan);
  const parts = [`<article class="loan" data-id="${esc(loan.id)}"><div class="loan-head"><div class="loan-text">` +
    `<strong>${esc(loan.item_name)}</strong><span>${esc(loan.borrower)}</span>` +
    `<small>${esc(dateLabel(loan.start_date))} → ${esc(dateLabel(loan.end_date))}</small>${accessoryLine(loan.accessories)}</div>` +
    `<span class="badge status${status === 'En retard' ? ' late' : ''}">${esc(status)}</span></div>`, extensionList(loan),
    returnSummary(loan)];
  if (loan.state === 'late')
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
    if (loan.state !== 'reserved') parts.push('<button type="button" class="primary" data-action="return">Matériel rendu</button>');
    parts.push('<button type="button" class="danger" data-action="cancel">Annuler le prêt</button></div>');
    parts.push(extensionForm(loan));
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
    `<p>Signé par ${esc(loan.signer_name)} · ${esc(signed)}</p>${signatureSvg(loan.signature_json)}`;
}

function renderLoans() {
  renderOverdueBanner();
  $('#loan-day').textContent = selectedDay
    ? 'Prêts du ' + dateLabel(selectedDay)
    : 'Tous les prêts · les dates réservées restent visibles même si le retour est en retard.';
  drawLoanList();
}

export async function openLoansScreen() {
  show('loans');
  renderCalendar();
  try {
    await loadPeople();
    renderCalendar();
  } catch (error) {
    showFailure(error);
  }
}

export async function closeLoan(id, cancel) {
  if (!confirm(cancel ? 'Annuler ce prêt ?' : 'Confirmer le retour du matériel aujourd’hui ?')) return;
  try {
    const day = localDay();
    await call('close_loan', { id, day, cancel });
    const loan = loans.find((candidate) => candidate.id === id);
    // The screens take the change as the program now holds it; the loan closed goes with the
    // event, so that its item's card can show it before the statuses are read again.
    document.dispatchEvent(new CustomEvent('loans-changed', { detail: { closed: loan || null } }));
    message(cancel ? 'Prêt annulé.' : 'Retour enregistré.');
    // The closed loan is shown closed at once; reading every loan again at the scale of a
    // school year takes a few hundred milliseconds, which the list need not wait for. The
    // calendar and the list of a whole term follow the frame that shows the card's new line.
    if (loan) {
      if (cancel) loan.cancelled = true;
      else loan.returned_date = day;
      setLoans(loans.slice()); // a new list: the kept order is made again
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      renderCalendar();
    }
    await loadPeople();
    renderCalendar();
  } catch (error) {
    showFailure(error);
  }
}

export async function saveLoanPdfFrom(button, id) {
  button.disabled = true;
  try {
    await saveLoanPdf(id);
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
    return: () => openReturnCheck(id, button),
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
    const loan = await fullLoan(block.closest('.loan').dataset.id);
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
    setSelectedDay(null);
    renderCalendar();
  };
  $('#calendar').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button.day');
    if (!button) return;
    setSelectedDay(/** @type {HTMLElement} */ (button).dataset.day);
    renderCalendar();
  });
  $('#loan-list').addEventListener('click', loanAction);
  $('#loan-list').addEventListener('toggle', fillTerms, true);
}

bindLoans();

// For the tests, which draw any month.
export function setCalendarMonth(value) {
  calendarMonth = value;
}
