// Inventory cards and where each item stands: the card's markup with its status line ("Disponible",
// lent, late, reserved), the filters "Sortis" and "En retard", and the statuses kept right after
// every loan, return and cancellation.  Every screen that adds, returns or cancels a loan says so
// with a `loans-changed` event on the document; the cards then take the statuses afresh in one
// command (never one per card) and only the cards whose line changed are made again.
import { categories, icons, ownerBadge, pressIn, thumbSource } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, dayAfter, localDay } from './dates.js';
import { drawWindow, render } from './inventory-list.js';
import { isOpen, peopleLoaded } from './loans.js';
import { showFailure } from './messages.js';
import { loans } from './state.js';

// The open-loan status of each item with one, by item id; an item absent is available.
let statuses = new Map();
let statusRequest = 0;
// The loan filter: null (every item), 'out' (lent, late included) or 'late'.
let cardLoanFilter = null;

export function itemStatus(id) {
  return statuses.get(id) || null;
}

// Takes the statuses afresh (one command for the whole inventory). An answer that comes after a
// later request's is dropped; a failure is shown and keeps the statuses known.
export async function readStatuses() {
  const request = ++statusRequest;
  let answer;
  try {
    answer = await call('list_item_statuses');
  } catch (error) {
    showFailure(error);
    return;
  }
  if (request !== statusRequest) return;
  statuses = new Map(answer.statuses.map((status) => [status.item_id, status]));
  showFilterCounts();
}

export function passesLoanFilter(item) {
  if (!cardLoanFilter) return true;
  const state = statuses.get(item.id)?.state;
  return cardLoanFilter === 'late' ? state === 'late' : state === 'out' || state === 'late';
}

// The card's status line: its text and its kind (the class that gives its colour).
function statusLine(item) {
  const status = statuses.get(item.id);
  if (!status && item.out_of_service) return { kind: 'broken', text: 'Hors service' };
  if (!status) return { kind: 'available', text: 'Disponible' };
  if (status.state === 'late')
    return { kind: 'late', text: `En retard depuis le ${dateLabel(dayAfter(status.end_date))} · ${status.borrower}` };
  if (status.state === 'reserved') return { kind: 'reserved', text: `Réservé à partir du ${dateLabel(status.start_date)}` };
  return { kind: 'out', text: `Prêté à ${status.borrower} · retour le ${dateLabel(status.end_date)}` };
}

// The number printed on the item: its serial number, else the short id of its QR label.
function itemCode(item) {
  return item.serial ? 'N° ' + item.serial : 'Réf. ' + String(item.id).slice(0, 8).toUpperCase();
}

// What a card shows, as one text: a card is made again only when it changes.
export function cardKey(item) {
  const line = statusLine(item);
  return [item.name, item.owner, item.category, item.location, item.serial, item.archived ? 1 : 0, thumbSource(item),
    line.kind, line.text].join('\u0001');
}

export function cardMarkup(item) {
  const thumb = thumbSource(item)
    ? '<img class="thumb" alt="" decoding="async">'
    : `<span class="thumb glyph">${esc(icons[item.category] || '▣')}</span>`;
  const where = (item.archived ? 'Archivé · ' : '') + (item.location || categories[item.category] || '');
  const line = statusLine(item);
  return `<button type="button" class="item" data-id="${esc(item.id)}">${thumb}` +
    `<span class="item-text"><strong>${esc(item.name)}</strong>` +
    `<span class="item-meta">${ownerBadge(item)}<small>${esc(where)}</small><small class="item-code">${esc(itemCode(item))}</small></span>` +
    `<span class="item-status ${line.kind}">${esc(line.text)}</span></span>` +
    '<span class="arrow" aria-hidden="true">›</span></button>';
}

function showFilterCounts() {
  let out = 0;
  let late = 0;
  for (const status of statuses.values()) {
    if (status.state === 'late') late++;
    if (status.state !== 'reserved') out++;
  }
  $('#inventory-loan-filter [data-loans=out] .chip-count').textContent = String(out);
  $('#inventory-loan-filter [data-loans=late] .chip-count').textContent = String(late);
}

// Only the loan filter chooses cards by status: without it the cards listed stay the same and
// only the lines of those in the page are made again (a search over thousands of names costs
// more than the whole change).
// Where an item stands from the loans the page holds, as the program reckons it: its open loans
// by first day, a late one before a current one before the nearest reservation. Stands in only
// until the program's own answer comes.
const stateRank = { late: 0, out: 1, reserved: 2 };
function statusFromLoans(itemId, leaving, today) {
  let kept = null;
  const open = loans.filter((loan) => loan.item_id === itemId && loan.id !== leaving && isOpen(loan))
    .sort((a, b) => (a.start_date < b.start_date ? -1 : a.start_date > b.start_date ? 1 : 0));
  for (const loan of open) {
    const state = loan.state;
    if (!kept || stateRank[state] < stateRank[kept.state])
      kept = { item_id: itemId, state, loan_id: loan.id, borrower: loan.borrower, start_date: loan.start_date,
        end_date: loan.end_date };
  }
  return kept;
}

// A loan closed by this page shows on its item's card at once, reckoned from the loans the page
// holds; the statuses the program then gives confirm it.
async function loansChanged(event) {
  const closed = event?.detail?.closed;
  if (closed && peopleLoaded && statuses.get(closed.item_id)?.loan_id === closed.id) {
    const next = statusFromLoans(closed.item_id, closed.id, localDay());
    if (next) statuses.set(closed.item_id, next);
    else statuses.delete(closed.item_id);
    statusRequest++; // an answer asked before the change would bring the loan back
    showFilterCounts();
    redrawCards();
  }
  await readStatuses();
  redrawCards();
}

function redrawCards() {
  if (cardLoanFilter) render();
  else drawWindow();
}

function bindItemStatus() {
  $('#inventory-loan-filter').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button');
    if (!button) return;
    cardLoanFilter = cardLoanFilter === button.dataset.loans ? null : button.dataset.loans;
    pressIn($('#inventory-loan-filter'), (other) => other.dataset.loans === cardLoanFilter);
    render();
  });
  document.addEventListener('loans-changed', loansChanged);
  // A page left open overnight: a loan due yesterday is late this morning.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') loansChanged();
  });
}

bindItemStatus();
