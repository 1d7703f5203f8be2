// The loan form's item choice: a search field with a list of matching items (the combobox and
// listbox of the ARIA patterns, used by keyboard as by pointer), each shown with where it stands
// today and, once the form knows them, whether the chosen days leave it free. Items the days leave
// unavailable are named with the loan that holds them and cannot be chosen.
import { frenchLower, items, itemsVersion, owners } from './app.js';
import { $, esc } from './dom.js';
import { dateLabel } from './dates.js';
import { labelItemId, matchesShortId } from './label-search.js';

// A list of thousands of options costs more to lay out than a keystroke may: the list shows the
// first matches and says how many the search still hides.
const maxOptions = 60;
const pageStep = 10;

const field = () => $('#loan-item-search');
const value = () => $('#loan-item');
const list = () => $('#loan-item-options');

// Accents, case and the typographic apostrophe do not count: "camera" finds "Caméra".
const fold = (text) => frenchLower(text).normalize('NFD').replace(/\p{M}/gu, '').replace(/’/g, "'");

const ownerText = (item) => item.owner_name || owners[item.owner] || item.owner;
const itemLabel = (item) => item.name + ' · ' + ownerText(item);

// What a search is matched against, made again only when the inventory changed.
let indexVersion = -1;
let index = [];
function searchIndex() {
  if (indexVersion !== itemsVersion) {
    index = items.filter((item) => !item.archived)
      .map((item) => ({ item, text: fold([item.name, item.serial, ownerText(item)].join(' ')) }));
    indexVersion = itemsVersion;
  }
  return index;
}

let chosen = null; // the chosen item (its record when chosen), or null
let statuses = null; // Map item id -> { state, borrower, start_date, end_date }, null until known
let conflicts = null; // Map item id -> conflict for the form's days, null while the days are not judged
let today = '';
let shown = []; // the items of the open list, in order
let matchCount = 0;
let active = -1; // index in `shown` of the option the keyboard is on
/** @type {(id: string) => void} */
let changed = () => {};

function matches(query) {
  const wanted = query.trim();
  const rows = searchIndex();
  if (!wanted) return rows.map((row) => row.item);
  const scanned = labelItemId(wanted);
  if (scanned) return rows.filter((row) => row.item.id === scanned).map((row) => row.item);
  const words = fold(wanted).split(/\s+/);
  return rows.filter((row) => words.every((word) => row.text.includes(word)) || matchesShortId(row.item, wanted))
    .map((row) => row.item);
}

function statusText(item) {
  if (!statuses) return '';
  const status = statuses.get(item.id);
  if (!status) return item.out_of_service ? 'Hors service' : 'Disponible';
  if (status.state === 'late') return `En retard : prêté à ${status.borrower}, retour prévu le ${dateLabel(status.end_date)}`;
  if (status.state === 'reserved')
    return `Réservé par ${status.borrower} du ${dateLabel(status.start_date)} au ${dateLabel(status.end_date)}`;
  return `Prêté à ${status.borrower} jusqu’au ${dateLabel(status.end_date)}`;
}

// Why the form's days leave an item unavailable: who holds it, and which days.
function conflictText(conflict) {
  if (conflict.still_out)
    return `Indisponible sur ces dates : pas encore rendu par ${conflict.borrower}, retour prévu le ${dateLabel(conflict.end_date)}`;
  const held = conflict.start_date <= today ? `prêté à ${conflict.borrower}` : `réservé par ${conflict.borrower}`;
  return `Indisponible sur ces dates : ${held} du ${dateLabel(conflict.start_date)} au ${dateLabel(conflict.end_date)}`;
}

// An item out of service is never lent, whatever the days.
const brokenText = 'Hors service : à remettre en service avant de le prêter';
const unavailable = (item) => !!item.out_of_service || (!!conflicts && conflicts.has(item.id));
const optionId = (item) => 'loan-item-option-' + item.id;

function optionMarkup(item, position) {
  const status = statusText(item);
  const conflict = conflicts && conflicts.get(item.id);
  const state = statuses && statuses.get(item.id);
  const blocked = conflict ? conflictText(conflict) : item.out_of_service ? brokenText : '';
  return `<li role="option" id="${esc(optionId(item))}" data-id="${esc(item.id)}"` +
    ` aria-selected="${!!chosen && chosen.id === item.id}"${blocked ? ' aria-disabled="true"' : ''}` +
    ` class="${position === active ? 'active' : ''}">` +
    `<span class="option-name">${esc(itemLabel(item))}</span>` +
    (status ? `<small class="option-status ${esc(state ? state.state : 'free')}">${esc(status)}</small>` : '') +
    (blocked ? `<small class="option-conflict">${esc(blocked)}</small>` : '') + '</li>';
}

// The query the field holds: the chosen item's own label reads as no search, so that opening
// the list on a chosen item shows every item.
function query() {
  const text = /** @type {HTMLInputElement} */ (field()).value;
  return chosen && text === itemLabel(chosen) ? '' : text;
}

