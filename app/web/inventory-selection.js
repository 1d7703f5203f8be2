// The inventory's selection mode: a click on a card ticks it instead of opening it, and the label
// buttons print the ticked items, or the whole filtered list when none is ticked.
import { items, visibleItems } from './app.js';
import { $ } from './dom.js';
import { openLabels } from './label-sheet.js';

let selecting = false;
const picked = new Set();

export const picking = () => selecting;

export function markPicked(elements) {
  for (const element of elements) {
    const on = selecting && picked.has(element.dataset.id);
    element.classList.toggle('picked', on);
    if (selecting) element.setAttribute('aria-pressed', String(on));
    else element.removeAttribute('aria-pressed');
  }
}

export function togglePicked(card) {
  const id = card.dataset.id;
  if (picked.has(id)) picked.delete(id);
  else picked.add(id);
  markPicked([card]);
  sayPicked();
}

function sayPicked() {
  const count = picked.size;
  $('#selection-count').textContent = selecting
    ? (count ? `${count} sélectionné${count > 1 ? 's' : ''}` : 'Clique les fiches à étiqueter.')
    : '';
}

// The items the label buttons print: the ticked ones still in the inventory, in the list's
// order, else those the filters and the search show.
export function pickedOrShown() {
  if (selecting && picked.size) return items.filter((item) => picked.has(item.id));
  return visibleItems();
}

// Ticks the given items in selection mode (the items just imported, for example).
export function pickItems(ids) {
  picked.clear();
  for (const id of ids) picked.add(id);
  setSelecting(true);
}

function setSelecting(on) {
  selecting = on;
  if (!on) picked.clear();
  const button = $('#select-mode');
  button.setAttribute('aria-pressed', String(on));
  button.classList.toggle('selected', on);
  $('#items').classList.toggle('selecting', on);
  markPicked(Array.from(document.querySelectorAll('#items button.item')));
  sayPicked();
}

function labelRunItems() {
  return pickedOrShown().map((item) => ({ id: item.id, name: item.name }));
}

$('#select-mode').onclick = () => setSelecting(!selecting);
$('#labels-sheet').onclick = () => openLabels(labelRunItems(), { kind: 'sheet' });
$('#labels-roll').onclick = () => openLabels(labelRunItems(), { kind: 'roll' });
