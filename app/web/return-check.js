// The return check: "Matériel rendu" opens a dialog where the teacher says how the item came back
// (Conforme, Anomalie, Hors service), ticks the accessories that came back from the list frozen at
// departure, writes a note (required unless everything is in order) and adds up to three photos,
// from the camera or from a file. A loan of a kit offers the whole kit at once, each item with its
// own check. What was found is then shown on the loan card, in the item's history and in the loan
// document. Enter alone never records a return: the dialog opens on the first state, Enter in its
// fields submits nothing, and the confirm button takes a click, or a key once the user has moved
// the focus there.
import { accessoryLines } from './accessories.js';
import { fileToJpeg, refreshItem } from './app.js';
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { isDesktop, itemPhotoFromCamera, takeCameraPhoto } from './desktop-camera.js';
import { isOpen, loadPeople, peopleLoaded, renderCalendar } from './loans.js';
import { message, messageOf } from './messages.js';
import { deliberateActivation } from './scanner.js';
import { loans } from './state.js';
import { storedJson, storedShapes } from './stored-values.js';

export const returnStates = { conforme: 'Conforme', anomalie: 'Anomalie', hors_service: 'Hors service' };
export const maxReturnPhotos = 3;
const maxReturnNote = 2000;
const noteNeeded = 'Décris ce qui a été constaté dans la note : elle est requise sauf si le matériel est conforme et complet.';

export function returnMissing(loan) {
  return storedJson(loan?.return_missing, storedShapes.listOf(storedShapes.isText), []);
}

// Up to three photos of about 3 MB each, as data URLs.
export const maxReturnPhotosText = 12000000;

// One line under a returned loan: its state, what was missing and the note.
export function returnSummary(loan) {
  const state = returnStates[loan?.return_state];
  if (!state) return '';
  const parts = [`Retour : ${state}`];
  const missing = returnMissing(loan);
  if (missing.length) parts.push(`manquant : ${missing.join(', ')}`);
  if (loan.return_notes) parts.push(loan.return_notes);
  const kind = loan.return_state === 'conforme' && !missing.length ? '' : ' problem';
  // The photos stay with the loan; they are read when the block is first opened.
  return `<small class="return-summary${kind}">${esc(parts.join(' · '))}</small>` +
    `<details class="return-detail" data-id="${esc(loan.id)}"><summary>Photos du retour</summary></details>`;
}

async function showReturnPhotos(details) {
  if (details.dataset.loaded) return;
  details.dataset.loaded = '1';
  let photos = [];
  try {
    const loan = await call('get_loan', { id: details.dataset.id });
    const photo = (url) => typeof url === 'string' && url.startsWith('data:image/');
    photos = storedJson(loan.return_photos, storedShapes.listOf(photo), [], { maxLength: maxReturnPhotosText });
  } catch (error) {
    details.insertAdjacentHTML('beforeend', `<p class="error">${esc(messageOf(error))}</p>`);
    delete details.dataset.loaded;
    return;
  }
  details.insertAdjacentHTML('beforeend', photos.length
    ? `<div class="return-thumbs">${photos.map((url, index) => `<img src="${esc(url)}" alt="Photo ${index + 1} du retour">`).join('')}</div>`
    : '<p class="hint">Aucune photo prise au retour.</p>');
}

// The dialog's state: the loans offered and, for each, the photos added so far.
let returnLoans = [];
const returnPhotos = new Map(); // loan id -> [data URL]
let returnOpener = null;
let returnBusy = false;

const dialog = () => /** @type {HTMLDialogElement} */ ($('#return-dialog'));

