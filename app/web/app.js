// Page shell and inventory screens: navigation, the command caller and the preview's table of
// stand-ins, the item list with its filters, the item form and the detail page with its label.
import { $, esc } from './dom.js';
import { call, native, previewCommands } from './commands.js';
import { accessoryFact } from './accessories.js';
import { previewAdmin, withAdminPassword } from './admin.js';
import { checkImageFile } from './image-header.js';
import { drawWindow, render } from './inventory-list.js';
import { showItemLoans } from './item-history.js';
import { passesLoanFilter, readStatuses } from './item-status.js';
import { saveLabelPdf } from './label-pdf.js';
import { labelItemId, matchesShortId } from './label-search.js';
import { openLabels } from './label-sheet.js';
import { openLoan } from './loan-form.js';
import { message, messageOf, showFailure } from './messages.js';
import { printScreen } from './print.js';
import { bindSerialEditor, resetSerialPhoto, serialEditor } from './serial-ocr.js';
import { busy, photo, serialPhoto, setBusy, setPhoto, setSerialPhoto } from './state.js';
import { storedJson, storedShapes } from './stored-values.js';
import { setFirstLoader } from './start.js';

export const categories = {
  camera: 'Caméra / prise de vues',
  light: 'Éclairage',
  display: 'Diffusion TV / projection',
  sound: 'Son',
  computer: 'Informatique',
};
export const icons = { camera: '▣', light: '☀', display: '▤', sound: '≋', computer: '▱' };
export const owners = { school: 'École', personal: 'Personnel', association: 'ASBL', other: 'Autre' };
const sections = ['inventory', 'editor', 'detail', 'loans', 'students', 'loan-editor', 'mail-settings', 'mail-draft', 'backup', 'labels', 'returns',
  'import', 'stats'];

export let items = [];
let inventoryState = 'active';
let ownerFilter = 'all';
let categoryFilter = null;
let editingId = null;

const previewKey = 'lendra-preview';
const nativeOnlyQr = 'Le vrai code QR est disponible uniquement dans l’application native.';

// The preview's records, kept by the browser within its own storage quota.
function previewRecords(key) {
  return storedJson(localStorage.getItem(key), storedShapes.listOf(storedShapes.isRecord), [], { maxLength: Infinity });
}

function previewItems() {
  return previewRecords(previewKey);
}

function previewLoansOf(id) {
  return previewRecords('lendra-preview-loans').filter((loan) => loan.item_id === id);
}

// The item commands of the browser preview, on the array kept in local storage.
async function previewCall(name, args) {
  const stored = previewItems();
  const save = () => localStorage.setItem(previewKey, JSON.stringify(stored));
  const find = () => {
    const index = stored.findIndex((item) => item.id === args.id);
    if (index < 0) throw new Error('Matériel introuvable.');
    return index;
  };
  switch (name) {
    case 'list_items':
      return stored;
    case 'add_item': {
      const id = crypto.randomUUID();
      stored.unshift({ ...args.item, archived: false, id });
      save();
      return id;
    }
    case 'update_item': {
      const index = find();
      Object.assign(stored[index], args.item);
      save();
      return null;
    }
    case 'update_serial': {
      const index = find();
      stored[index].serial = args.serial;
      if (typeof args.serialPhoto === 'string' && args.serialPhoto) stored[index].serial_photo = args.serialPhoto;
      save();
      return null;
    }
    case 'archive_item': {
      const index = find();
      if (args.archived && previewLoansOf(args.id).some((loan) => !loan.cancelled && !loan.returned_date))
        throw new Error('Clôture le prêt avant archivage.');
      stored[index].archived = !!args.archived;
      save();
      return null;
    }
    case 'delete_item': {
      await previewAdmin('delete_item', args);
      const index = find();
      if (previewLoansOf(args.id).length) throw new Error('Historique existant : utilise Archiver.');
      stored.splice(index, 1);
      save();
      return null;
    }
  }
}
for (const name of ['list_items', 'add_item', 'update_item', 'update_serial', 'archive_item', 'delete_item'])
  previewCommands[name] = (args) => previewCall(name, args);
previewCommands.item_qr = () => { throw new Error(nativeOnlyQr); };
previewCommands.label_codes = () => { throw new Error(nativeOnlyQr); };

// ---- navigation -----------------------------------------------------------------------------

