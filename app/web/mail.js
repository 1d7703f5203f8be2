// Mail settings and the loan summary draft: the settings screen, the address rules, and the hand-
// over of a draft to the mail application as a mailto: link, or through the clipboard ("Copier le
// message") when no mail program takes it.
import { show } from './app.js';
import { $ } from './dom.js';
import { call, native } from './commands.js';
import { dateLabel, dateTimeText } from './dates.js';
import { kitNames } from './loan-kit.js';
import { DEFAULT_LOAN_RULES } from './loan-rules.js';
import { openLoansScreen, students } from './loans.js';
import { message, showFailure, showNote } from './messages.js';
import { loans } from './state.js';
import { storedJson, storedShapes } from './stored-values.js';

const MAIL_LINK_LIMIT = 30000;
const previewMailKey = 'lendra-preview-mail';
export let mailLoanId = null;

// The program's one address rule (the same in the core and the camera tool): a plain
// local@domain of the characters mail servers accept unquoted, ASCII only, so that no
// apostrophe, comma, backslash, percent sign, quote or space can reach into another field of a
// mail link or of a mail program's command line; the domain is two or more host-name labels.
const addressAtom = '[A-Za-z0-9!#$&*+\\-/=?^_`{|}~]+';
const hostLabel = '[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?';
const emailPattern = new RegExp(`^${addressAtom}(?:\\.${addressAtom})*@${hostLabel}(?:\\.${hostLabel})+$`);

export function validEmail(text) {
  const address = String(text ?? '');
  return address.length <= 254 && address.indexOf('@') <= 64 && emailPattern.test(address);
}

// The message that names the first refused address of `addresses` (blanks are not addresses),
// or the empty text when every one follows the rule.
export function refusedAddress(addresses) {
  const refused = addresses.find((address) => address && !validEmail(address));
  return refused === undefined ? '' : `L’adresse e-mail « ${refused} » n’est pas valide.`;
}

// Exact repeats go, the first occurrence keeps its place.
export function uniqueTexts(list) {
  return [...new Set(list)];
}

export function emailList(text) {
  return uniqueTexts(String(text ?? '').split(/[;,]/).map((part) => part.trim()).filter(Boolean));
}

// Mail settings kept as JSON text: an object whose fields are texts; a field of another kind is
// left out.
export function mailSettingsOf(text) {
  return storedJson(text, (value, leftOut) => {
    if (!storedShapes.isRecord(value)) return undefined;
    const kept = {};
    for (const [key, field] of Object.entries(value)) {
      if (typeof field === 'string') kept[key] = field;
      else leftOut();
    }
    return kept;
  }, {});
}

export async function currentMailSettings() {
  if (native) return mailSettingsOf(await call('get_mail_settings'));
  return mailSettingsOf(localStorage.getItem(previewMailKey));
}

export function studentEmail(loan) {
  const student = students.find((candidate) => candidate.id === loan.student_id);
  return (student && student.email) || '';
}

// Back to the loan screen the way its own navigation enters it, so the list is fresh.
function backToLoans() {
  openLoansScreen();
}

// ---- settings screen --------------------------------------------------------------------------

export async function openMailSettings() {
  try {
    const settings = await currentMailSettings();
    const form = $('#mail-form');
    for (const key of ['teacher_name', 'teacher_email', 'copies', 'rules'])
      /** @type {HTMLFormElement} */ (form).elements[key].value = typeof settings[key] === 'string' ? settings[key] : '';
    if (!/** @type {HTMLFormElement} */ (form).elements.rules.value) /** @type {HTMLFormElement} */ (form).elements.rules.value = DEFAULT_LOAN_RULES;
    $('#mail-error').textContent = '';
    show('mail-settings');
  } catch (error) {
    showFailure(error);
  }
}

