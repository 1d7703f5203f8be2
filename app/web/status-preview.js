// Browser preview of the desk commands (list_item_statuses, item_history, loan_availability), on
// the loans kept in local storage, under the program's rule: an open loan holds its item from its
// first day to the later of its planned end and today.
import { previewCommands } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { isOpen } from './loans.js';
import { storedJson, storedShapes } from './stored-values.js';

function storedLoans() {
  return storedJson(localStorage.getItem('lendra-preview-loans'), storedShapes.listOf(storedShapes.isRecord), [],
    { maxLength: Infinity });
}

const rank = { late: 0, out: 1, reserved: 2 };
function stateOf(loan, today) {
  if (loan.end_date < today) return 'late';
  if (loan.start_date > today) return 'reserved';
  return 'out';
}

function statuses() {
  const today = localDay();
  const byItem = new Map();
  const open = storedLoans().filter(isOpen).sort((a, b) => (a.start_date < b.start_date ? -1 : 1));
  for (const loan of open) {
    const status = { item_id: loan.item_id, state: stateOf(loan, today), loan_id: loan.id, borrower: loan.borrower,
      start_date: loan.start_date, end_date: loan.end_date };
    const kept = byItem.get(loan.item_id);
    if (!kept || rank[status.state] < rank[kept.state]) byItem.set(loan.item_id, status);
  }
  return { today, statuses: [...byItem.values()] };
}

function daysBetween(first, last) {
  const days = Math.round((Date.parse(last) - Date.parse(first)) / 86400000);
  return days >= 0 ? days + 1 : 0;
}

function history({ id }) {
  const today = localDay();
  const loans = storedLoans().filter((loan) => loan.item_id === id)
    .sort((a, b) => (a.start_date === b.start_date ? (a.id < b.id ? 1 : -1) : a.start_date < b.start_date ? 1 : -1));
  const counted = loans.filter((loan) => !loan.cancelled);
  return {
    today,
    loan_count: counted.length,
    days_out: counted.reduce((sum, loan) => sum + daysBetween(loan.start_date, loan.returned_date || today), 0),
    late_returns: counted.filter((loan) => loan.returned_date && loan.returned_date > loan.end_date).length,
    loans,
  };
}

function availability({ start_date: start, end_date: end }) {
  if (end < start) throw new Error('Le retour doit suivre le départ.');
  const today = localDay();
  const byItem = new Map();
  for (const loan of storedLoans().filter(isOpen)) {
    const pastEnd = loan.end_date < today;
    const heldUntil = pastEnd ? today : loan.end_date;
    if (loan.start_date > end || heldUntil < start) continue;
    const stillOut = pastEnd && start <= today;
    const message = stillOut
      ? `Pas encore rendu : prêté à ${loan.borrower}, retour prévu le ${dateLabel(loan.end_date)}.`
      : 'Ce matériel est déjà réservé sur cette période (dates incluses).';
    const kept = byItem.get(loan.item_id);
    if (!kept || (stillOut && !kept.still_out))
      byItem.set(loan.item_id, { item_id: loan.item_id, still_out: stillOut, loan_id: loan.id, borrower: loan.borrower,
        start_date: loan.start_date, end_date: loan.end_date, message });
  }
  return { today, conflicts: [...byItem.values()] };
}

previewCommands.list_item_statuses = statuses;
previewCommands.item_history = history;
previewCommands.loan_availability = availability;
