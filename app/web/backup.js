// Backup screen: the three exports, and the restore of an archive after its checked preview, with
// the progress of the long ones and a way to stop them before the data are replaced. In the desktop
// program the archive is chosen in the program's own open dialog and read from its file; the page
// keeps only the token of the checked file.
import { withAdminPassword } from './admin.js';
import { load } from './app.js';
import { $ } from './dom.js';
import { call, native } from './commands.js';
import { loadPeople } from './loans.js';
import { message, showFailure } from './messages.js';

// What the browser preview takes: the hand-over limit of archives sent as bytes.
const maxArchiveBytes = 100_000_000;
const progressPeriodMs = 250;

// The archive the last successful preview checked: the token of its file in the desktop
// program, its bytes in the browser preview.
let pendingBackup = null;

const phaseLabels = {
  copy: { export: 'Copie de la base', preview: 'Extraction de la base', restore: 'Extraction de la base' },
  checksum: 'Calcul de l’empreinte',
  compression: 'Compression de l’archive',
  checks: 'Vérification de la sauvegarde',
  safety_copy: 'Copie de sécurité des données actuelles',
  replace: 'Remplacement des données',
};

function phaseLabel(state) {
  const label = phaseLabels[state.phase] ?? phaseLabels.checks;
  return typeof label === 'string' ? label : label[state.operation] ?? label.export;
}

// Shows the progress of the operation under way while `work` runs, read from the program a few
// times a second; "Annuler" stops an export, a preview, or a restore until it replaces the data.
async function withProgress(work) {
  const box = $('#backup-progress');
  const bar = /** @type {HTMLProgressElement} */ ($('#backup-bar'));
  const phase = $('#backup-phase');
  const cancel = $('#backup-cancel');
  let done = false;
  const poll = async () => {
    while (!done) {
      try {
        const state = await call('backup_progress');
        if (done) break;
        if (state) {
          box.hidden = false;
          const share = state.total > 0 ? Math.min(1, state.done / state.total) : 0;
          bar.value = Math.round(share * 1000);
          const percent = state.total > 0 ? ' · ' + Math.floor(share * 100) + ' %' : '';
          phase.textContent = phaseLabel(state) + '…' + percent;
          cancel.hidden = !state.cancellable;
        }
      } catch {
        // The bar is only a help: the operation's own answer says how it ended.
      }
      await new Promise((resolve) => setTimeout(resolve, progressPeriodMs));
    }
  };
  const polling = poll();
  try {
    return await work();
  } finally {
    done = true;
    await polling;
    box.hidden = true;
    cancel.hidden = true;
    bar.value = 0;
  }
}

async function exportDocument(button, command) {
  button.disabled = true;
  message('Préparation du fichier…');
  try {
    if (!native) throw new Error('Export disponible dans l’application native.');
    await (command === 'export_backup' ? withProgress(() => call(command)) : call(command));
    message('Export enregistré à l’emplacement choisi.');
  } catch (error) {
    showFailure(error);
  } finally {
    enableAgain(button);
  }
}

// A button disabled while its work runs loses the keyboard focus to the page: it takes it back.
function enableAgain(button) {
  button.disabled = false;
  if (document.activeElement === document.body) button.focus();
}

function forgetPreview() {
  pendingBackup = null;
  $('#restore-preview').hidden = true;
  /** @type {HTMLInputElement} */ ($('#restore-agree')).checked = false;
}

// "14 décembre 2026 à 10:35" for the manifest's seconds since the epoch; nothing for another text.
function createdLabel(createdAt) {
  if (!/^\d{1,12}$/.test(String(createdAt))) return '';
  const date = new Date(Number(createdAt) * 1000);
  return ' du ' + date.toLocaleString('fr-BE', { dateStyle: 'long', timeStyle: 'short' });
}