async function saveMailSettings(event) {
  event.preventDefault();
  const form = $('#mail-form');
  const error = $('#mail-error');
  error.textContent = '';
  try {
    const settings = {
      teacher_name: /** @type {HTMLFormElement} */ (form).elements.teacher_name.value,
      teacher_email: /** @type {HTMLFormElement} */ (form).elements.teacher_email.value.trim(),
      copies: /** @type {HTMLFormElement} */ (form).elements.copies.value,
      rules: /** @type {HTMLFormElement} */ (form).elements.rules.value,
    };
    if (settings.rules.split('\n').filter((line) => line.trim()).length !== 15)
      throw new Error('Le règlement doit contenir 15 lignes non vides.');
    const copies = emailList(settings.copies);
    settings.copies = copies.join('; ');
    const refused = refusedAddress([settings.teacher_email, ...copies]);
    if (refused) throw new Error(refused);
    if (!validEmail(settings.teacher_email)) throw new Error('Vérifie les adresses e-mail.');
    const value = JSON.stringify(settings);
    if (native) await call('save_mail_settings', { value });
    else localStorage.setItem(previewMailKey, value);
    backToLoans();
    message('Réglages e-mail enregistrés.');
  } catch (failure) {
    showFailure(failure, error);
  }
}

// ---- drafts ---------------------------------------------------------------------------------

export function showMailDraft(loanId, draft, note) {
  $('#draft-copy').hidden = true;
  mailLoanId = loanId;
  /** @type {HTMLInputElement} */ ($('#draft-to')).value = draft.to;
  /** @type {HTMLInputElement} */ ($('#draft-cc')).value = draft.cc;
  /** @type {HTMLInputElement} */ ($('#draft-subject')).value = draft.subject;
  /** @type {HTMLTextAreaElement} */ ($('#draft-body')).value = draft.body;
  show('mail-draft');
  showNote($('#draft-error'), note);
}

export async function prepareLoanMail(id) {
  try {
    const loan = loans.find((candidate) => candidate.id === id);
    if (!loan) throw new Error('Prêt introuvable.');
    let current = null;
    const currentSettings = async () => current || (current = await currentMailSettings());
    let settings = mailSettingsOf(loan.mail_settings);
    if (!settings.teacher_name) settings = await currentSettings();
    if (!settings.teacher_name || !validEmail(settings.teacher_email))
      throw new Error('Renseigne d’abord le professeur dans « E-mails & règlement ».');
    let rules = typeof settings.rules === 'string' ? settings.rules : '';
    if (!rules.trim()) {
      const fallback = (await currentSettings()).rules;
      rules = typeof fallback === 'string' ? fallback : '';
    }
    if (!rules.trim())
      throw new Error('Le règlement reste à rédiger dans « E-mails & règlement » avant de préparer le message.');

    const lines = [
      'Bonjour,',
      '',
      'Voici le récapitulatif du prêt :',
      '',
      ...(kitNames(loan).length > 1 ? ['Matériels du lot : ' + kitNames(loan).join(', ')] : ['Matériel : ' + loan.item_name]),
      'Emprunteur : ' + loan.borrower,
      'Départ : ' + dateLabel(loan.start_date),
      'Retour prévu : ' + dateLabel(loan.end_date),
      'Professeur prêteur : ' + settings.teacher_name,
      'Anomalie(s) constatée(s) au départ : ' + (loan.anomalies || 'Aucune anomalie renseignée'),
      'Référence : ' + loan.id,
    ];
    if (loan.signed_at)
      lines.push('Règlement lu et signé sur écran par ' + loan.signer_name + ' le ' + dateTimeText(loan.signed_at));
    lines.push('', 'OSTRELLE', 'Option Vantorel', 'RÈGLEMENT DE PRÊT', rules.trim(), '', 'Merci,', settings.teacher_name, 'Quillby-Lendra');

    showMailDraft(loan.id, {
      to: studentEmail(loan),
      cc: uniqueTexts([settings.teacher_email, ...emailList(settings.copies)]).join('; '),
      subject: 'Quillby-Lendra — Prêt de ' + (kitNames(loan).length > 1 ? `${loan.item_name} et ${kitNames(loan).length - 1} autre(s) matériel(s)` : loan.item_name),
      body: lines.join('\n'),
    }, '');
  } catch (error) {
    showFailure(error);
  }
}

