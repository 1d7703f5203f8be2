// Item page, loan side: the item's open loan with the loan card's own actions (return, cancel, PDF,
// mail), the lending button held while the item is out, and the item's history with its totals,
// kept right after every loan, return and cancellation.
import { accessoryLine } from './accessories.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, dayAfter } from './dates.js';
import { itemNow, serviceMarkup } from './item-service.js';
import { itemStatus } from './item-status.js';
import { extensionForm, extensionList } from './loan-extension.js';
import { closeLoan, isOpen, loadPeople, peopleLoaded, saveLoanPdfFrom } from './loans.js';
import { prepareLoanMail } from './mail.js';
import { showFailure } from './messages.js';
import { prepareOverdueMail } from './reminders.js';
import { openReturnCheck, returnSummary } from './return-check.js';
import { focusMainActionNext } from './scanner.js';
import { plural } from './plural.js';

// The item whose page is on screen (null before any), and the last history asked for: an
// answer for an earlier one is dropped.
let historyItem = null;
let historyRequest = 0;
// Older loans beyond these wait in a closed block: the page stays short for an item lent for years.
const recentLoans = 8;

// Lending waits for the return of an item out or late; a reservation to come leaves other days free.
function applyLending(item, out) {
  const button = $('#lend-item');
  const now = itemNow(item);
  if (button) /** @type {HTMLButtonElement} */ (button).disabled = !!now.archived || !!now.out_of_service || out;
}

// Fills the loan block and the history of the item page, from the statuses at hand at once,
// then from the item's history.
export async function showItemLoans(item) {
  historyItem = item;
  const state = itemStatus(item.id)?.state;
  applyLending(item, state === 'out' || state === 'late');
  const request = ++historyRequest;
  let history;
  try {
    history = await call('item_history', { id: item.id });
  } catch (error) {
    if (request === historyRequest) showFailure(error);
    return;
  }
  const block = $('#item-loan');
  if (request !== historyRequest || !block) return;
  const current = currentLoan(history);
  const out = !!current && (current.state === 'out' || current.state === 'late');
  applyLending(item, out);
  block.innerHTML = serviceMarkup(item, history) + (current ? currentLoanMarkup(current, history.today) : '');
  $('#item-history').innerHTML = historyMarkup(history);
  // After a scan, the step the item calls for: its return when it is out, else a loan.
  if (focusMainActionNext()) {
    const lend = $('#lend-item');
    /** @type {HTMLElement} */ (block.querySelector('[data-action="return"]') || (lend && !/** @type {HTMLButtonElement} */ (lend).disabled ? lend : null))?.focus();
  }
}

// The loan the item page puts first: the late or current one, else the nearest reservation.
function currentLoan(history) {
  const open = history.loans.filter(isOpen);
  const started = open.filter((loan) => loan.state === 'out' || loan.state === 'late');
  if (started.length) return started.find((loan) => loan.state === 'late') || started[0];
  return open.at(-1) || null; // newest first: the last one starts soonest
}

function currentLoanMarkup(loan, today) {
  const started = loan.state === 'out' || loan.state === 'late';
  const late = loan.state === 'late';
  const parts = [`<section id="current-loan" class="current-loan${late ? ' late' : ''}" data-id="${esc(loan.id)}" ` +
    'aria-labelledby="current-loan-title">' +
    `<h2 id="current-loan-title">${started ? 'Prêt en cours' : 'Réservation à venir'}</h2>` +
    `<p class="current-borrower">${esc(loan.borrower)}</p>` +
    `<p>Départ le ${esc(dateLabel(loan.start_date))} · Retour prévu le ${esc(dateLabel(loan.end_date))}</p>` +
    accessoryLine(loan.accessories)];
  if (late) parts.push(`<p class="late-line">En retard depuis le ${esc(dateLabel(dayAfter(loan.end_date)))}</p>`);
  parts.push(extensionList(loan));
  if (started) parts.push('<p class="hint">Nouveau prêt possible une fois le retour enregistré.</p>');
  parts.push('<div class="loan-actions">');
  if (started) parts.push('<button type="button" class="primary" data-action="return">Matériel rendu</button>');
  parts.push('<button type="button" class="danger" data-action="cancel">Annuler le prêt</button>' +
    '<button type="button" data-action="pdf">Enregistrer le bon de prêt PDF signé</button>' +
    '<button type="button" data-action="mail">Préparer l’e-mail de prêt</button>');
  if (late) parts.push('<button type="button" data-action="overdue">Relancer les professeurs par e-mail</button>');
  parts.push('</div>', extensionForm(loan), '</section>');
  return parts.join('');
}

