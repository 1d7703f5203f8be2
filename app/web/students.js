// Students screen: the student list with its search, and the two-step workbook import (preview with
// the rows it ignored and the e-mails it left out, then confirm); the student search the loan form
// shares.
import { frenchLower, show } from './app.js';
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { loadPeople, students } from './loans.js';
import { refusedAddress } from './mail.js';
import { message, showFailure } from './messages.js';
import { closeStudentPage, openStudentPage } from './student-page.js';

// The students of the checked workbook, waiting for the user's confirmation.
let pendingStudents = null;

export function studentText(student) {
  return `${student.last_name} ${student.first_name} · ${student.section} · ${student.year}`;
}

// As for loans, each student's search text is made once per load, not at every keystroke.
const studentHaystacks = new WeakMap();
function studentHaystack(student) {
  let text = studentHaystacks.get(student);
  if (text === undefined) {
    text = frenchLower([student.last_name, student.first_name, student.section, student.year].join(' '));
    studentHaystacks.set(student, text);
  }
  return text;
}

// The students whose names, section or year hold `search`, in French order, as the loan form and
// this screen search. Students who left the school are no borrowers: only this screen asks for them.
export function matchingStudents(search, withLeft = false) {
  const wanted = frenchLower(search);
  return students.filter((s) => (withLeft || !s.left_school) && (!wanted || studentHaystack(s).includes(wanted)));
}

// Each student opens their page, by mouse or keyboard.
export function renderStudents() {
  const shown = matchingStudents(/** @type {HTMLInputElement} */ ($('#student-search')).value, true);
  $('#student-count').textContent = shown.length + ' étudiant(s)';
  $('#student-list').innerHTML = shown.map((s) => `<button type="button" class="student" data-id="${esc(s.id)}">` +
    `<strong>${esc(s.last_name)} ${esc(s.first_name)}</strong><span>${esc(s.section)} · ${esc(s.year)}</span>` +
    (s.email ? `<small>${esc(s.email)}</small>` : '') +
    (s.left_school ? '<small class="left-mark">A quitté l’école</small>' : '') + '</button>').join('');
}

function pickListedStudent(event) {
  const row = event.target.closest('button.student');
  if (row) openStudentPage(row.dataset.id);
}

async function openStudentsScreen() {
  show('students');
  closeStudentPage();
  renderStudents();
  try {
    await loadPeople();
    renderStudents();
  } catch (error) {
    showFailure(error);
  }
}

function dropPendingStudents() {
  pendingStudents = null;
  $('#student-preview').hidden = true;
}

function previewSummary(preview) {
  let text = `${preview.students.length} ligne(s) reconnue(s), ${preview.ignored} ligne(s) ignorée(s).`;
  if (preview.uncertain_years)
    text += ` ${preview.uncertain_years} niveau(x) non fourni(s), affiché(s) « À préciser ».`;
  if (preview.bad_emails)
    text += ` ${preview.bad_emails} e-mail(s) non valable(s), laissé(s) vide(s).`;
  return text;
}

const rowPlace = (row) => `Feuille « ${row.sheet} », ligne ${row.row}`;

// One collapsible, scrolling list of rows: a preview may describe a thousand of them.
function showRowNotes(box, title, count, rows, text) {
  box.hidden = count === 0;
  box.querySelector('summary').textContent = title;
  const more = count - rows.length;
  box.querySelector('ul').innerHTML = rows.map((row) => `<li>${esc(text(row))}</li>`).join('') +
    (more > 0 ? `<li>… et ${more} autre(s), non détaillée(s).</li>` : '');
}

function showPreviewNotes(preview) {
  showRowNotes($('#student-ignored'), `Lignes ignorées (${preview.ignored})`, preview.ignored, preview.ignored_rows,
    (row) => `${rowPlace(row)} : ${row.reason}`);
  showRowNotes($('#student-bad-emails'), `E-mails laissés vides (${preview.bad_emails})`, preview.bad_emails,
    preview.bad_email_rows, (row) => `${rowPlace(row)} : « ${row.email} » n’est pas une adresse e-mail valable.`);
}

async function pickStudentFile(event) {
  dropPendingStudents();
  const file = event.target.files && event.target.files[0];
  if (!file) return;
  if (!native) {
    showFailure('L’import XLSX est disponible uniquement dans l’application native.');
    return;
  }
  if (file.size > 10000000) {
    showFailure('Fichier limité à 10 Mo.');
    return;
  }
  message('Lecture du fichier…');
  try {
    // The file itself: the bridge hands it over as a file, never as numbers.
    const preview = await call('preview_students', { bytes: file });
    pendingStudents = preview.students;
    $('#student-summary').textContent = previewSummary(preview);
    showPreviewNotes(preview);
    $('#student-rows').innerHTML = pendingStudents.slice(0, 100).map((s) =>
      '<tr>' + [s.last_name, s.first_name, s.section, s.year, s.email].map((v) => `<td>${esc(v)}</td>`).join('') + '</tr>').join('');
    $('#student-preview').hidden = false;
    message('Vérifie les colonnes avant de confirmer.');
  } catch (error) {
    showFailure(error);
  }
}

function cancelImport() {
  dropPendingStudents();
  /** @type {HTMLInputElement} */ ($('#student-file')).value = '';
  message('Import annulé.');
}

async function confirmImport() {
  if (!pendingStudents) return;
  const button = $('#confirm-import');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    const refused = refusedAddress(pendingStudents.map((student) => String(student.email ?? '').trim()));
    if (refused) throw new Error(refused);
    const result = await call('import_students', { students: pendingStudents });
    dropPendingStudents();
    /** @type {HTMLInputElement} */ ($('#student-file')).value = '';
    await loadPeople();
    renderStudents();
    message(`${result.inserted} étudiant(s) ajouté(s), ${result.duplicates} doublon(s) ignoré(s).`);
  } catch (error) {
    showFailure(error);
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

function bindStudents() {
  $('#nav-students').onclick = openStudentsScreen;
  $('#student-file').addEventListener('change', pickStudentFile);
  $('#cancel-import').onclick = cancelImport;
  $('#confirm-import').onclick = confirmImport;
  $('#student-search').addEventListener('input', renderStudents);
  $('#student-list').addEventListener('click', pickListedStudent);
}

bindStudents();