// The link as the mail application reads it: every part percent-encoded, so it is plain ASCII
// and carries no raw line break.
function mailtoLink(to, copies, subject, body) {
  return 'mailto:' + encodeURIComponent(to) + '?cc=' + copies.map(encodeURIComponent).join(',') +
    '&subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);
}

// The draft as a person would paste it into any mail program: addresses, subject, then the body.
function draftText() {
  return `À : ${/** @type {HTMLInputElement} */ ($('#draft-to')).value.trim()}\nCc : ${emailList(/** @type {HTMLInputElement} */ ($('#draft-cc')).value).join(', ')}\n` +
    `Objet : ${/** @type {HTMLInputElement} */ ($('#draft-subject')).value}\n\n${/** @type {HTMLTextAreaElement} */ ($('#draft-body')).value}`;
}

async function copyMailDraft() {
  const line = $('#draft-error');
  try {
    const text = draftText();
    if (native) await call('copy_text', { text });
    else await navigator.clipboard.writeText(text);
    line.textContent = 'Message copié : colle-le dans ton programme de messagerie.';
  } catch (error) {
    showFailure(error, line);
  }
}

async function openMailDraft() {
  const line = $('#draft-error');
  $('#draft-copy').hidden = true;
  try {
    const to = /** @type {HTMLInputElement} */ ($('#draft-to')).value.trim();
    const copies = emailList(/** @type {HTMLInputElement} */ ($('#draft-cc')).value);
    const refused = refusedAddress([to, ...copies]);
    if (refused) throw new Error(refused);
    if (!validEmail(to)) throw new Error('Vérifie le destinataire et les adresses en copie.');
    const url = mailtoLink(to, copies, /** @type {HTMLInputElement} */ ($('#draft-subject')).value, /** @type {HTMLTextAreaElement} */ ($('#draft-body')).value);
    if (url.length > MAIL_LINK_LIMIT) throw new Error('Message trop long pour l’application mail.');
    if (native) {
      try {
        await call('open_mail', { url });
      } catch (failure) {
        // No mail program took the link: the draft can still leave through the clipboard.
        $('#draft-copy').hidden = false;
        throw failure;
      }
    } else {
      const link = document.createElement('a');
      link.href = url;
      document.body.appendChild(link);
      link.click();
      link.remove();
    }
    line.textContent = 'Brouillon transmis à l’application mail. Vérifie le compte expéditeur et confirme l’envoi dans celle-ci.';
  } catch (error) {
    showFailure(error, line);
  }
}

function bindMail() {
  $('#mail-form').addEventListener('submit', saveMailSettings);
  for (const back of /** @type {NodeListOf<HTMLButtonElement>} */ (document.querySelectorAll('#mail-settings button.back, #mail-draft button.back'))) back.onclick = backToLoans;
  $('#draft-open').addEventListener('click', openMailDraft);
  $('#draft-copy').addEventListener('click', copyMailDraft);
  // The loan screen offers the settings through this button; it is added to that screen when
  // its markup does not hold it.
  const tools = $('#loan-mail-tools') || $('#loans');
  if (!document.getElementById('open-mail-settings') && tools) {
    const button = document.createElement('button');
    button.id = 'open-mail-settings';
    button.type = 'button';
    button.className = 'full';
    button.textContent = 'E-mails & règlement de prêt';
    tools.prepend(button);
  }
  document.addEventListener('click', (event) => {
    if (/** @type {Element} */ (event.target).closest('#open-mail-settings')) openMailSettings();
  });
}

bindMail();
