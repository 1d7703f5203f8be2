// Loan form: the item, the borrower, the dates and the signed agreement of a new loan, and its
// saving. Offers window.openLoan. Uses $, esc, call, show, items, itemsVersion,
// owners (app.js), message, messageOf, showFailure (messages.js), localDay, dateLabel (dates.js),
// loans, isOpen, loadPeople, peopleLoaded, selectedDay, renderCalendar, openLoansScreen (loans.js), studentText, matchingStudents (students.js),
// setupLoanAgreement, clearLoanSignature, loanSignature, activeLoanRules (loan-rules.js) and
// currentMailSettings (mail.js).
'use strict';

const loanForm = () => $('#loan-form').elements;

// A list of ten thousand options takes longer to build than a keystroke may: the list offers the
// first matches and says how many more the search hides; the chosen student always stays.
const maxStudentOptions = 200;

function fillStudentOptions() {
  const select = $('#loan-student');
  const previous = select.value;
  const matches = matchingStudents($('#loan-student-search').value);
  const shown = matches.slice(0, maxStudentOptions);
  const kept = previous && !shown.some((s) => s.id === previous) && matches.find((s) => s.id === previous);
  if (kept) shown.push(kept);
  const hidden = matches.length - shown.length;
  select.innerHTML = '<option value="">Choisir un étudiant…</option>' +
    shown.map((s) => `<option value="${esc(s.id)}">${esc(studentText(s))}</option>`).join('') +
    (hidden > 0 ? `<option value="" disabled>… ${hidden} autre(s) : précise la recherche</option>` : '');
  select.value = shown.some((s) => s.id === previous) ? previous : '';
  if (select.value !== previous) window.clearLoanSignature();
}

function applyLoanItem() {
  const item = items.find((candidate) => candidate.id === $('#loan-item').value);
  const notice = $('#loan-owner');
  notice.hidden = !item;
  if (item)
    notice.textContent = 'Propriétaire : ' + (item.owner_name || owners[item.owner] || item.owner) + ' · ' +
      (item.location || 'Emplacement non renseigné');
  // An item whose loan ended without a return is still out: it can only be booked from tomorrow.
  const today = localDay();
  const late = item && loans.find((loan) => loan.item_id === item.id && isOpen(loan) && loan.end_date < today);
  const warning = $('#loan-still-out');
  warning.hidden = !late;
  warning.textContent = late ? `Pas encore rendu : prêté à ${late.borrower}, retour prévu le ${dateLabel(late.end_date)}. ` +
    'Un nouveau prêt ne peut commencer qu’à partir de demain.' : '';
  const needsPermission = !!item && item.owner !== 'school';
  $('#loan-permission').hidden = !needsPermission;
  loanForm().permission.required = needsPermission;
}

function applyBorrowerType() {
  const student = loanForm().borrower_type.value === 'student';
  $('#loan-student-fields').hidden = !student;
  $('#loan-student').required = student;
  $('#loan-association-field').hidden = student;
  loanForm().borrower.required = !student;
}

// The items that can be lent, made again only when the inventory changed: thousands of options
// take longer to make than an opening may. After a change they are made while the page is idle,
// so that the next opening finds them ready.
let itemOptionsVersion = -1;

function fillItemOptions() {
  if (itemOptionsVersion === itemsVersion) return;
  $('#loan-item').innerHTML = '<option value="">Choisir un matériel…</option>' + items.filter((item) => !item.archived)
    .map((item) => `<option value="${esc(item.id)}">${esc(item.name + ' · ' + (item.owner_name || owners[item.owner] || item.owner))}</option>`)
    .join('');
  itemOptionsVersion = itemsVersion;
}

document.addEventListener('itemschange', () => requestIdleCallback(() => {
  if ($('#loan-editor').hidden) fillItemOptions(); // an open form keeps its choice
}));

// The item list is kept right by the inventory screens after every change, and the students
// after every import: only a first opening reads them.
window.openLoan = async function openLoan(itemId) {
  try {
    if (!peopleLoaded) await loadPeople();
  } catch (error) {
    showFailure(error);
    return;
  }
  // Asked for first: the answer comes while the form is made.
  const settings = window.currentMailSettings();
  $('#loan-form').reset();
  $('#loan-student-search').value = '';
  fillItemOptions();
  $('#loan-item').value = itemId && items.some((item) => item.id === itemId && !item.archived) ? itemId : '';
  fillStudentOptions();
  $('#loan-error').textContent = '';
  const day = selectedDay || localDay();
  loanForm().start_date.value = day;
  loanForm().end_date.value = day;
  applyBorrowerType();
  applyLoanItem();
  let rules = '';
  try {
    rules = (await settings).rules;
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
  }
  window.setupLoanAgreement(rules);
  show('loan-editor');
};

async function submitLoan(event) {
  event.preventDefault();
  const form = loanForm();
  const strokes = window.loanSignature();
  if (!form.terms_accepted.checked || !strokes.some((stroke) => stroke.length > 2)) {
    $('#loan-error').textContent = 'Accepte le règlement et signe dans le cadre.';
    return;
  }
  const button = $('#confirm-loan');
  button.disabled = true;
  try {
    const student = form.borrower_type.value === 'student';
    const settings = await window.currentMailSettings();
    const loan = {
      item_id: form.item_id.value,
      student_id: student ? form.student_id.value : null,
      borrower: student ? '' : form.borrower.value.trim(),
      start_date: form.start_date.value,
      end_date: form.end_date.value,
      mail_settings: JSON.stringify({ ...settings, rules: window.activeLoanRules }),
      rules_snapshot: window.activeLoanRules,
      terms_accepted: form.terms_accepted.checked,
      signer_name: form.signer_name.value.trim(),
      signature: strokes,
      anomalies: form.anomalies.value.trim(),
    };
    await call('add_loan', { loan });
    await loadPeople();
    window.selectedDay = null;
    show('loans');
    renderCalendar();
    message('Prêt enregistré sur cet appareil.');
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
  } finally {
    button.disabled = false;
  }
}

function bindLoanForm() {
  $('#new-loan').onclick = () => window.openLoan();
  $('#loan-editor-back').onclick = openLoansScreen;
  const form = $('#loan-form');
  form.addEventListener('submit', submitLoan);
  $('#loan-item').addEventListener('change', () => {
    loanForm().permission.checked = false;
    applyLoanItem();
  });
  for (const radio of form.querySelectorAll('[name=borrower_type]')) radio.addEventListener('change', applyBorrowerType);
  $('#loan-student-search').addEventListener('input', fillStudentOptions);
  // What the borrower signs for: changing any of it withdraws the signature. Only `input`:
  // a text field's `change` comes at blur, when the pen already touches the pad.
  for (const name of ['item_id', 'student_id', 'borrower', 'start_date', 'end_date', 'signer_name', 'anomalies'])
    form.elements[name].addEventListener('input', () => window.clearLoanSignature());
  for (const radio of form.querySelectorAll('[name=borrower_type]'))
    radio.addEventListener('input', () => window.clearLoanSignature());
}

bindLoanForm();
