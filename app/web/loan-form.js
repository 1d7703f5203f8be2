// Loan form: the item, the borrower, the dates and the signed agreement of a new loan, the
// availability of the item on those days before anything is signed, and the saving.
import { owners, show } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { loanItemPicker } from './item-picker.js';
import { loanKit } from './loan-kit.js';
import { activeLoanRules, clearLoanSignature, loanSignature, setupLoanAgreement } from './loan-rules.js';
import { isOpen, loadPeople, openLoansScreen, peopleLoaded, renderCalendar } from './loans.js';
import { currentMailSettings } from './mail.js';
import { message, messageOf, showFailure } from './messages.js';
import { loans, selectedDay, setSelectedDay } from './state.js';
import { matchingStudents, studentText } from './students.js';

const loanForm = () => /** @type {HTMLFormElement} */ ($('#loan-form')).elements;

// A list of ten thousand options takes longer to build than a keystroke may: the list offers the
// first matches and says how many more the search hides; the chosen student always stays.
const maxStudentOptions = 200;

function fillStudentOptions() {
  const select = $('#loan-student');
  const previous = /** @type {HTMLInputElement} */ (select).value;
  const matches = matchingStudents(/** @type {HTMLInputElement} */ ($('#loan-student-search')).value);
  const shown = matches.slice(0, maxStudentOptions);
  const kept = previous && !shown.some((s) => s.id === previous) && matches.find((s) => s.id === previous);
  if (kept) shown.push(kept);
  const hidden = matches.length - shown.length;
  select.innerHTML = '<option value="">Choisir un étudiant…</option>' +
    shown.map((s) => `<option value="${esc(s.id)}">${esc(studentText(s))}</option>`).join('') +
    (hidden > 0 ? `<option value="" disabled>… ${hidden} autre(s) : précise la recherche</option>` : '');
  /** @type {HTMLInputElement} */ (select).value = shown.some((s) => s.id === previous) ? previous : '';
  if (/** @type {HTMLInputElement} */ (select).value !== previous) clearLoanSignature();
}

function applyLoanItem() {
  const item = loanItemPicker.chosenItem();
  const notice = $('#loan-owner');
  notice.hidden = !item;
  if (item)
    notice.textContent = 'Propriétaire : ' + (item.owner_name || owners[item.owner] || item.owner) + ' · ' +
      (item.location || 'Emplacement non renseigné');
  // An item whose loan ended without a return is still out: it can only be booked from tomorrow.
  const today = localDay();
  const late = item && loans.find((loan) => loan.item_id === item.id && loan.state === 'late');
  const warning = $('#loan-still-out');
  warning.hidden = !late;
  warning.textContent = late ? `Pas encore rendu : prêté à ${late.borrower}, retour prévu le ${dateLabel(late.end_date)}. ` +
    'Un nouveau prêt ne peut commencer qu’à partir de demain.' : '';
  const needsPermission = loanKit.items().some((one) => one.owner !== 'school');
  $('#loan-permission').hidden = !needsPermission;
  loanForm().permission.required = needsPermission;
}

// ---- availability ---------------------------------------------------------------------------

// The rules and the signature are offered only once the program has said that the chosen item is
// free on the chosen days: a student never signs for a loan that would be refused. One question
// answers for every item, so a change of the item alone is judged at once; a change of the days
// asks again a moment after the last keystroke. Answers are kept for this opening of the form, by
// days, and shown only while the form still holds those days; an answer older than one already
// kept for the same days is dropped. The program still checks at saving: another loan may have
// been made in between.
const availabilityPause = 150;
let availabilityTimer = 0;
let availabilityAsked = 0;
let availabilityPending = '';
let judgedDays = new Map(); // "start/end" -> { asked, answer, conflicts: Map } or { asked, error }

const formDays = () => ({ start: loanForm().start_date.value, end: loanForm().end_date.value });
const daysKey = ({ start, end }) => start + '/' + end;
const verdict = (days) => judgedDays.get(daysKey(days));

