// Extending a loan: "Prolonger" on an open loan (its card on the loan screen and the item page)
// moves the planned return to a later day, as the program allows it (never over another open loan
// of the item); each extension stays listed with its days and time, on the card, in the history and
// in the loan document. The signature given at departure stays.
import { esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, dateTimeText, dayAfter } from './dates.js';
import { loadPeople, renderCalendar } from './loans.js';
import { message, messageOf } from './messages.js';
import { storedJson, storedShapes } from './stored-values.js';

// The extensions a loan keeps, oldest first: [{ from, to, at }].
export function loanExtensions(loan) {
  const entry = (value) => storedShapes.isRecord(value) && typeof value.to === 'string';
  return storedJson(loan?.extensions, storedShapes.listOf(entry), []);
}

export function extensionText(entry) {
  return `Prolongé le ${dateTimeText(entry.at)} : retour du ${dateLabel(entry.from)} reporté au ${dateLabel(entry.to)}`;
}

export function extensionList(loan) {
  const list = loanExtensions(loan);
  if (!list.length) return '';
  return `<ul class="loan-extensions">${list.map((entry) => `<li>${esc(extensionText(entry))}</li>`).join('')}</ul>`;
}

// The form under an open loan: a day after its planned return.
export function extensionForm(loan) {
  const first = dayAfter(loan.end_date);
  return `<details class="loan-extend"><summary>Prolonger</summary>` +
    `<form class="extend-form" data-id="${esc(loan.id)}" novalidate>` +
    `<label>Nouvelle date de retour<input type="date" name="extend-to" min="${esc(first)}" value="${esc(first)}" required></label>` +
    '<p class="error" role="alert"></p>' +
    '<button type="submit" class="full">Prolonger jusqu’à cette date</button></form></details>';
}

async function extendLoan(form) {
  const button = form.querySelector('button[type=submit]');
  const line = form.querySelector('.error');
  const to = form.elements['extend-to'].value;
  if (!to) {
    line.textContent = 'Choisis la nouvelle date de retour.';
    form.elements['extend-to'].focus();
    return;
  }
  button.disabled = true;
  line.textContent = '';
  try {
    await call('extend_loan', { id: form.dataset.id, end_date: to });
    await loadPeople();
    document.dispatchEvent(new CustomEvent('loans-changed', { detail: { closed: null } }));
    renderCalendar();
    message(`Prêt prolongé jusqu’au ${dateLabel(to)}.`);
  } catch (error) {
    line.textContent = messageOf(error);
    form.elements['extend-to'].focus();
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

document.addEventListener('submit', (event) => {
  const form = /** @type {Element} */ (event.target).closest('form.extend-form');
  if (!form) return;
  event.preventDefault();
  extendLoan(form);
});