function showSummary(manifest) {
  $('#restore-summary').textContent = 'Sauvegarde v' + manifest.version + createdLabel(manifest.created_at) + ' : ' +
    manifest.items + ' matériel(s), ' + manifest.students + ' étudiant(s), ' + manifest.loans +
    ' prêt(s). Identifiants QR conservés.';
  $('#restore-preview').hidden = false;
  message('Vérifie le contenu avant de remplacer les données.');
}

// The desktop program: the open dialog, then the checks on the file where it lies.
async function chooseArchive() {
  const button = $('#choose-backup');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    message('Choisis l’archive à restaurer…');
    const chosen = await withProgress(() => call('choose_backup'));
    if (chosen === null) {
      message(pendingBackup ? 'Vérifie le contenu avant de remplacer les données.' : 'Aucune archive choisie.');
      return;
    }
    forgetPreview();
    pendingBackup = { token: chosen.token };
    $('#backup-chosen').textContent = chosen.file;
    showSummary(chosen);
    // The next step, for the keyboard: the agreement above the restore button.
    $('#restore-agree').focus();
  } catch (error) {
    forgetPreview();
    $('#backup-chosen').textContent = '';
    showFailure(error);
  } finally {
    enableAgain(button);
  }
}

// The browser preview: the file input, and a refusal, since only the desktop program restores.
async function previewArchive() {
  forgetPreview();
  const file = /** @type {HTMLInputElement} */ ($('#backup-file')).files[0];
  if (!file) return;
  try {
    if (!native) throw new Error('Restauration disponible dans l’application native.');
    if (file.size > maxArchiveBytes) throw new Error('Archive limitée à 100 Mo.');
    message('Vérification de la sauvegarde…');
    const bytes = new Uint8Array(await file.arrayBuffer());
    const manifest = await call('preview_backup', { bytes });
    // Another file may have been chosen while this one was checked.
    if (/** @type {HTMLInputElement} */ ($('#backup-file')).files[0] !== file) return;
    pendingBackup = { bytes };
    showSummary(manifest);
  } catch (error) {
    showFailure(error);
  }
}

async function restoreArchive() {
  if (!pendingBackup || !/** @type {HTMLInputElement} */ ($('#restore-agree')).checked) {
    message('Confirme le remplacement des données.');
    return;
  }
  if (!confirm('Remplacer les données locales par cette sauvegarde ? Une copie de sécurité locale sera conservée avant la restauration.'))
    return;
  const button = $('#restore-backup');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    const chosen = pendingBackup;
    const done = await withAdminPassword('Saisis le mot de passe pour remplacer les données de cet appareil par la sauvegarde.',
      (password) => withProgress(() => chosen.token
        ? call('restore_backup_file', { token: chosen.token, password })
        : call('restore_backup', { bytes: chosen.bytes, password })),
      // The progress's own "Annuler" lies under the password dialog, which stays open meanwhile.
      cancelOperation);
    if (done === undefined) return;
    forgetPreview();
    /** @type {HTMLInputElement} */ ($('#backup-file')).value = '';
    $('#backup-chosen').textContent = '';
    await load();
    await loadPeople();
    message('Restauration terminée. Les identifiants QR sont conservés.');
  } catch (error) {
    showFailure(error);
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

async function cancelOperation() {
  try {
    if (await call('cancel_backup')) message('Arrêt demandé…');
  } catch (error) {
    showFailure(error);
  }
}

for (const [id, command] of [['export-backup', 'export_backup'], ['export-csv', 'export_csv'],
  ['export-recovery', 'export_recovery']])
  $('#' + id).onclick = (event) => exportDocument(event.currentTarget, command);
// The desktop program reads the archive from its file; the browser preview keeps the file input.
$('#backup-file-field').hidden = native;
$('#choose-backup-field').hidden = !native;
$('#backup-file').onchange = previewArchive;
$('#choose-backup').onclick = chooseArchive;
$('#restore-backup').onclick = restoreArchive;
$('#backup-cancel').onclick = cancelOperation;