function checkFieldset(loan, index) {
  const accessories = accessoryLines(loan.accessories);
  const states = Object.entries(returnStates).map(([value, label]) =>
    `<label class="check"><input type="radio" name="state-${index}" value="${value}"${value === 'conforme' ? ' checked' : ''}>${esc(label)}</label>`).join('');
  const checklist = accessories.length
    ? `<fieldset class="return-accessories"><legend>Accessoires rendus</legend>${accessories.map((line) =>
      `<label class="check"><input type="checkbox" name="accessory-${index}" value="${esc(line)}" checked>${esc(line)}</label>`).join('')}</fieldset>`
    : '';
  const camera = isDesktop ? `<button type="button" data-action="return-camera">Prendre une photo</button>` : '';
  return `<fieldset class="return-item" data-id="${esc(loan.id)}" data-index="${index}">` +
    `<legend>${esc(loan.item_name)}</legend>` +
    `<fieldset class="return-states"><legend>État au retour</legend>${states}</fieldset>${checklist}` +
    `<label>Note<span class="hint"> · requise sauf si le matériel est conforme et complet</span>` +
    `<textarea name="note-${index}" rows="3" maxlength="${maxReturnNote}"></textarea></label>` +
    `<div class="return-photos"><div class="return-thumbs"></div><div class="return-photo-buttons">${camera}` +
    `<label class="file-button">Choisir une photo<input type="file" accept="image/*" data-action="return-file"></label></div>` +
    `<small class="return-photo-count" aria-live="polite">0 photo sur ${maxReturnPhotos}</small></div>` +
    '<p class="error" role="alert"></p></fieldset>';
}

// The loans a click on one loan's return offers: that loan, then the other open, started loans
// of its kit.
function kitOf(loan, today) {
  if (!loan.group_id) return [loan];
  const mates = loans.filter((other) => other.group_id === loan.group_id && other.id !== loan.id &&
    (other.state === 'out' || other.state === 'late'));
  return [loan, ...mates];
}

export async function openReturnCheck(id, opener = document.activeElement) {
  const find = () => loans.find((candidate) => candidate.id === id);
  let loan;
  try {
    // The records are read again when they do not hold the loan yet (made in another window).
    if (!peopleLoaded || !find()) await loadPeople();
    loan = find();
  } catch (error) {
    message(messageOf(error));
    return;
  }
  if (!loan || !isOpen(loan)) {
    message('Prêt déjà clôturé ou introuvable.');
    return;
  }
  const today = localDay();
  returnLoans = kitOf(loan, today);
  returnPhotos.clear();
  returnOpener = opener;
  const kit = returnLoans.length > 1;
  const form = $('#return-form');
  form.innerHTML = `<h2 id="return-title">${kit ? 'Retour du lot' : 'Retour du matériel'}</h2>` +
    `<p class="hint">Retour enregistré le ${esc(dateLabel(today))}, emprunté par ${esc(loan.borrower)}.</p>` +
    (kit ? `<label class="check"><input type="checkbox" id="return-whole-kit" checked>Rendre tout le lot (${returnLoans.length} matériels)</label>` : '') +
    returnLoans.map(checkFieldset).join('') +
    '<p id="return-error" class="error" role="alert"></p>' +
    '<div class="dialog-buttons"><button type="button" data-action="return-cancel">Annuler</button>' +
    '<button type="submit" class="primary">Enregistrer le retour</button></div>';
  /** @type {HTMLDialogElement} */ (dialog()).showModal();
  /** @type {HTMLElement} */ (form.querySelector('input[type=radio]:checked')).focus();
}

function closeReturnCheck() {
  if (dialog().open) dialog().close();
  returnOpener?.isConnected && returnOpener.focus();
}

function showPhotos(fieldset) {
  const list = returnPhotos.get(fieldset.dataset.id) || [];
  fieldset.querySelector('.return-thumbs').innerHTML = list.map((url, index) =>
    `<figure><img src="${esc(url)}" alt="Photo ${index + 1} du retour"><button type="button" data-action="return-photo-remove" ` +
    `data-index="${index}" aria-label="Retirer la photo ${index + 1}">Retirer</button></figure>`).join('');
  fieldset.querySelector('.return-photo-count').textContent =
    `${list.length} photo${list.length > 1 ? 's' : ''} sur ${maxReturnPhotos}`;
  const full = list.length >= maxReturnPhotos;
  for (const control of fieldset.querySelectorAll('[data-action=return-camera], [data-action=return-file]'))
    control.disabled = full;
}

