// Inventory list: the cards of the items that pass the filters, only those near the screen in the
// page, kept by item and made again only when what they show changes.
import { detail, items, thumbSource, visibleItems } from './app.js';
import { $, esc } from './dom.js';
import { markPicked, picking, togglePicked } from './inventory-selection.js';
import { cardKey, cardMarkup } from './item-status.js';

// Only the cards near the screen are in the page: a list of thousands then costs the style,
// layout and images of a few screens, at start, at each keystroke and after each change. The
// list keeps the height of all its rows with padding above and below the drawn ones, so the
// scroll bar and the position are those of the whole list. Every row has the height of the
// tallest card (`grid-auto-rows: 1fr`), which makes a row's place a product.
//
// Cards in the page are kept by item and made again only when what they show changes, so that
// a keystroke or a change of one item moves existing cards instead of drawing them anew.
const cards = new Map();
let shownItems = [];
let rowPitch = 0; // a card's height and the gap under it, measured once a card is laid out
const thumbWatcher = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    thumbWatcher.unobserve(entry.target);
    const image = /** @type {HTMLImageElement} */ (entry.target.querySelector('img.thumb'));
    if (image) image.src = image.dataset.src;
  }
}, { rootMargin: '300px 0px' });

// Makes the cards of `missing` in one pass of the HTML parser. Image addresses are set as
// properties when the card nears the screen: preview photos are megabytes of data URL.
function makeCards(missing) {
  if (!missing.length) return;
  const template = document.createElement('template');
  template.innerHTML = missing.map(cardMarkup).join('');
  const made = Array.from(template.content.children);
  missing.forEach((item, index) => {
    dropCard(item.id);
    const element = made[index];
    const image = /** @type {HTMLImageElement} */ (element.querySelector('img.thumb'));
    if (image) {
      image.dataset.src = thumbSource(item);
      thumbWatcher.observe(element);
    }
    cards.set(item.id, { key: cardKey(item), element });
  });
}

function dropCard(id) {
  const old = cards.get(id);
  if (!old) return;
  thumbWatcher.unobserve(old.element);
  cards.delete(id);
}

export function render() {
  shownItems = visibleItems();
  $('#count').textContent = shownItems.length + ' objet' + (shownItems.length > 1 ? 's' : '');
  const list = $('#items');
  if (!shownItems.length) {
    const [title, text] = items.length
      ? ['Aucun résultat', 'Modifie les filtres ou la recherche.']
      : ['Ton inventaire commence ici', 'Ajoute un premier appareil, son propriétaire et sa photo. Les données restent sur cet appareil.'];
    for (const id of [...cards.keys()]) dropCard(id);
    list.style.padding = '';
    list.innerHTML = `<div class="empty"><span class="empty-glyph">▣</span><h3>${esc(title)}</h3><p>${esc(text)}</p></div>`;
    return;
  }
  drawWindow();
}

// Puts in the list the rows of `shownItems` that lie within a screen above and below the one
// shown. Waits, while the inventory is hidden, for it to show again.
export function drawWindow(remeasure = true) {
  const list = $('#items');
  if ($('#inventory').hidden || !shownItems.length) return;
  const columns = getComputedStyle(list).gridTemplateColumns.split(' ').length;
  const rows = Math.ceil(shownItems.length / columns);
  const pitch = rowPitch || 100;
  const top = list.getBoundingClientRect().top;
  const reach = window.innerHeight;
  const first = Math.min(rows - 1, Math.max(0, Math.floor((-reach - top) / pitch)));
  const end = Math.min(rows, Math.max(first + 1, Math.ceil((2 * reach - top) / pitch)));
  const inWindow = shownItems.slice(first * columns, end * columns);
  const wanted = new Set(inWindow.map((item) => item.id));
  for (const id of [...cards.keys()]) if (!wanted.has(id)) dropCard(id);
  makeCards(inWindow.filter((item) => cards.get(item.id)?.key !== cardKey(item)));
  placeCards(list, inWindow.map((item) => cards.get(item.id).element));
  markPicked(inWindow.map((item) => cards.get(item.id).element));
  list.style.paddingTop = first * pitch + 'px';
  list.style.paddingBottom = (rows - end) * pitch + 'px';
  const gap = parseFloat(getComputedStyle(list).rowGap) || 0; // 'normal' when no gap is set
  const measured = list.firstElementChild.getBoundingClientRect().height + gap;
  if (remeasure && Math.abs(measured - rowPitch) > 0.01) {
    rowPitch = measured;
    drawWindow(false);
  }
}

// Makes `elements` the children of `list` in this order, removing and inserting only what
// differs: one changed card then costs the style and layout of one card, not of the window.
function placeCards(list, elements) {
  const wanted = new Set(elements);
  let cursor = list.firstChild;
  const removeCursor = () => {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  };
  for (const element of elements) {
    while (cursor && !wanted.has(cursor)) removeCursor();
    if (cursor === element) cursor = cursor.nextSibling;
    else list.insertBefore(element, cursor);
  }
  while (cursor) removeCursor();
}

function bindInventoryList() {
  $('#search').addEventListener('input', render);
  window.addEventListener('scroll', () => drawWindow(), { passive: true });
  window.addEventListener('resize', () => drawWindow());
  $('#items').addEventListener('click', (event) => {
    const card = /** @type {Element} */ (event.target).closest('button.item');
    if (!card) return;
    if (picking()) togglePicked(card);
    else detail(/** @type {HTMLElement} */ (card).dataset.id);
  });
}

bindInventoryList();