// After a change of the item or the days; `now` asks at once, even for days already judged.
function askAvailability({ now = false } = {}) {
  const days = formDays();
  const known = verdict(days);
  loanItemPicker.setConflicts(known && known.answer ? known.answer : null);
  showAvailability();
  if (!days.start || !days.end) {
    clearTimeout(availabilityTimer);
    availabilityPending = '';
    return;
  }
  // A failure is asked again at the next change: it may have been the bridge's, not the days'.
  if (!now && ((known && !known.error) || availabilityPending === daysKey(days))) return;
  clearTimeout(availabilityTimer);
  const asked = ++availabilityAsked;
  availabilityPending = daysKey(days);
  availabilityTimer = setTimeout(() => checkAvailability(days, asked), now ? 0 : availabilityPause);
}

async function checkAvailability(days, asked) {
  const key = daysKey(days);
  let result;
  try {
    const answer = await call('loan_availability', { start_date: days.start, end_date: days.end });
    result = { asked, answer, conflicts: new Map(answer.conflicts.map((conflict) => [conflict.item_id, conflict])) };
  } catch (error) {
    result = { asked, error: messageOf(error) };
  }
  if (availabilityPending === key) availabilityPending = '';
  const kept = judgedDays.get(key);
  if (kept && kept.asked > asked) return;
  judgedDays.set(key, result);
  if (daysKey(formDays()) !== key) return;
  loanItemPicker.setConflicts(result.answer || null);
  showAvailability();
}

// Forgets every answer: at each opening, and after the program refused a loan.
function forgetAvailability() {
  clearTimeout(availabilityTimer);
  availabilityAsked++;
  availabilityPending = '';
  judgedDays = new Map();
}

// Where each item stands today, for the item list; the form works without it.
let statusesAsked = 0;
async function askStatuses() {
  const asked = ++statusesAsked;
  try {
    const answer = await call('list_item_statuses');
    if (asked === statusesAsked) loanItemPicker.setStatuses(answer);
  } catch (error) {
    // The list then shows the items without their state.
  }
}

// What the form says next to its fields, and whether the agreement is offered: hidden until the
// chosen item was found free, disabled while a change of the days is being checked.
function showAvailability() {
  const chosen = loanKit.items();
  const item = chosen[0];
  const days = formDays();
  const known = verdict(days);
  const line = $('#loan-availability');
  // In a kit, the refusal names the item it comes from.
  const named = (one, text) => (chosen.length > 1 ? `« ${one.name} » : ${text}` : text);
  const held = known && known.conflicts ? chosen.find((one) => known.conflicts.has(one.id)) : null;
  const broken = chosen.find((one) => one.out_of_service || one.archived);
  let text = '';
  let state = 'pending';
  if (!item) text = 'Choisis un matériel et les dates : le règlement et la signature s’affichent ensuite.';
  else if (broken) [text, state] = [named(broken, broken.archived ? 'Matériel archivé.' : 'Ce matériel est hors service : remets-le en service avant de le prêter.'), 'blocked'];
  else if (!days.start || !days.end) text = 'Indique les dates de départ et de retour.';
  else if (!known) text = 'Vérification de la disponibilité…';
  else if (known.error) [text, state] = [known.error, 'blocked'];
  else if (held)
    [text, state] = [named(held, known.conflicts.get(held.id).message) + ' Choisis d’autres dates ou un autre matériel.', 'blocked'];
  else {
    const what = chosen.length > 1 ? `Les ${chosen.length} matériels sont disponibles` : 'Disponible';
    [text, state] = [`${what} du ${dateLabel(days.start)} au ${dateLabel(days.end)}.`, 'free'];
  }
  if (line.textContent !== text) line.textContent = text;
  line.className = 'availability ' + state;
  const agreement = $('#loan-agreement');
  if (state === 'free') agreement.hidden = false;
  else if (state === 'blocked' || !item || !days.start || !days.end) agreement.hidden = true;
  // While new days are checked the block stays where it is, disabled: the page does not jump.
  /** @type {HTMLButtonElement} */ (agreement).disabled = state !== 'free';
  $('#confirm-loan').hidden = agreement.hidden;
  /** @type {HTMLButtonElement} */ ($('#confirm-loan')).disabled = state !== 'free';
}

function applyBorrowerType() {
  const student = loanForm().borrower_type.value === 'student';
  $('#loan-student-fields').hidden = !student;
  /** @type {HTMLSelectElement} */ ($('#loan-student')).required = student;
  $('#loan-association-field').hidden = student;
  loanForm().borrower.required = !student;
}