// Says beside the item why its photo was not taken, and brings the line into view: in a small
// window it sits below the dialog's fold.
function photoRefused(line, text) {
  line.textContent = text;
  line.scrollIntoView({ block: 'nearest' });
}

async function addPhoto(fieldset, take) {
  const line = fieldset.querySelector('.error');
  const list = returnPhotos.get(fieldset.dataset.id) || [];
  if (list.length >= maxReturnPhotos) {
    photoRefused(line, `${maxReturnPhotos} photos au plus par retour.`);
    return;
  }
  try {
    const url = await take(line);
    if (!url) return;
    if (url.length > 3000000) {
      photoRefused(line, 'Photo trop volumineuse.');
      return;
    }
    returnPhotos.set(fieldset.dataset.id, [...list, url]);
    line.textContent = '';
    showPhotos(fieldset);
  } catch (error) {
    photoRefused(line, messageOf(error));
  }
}

// The checks the dialog holds, or null after saying, beside the item, what is missing.
function readChecks() {
  const whole = $('#return-whole-kit');
  const fieldsets = [...$('#return-form').querySelectorAll('.return-item')]
    .filter((fieldset, index) => index === 0 || !whole || /** @type {HTMLInputElement} */ (whole).checked);
  const checks = [];
  for (const fieldset of fieldsets) {
    const index = /** @type {HTMLElement} */ (fieldset).dataset.index;
    const line = fieldset.querySelector('.error');
    const state = /** @type {HTMLInputElement} */ (fieldset.querySelector(`[name="state-${index}"]:checked`)).value;
    const missing = [...fieldset.querySelectorAll(`[name="accessory-${index}"]`)].filter((box) => !/** @type {HTMLInputElement} */ (box).checked)
      .map((box) => /** @type {HTMLInputElement} */ (box).value);
    const note = fieldset.querySelector(`[name="note-${index}"]`);
    line.textContent = '';
    if ((state !== 'conforme' || missing.length) && !/** @type {HTMLInputElement} */ (note).value.trim()) {
      line.textContent = noteNeeded;
      /** @type {HTMLElement} */ (note).focus();
      return null;
    }
    checks.push({ loan_id: /** @type {HTMLElement} */ (fieldset).dataset.id, state, missing, notes: /** @type {HTMLInputElement} */ (note).value.trim(),
      photos: returnPhotos.get(/** @type {HTMLElement} */ (fieldset).dataset.id) || [] });
  }
  return checks;
}

