// Backup screen: the three exports, and the restore of an archive after its checked preview.
// Offers nothing to other scripts; uses $, call, native, load (app.js), message, showFailure
// (messages.js), loadPeople
// (loans.js) and withAdminPassword (admin.js).
'use strict';

const maxArchiveBytes = 100_000_000;

// The archive the last successful preview checked, as bytes: the restore sends exactly these.
let pendingBackup = null;

async function exportDocument(button, command) {
  button.disabled = true;
  message('Préparation du fichier…');
  try {
    if (!native) throw new Error('Export disponible dans l’application native.');
    await call(command);
    message('Export enregistré à l’emplacement choisi.');
  } catch (error) {
    showFailure(error);
  } finally {
    button.disabled = false;
  }
}

function forgetPreview() {
  pendingBackup = null;
  $('#restore-preview').hidden = true;
  $('#restore-agree').checked = false;
}

async function previewArchive() {
  forgetPreview();
  const file = $('#backup-file').files[0];
  if (!file) return;
  try {
    if (!native) throw new Error('Restauration disponible dans l’application native.');
    if (file.size > maxArchiveBytes) throw new Error('Archive limitée à 100 Mo.');
    message('Vérification de la sauvegarde…');
    const bytes = new Uint8Array(await file.arrayBuffer());
    const manifest = await call('preview_backup', { bytes });
    // Another file may have been chosen while this one was checked.
    if ($('#backup-file').files[0] !== file) return;
    pendingBackup = bytes;
    $('#restore-summary').textContent = 'Sauvegarde v' + manifest.version + ' : ' + manifest.items + ' matériel(s), ' +
      manifest.students + ' étudiant(s), ' + manifest.loans + ' prêt(s). Identifiants QR conservés.';
    $('#restore-preview').hidden = false;
    message('Vérifie le contenu avant de remplacer les données.');
  } catch (error) {
    showFailure(error);
  }
}

async function restoreArchive() {
  if (!pendingBackup || !$('#restore-agree').checked) {
    message('Confirme le remplacement des données.');
    return;
  }
  if (!confirm('Remplacer les données locales par cette sauvegarde ? Une copie de sécurité locale sera conservée avant la restauration.'))
    return;
  const button = $('#restore-backup');
  button.disabled = true;
  try {
    const bytes = pendingBackup;
    const done = await withAdminPassword('Saisis le mot de passe pour remplacer les données de cet appareil par la sauvegarde.',
      (password) => call('restore_backup', { bytes, password }));
    if (done === undefined) return;
    forgetPreview();
    $('#backup-file').value = '';
    await load();
    await loadPeople();
    message('Restauration terminée. Les identifiants QR sont conservés.');
  } catch (error) {
    showFailure(error);
  } finally {
    button.disabled = false;
  }
}

for (const [id, command] of [['export-backup', 'export_backup'], ['export-csv', 'export_csv'],
  ['export-recovery', 'export_recovery']])
  $('#' + id).onclick = (event) => exportDocument(event.currentTarget, command);
$('#backup-file').onchange = previewArchive;
$('#restore-backup').onclick = restoreArchive;