export function show(name) {
  for (const section of sections) {
    const element = document.getElementById(section);
    if (element) element.hidden = section !== name;
  }
  let active = '#nav-inventory';
  if (name === 'students') active = '#nav-students';
  else if (['loans', 'loan-editor', 'mail-settings', 'mail-draft', 'returns'].includes(name)) active = '#nav-loans';
  else if (name === 'editor') active = '#nav-new';
  for (const button of document.querySelectorAll('.bottom-nav button')) button.classList.toggle('active', button.matches(active));
  window.scrollTo(0, 0);
  if (name === 'inventory') drawWindow();
  focusHeading(document.getElementById(name));
}

// A screen change takes the focus to the new screen's heading, so that keyboard and screen-reader
// users start there and not on the page's body. It waits for the code that called `show` to
// finish: some screens (the item page) write their heading just after, and a caller that focuses
// a field of the new screen itself (the home shortcut to the loan search) keeps that focus.
function focusHeading(section) {
  if (!section) return;
  queueMicrotask(() => {
    if (section.hidden) return;
    const focused = document.activeElement;
    if (focused && focused !== document.body && section.contains(focused)) return;
    const heading = section.querySelector('h1');
    if (!heading) return;
    heading.tabIndex = -1;
    heading.focus({ preventScroll: true });
  });
}

// ---- list -----------------------------------------------------------------------------------

// Inside the program `items` holds the list without the photos' bytes (`list_item_summaries`):
// the cards show small images fetched by address, only when they come near the screen, and the
// form and the detail page ask for the one item they show. The browser preview keeps whole items.
//
// An image address carries a version that the page changes whenever it takes fresh data for an
// item (a full load, or the item's own refresh after a change): the engine keeps images by
// address, and a stored photo never says when it changed.
const pageSalt = Date.now().toString(36);
let loadGeneration = 0;
let itemEdits = 0;
const photoVersions = new Map();
// Counts the changes of `items`. Screens that build something from the whole list hear of each
// change through an `itemschange` event on the document.
export let itemsVersion = 0;
function itemsChanged() {
  itemsVersion++;
  document.dispatchEvent(new Event('itemschange'));
}

// The items and where each stands are read side by side: the cards show both.
export async function load() {
  const [fresh] = await Promise.all([native ? call('list_item_summaries') : call('list_items'), readStatuses()]);
  items = fresh;
  itemsChanged();
  loadGeneration++;
  photoVersions.clear();
  render();
}

// Takes the one item `id` afresh after a change (gone when it was deleted) and redraws; the rest
// of the list stays as it is. Falls back to a full load when the item cannot be read. With
// `samePhoto` (an archive, a serial number) the card keeps the image it has: a card that shows
// the same thing stays as drawn.
export async function refreshItem(id, { samePhoto = false } = {}) {
  if (!native) {
    items = await call('list_items');
    itemsChanged();
    render();
    return;
  }
  let fresh;
  try {
    fresh = await call('list_item_summaries', { id });
  } catch (error) {
    await load();
    return;
  }
  const index = items.findIndex((item) => item.id === id);
  if (!samePhoto) photoVersions.set(id, loadGeneration + '.' + ++itemEdits);
  if (fresh.length && index >= 0) items[index] = fresh[0];
  else if (fresh.length) items.unshift(fresh[0]); // new: the newest comes first
  else if (index >= 0) items.splice(index, 1);
  itemsChanged();
  render();
}

// The address of a card's image, or '' when the item has no photo.
export function thumbSource(item) {
  if (!native) return item.photo || '';
  if (!item.photo_bytes) return '';
  const version = photoVersions.get(item.id) || String(loadGeneration);
  return `.photos/${encodeURIComponent(item.id)}/thumb?v=${pageSalt}.${version}`;
}

// The whole item with its photos: asked for inside the program, at hand in the preview. A
// failure is shown in the status line and gives null.
async function fullItem(id) {
  if (!native) return items.find((candidate) => candidate.id === id);
  try {
    return await call('get_item', { id });
  } catch (error) {
    showFailure(error);
    return null;
  }
}

export function frenchLower(text) {
  return String(text || '').toLocaleLowerCase('fr');
}

export function visibleItems() {
  const search = frenchLower(/** @type {HTMLInputElement} */ ($('#search')).value);
  return items.filter((item) => {
    if (inventoryState === 'active' && item.archived) return false;
    if (inventoryState === 'archived' && !item.archived) return false;
    if (ownerFilter !== 'all' && item.owner !== ownerFilter) return false;
    if (categoryFilter && item.category !== categoryFilter) return false;
    if (!passesLoanFilter(item)) return false;
    if (!search) return true;
    if (matchesShortId(item, search) || labelItemId(search) === item.id) return true;
    const haystack = frenchLower([item.name, item.serial, item.location, item.owner_name].join(' '));
    return haystack.includes(search);
  });
}

