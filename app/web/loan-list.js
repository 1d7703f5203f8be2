// Loan list: the loans in the order a teacher works through them (late, current, upcoming, then the
// closed ones, newest first), the status filter with its counts, and the windowed list of cards.
import { frenchLower } from './app.js';
import { $, esc } from './dom.js';
import { localDay } from './dates.js';
import { coversDay, isOpen, loanCard, renderCalendar } from './loans.js';
import { loans, selectedDay, setSelectedDay } from './state.js';

// The status filter: 'all' or one group.
let loanFilter = 'all';
const groupRank = { late: 0, current: 1, upcoming: 2, closed: 3 };

export function loanGroup(loan, today) {
  if (!isOpen(loan)) return 'closed';
  if (loan.state === 'late') return 'late';
  if (loan.state === 'reserved') return 'upcoming';
  return 'current';
}

// Within a group: the longest overdue first, then what comes back soonest, then what leaves
// soonest; closed loans by the day they ended, the latest first.
function groupOrder(a, b) {
  const [x, y] = [a.loan, b.loan];
  if (a.group === 'closed') {
    const ended = (y.returned_date || y.end_date).localeCompare(x.returned_date || x.end_date);
    return ended || y.start_date.localeCompare(x.start_date) || x.id.localeCompare(y.id);
  }
  const key = a.group === 'upcoming' ? 'start_date' : 'end_date';
  return x[key].localeCompare(y[key]) || x.start_date.localeCompare(y.start_date) || x.id.localeCompare(y.id);
}

// The order changes only with the records or the day: kept for both, so that a keystroke or a
// filter only filters.
let ordered = { source: null, today: '', entries: [] };
function orderedEntries(today) {
  if (ordered.source !== loans || ordered.today !== today) {
    const entries = loans.map((loan) => ({ loan, group: loanGroup(loan, today), haystack: null }));
    entries.sort((a, b) => groupRank[a.group] - groupRank[b.group] || groupOrder(a, b));
    ordered = { source: loans, today, entries };
    matched = { entries: null, search: '' };
  }
  return ordered.entries;
}

// French lower-casing costs about 20 µs a call: each loan's search text is made once per load.
let matched = { entries: null, search: '' };
function searchedEntries(today) {
  const entries = orderedEntries(today);
  const search = frenchLower(/** @type {HTMLInputElement} */ ($('#loan-search')).value);
  if (matched.entries && matched.search === search) return matched.entries;
  const found = search ? entries.filter((entry) => {
    if (entry.haystack === null) entry.haystack = frenchLower(entry.loan.item_name + ' ' + entry.loan.borrower);
    return entry.haystack.includes(search);
  }) : entries;
  matched = { entries: found, search };
  return found;
}

const inFilter = (entry) => loanFilter === 'all' || entry.group === loanFilter;

// The loans the calendar counts: those the list shows on any day.
export function calendarLoans() {
  const entries = searchedEntries(localDay());
  return (loanFilter === 'all' ? entries : entries.filter(inFilter)).map((entry) => entry.loan);
}

// ---- status filter --------------------------------------------------------------------------

// Each button counts the loans it would show: those of the search and of the chosen day.
function showCounts(entries) {
  const counts = { all: entries.length, late: 0, current: 0, upcoming: 0, closed: 0 };
  for (const entry of entries) counts[entry.group]++;
  for (const button of $('#loan-filter').querySelectorAll('button')) {
    const count = String(counts[button.dataset.group]);
    const shown = button.querySelector('.chip-count');
    if (shown.textContent !== count) shown.textContent = count;
  }
}

function pressFilter() {
  for (const button of $('#loan-filter').querySelectorAll('button')) {
    const pressed = button.dataset.group === loanFilter;
    button.classList.toggle('selected', pressed);
    button.setAttribute('aria-pressed', String(pressed));
  }
}

