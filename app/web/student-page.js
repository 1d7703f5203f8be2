// Student page, inside the students screen: one student's fields, their loans with each one's
// state, their late returns, and the correction, the removal (only without loans) and the "left the
// school" mark of that student.
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { isOpen, loadPeople, loanStatus, students } from './loans.js';
import { refusedAddress } from './mail.js';
import { message, showFailure } from './messages.js';
import { loans } from './state.js';
import { renderStudents } from './students.js';

// The student the page shows, by id: the lists are read again after every change.
let pageStudentId = null;

const pageStudent = () => students.find((s) => s.id === pageStudentId);
const studentForm = () => /** @type {HTMLFormElement} */ ($('#student-form')).elements;

// Newest first: by first day, then by planned end.
function newestFirst(a, b) {
  if (a.start_date !== b.start_date) return a.start_date < b.start_date ? 1 : -1;
  return a.end_date < b.end_date ? 1 : a.end_date > b.end_date ? -1 : 0;
}

// Open loans first, then the closed ones; newest first in each.
function loansOf(id) {
  const own = loans.filter((loan) => loan.student_id === id);
  return [...own.filter(isOpen).sort(newestFirst), ...own.filter((loan) => !isOpen(loan)).sort(newestFirst)];
}

// Late: returned after the planned end, or still out past it. A cancelled loan is never late.
function isLate(loan, today) {
  if (loan.cancelled) return false;
  // A return after the planned end was late too: a day shown, compared with the day planned.
  return loan.returned_date ? loan.returned_date > loan.end_date : loan.state === 'late';
}

const loanDays = (loan) => loan.start_date === loan.end_date ? `le ${dateLabel(loan.start_date)}` :
  `du ${dateLabel(loan.start_date)} au ${dateLabel(loan.end_date)}`;

function loanLine(loan, today) {
  const status = loanStatus(loan, today);
  const late = isLate(loan, today) && isOpen(loan);
  return `<li><strong>${esc(loan.item_name || 'Matériel')}</strong><span>${esc(loanDays(loan))}</span>` +
    `<span class="badge${late ? ' late' : ''}">${esc(status)}</span></li>`;
}

function lateLine(loan, today) {
  const out = loan.returned_date ? `rendu le ${dateLabel(loan.returned_date)}` : 'toujours pas rendu';
  return `<li><strong>${esc(loan.item_name || 'Matériel')}</strong>` +
    `<span>${esc(`retour prévu le ${dateLabel(loan.end_date)}, ${out}`)}</span>` +
    (loan.returned_date ? '' : '<span class="badge late">En retard</span>') + '</li>';
}

function renderFields(student) {
  const fields = [['Nom', student.last_name], ['Prénom', student.first_name], ['Option', student.section],
    ['Année', student.year], ['E-mail', student.email || 'Non renseigné'],
    ['Situation', student.left_school ? 'A quitté l’école' : 'Inscrit']];
  $('#student-fields').innerHTML = fields.map(([label, value]) => `<div><dt>${esc(label)}</dt><dd>${esc(value)}</dd></div>`).join('');
}

function renderStudentPage() {
  const student = pageStudent();
  if (!student) {
    closeStudentPage();
    return;
  }
  const today = localDay();
  const own = loansOf(student.id);
  const late = own.filter((loan) => isLate(loan, today));
  $('#student-page-title').textContent = `${student.last_name} ${student.first_name}`;
  $('#student-page-state').textContent = student.left_school ?
    'A quitté l’école : ses prêts restent consultables ; il n’est plus proposé comme emprunteur.' :
    `${student.section} · ${student.year}`;
  renderFields(student);
  const left = $('#student-left');
  left.setAttribute('aria-pressed', String(!!student.left_school));
  left.classList.toggle('selected', !!student.left_school);
  $('#student-delete').hidden = own.length > 0;
  $('#student-delete-note').hidden = own.length === 0;
  $('#student-loan-count').textContent = `${own.length} prêt(s)`;
  $('#student-loans').innerHTML = own.length ? own.map((loan) => loanLine(loan, today)).join('') :
    '<li class="none">Aucun prêt.</li>';
  $('#student-late-count').textContent = `${late.length} retour(s) en retard`;
  $('#student-late').innerHTML = late.length ? late.map((loan) => lateLine(loan, today)).join('') :
    '<li class="none">Aucun retard.</li>';
}

export function openStudentPage(id) {
  pageStudentId = id;
  $('#student-form').hidden = true;
  $('#students-home').hidden = true;
  $('#student-page').hidden = false;
  renderStudentPage();
  window.scrollTo(0, 0);
  const heading = $('#student-page-title');
  heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
}

// Back to the list, its focus on the student the page showed.
export function closeStudentPage() {
  const shown = pageStudentId;
  pageStudentId = null;
  $('#student-page').hidden = true;
  $('#students-home').hidden = false;
  if (!shown) return;
  renderStudents();
  const row = [.../** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#student-list button.student'))].find((b) => b.dataset.id === shown);
  if (row) row.focus();
}

// After a change, the lists are read again and the page drawn from them.
async function reloadStudentPage(done) {
  await loadPeople();
  renderStudentPage();
  message(done);
}

function editStudent() {
  const student = pageStudent();
  if (!student) return;
  const form = studentForm();
  for (const name of ['last_name', 'first_name', 'section', 'year', 'email']) form[name].value = student[name];
  $('#student-form-error').textContent = '';
  $('#student-form').hidden = false;
  form.last_name.focus();
}

function cancelEdit() {
  $('#student-form').hidden = true;
  $('#student-edit').focus();
}

async function saveStudent(event) {
  event.preventDefault();
  const form = studentForm();
  const student = { id: pageStudentId };
  for (const name of ['last_name', 'first_name', 'section', 'year', 'email']) student[name] = form[name].value;
  const line = $('#student-form-error');
  const refused = refusedAddress([student.email.trim()]);
  if (refused) {
    showFailure(refused, line);
    form.email.focus();
    return;
  }
  const button = $('#student-form').querySelector('button[type="submit"]');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    await call('update_student', { student });
    $('#student-form').hidden = true;
    await reloadStudentPage('Fiche corrigée.');
    $('#student-edit').focus();
  } catch (error) {
    showFailure(error, line);
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

async function toggleLeft() {
  const student = pageStudent();
  if (!student) return;
  const left = !student.left_school;
  try {
    await call('set_student_left', { id: student.id, left });
    await reloadStudentPage(left ? 'Marqué comme ayant quitté l’école : il n’est plus proposé pour un prêt.' :
      'De retour à l’école : il est de nouveau proposé pour un prêt.');
  } catch (error) {
    showFailure(error);
  }
}

async function deleteStudent() {
  const student = pageStudent();
  if (!student) return;
  if (!confirm(`Supprimer définitivement la fiche de ${student.last_name} ${student.first_name} ?`)) return;
  try {
    await call('delete_student', { id: student.id });
    pageStudentId = null;
    await loadPeople();
    closeStudentPage();
    renderStudents();
    message('Étudiant supprimé.');
    $('#student-search').focus();
  } catch (error) {
    showFailure(error);
  }
}

function bindStudentPage() {
  // Set after the shell's binding of every back button, which leads to the inventory.
  $('#student-page-back').onclick = closeStudentPage;
  $('#student-edit').onclick = editStudent;
  $('#student-form-cancel').onclick = cancelEdit;
  $('#student-form').addEventListener('submit', saveStudent);
  $('#student-left').onclick = toggleLeft;
  $('#student-delete').onclick = deleteStudent;
}

bindStudentPage();