// Read out as the list changes: how many match, how many are hidden, and that the days, set
// further down the form, are what keeps some out of reach.
function countText(blocked) {
  if (!matchCount) return 'Aucun matériel ne correspond à cette recherche.';
  const found = `${matchCount} matériel(s) trouvé(s)`;
  const text = matchCount > shown.length ? `${found} : les ${shown.length} premiers sont affichés, précise la recherche.` : found + '.';
  return blocked ? `${text} ${blocked} indisponible(s) sur ces dates : change les dates pour les choisir.` : text;
}

function render() {
  const found = matches(query());
  const blocked = conflicts ? found.reduce((count, item) => count + (conflicts.has(item.id) ? 1 : 0), 0) : 0;
  matchCount = found.length;
  shown = found.slice(0, maxOptions);
  if (active >= shown.length) active = shown.length - 1;
  list().innerHTML = shown.map(optionMarkup).join('');
  list().hidden = false;
  field().setAttribute('aria-expanded', 'true');
  $('#loan-item-count').textContent = countText(blocked);
  showActive();
}

function showActive() {
  const option = active >= 0 ? list().children[active] : null;
  for (const other of list().querySelectorAll('.active')) if (other !== option) other.classList.remove('active');
  if (option) {
    option.classList.add('active');
    field().setAttribute('aria-activedescendant', option.id);
    option.scrollIntoView({ block: 'nearest' });
  } else {
    field().removeAttribute('aria-activedescendant');
  }
}

const isOpen = () => !list().hidden;

function close() {
  list().hidden = true;
  list().innerHTML = '';
  shown = [];
  active = -1;
  field().setAttribute('aria-expanded', 'false');
  field().removeAttribute('aria-activedescendant');
  $('#loan-item-count').textContent = '';
}

// Back to the chosen item's label: a search left without a choice changes nothing.
function restore() {
  /** @type {HTMLInputElement} */ (field()).value = chosen ? itemLabel(chosen) : '';
}

function choose(item) {
  if (!item || unavailable(item)) return false;
  const before = chosen ? chosen.id : '';
  chosen = item;
  /** @type {HTMLInputElement} */ (value()).value = item.id;
  close();
  restore();
  if (before !== item.id) changed(item.id);
  return true;
}

function moveActive(step) {
  if (!isOpen()) render();
  if (!shown.length) return;
  active = active < 0 ? (step > 0 ? 0 : shown.length - 1) : Math.min(shown.length - 1, Math.max(0, active + step));
  showActive();
}

function onKey(event) {
  switch (event.key) {
    case 'ArrowDown':
      event.preventDefault();
      if (event.altKey) render();
      else moveActive(1);
      break;
    case 'ArrowUp':
      event.preventDefault();
      moveActive(-1);
      break;
    case 'PageDown':
    case 'PageUp':
      if (!isOpen()) return;
      event.preventDefault();
      moveActive(event.key === 'PageDown' ? pageStep : -pageStep);
      break;
    case 'Enter':
      // Never submits the form: Enter in the search means "this one".
      event.preventDefault();
      if (isOpen() && active >= 0) choose(shown[active]);
      break;
    case 'Escape':
      if (isOpen() || /** @type {HTMLInputElement} */ (field()).value !== (chosen ? itemLabel(chosen) : '')) event.preventDefault();
      close();
      restore();
      break;
    case 'Tab':
      close();
      restore();
      break;
  }
}

function bind() {
  field().addEventListener('input', () => {
    active = -1;
    render();
  });
  field().addEventListener('keydown', onKey);
  field().addEventListener('click', () => (isOpen() ? close() : render()));
  field().addEventListener('blur', () => {
    close();
    restore();
  });
  // The field keeps the focus while an option is pressed, so the list stays open until chosen.
  list().addEventListener('mousedown', (event) => event.preventDefault());
  list().addEventListener('click', (event) => {
    const option = /** @type {Element} */ (event.target).closest('[role=option]');
    if (!option) return;
    const item = shown.find((candidate) => candidate.id === /** @type {HTMLElement} */ (option).dataset.id);
    if (!choose(item)) {
      active = shown.indexOf(item);
      showActive();
    }
  });
}

export const loanItemPicker = {
  // Sets the chosen item (an id, or nothing) without calling the change handler, and empties the search.
  reset(id) {
    const item = id ? searchIndex().find((row) => row.item.id === id) : null;
    chosen = item ? item.item : null;
    /** @type {HTMLInputElement} */ (value()).value = chosen ? chosen.id : '';
    statuses = null;
    conflicts = null;
    close();
    restore();
  },
  // The item as the inventory now holds it, or null.
  chosenItem: () => (chosen ? items.find((item) => item.id === chosen.id) || chosen : null),
  onChange(handler) {
    changed = handler;
  },
  // Where each item stands (`list_item_statuses`).
  setStatuses(answer) {
    statuses = new Map(answer.statuses.map((status) => [status.item_id, status]));
    today = answer.today;
    if (isOpen()) render();
  },
  // The items the form's days leave unavailable (`loan_availability`), or null when not judged.
  setConflicts(answer) {
    conflicts = answer ? new Map(answer.conflicts.map((conflict) => [conflict.item_id, conflict])) : null;
    if (answer) today = answer.today;
    if (isOpen()) render();
  },
};

bind();