// The item list is kept right by the inventory screens after every change, and the students
// after every import: only a first opening reads them.
export async function openLoan(itemId) {
  try {
    if (!peopleLoaded) await loadPeople();
  } catch (error) {
    showFailure(error);
    return;
  }
  // Asked for first: the answer comes while the form is made.
  const settings = currentMailSettings();
  /** @type {HTMLFormElement} */ ($('#loan-form')).reset();
  /** @type {HTMLInputElement} */ ($('#loan-student-search')).value = '';
  loanItemPicker.reset(itemId);
  loanKit.reset();
  fillStudentOptions();
  $('#loan-error').textContent = '';
  const day = selectedDay || localDay();
  loanForm().start_date.value = day;
  loanForm().end_date.value = day;
  applyBorrowerType();
  applyLoanItem();
  forgetAvailability();
  $('#loan-agreement').hidden = true;
  askAvailability({ now: true });
  askStatuses();
  let rules = '';
  try {
    rules = (await settings).rules;
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
  }
  setupLoanAgreement(rules);
  show('loan-editor');
}

async function submitLoan(event) {
  event.preventDefault();
  const form = loanForm();
  const strokes = loanSignature();
  if (!form.terms_accepted.checked || !strokes.some((stroke) => stroke.length > 2)) {
    $('#loan-error').textContent = 'Accepte le règlement et signe dans le cadre.';
    return;
  }
  const button = $('#confirm-loan');
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    const student = form.borrower_type.value === 'student';
    const settings = await currentMailSettings();
    const ids = loanKit.ids();
    const loan = {
      item_id: ids[0] || '',
      student_id: student ? form.student_id.value : null,
      borrower: student ? '' : form.borrower.value.trim(),
      start_date: form.start_date.value,
      end_date: form.end_date.value,
      mail_settings: JSON.stringify({ ...settings, rules: activeLoanRules }),
      rules_snapshot: activeLoanRules,
      terms_accepted: form.terms_accepted.checked,
      signer_name: form.signer_name.value.trim(),
      signature: strokes,
      anomalies: form.anomalies.value.trim(),
    };
    if (ids.length > 1) await call('add_kit_loan', { loan, item_ids: ids });
    else await call('add_loan', { loan });
    document.dispatchEvent(new Event('loans-changed'));
    await loadPeople();
    setSelectedDay(null);
    show('loans');
    renderCalendar();
    message(ids.length > 1 ? `Prêt de ${ids.length} matériels enregistré sur cet appareil.` : 'Prêt enregistré sur cet appareil.');
  } catch (error) {
    $('#loan-error').textContent = messageOf(error);
    // Refused, perhaps because another loan was made meanwhile: what the form said is asked again.
    forgetAvailability();
    askAvailability({ now: true });
    askStatuses();
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
    showAvailability();
  }
}

function bindLoanForm() {
  $('#new-loan').onclick = () => openLoan();
  $('#loan-editor-back').onclick = openLoansScreen;
  const form = $('#loan-form');
  form.addEventListener('submit', submitLoan);
  const itemsChanged = () => {
    loanForm().permission.checked = false;
    applyLoanItem();
    loanKit.render();
    clearLoanSignature('le matériel a changé');
    askAvailability();
  };
  loanItemPicker.onChange(itemsChanged);
  loanKit.onChange(itemsChanged);
  for (const radio of form.querySelectorAll('[name=borrower_type]')) radio.addEventListener('change', applyBorrowerType);
  $('#loan-student-search').addEventListener('input', fillStudentOptions);
  for (const name of ['start_date', 'end_date']) /** @type {HTMLFormElement} */ (form).elements[name].addEventListener('input', () => askAvailability());
  // What the borrower signs for: changing any of it withdraws the signature, and says which
  // change did. Only `input`: a text field's `change` comes at blur, when the pen already
  // touches the pad.
  /** @type {[string[], string][]} */
  const changes = [
    [['student_id', 'borrower'], 'l’emprunteur a changé'],
    [['start_date', 'end_date'], 'les dates ont changé'],
    [['signer_name'], 'le nom du signataire a changé'],
    [['anomalies'], 'les anomalies ont changé'],
  ];
  for (const [names, why] of changes)
    for (const name of names) /** @type {HTMLFormElement} */ (form).elements[name].addEventListener('input', () => clearLoanSignature(why));
  for (const radio of form.querySelectorAll('[name=borrower_type]'))
    radio.addEventListener('input', () => clearLoanSignature('l’emprunteur a changé'));
}

bindLoanForm();