export function ownerBadge(item) {
  const personal = item.owner === 'personal' ? ' personal' : '';
  return `<span class="badge${personal}">${esc(owners[item.owner] || item.owner)}</span>`;
}

// A filter's state is said by `aria-pressed` as well as by its colour.
export function pressIn(group, isPressed) {
  for (const other of group.querySelectorAll('button')) {
    const pressed = isPressed(other);
    other.classList.toggle('selected', pressed);
    other.setAttribute('aria-pressed', String(pressed));
  }
}

function selectIn(group, button) {
  pressIn(group, (other) => other === button);
}

// ---- form -----------------------------------------------------------------------------------

export function add() {
  if (busy) return;
  editingId = null;
  $('#editor-title').textContent = 'Ajouter du matériel';
  $('#save').textContent = 'Enregistrer et créer le QR';
  /** @type {HTMLFormElement} */ ($('#form')).reset();
  /** @type {HTMLSelectElement} */ ($('#owner')).value = 'school';
  setPhoto('');
  resetSerialPhoto();
  $('#preview').hidden = true;
  $('#preview').removeAttribute('src');
  applyOwnerRule();
  $('#form-error').textContent = '';
  $('#photo-error').textContent = '';
  show('editor');
}

async function editItem(id) {
  if (busy || !items.some((candidate) => candidate.id === id)) return;
  const item = await fullItem(id);
  if (busy || !item) return;
  add();
  editingId = id;
  $('#editor-title').textContent = 'Modifier le matériel';
  $('#save').textContent = 'Enregistrer les modifications';
  const form = $('#form');
  for (const field of ['name', 'category', 'owner', 'owner_name', 'location', 'serial', 'notes', 'accessories'])
    /** @type {HTMLFormElement} */ (form).elements[field].value = item[field] ?? '';
  /** @type {HTMLFormElement} */ (form).elements.value.value = item.value_cents === null || item.value_cents === undefined ? '' : (item.value_cents / 100).toFixed(2);
  applyOwnerRule();
  setPhoto(item.photo || '');
  if (photo) {
    /** @type {HTMLImageElement} */ ($('#preview')).src = photo;
    $('#preview').hidden = false;
  }
  setSerialPhoto(item.serial_photo || '');
  if (serialPhoto) {
    /** @type {HTMLImageElement} */ ($('#serial-preview')).src = serialPhoto;
    $('#serial-preview').hidden = false;
    $('#reread-form-serial').hidden = false;
  }
}

// The owner's name is asked for, and required, for every owner but the school.
function applyOwnerRule() {
  const needed = /** @type {HTMLSelectElement} */ ($('#owner')).value !== 'school';
  $('#owner-label').hidden = !needed;
  /** @type {HTMLFormElement} */ ($('#form')).elements.owner_name.required = needed;
}

function setFormBusy(on) {
  setBusy(on);
  /** @type {HTMLButtonElement} */ ($('#save')).disabled = on;
}

// Decodes an image file and re-encodes it as JPEG, its longer side at most `maxSide` pixels. Its
// header is read first and an image past the program's budget is refused before any decoding;
// the engine then decodes it at about the size kept. Only the width is given, so a photo the
// engine turns upright keeps its proportions, and the canvas takes it to the exact size.
export async function fileToJpeg(file, maxSide, quality) {
  const shape = await checkImageFile(file);
  const first = Math.min(1, maxSide / Math.max(shape.width, shape.height));
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, first < 1
      ? { resizeWidth: Math.max(1, Math.round(shape.width * first)), resizeQuality: 'high' } : {});
  } catch (error) {
    throw new Error('Image illisible : le fichier est endommagé ou d’un format que cette application ne lit pas.');
  }
  try {
    const scale = Math.min(1, maxSide / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.round(bitmap.width * scale);
    canvas.height = Math.round(bitmap.height * scale);
    canvas.getContext('2d').drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/jpeg', quality);
  } finally {
    bitmap.close();
  }
}

