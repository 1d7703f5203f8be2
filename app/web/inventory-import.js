// Bringing an inventory in from a spreadsheet: the file is read by the program and every row judged
// ("À importer", "Doublon", "Erreur") before anything is written; each column of the file gets a
// field (or "Ignorer"), remembered for the next file; one confirmation imports every row to import,
// once, and leaves the new items selected for their labels.
import { load, show } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { pickItems } from './inventory-selection.js';
import { message, messageOf } from './messages.js';
import { saveCsvTable } from './table-csv.js';
import { plural } from './plural.js';

const fields = [
  ['ignore', 'Ignorer'], ['name', 'Nom'], ['category', 'Catégorie'], ['owner', 'Propriétaire'],
  ['owner_name', 'Nom du propriétaire'], ['value', 'Valeur'], ['location', 'Emplacement'],
  ['serial', 'Numéro de série'], ['notes', 'Notes'], ['accessories', 'Accessoires'], ['id', 'Identifiant'],
];
let file = null; // the file chosen: it leaves for the program once, as a file (the bridge's hand-over)
let preview = null; // the program keeps the file under its token for the next previews and the import
let importing = false;

const status = (text) => { $('#import-status').textContent = text; };

function mapping() {
  return [...$('#import-mapping').querySelectorAll('select')].map((select) => select.value);
}

function showPreview() {
  $('#import-preview').hidden = false;
  $('#import-counts').textContent = `${plural(preview.rows, 'ligne', 'lignes')} : ${preview.to_import} à importer, ` +
    `${plural(preview.duplicates, 'doublon', 'doublons')}, ${plural(preview.errors, 'erreur', 'erreurs')}.`;
  $('#import-mapping').innerHTML = '<legend>Champ de chaque colonne du fichier</legend>' +
    preview.header.map((title, column) => `<label>${esc(title || `Colonne ${column + 1}`)}<select data-column="${column}">` +
      fields.map(([value, label]) => `<option value="${value}"${preview.mapping[column] === value ? ' selected' : ''}>${esc(label)}</option>`).join('') +
      '</select></label>').join('');
  $('#import-rows tbody').innerHTML = preview.shown.map((row) =>
    `<tr class="${row.status === 'À importer' ? '' : 'problem'}"><td>${row.line}</td><td>${esc(row.status)}</td>` +
    `<td>${esc(row.name)}</td><td>${esc(row.serial)}</td><td>${esc(row.message.replace(/^Ligne \d+ : /, ''))}</td></tr>`).join('');
  /** @type {HTMLButtonElement} */ ($('#import-confirm')).disabled = !preview.to_import;
  $('#import-confirm').textContent = preview.to_import ? `Importer ${plural(preview.to_import, 'matériel', 'matériels')}` : 'Rien à importer';
  /** @type {HTMLButtonElement} */ ($('#import-problems')).disabled = !preview.problems.length;
}

// A change of a column's field judges the rows again on the file the program kept.
async function ask(withMapping) {
  status('Lecture du fichier…');
  try {
    const args = withMapping && preview ? { token: preview.token, mapping: mapping() } : { bytes: file };
    preview = await call('preview_inventory_import', args);
    status('Vérifie l’aperçu et le champ de chaque colonne, puis importe.');
    showPreview();
  } catch (error) {
    preview = null;
    $('#import-preview').hidden = true;
    status(messageOf(error));
  }
}

async function chooseFile(event) {
  const chosen = event.target.files && event.target.files[0];
  if (!chosen) return;
  if (chosen.size > 10000000) {
    status('Fichier trop volumineux : 10 Mo au plus.');
    return;
  }
  file = chosen;
  preview = null;
  await ask(false);
}

async function confirmImport() {
  if (importing || !preview) return;
  importing = true;
  const button = $('#import-confirm');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  status('Import en cours…');
  try {
    const ids = await call('import_inventory', { token: preview.token, mapping: mapping() });
    preview = null;
    file = null;
    /** @type {HTMLInputElement} */ ($('#import-file')).value = '';
    $('#import-preview').hidden = true;
    status('');
    await load();
    show('inventory');
    pickItems(ids);
    message(`${plural(ids.length, 'matériel importé', 'matériels importés')} : ils sont sélectionnés, prêts pour leurs étiquettes.`);
  } catch (error) {
    status(messageOf(error));
    if (button.isConnected) /** @type {HTMLButtonElement} */ (button).disabled = !preview;
  } finally {
    importing = false;
  }
}

// The rows refused, as a table a spreadsheet opens.
async function exportProblems() {
  const lines = [['Ligne', 'État', 'Nom', 'Numéro de série', 'Remarque'],
    ...preview.problems.map((row) => [row.line, row.status, row.name, row.serial, row.message])];
  try {
    await saveCsvTable('Import-erreurs-et-doublons.csv', lines);
    status('Liste des erreurs et doublons enregistrée.');
  } catch (error) {
    status(messageOf(error));
  }
}

$('#home-import').onclick = () => {
  show('import');
};
$('#import-back').onclick = () => show('inventory');
$('#import-file').addEventListener('change', chooseFile);
$('#import-mapping').addEventListener('change', () => ask(true));
$('#import-confirm').onclick = confirmImport;
$('#import-problems').onclick = exportProblems;