// A past or open loan as the history reads it; the badge wording follows the loan list's.
function historyState(loan, today) {
  switch (loan.state) {
    case 'cancelled': return { text: 'Annulé', late: false };
    case 'returned': return { text: 'Rendu le ' + dateLabel(loan.returned_date), late: false };
    case 'late': return { text: 'En retard depuis le ' + dateLabel(dayAfter(loan.end_date)), late: true };
    case 'reserved': return { text: 'À venir', late: false };
    default: return { text: 'En cours', late: false };
  }
}

function historyEntry(loan, today) {
  const state = historyState(loan, today);
  const lateReturn = loan.returned_date && loan.returned_date > loan.end_date ? ' · rendu après la date prévue' : '';
  return `<li><div class="history-text"><span>${esc(loan.borrower)}</span>` +
    `<small>${esc(dateLabel(loan.start_date))} → ${esc(dateLabel(loan.end_date))}${lateReturn}</small>${extensionList(loan)}` +
    `${returnSummary(loan)}</div>` +
    `<span class="badge status${state.late ? ' late' : ''}">${esc(state.text)}</span></li>`;
}

function historyMarkup(history) {
  const totals = history.loan_count
    ? `${plural(history.loan_count, 'prêt')} · ${plural(history.days_out, 'jour')} de sortie · ` +
      `${plural(history.late_returns, 'retour')} en retard`
    : 'Aucun prêt';
  const parts = ['<h2 id="item-history-title">Historique</h2>', `<p class="history-totals">${esc(totals)}</p>`];
  const entries = history.loans.map((loan) => historyEntry(loan, history.today));
  if (!entries.length) parts.push('<p class="hint">Aucun prêt enregistré pour ce matériel.</p>');
  else parts.push(`<ol class="history-list">${entries.slice(0, recentLoans).join('')}</ol>`);
  if (entries.length > recentLoans)
    parts.push(`<details class="history-more"><summary>Afficher les ${entries.length - recentLoans} prêts plus anciens</summary>` +
      `<ol class="history-list">${entries.slice(recentLoans).join('')}</ol></details>`);
  return parts.join('');
}

// The mail drafts read the loan and the student from the loan screen's records.
async function withPeople(action) {
  try {
    if (!peopleLoaded) await loadPeople();
  } catch (error) {
    showFailure(error);
    return;
  }
  await action();
}

function currentLoanAction(event) {
  const button = event.target.closest('button[data-action]');
  const block = event.target.closest('#current-loan');
  if (!button || !block) return;
  const id = block.dataset.id;
  const actions = {
    return: () => openReturnCheck(id, button),
    cancel: () => closeLoan(id, true),
    pdf: () => saveLoanPdfFrom(button, id),
    mail: () => withPeople(() => prepareLoanMail(id)),
    overdue: () => withPeople(() => prepareOverdueMail(id)),
  };
  actions[button.dataset.action]();
}

function bindItemHistory() {
  $('#detail-content').addEventListener('click', currentLoanAction);
  document.addEventListener('loans-changed', () => {
    if (historyItem && !$('#detail').hidden && $('#item-history')) showItemLoans(historyItem);
  });
}

bindItemHistory();