// A refused photo is said beside the picker, where the user is looking.
async function pickPhoto(event) {
  const file = event.target.files && event.target.files[0];
  if (!file) return;
  const line = $('#photo-error');
  setFormBusy(true);
  try {
    const url = await fileToJpeg(file, 1280, 0.78);
    if (url.length > 3000000) {
      line.textContent = 'Photo trop volumineuse.';
      return;
    }
    setPhoto(url);
    /** @type {HTMLImageElement} */ ($('#preview')).src = url;
    $('#preview').hidden = false;
    line.textContent = '';
  } catch (error) {
    line.textContent = messageOf(error);
  } finally {
    setFormBusy(false);
  }
}

function removePhoto() {
  setPhoto('');
  $('#photo-error').textContent = '';
  /** @type {HTMLInputElement} */ ($('#photo')).value = '';
  $('#preview').hidden = true;
  $('#preview').removeAttribute('src');
}

function formItem() {
  const form = /** @type {HTMLFormElement} */ ($('#form')).elements;
  const value = form.value.value.trim();
  return {
    name: form.name.value.trim(),
    category: form.category.value,
    owner: form.owner.value,
    owner_name: form.owner_name.value.trim(),
    value_cents: value === '' ? null : Math.round(Number(value) * 100),
    location: form.location.value.trim(),
    serial: form.serial.value.trim(),
    notes: form.notes.value.trim(),
    accessories: form.accessories.value,
    photo,
    serial_photo: serialPhoto,
  };
}

async function submitForm(event) {
  event.preventDefault();
  if (busy) return;
  setFormBusy(true);
  try {
    const item = formItem();
    if (!item.name) throw new Error('Indique un nom.');
    let id = editingId;
    if (editingId) await call('update_item', { id: editingId, item });
    else id = await call('add_item', { item });
    editingId = null;
    await refreshItem(id);
    await detail(id);
  } catch (error) {
    $('#form-error').textContent = messageOf(error);
  } finally {
    setFormBusy(false);
  }
}

// ---- detail ---------------------------------------------------------------------------------

function euros(cents) {
  return new Intl.NumberFormat('fr-BE', { style: 'currency', currency: 'EUR' }).format(cents / 100);
}

function fact(label, value) {
  return `<div><dt>${esc(label)}</dt><dd>${esc(value)}</dd></div>`;
}

// The detail page shown last: an answer for an earlier one is dropped.
let detailRequest = 0;

export async function detail(id) {
  if (!items.some((candidate) => candidate.id === id)) return;
  const request = ++detailRequest;
  const item = await fullItem(id);
  if (request !== detailRequest || !item) return;
  show('detail');
  const archived = !!item.archived;
  const parts = [];
  if (item.photo) parts.push(`<img class="detail-photo" src="${esc(item.photo)}" alt="${esc(item.name)}">`);
  parts.push(`<h1>${esc(item.name)}</h1>`);
  if (item.serial_photo)
    parts.push('<details class="label-photo"><summary>Photo de l’étiquette du numéro de série</summary>' +
      `<img src="${esc(item.serial_photo)}" alt="Étiquette du numéro de série"></details>`);
  parts.push(ownerBadge(item));
  parts.push('<dl class="facts">' +
    fact('Catégorie', categories[item.category] || item.category) +
    fact('Propriétaire', item.owner_name || 'École') +
    fact('Valeur estimée', item.value_cents === null || item.value_cents === undefined ? 'Non renseignée' : euros(item.value_cents)) +
    fact('Emplacement', item.location || 'Non renseigné') +
    fact('Notes / état', item.notes || 'Non renseigné') + accessoryFact(item.accessories) + '</dl>');
  parts.push(serialEditor(item));
  parts.push('<div class="actions no-print">' +
    '<button type="button" id="edit-item">Modifier</button>' +
    `<button type="button" id="archive-item">${archived ? 'Réactiver' : 'Archiver'}</button>` +
    '<button type="button" id="delete-item" class="danger">Supprimer</button></div>');
  if (archived) parts.push('<p class="hint no-print">Matériel archivé : réactive-le avant de le prêter.</p>');
  parts.push('<div id="item-loan" class="no-print"></div>');
  parts.push(`<button type="button" id="lend-item" class="primary full no-print"${archived ? ' disabled' : ''}>Prêter ce matériel</button>`);
  parts.push('<section id="item-history" class="item-history no-print" aria-labelledby="item-history-title"></section>');
  parts.push('<h2 class="label-heading">Étiquette d’inventaire</h2><div id="label-area" class="label-area"></div>');
  parts.push('<p class="hint no-print">L’identifiant reste identique lors d’une réimpression. Le QR contient uniquement l’identifiant du matériel.</p>' +
    '<div class="label-runs no-print"><button type="button" id="item-labels-sheet">Étiquettes · planche A4</button>' +
    '<button type="button" id="item-labels-roll">Étiquettes · rouleau</button></div>');
  $('#detail-content').innerHTML = parts.join('');

  $('#edit-item').onclick = () => editItem(id);
  $('#archive-item').onclick = () => changeArchive(id, !archived);
  $('#delete-item').onclick = () => deleteItem(id);
  $('#lend-item').onclick = () => openLoan(id);
  const labelled = { id: item.id, name: item.name };
  $('#item-labels-sheet').onclick = () => openLabels([labelled], { kind: 'sheet', from: id });
  $('#item-labels-roll').onclick = () => openLabels([labelled], { kind: 'roll', from: id });
  bindSerialEditor(item);
  showItemLoans(item);
  showLabel(item);
}

