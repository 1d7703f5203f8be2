// Kits: several items lent to the same borrower for the same days under one acceptance and one
// signature. In the loan form, "Ajouter un autre matériel au prêt" puts the chosen item in the kit
// and frees the search for the next one; an item's usual kit ("Lot habituel") is offered when it is
// chosen, and a kit can be remembered as the usual kit of its first item. The loan document and the
// mail draft list every item of a kit.
import { items, refreshItem } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { loanItemPicker } from './item-picker.js';
import { fullLoan, loadPeople, peopleLoaded } from './loans.js';
import { messageOf } from './messages.js';
import { loans } from './state.js';
import { storedJson, storedShapes } from './stored-values.js';

const maxKit = 20;
let kit = []; // ids put in the kit, in order; the item the search holds comes after them
let changed = () => {};

const byId = (id) => items.find((item) => item.id === id);
const nameOf = (id) => byId(id)?.name || 'Matériel introuvable';
const chosenId = () => loanItemPicker.chosenItem()?.id || '';
const lendable = (item) => !!item && !item.archived && !item.out_of_service;

function usualKit(item) {
  return storedJson(item?.usual_kit, storedShapes.listOf(storedShapes.isText), []).filter((id) => id !== item.id);
}

// Every item of the loan: the kit, then the item the search holds.
function ids() {
  const all = [...kit];
  const chosen = chosenId();
  if (chosen && !all.includes(chosen)) all.push(chosen);
  return all;
}

function render() {
  const all = ids();
  const chosen = loanItemPicker.chosenItem();
  $('#loan-kit-add').hidden = !chosen || kit.includes(chosen.id) || all.length >= maxKit;
  const list = $('#loan-kit-list');
  list.hidden = $('#loan-kit-title').hidden = !kit.length;
  list.innerHTML = kit.map((id) => `<li><span>${esc(nameOf(id))}</span>` +
    `<button type="button" data-remove="${esc(id)}" aria-label="Retirer ${esc(nameOf(id))} du lot">Retirer</button></li>`).join('');
  const usual = usualKit(chosen).map(byId).filter(lendable);
  const line = $('#loan-usual-kit');
  line.hidden = !usual.length;
  line.textContent = usual.length ? `Lot habituel de « ${chosen.name} » : ${usual.map((item) => item.name).join(', ')}.` : '';
  $('#loan-usual-kit-add').hidden = !usual.length || usual.every((item) => all.includes(item.id));
  const remember = $('#loan-kit-remember');
  remember.hidden = all.length < 2;
  if (all.length >= 2) remember.textContent = `Mémoriser comme lot habituel de « ${nameOf(all[0])} »`;
}

// After a change of the kit: the search is free for the next item.
function update(next, focusSearch) {
  kit = next.slice(0, maxKit);
  loanItemPicker.reset();
  $('#loan-kit-status').textContent = '';
  render();
  changed();
  if (focusSearch) $('#loan-item-search').focus();
}

async function remember() {
  const all = ids();
  const status = $('#loan-kit-status');
  try {
    await call('set_usual_kit', { id: all[0], item_ids: all.slice(1) });
    await refreshItem(all[0], { samePhoto: true });
    status.textContent = `Lot habituel de « ${nameOf(all[0])} » enregistré : ${all.slice(1).map(nameOf).join(', ')}.`;
  } catch (error) {
    status.textContent = messageOf(error);
  }
}

function bind() {
  $('#loan-kit-add').onclick = () => update([...kit, chosenId()], true);
  $('#loan-usual-kit-add').onclick = () => {
    const chosen = loanItemPicker.chosenItem();
    const usual = usualKit(chosen).filter((id) => lendable(byId(id)));
    update([...new Set([...kit, chosen.id, ...usual])], true);
  };
  $('#loan-kit-remember').onclick = remember;
  $('#loan-kit-list').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button[data-remove]');
    if (button) update(kit.filter((id) => id !== /** @type {HTMLElement} */ (button).dataset.remove), true);
  });
}

export const loanKit = {
  reset() {
    kit = [];
    $('#loan-kit-status').textContent = '';
    render();
  },
  ids,
  // The records of the loan's items, as the inventory holds them.
  items: () => ids().map(byId).filter(Boolean),
  render,
  onChange(handler) {
    changed = handler;
  },
};

bind();

// The other loans of a loan's kit, whole (for its document): none for a loan of one item.
export async function kitLoans(loan) {
  if (!loan.group_id) return [];
  if (!peopleLoaded) await loadPeople();
  const mates = loans.filter((other) => other.group_id === loan.group_id && other.id !== loan.id);
  return Promise.all(mates.map((mate) => fullLoan(mate.id)));
}

// The names of every item of a loan's kit, the loan's own first (the loans must be read).
export function kitNames(loan) {
  const mates = loan.group_id ? loans.filter((other) => other.group_id === loan.group_id && other.id !== loan.id) : [];
  return [loan.item_name, ...mates.map((mate) => mate.item_name)];
}
