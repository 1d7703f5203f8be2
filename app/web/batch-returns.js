// "Retours en série": the labels of the equipment brought back are scanned one after another (a
// scanner that types, the webcam, or a code typed in the field); each open loan joins the list with
// its borrower, and one confirmation records every return for today, all or none.
import { show } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { scannedItem } from './label-search.js';
import { isOpen, loadPeople, openLoansScreen, peopleLoaded } from './loans.js';
import { message, messageOf, showFailure } from './messages.js';
import { deliberateActivation, scanWithCamera } from './scanner.js';
import { loans, setLoans } from './state.js';

// The same code read again this soon is the same label still in front of the reader.
const REPEAT_MS = 2000;
const pendingReturns = [];
let lastRead = { code: '', at: -Infinity };
let recording = false;

function returnsLine(text, failure = true) {
  const line = $('#returns-error');
  line.textContent = text;
  line.classList.toggle('note', !failure);
}

// The loan a scanned item is out on: the late one first, else the one under way.
function openLoanOf(itemId, today) {
  const out = loans.filter((loan) => loan.item_id === itemId && (loan.state === 'out' || loan.state === 'late'));
  return out.find((loan) => loan.state === 'late') || out[0] || null;
}

export function takeReturnScan(text) {
  const code = String(text ?? '').trim();
  if (!code) return;
  const now = performance.now();
  const repeated = code === lastRead.code && now - lastRead.at < REPEAT_MS;
  lastRead = { code, at: now };
  if (repeated) return;
  const item = scannedItem(code);
  if (!item) {
    returnsLine(`QR inconnu : ${code.length > 80 ? code.slice(0, 80) + '…' : code}.`);
    return;
  }
  const loan = openLoanOf(item.id, localDay());
  if (!loan) {
    returnsLine(`Aucun prêt en cours pour « ${item.name} ».`);
    return;
  }
  if (pendingReturns.some((entry) => entry.loan.id === loan.id)) {
    returnsLine(`« ${item.name} » est déjà dans la liste.`, false);
    return;
  }
  pendingReturns.push({ loan, item });
  returnsLine(`Ajouté : ${item.name} · ${loan.borrower}.`, false);
  drawReturns();
}

function drawReturns() {
  const today = localDay();
  const count = pendingReturns.length;
  $('#returns-count').textContent = `${count} prêt${count > 1 ? 's' : ''}`;
  $('#returns-list').innerHTML = pendingReturns.map(({ loan, item }) => {
    const late = loan.state === 'late' ? '<span class="badge late">En retard</span>' : '';
    return `<li data-id="${esc(loan.id)}"><div><strong>${esc(item.name)}</strong> ${late}` +
      `<span class="returns-borrower">${esc(loan.borrower)}</span>` +
      `<small>Départ le ${esc(dateLabel(loan.start_date))} · retour prévu le ${esc(dateLabel(loan.end_date))}</small></div>` +
      `<button type="button" data-remove="${esc(loan.id)}" aria-label="Retirer ${esc(item.name)} de la liste">Retirer</button></li>`;
  }).join('');
  const button = $('#returns-confirm');
  /** @type {HTMLButtonElement} */ (button).disabled = !count || recording;
  button.textContent = count ? `Enregistrer ${count} retour${count > 1 ? 's' : ''} aujourd’hui` : 'Enregistrer les retours';
}

async function openBatchReturns() {
  try {
    if (!peopleLoaded) await loadPeople();
  } catch (error) {
    showFailure(error);
    return;
  }
  pendingReturns.length = 0;
  lastRead = { code: '', at: -Infinity };
  returnsLine('');
  /** @type {HTMLInputElement} */ ($('#returns-code')).value = '';
  drawReturns();
  show('returns');
  $('#returns-code').focus();
}

async function recordReturns(event) {
  const count = pendingReturns.length;
  // A key that lands on the button at a scanner's pace is not the user's confirmation.
  if (!count || recording || !deliberateActivation(event)) return;
  if (!confirm(`Enregistrer aujourd’hui le retour de ${count} matériel${count > 1 ? 's' : ''} ?`)) return;
  recording = true;
  drawReturns();
  const day = localDay();
  try {
    await call('return_loans', { ids: pendingReturns.map((entry) => entry.loan.id), day });
    for (const { loan } of pendingReturns) {
      const kept = loans.find((candidate) => candidate.id === loan.id);
      if (kept) kept.returned_date = day;
    }
    setLoans(loans.slice());
    pendingReturns.length = 0;
    document.dispatchEvent(new CustomEvent('loans-changed', { detail: { closed: null } }));
    returnsLine(`${count} retour${count > 1 ? 's' : ''} enregistré${count > 1 ? 's' : ''}.`, false);
    message(`${count} retour${count > 1 ? 's' : ''} enregistré${count > 1 ? 's' : ''}.`);
  } catch (error) {
    // Nothing was recorded: the list stays for another try.
    returnsLine(messageOf(error));
  } finally {
    recording = false;
    drawReturns();
  }
}

function bindBatchReturns() {
  $('#open-batch-returns').onclick = openBatchReturns;
  $('#returns-back').onclick = () => openLoansScreen();
  $('#returns-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const field = $('#returns-code');
    takeReturnScan(/** @type {HTMLInputElement} */ (field).value);
    /** @type {HTMLInputElement} */ (field).value = '';
  });
  // The webcam reads one label a time: it opens again after each until it is cancelled.
  $('#returns-camera').onclick = async () => {
    for (;;) {
      const code = await scanWithCamera($('#returns-camera'));
      if (code === null || $('#returns').hidden) break;
      takeReturnScan(code);
    }
    $('#returns-camera').focus();
  };
  $('#returns-list').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button[data-remove]');
    if (!button) return;
    const index = pendingReturns.findIndex((entry) => entry.loan.id === /** @type {HTMLElement} */ (button).dataset.remove);
    if (index >= 0) pendingReturns.splice(index, 1);
    drawReturns();
    $('#returns-code').focus();
  });
  $('#returns-confirm').onclick = recordReturns;
}

bindBatchReturns();