function chooseFilter(group) {
  loanFilter = group;
  pressFilter();
  renderCalendar();
  // From deep in a long list, a shorter one would leave the screen empty: back to its head.
  if ($('#loan-day').getBoundingClientRect().top < 0) scrollToList();
}

// The buttons stick under the header once the list is scrolled: the line just above them is
// what has a place of its own in the page.
function scrollToList() {
  $('#loan-day').scrollIntoView({ block: 'start' });
}

// The loans behind a figure of another screen: those whose item or borrower holds `search`, in one
// status group ('all', 'late', 'current', 'upcoming', 'closed'), on every day.
export function showLoansFor(search, group = 'all') {
  /** @type {HTMLInputElement} */ ($('#loan-search')).value = search;
  setSelectedDay(null);
  loanFilter = group;
  pressFilter();
  renderCalendar();
  scrollToList();
}

// The overdue banner's way to the late loans: the whole late list, whatever was searched, in view.
export function showLateLoans() {
  /** @type {HTMLInputElement} */ ($('#loan-search')).value = '';
  setSelectedDay(null);
  loanFilter = 'late';
  pressFilter();
  renderCalendar();
  scrollToList();
  $('#loan-filter [data-group=late]').focus({ preventScroll: true });
}

// ---- the windowed list ----------------------------------------------------------------------

// Only the cards near the screen are in the page, as in the inventory: a term's thousands of loans
// then cost the layout of a few screens at each keystroke. Cards differ in height (a late loan has
// one more button, an open one its closing buttons, an opened block its rules), so each card's
// height is measured once drawn and the others are estimated from the drawn ones of their group;
// the list keeps the height of the rows it does not draw as padding above and below.
const loanCards = new Map(); // id -> { markup, element }
const heights = new Map(); // id -> { height, group } measured at `measuredWidth`
const groupHeights = { late: [0, 0], current: [0, 0], upcoming: [0, 0], closed: [0, 0] }; // [sum, count]
let measuredWidth = 0;
let shownEntries = [];
let drawnToday = '';
const cardGap = 10; // the list's row gap, in the style sheet

function estimate(entry) {
  const known = heights.get(entry.loan.id);
  if (known && known.group === entry.group) return known.height;
  const [sum, count] = groupHeights[entry.group];
  return count ? sum / count : 160;
}

function noteHeight(entry, height) {
  const known = heights.get(entry.loan.id);
  if (known && known.group === entry.group && known.height === height) return false;
  if (known) {
    groupHeights[known.group][0] -= known.height;
    groupHeights[known.group][1]--;
  }
  groupHeights[entry.group][0] += height;
  groupHeights[entry.group][1]++;
  heights.set(entry.loan.id, { height, group: entry.group });
  return true;
}

export function drawLoanList() {
  const today = localDay();
  const searched = searchedEntries(today);
  const onDay = selectedDay ? searched.filter((entry) => coversDay(entry.loan, selectedDay, today)) : searched;
  showCounts(onDay);
  shownEntries = loanFilter === 'all' ? onDay : onDay.filter(inFilter);
  drawnToday = today;
  const list = $('#loan-list');
  if (shownEntries.length) {
    if (list.querySelector('.empty')) list.textContent = '';
    drawLoanWindow();
    return;
  }
  for (const id of [...loanCards.keys()]) dropLoanCard(id);
  list.style.padding = '';
  const hint = loanFilter === 'all' && !/** @type {HTMLInputElement} */ ($('#loan-search')).value
    ? 'Choisis un matériel et un emprunteur pour créer un prêt.'
    : 'Choisis un autre état ou modifie la recherche.';
  list.innerHTML = '<div class="empty"><span class="empty-glyph">▦</span>' +
    `<h3>Aucun prêt sur cette période</h3><p>${esc(hint)}</p></div>`;
}