async function showLabel(item) {
  const area = $('#label-area');
  let svg;
  try {
    svg = await call('item_qr', { id: item.id });
  } catch (error) {
    showFailure(error, area);
    return;
  }
  if (!area.isConnected) return;
  area.innerHTML = '<div class="label-card">' +
    '<div class="label-text"><img src="logo.svg" alt="Ostrelle">' +
    `<strong>${esc(item.name)}</strong><strong class="short-id">${esc(item.id.slice(0, 8).toUpperCase())}</strong></div>` +
    `<div class="label-qr">${svg}</div></div>` +
    '<button type="button" id="save-label" class="primary full no-print">Enregistrer le QR en PDF · 4 × 2 cm</button>' +
    '<button type="button" id="print-label" class="full no-print">Imprimer via le système</button>';
  $('#save-label').onclick = async () => {
    const button = $('#save-label');
    /** @type {HTMLButtonElement} */ (button).disabled = true;
    try {
      await saveLabelPdf(item, svg);
      message('PDF enregistré.');
    } catch (error) {
      showFailure(error);
    } finally {
      /** @type {HTMLButtonElement} */ (button).disabled = false;
    }
  };
  $('#print-label').onclick = () => printScreen($('#print-label'));
}

async function changeArchive(id, archived) {
  const question = archived
    ? 'Archiver ce matériel ? Il restera dans l’historique et les sauvegardes.'
    : 'Réactiver ce matériel dans l’inventaire ?';
  if (!confirm(question)) return;
  try {
    await call('archive_item', { id, archived });
    await refreshItem(id, { samePhoto: true });
    await detail(id);
    message(archived ? 'Matériel archivé.' : 'Matériel réactivé.');
  } catch (error) {
    showFailure(error);
  }
}

async function deleteItem(id) {
  if (!confirm('Supprimer définitivement cette fiche et ses photos ? Cette action est réservée au matériel sans historique de prêt.')) return;
  try {
    const done = await withAdminPassword('Saisis le mot de passe pour supprimer définitivement ce matériel.',
      (password) => call('delete_item', { id, password }));
    if (!done) return;
    await refreshItem(id);
    show('inventory');
    message('Matériel supprimé.');
  } catch (error) {
    showFailure(error);
  }
}

// ---- start ----------------------------------------------------------------------------------

function bindShell() {
  $('#add').onclick = add;
  $('#nav-new').onclick = add;
  $('#nav-inventory').onclick = () => show('inventory');
  // A back button without its own way back returns to the inventory.
  for (const back of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('button.back')))
    if (!back.onclick) back.onclick = () => show('inventory');
  for (const group of ['#state-filter', '#owner-filter']) {
    $(group).addEventListener('click', (event) => {
      const button = /** @type {Element} */ (event.target).closest('button');
      if (!button) return;
      if (button.dataset.state) inventoryState = button.dataset.state;
      else ownerFilter = button.dataset.owner;
      selectIn($(group), button);
      render();
    });
  }
  $('#category-filter').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button');
    if (!button) return;
    categoryFilter = categoryFilter === button.dataset.category ? null : button.dataset.category;
    pressIn($('#category-filter'), (other) => other.dataset.category === categoryFilter);
    render();
  });
  $('#owner').addEventListener('change', applyOwnerRule);
  $('#photo').addEventListener('change', pickPhoto);
  $('#remove-photo').onclick = removePhoto;
  $('#remove-serial-photo').onclick = () => resetSerialPhoto();
  $('#form').addEventListener('submit', submitForm);
}

bindShell();
if (!native) $('#mode').textContent = 'Aperçu navigateur · stockage séparé';
setFirstLoader(load);
