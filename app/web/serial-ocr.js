// Serial numbers: the label photo of the item form, reading a label into selectable lines, and the
// serial-number block of the detail page.
import { detail, fileToJpeg, refreshItem } from './app.js';
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { isDesktop, takeCameraPhoto } from './desktop-camera.js';
import { message, messageOf, showFailure } from './messages.js';
import { busy, serialPhoto, setBusy, setSerialPhoto } from './state.js';

export function resetSerialPhoto() {
  setSerialPhoto('');
  /** @type {HTMLInputElement} */ ($('#serial-photo')).value = '';
  $('#serial-preview').hidden = true;
  $('#serial-preview').removeAttribute('src');
  $('#reread-form-serial').hidden = true;
  $('#ocr-status').textContent = '';
  $('#ocr-lines').innerHTML = '';
}

// A label photo from a file: at most 1800 pixels on its longer side, JPEG at 0.88.
async function serialFileToJpeg(file) {
  const url = await fileToJpeg(file, 1800, 0.88);
  if (url.length > 3000000) throw new Error('Photo trop volumineuse.');
  return url;
}

// Removes one leading serial-number label ("S/N:", "Serial No.", "Numéro de série -") and keeps
// at most 160 characters.
export function cleanSerial(line) {
  const label = /^(?:s\/?n|serial(?:\s*number|\s*no\.?)?|num[ée]ro\s+de\s+s[ée]rie)\s*[:#-]?\s*/i;
  return String(line).replace(label, '').slice(0, 160);
}

// Reads the text of a label photo and offers its lines; a click puts one into `target`.
async function pickSerialLine(photoUrl, target, status, list) {
  list.innerHTML = '';
  status.textContent = 'Lecture locale de l’étiquette…';
  if (!native) throw new Error('Photo conservée. La lecture automatique est disponible dans l’application native.');
  const result = await call('recognize_serial', { photo: photoUrl });
  const lines = Array.isArray(result && result.lines) ? result.lines : [];
  status.textContent = lines.length
    ? 'Choisis la ligne du numéro, puis vérifie les caractères 0/O et 1/I.'
    : 'Aucun texte reconnu. Reprends une photo nette ou saisis le numéro.';
  const shown = lines.slice(0, 100);
  list.innerHTML = shown.map((line, index) => `<button type="button" data-line="${index}">${esc(line)}</button>`).join('');
  list.onclick = (event) => {
    const button = event.target.closest('button[data-line]');
    if (!button) return;
    target.value = cleanSerial(shown[Number(button.dataset.line)]);
    target.focus();
    status.textContent = 'Numéro proposé : corrige-le si besoin, puis enregistre.';
  };
}

export async function readSerialPhoto(url) {
  setSerialPhoto(url);
  /** @type {HTMLImageElement} */ ($('#serial-preview')).src = url;
  $('#serial-preview').hidden = false;
  $('#reread-form-serial').hidden = false;
  await pickSerialLine(url, /** @type {HTMLFormElement} */ ($('#form')).elements.serial, $('#ocr-status'), $('#ocr-lines'));
}

async function formSerialAction(controls, work) {
  if (busy) return;
  setBusy(true);
  for (const control of controls) control.disabled = true;
  try {
    await work();
  } catch (error) {
    showFailure(error, $('#ocr-status'));
  } finally {
    setBusy(false);
    for (const control of controls) control.disabled = false;
  }
}

$('#serial-photo').addEventListener('change', (event) => {
  const file = /** @type {HTMLInputElement} */ (event.target).files && /** @type {HTMLInputElement} */ (event.target).files[0];
  if (!file) return;
  formSerialAction([$('#save'), $('#serial-photo')], async () => readSerialPhoto(await serialFileToJpeg(file)));
});
$('#reread-form-serial').onclick = () => {
  if (!serialPhoto) return;
  formSerialAction([$('#save')], () => readSerialPhoto(serialPhoto));
};

// ---- detail page block ----------------------------------------------------------------------

export function serialEditor(item) {
  return '<section class="serial-edit no-print">' +
    `<label>Numéro de série<input id="detail-serial" maxlength="160" value="${esc(item.serial)}" ` +
    'placeholder="Non renseigné" autocomplete="off" spellcheck="false"></label>' +
    '<div class="serial-buttons"><button type="button" id="save-serial" class="primary">Enregistrer le numéro</button>' +
    (item.serial_photo ? '<button type="button" id="reread-serial">Relire la photo de l’étiquette</button>' : '') + '</div>' +
    '<button type="button" id="detail-serial-camera" class="full" hidden>Photographier l’étiquette · webcam ou caméra USB…</button>' +
    '<label class="file-label">Nouvelle photo de l’étiquette<input id="detail-serial-photo" type="file" accept="image/*" capture="environment"></label>' +
    '<p id="detail-ocr-status" class="hint" role="status"></p><div id="detail-ocr-lines" class="ocr-lines"></div></section>';
}

export function bindSerialEditor(item) {
  const block = document.querySelector('.serial-edit');
  const input = $('#detail-serial');
  const status = $('#detail-ocr-status');
  const lines = $('#detail-ocr-lines');
  let newPhoto = null;

  const run = async (work) => {
    if (busy) return;
    setBusy(true);
    const controls = /** @type {NodeListOf<HTMLButtonElement | HTMLInputElement>} */ (block.querySelectorAll('button, input[type=file]'));
    for (const control of controls) control.disabled = true;
    try {
      await work();
    } catch (error) {
      status.textContent = messageOf(error);
    } finally {
      setBusy(false);
      for (const control of controls) control.disabled = false;
    }
  };
  const readNew = async (url) => {
    newPhoto = url;
    status.textContent = 'Nouvelle photo prête : elle sera conservée avec le numéro.';
    await pickSerialLine(url, input, status, lines);
  };
  const save = () => run(async () => {
    await call('update_serial', { id: item.id, serial: /** @type {HTMLInputElement} */ (input).value.trim(), serialPhoto: newPhoto });
    await refreshItem(item.id, { samePhoto: true });
    await detail(item.id);
    message('Numéro de série enregistré.');
  });

  $('#save-serial').onclick = save;
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
    }
  });
  const camera = $('#detail-serial-camera');
  camera.hidden = !isDesktop;
  camera.onclick = () => run(async () => {
    const taken = await takeCameraPhoto(status);
    if (taken) await readNew(taken);
  });
  if ($('#reread-serial')) $('#reread-serial').onclick = () => run(() => pickSerialLine(item.serial_photo, input, status, lines));
  $('#detail-serial-photo').addEventListener('change', (event) => {
    const file = /** @type {HTMLInputElement} */ (event.target).files && /** @type {HTMLInputElement} */ (event.target).files[0];
    if (file) run(async () => readNew(await serialFileToJpeg(file)));
  });
}