// Puts in the list the cards of `shownEntries` that lie within a screen above and below the one
// shown, then measures them; draws once more when a measure moved the rows.
function drawLoanWindow(again = true) {
  const list = $('#loan-list');
  if ($('#loans').hidden || !shownEntries.length || list.querySelector('.empty')) return;
  if (list.clientWidth !== measuredWidth) {
    measuredWidth = list.clientWidth;
    heights.clear();
    for (const sums of Object.values(groupHeights)) sums.fill(0);
  }
  const top = list.getBoundingClientRect().top;
  const reach = window.innerHeight;
  const from = -reach - top;
  const to = 2 * reach - top;
  let offset = 0;
  let first = -1;
  let end = shownEntries.length;
  let before = 0;
  let after = 0;
  for (let i = 0; i < shownEntries.length; i++) {
    const pitch = estimate(shownEntries[i]) + cardGap;
    if (first < 0 && offset + pitch > from) {
      first = i;
      before = offset;
    }
    if (first >= 0 && end === shownEntries.length && offset >= to) end = i;
    if (i >= end) after += pitch;
    offset += pitch;
  }
  if (first < 0) first = Math.max(0, shownEntries.length - 1);
  end = Math.max(end, first + 1);
  const inWindow = shownEntries.slice(first, end);
  const wanted = new Set(inWindow.map((entry) => entry.loan.id));
  for (const id of [...loanCards.keys()]) if (!wanted.has(id)) dropLoanCard(id);
  makeLoanCards(inWindow, drawnToday);
  placeLoanCards(list, inWindow.map((entry) => loanCards.get(entry.loan.id).element));
  list.style.paddingTop = before + 'px';
  list.style.paddingBottom = after + 'px';
  let moved = false;
  for (const entry of inWindow)
    moved = noteHeight(entry, loanCards.get(entry.loan.id).element.getBoundingClientRect().height) || moved;
  if (moved && again) drawLoanWindow(false);
}

// Cards are kept by loan and made again only when what they show changes: an opened block of
// rules or a lender half typed stays as it is while the list moves.
function makeLoanCards(entries, today) {
  const missing = [];
  for (const entry of entries) {
    const markup = loanCard(entry.loan, today);
    if (loanCards.get(entry.loan.id)?.markup !== markup) missing.push([entry.loan.id, markup]);
  }
  if (!missing.length) return;
  const template = document.createElement('template');
  template.innerHTML = missing.map(([, markup]) => markup).join('');
  const made = Array.from(template.content.children);
  missing.forEach(([id, markup], index) => {
    dropLoanCard(id);
    loanCards.set(id, { markup, element: made[index] });
    cardResizes.observe(made[index]);
  });
}

function dropLoanCard(id) {
  const old = loanCards.get(id);
  if (!old) return;
  cardResizes.unobserve(old.element);
  old.element.remove();
  loanCards.delete(id);
}

// Makes `elements` the children of `list` in this order, moving only what differs.
function placeLoanCards(list, elements) {
  const wanted = new Set(elements);
  for (const child of [...list.children]) if (!wanted.has(child)) child.remove();
  let cursor = list.firstElementChild;
  for (const element of elements) {
    if (cursor === element) cursor = cursor.nextElementSibling;
    else list.insertBefore(element, cursor);
  }
}

// A card grows when its rules or its lender form open: the rows below move with the next frame.
let resizeFrame = 0;
const cardResizes = new ResizeObserver(() => {
  if (resizeFrame) return;
  resizeFrame = requestAnimationFrame(() => {
    resizeFrame = 0;
    drawLoanWindow();
  });
});

// ---- start ----------------------------------------------------------------------------------

function bindLoanList() {
  $('#loan-filter').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button[data-group]');
    if (button) chooseFilter(/** @type {HTMLElement} */ (button).dataset.group);
  });
  window.addEventListener('scroll', () => drawLoanWindow(), { passive: true });
  window.addEventListener('resize', () => drawLoanWindow());
}

bindLoanList();