// The JPEG bytes of a photo's data URL; null for any other text.
function jpegOfDataUrl(url) {
  const prefix = 'data:image/jpeg;base64,';
  if (typeof url !== 'string' || !url.startsWith(prefix)) return null;
  let binary;
  try {
    binary = atob(url.slice(prefix.length));
  } catch (error) {
    return null;
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The arguments of record_returns. Inside the program each photo leaves as its JPEG bytes, handed
// over as a file beside the call and named in its check: as data URLs in the JSON text, a kit's
// photos weighed 173 MB and took the page and the program past a gigabyte. The browser
// preview's stand-in keeps the data URLs.
function returnCallArgs(checks, day) {
  if (!native) return { checks, day };
  const args = { day };
  let sent = 0;
  args.checks = checks.map((check) => ({ ...check, photos: check.photos.map((url) => {
    const bytes = jpegOfDataUrl(url);
    if (!bytes) return url;
    const name = `photo_${sent++}`;
    args[name] = bytes;
    return { bytes: name };
  }) }));
  return args;
}

async function submitReturn(event) {
  event.preventDefault();
  // Only the confirm button's own click (checked in bindReturnCheck) records.
  if (returnBusy || !event.submitter?.matches('button[type=submit]')) return;
  const checks = readChecks();
  if (!checks) return;
  const button = $('#return-form').querySelector('button[type=submit]');
  const error = $('#return-error');
  returnBusy = true;
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  error.textContent = '';
  try {
    const day = localDay();
    await call('record_returns', returnCallArgs(checks, day));
    const returned = checks.map((check) => loans.find((loan) => loan.id === check.loan_id)).filter(Boolean);
    closeReturnCheck();
    // An item found out of service shows so on its card and its page, which are drawn again next.
    for (const check of checks) {
      const loan = returned.find((candidate) => candidate.id === check.loan_id);
      if (check.state === 'hors_service' && loan && native) await refreshItem(loan.item_id, { samePhoto: true });
    }
    for (const loan of returned) {
      Object.assign(loan, { returned_date: day });
      document.dispatchEvent(new CustomEvent('loans-changed', { detail: { closed: loan } }));
    }
    message(returned.length > 1 ? `Retour de ${returned.length} matériels enregistré.` : 'Retour enregistré.');
    await loadPeople();
    renderCalendar();
  } catch (failure) {
    error.textContent = messageOf(failure);
  } finally {
    returnBusy = false;
    if (button.isConnected) /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

function bindReturnCheck() {
  document.addEventListener('toggle', (event) => {
    const details = /** @type {HTMLDetailsElement} */ (event.target);
    if (details.matches?.('details.return-detail') && details.open) showReturnPhotos(details);
  }, true);
  const form = $('#return-form');
  form.addEventListener('submit', submitReturn);
  // Enter in a field (a state, an accessory) would submit the form through its default button.
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && /** @type {Element} */ (event.target).matches('input:not([type=file])')) event.preventDefault();
  });
  // A click the user did not make (a key landing on the button at a scanner's pace, a form's
  // implicit submission) records nothing.
  form.addEventListener('click', (event) => {
    const confirm = /** @type {Element} */ (event.target).closest('button[type=submit]');
    if (confirm && !deliberateActivation(event, confirm)) event.preventDefault();
  }, true);
  form.addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button[data-action]');
    if (!button) return;
    const fieldset = button.closest('.return-item');
    if (/** @type {HTMLElement} */ (button).dataset.action === 'return-cancel') closeReturnCheck();
    else if (/** @type {HTMLElement} */ (button).dataset.action === 'return-camera')
      addPhoto(fieldset, async (line) => {
        const taken = await takeCameraPhoto(line);
        return taken ? itemPhotoFromCamera(taken) : null;
      });
    else if (/** @type {HTMLElement} */ (button).dataset.action === 'return-photo-remove') {
      const list = [...(returnPhotos.get(/** @type {HTMLElement} */ (fieldset).dataset.id) || [])];
      list.splice(Number(/** @type {HTMLElement} */ (button).dataset.index), 1);
      returnPhotos.set(/** @type {HTMLElement} */ (fieldset).dataset.id, list);
      showPhotos(fieldset);
      /** @type {HTMLElement} */ (fieldset.querySelector('[data-action=return-file]')).focus();
    }
  });
  form.addEventListener('change', (event) => {
    const input = /** @type {HTMLInputElement} */ (event.target);
    if (input.id === 'return-whole-kit') {
      for (const fieldset of [...form.querySelectorAll('.return-item')].slice(1)) /** @type {HTMLElement} */ (fieldset).hidden = !/** @type {HTMLInputElement} */ (input).checked;
      return;
    }
    if (/** @type {HTMLElement} */ (input).dataset.action !== 'return-file') return;
    const file = /** @type {HTMLInputElement} */ (input).files && /** @type {HTMLInputElement} */ (input).files[0];
    /** @type {HTMLInputElement} */ (input).value = '';
    if (!file) return;
    addPhoto(/** @type {Element} */ (input).closest('.return-item'), () => fileToJpeg(file, 1280, 0.78));
  });
  // Escape and the dialog's closing give the focus back to the button that opened it.
  dialog().addEventListener('close', () => returnOpener?.isConnected && returnOpener.focus());
}

bindReturnCheck();
