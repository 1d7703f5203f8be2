// Desktop build: asks the program which system it runs on, shows the desktop-only controls with
// that system's texts, and takes item and label photos through the camera tool.
import { $ } from './dom.js';
import { call, native } from './commands.js';
import { labelImage } from './label-pdf.js';
import { showFailure, showNote } from './messages.js';
import { readSerialPhoto } from './serial-ocr.js';
import { busy, photo, setBusy, setPhoto } from './state.js';

// True once the program said it runs on a desktop system whose camera tool and mail hand-over
// the pages can use.
export let isDesktop = false;
export let desktopSystem = '';
export let desktopReminderText = '';

const desktopTexts = {
  macos: {
    mode: 'macOS Apple Silicon · base locale',
    share: 'Joindre le PDF et préparer un e-mail sur Mac',
    reminder: 'Sur Mac, les retards sont vérifiés à l’ouverture de l’app et signalés dans le calendrier.',
    mailIntro: 'Prépare un récapitulatif dans l’application Mail de ce Mac. L’envoi reste à valider dans cette application.',
    backupIntro: 'Sauvegarde locale de ce Mac, à garder sur une clé ou un disque. Aucun fichier n’est envoyé à un serveur.',
  },
  // The copies go to the Cc field there, so the hint about splitting the recipients is not shown.
  linux: {
    mode: 'Linux · base locale',
    share: 'Joindre le PDF et préparer un e-mail',
    reminder: 'Sur cet ordinateur, les retards sont vérifiés à l’ouverture de l’app et signalés dans le calendrier.',
    mailIntro: 'Prépare un récapitulatif dans le programme de messagerie de cet ordinateur. L’envoi reste à valider dans ce programme.',
    backupIntro: 'Sauvegarde locale de cet ordinateur, à garder sur une clé ou un disque. Aucun fichier n’est envoyé à un serveur.',
    hidden: ['draft-mac-hint'],
  },
};

function showDesktop(system) {
  const texts = desktopTexts[system];
  isDesktop = true;
  desktopSystem = system;
  document.body.classList.add('desktop');
  const hidden = texts.hidden || [];
  for (const element of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.desktop-only'))) element.hidden = hidden.includes(element.id);
  const detailCamera = document.getElementById('detail-serial-camera');
  if (detailCamera) detailCamera.hidden = false;
  const reminderButton = document.getElementById('reminder-toggle');
  if (reminderButton) reminderButton.hidden = true;
  desktopReminderText = texts.reminder;
  const reminderStatus = document.getElementById('reminder-status');
  if (reminderStatus) reminderStatus.textContent = texts.reminder;
  // The pages speak of a phone where they run in a browser; here they speak of this computer.
  $('#mail-intro').textContent = texts.mailIntro;
  $('#backup-intro').textContent = texts.backupIntro;
  $('#mode').textContent = texts.mode;
  $('#draft-share').textContent = texts.share;
}

// One photo from the tool's camera window: the JPEG data URL, or null when the user cancelled
// (the status then says so).
export async function takeCameraPhoto(status) {
  showNote(status, 'Choisis une caméra dans la fenêtre native, puis prends la photo.');
  const result = await call('capture_camera');
  if (result && result.cancelled === true) {
    showNote(status, 'Prise de photo annulée.');
    return null;
  }
  if (!result || !result.photo) throw new Error('Aucune photo reçue.');
  return result.photo;
}

// The item photo as the form keeps it: at most 1280 pixels on its longer side, JPEG at 0.82.
export async function itemPhotoFromCamera(url) {
  const image = await labelImage(url);
  const scale = Math.min(1, 1280 / Math.max(image.naturalWidth, image.naturalHeight));
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(image.naturalWidth * scale);
  canvas.height = Math.round(image.naturalHeight * scale);
  canvas.getContext('2d').drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/jpeg', 0.82);
}

async function cameraPhoto(serial) {
  if (busy) return;
  setBusy(true);
  const controls = [$('#save'), $('#desktop-material-camera'), $('#desktop-serial-camera'), $('#photo'), $('#serial-photo')];
  for (const control of controls) /** @type {HTMLButtonElement} */ (control).disabled = true;
  const status = serial ? $('#ocr-status') : $('#form-error');
  try {
    const taken = await takeCameraPhoto(status);
    if (!taken) return;
    if (serial) {
      await readSerialPhoto(taken);
      return;
    }
    setPhoto(await itemPhotoFromCamera(taken));
    /** @type {HTMLImageElement} */ ($('#preview')).src = photo;
    $('#preview').hidden = false;
    status.textContent = 'Photo ajoutée à la fiche.';
  } catch (error) {
    showFailure(error, status);
  } finally {
    setBusy(false);
    for (const control of controls) /** @type {HTMLButtonElement} */ (control).disabled = false;
  }
}

$('#desktop-material-camera').onclick = () => cameraPhoto(false);
$('#desktop-serial-camera').onclick = () => cameraPhoto(true);

if (native) {
  call('platform_info')
    .then((system) => {
      if (Object.prototype.hasOwnProperty.call(desktopTexts, system)) showDesktop(system);
    })
    .catch(() => {});
}
