// Overdue loans: the banner of the loan screen, the reminder draft for the lending teachers, the
// local reminder switch, and the refresh at start-up and whenever the window shows again.
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { dateLabel, localDay } from './dates.js';
import { desktopReminderText, isDesktop } from './desktop-camera.js';
import { showLateLoans } from './loan-list.js';
import { loadPeople, renderCalendar } from './loans.js';
import { currentMailSettings, emailList, mailSettingsOf, showMailDraft, studentEmail, uniqueTexts, validEmail } from './mail.js';
import { message, showFailure } from './messages.js';
import { loans } from './state.js';
import { firstLoad } from './start.js';

let remindersEnabled = false;

function overdueLoans() {
  return loans.filter((loan) => loan.state === 'late');
}

// The banner and the switch sit on the loan screen; they are added there when its markup
// does not hold them yet.
function reminderElement(id, make, place) {
  let element = document.getElementById(id);
  if (!element) {
    element = make();
    element.id = id;
    const host = $('#loans');
    if (host) place(host, element);
  }
  return element;
}

function overdueBanner() {
  return reminderElement('overdue-banner', () => {
    const banner = document.createElement('div');
    banner.className = 'overdue-banner';
    banner.setAttribute('role', 'status');
    banner.hidden = true;
    return banner;
  }, (host, banner) => {
    // Above the list, right under the screen's title.
    const title = host.querySelector('h1');
    if (title) title.after(banner);
    else host.prepend(banner);
  });
}

export function renderOverdueBanner() {
  const banner = overdueBanner();
  const count = overdueLoans().length;
  banner.hidden = count === 0;
  // Written again only when the count changes: the banner is drawn with the list at every
  // keystroke, and its button may hold the focus.
  if (banner.dataset.count === String(count)) return count;
  banner.dataset.count = String(count);
  banner.innerHTML = count
    ? `<div class="overdue-text"><strong>${esc(count)} prêt(s) en retard</strong>` +
      '<span>Prépare une relance aux professeurs prêteurs depuis la fiche du prêt.</span></div>' +
      '<button type="button" class="overdue-show">Voir les prêts en retard</button>'
    : '';
  return count;
}

export async function prepareOverdueMail(id) {
  try {
    const loan = overdueLoans().find((candidate) => candidate.id === id);
    if (!loan) throw new Error('Ce prêt n’est pas en retard.');
    let settings = mailSettingsOf(loan.mail_settings);
    if (!settings.teacher_email) settings = await currentMailSettings();
    const teacher = String(settings.teacher_email ?? '');
    if (!validEmail(teacher)) throw new Error('Renseigne l’e-mail du professeur prêteur dans les réglages.');
    const copies = uniqueTexts([...emailList(settings.copies), studentEmail(loan)].filter(Boolean))
      .filter((address) => address.toLowerCase() !== teacher.toLowerCase());
    const body = [
      'Bonjour,',
      '',
      'Le retour du matériel suivant est dépassé et aucun retour n’est enregistré :',
      '',
      'Matériel : ' + loan.item_name,
      'Emprunteur : ' + loan.borrower,
      'Départ : ' + dateLabel(loan.start_date),
      'Retour prévu : ' + dateLabel(loan.end_date),
      'Professeur prêteur : ' + (settings.teacher_name || ''),
      'Référence : ' + loan.id,
      '',
      'Merci de vérifier la situation avec l’emprunteur et d’enregistrer « Matériel rendu » dès sa restitution.',
      '',
      'Quillby-Lendra',
    ].join('\n');
    showMailDraft(loan.id, {
      to: teacher,
      cc: copies.join('; '),
      subject: 'Quillby-Lendra — RETARD : ' + loan.item_name,
      body,
    }, 'Relance préparée pour les professeurs ; envoi à confirmer dans l’application mail.');
  } catch (error) {
    showFailure(error);
  }
}

// ---- local reminder switch ------------------------------------------------------------------

function reminderBox() {
  return reminderElement('reminder-box', () => {
    const box = document.createElement('div');
    box.className = 'reminder-box';
    box.innerHTML = '<button id="reminder-toggle" class="full" type="button">Activer le rappel local quotidien</button>' +
      '<p id="reminder-status" class="hint">Rappel sur ce téléphone ; e-mail de relance à confirmer.</p>';
    return box;
  }, (host, box) => ($('#loan-mail-tools') || host).appendChild(box));
}

function reminderText(result) {
  if (!result.enabled) return 'Rappels désactivés. Les retards restent visibles dans le calendrier.';
  return result.permission
    ? 'Rappel quotidien vers 9 h sur ce téléphone, selon le système du téléphone. Aucun e-mail automatique.'
    : 'Rappels activés, mais notifications non autorisées dans les réglages du téléphone.';
}

export async function syncLoanReminders() {
  if (!native) return;
  reminderBox();
  const button = $('#reminder-toggle');
  const status = $('#reminder-status');
  if (isDesktop) {
    button.hidden = true;
    status.textContent = desktopReminderText;
    return;
  }
  try {
    const result = await call('sync_loan_reminders');
    remindersEnabled = !!result.enabled;
    button.textContent = remindersEnabled ? 'Désactiver le rappel local quotidien' : 'Activer le rappel local quotidien';
    status.textContent = reminderText(result);
  } catch (error) {
    showFailure(error, null, 'Rappel local non configuré : ');
  }
}

async function toggleReminders() {
  const button = $('#reminder-toggle');
  const status = $('#reminder-status');
  if (!native) {
    status.textContent = 'Les rappels sont disponibles dans l’application Android ou iPhone.';
    return;
  }
  /** @type {HTMLButtonElement} */ (button).disabled = true;
  try {
    await call('set_loan_reminders', { enabled: !remindersEnabled });
    await syncLoanReminders();
  } catch (error) {
    showFailure(error);
  } finally {
    /** @type {HTMLButtonElement} */ (button).disabled = false;
  }
}

// ---- start-up and return to the window ------------------------------------------------------

async function refreshOverdue(atStart) {
  try {
    await loadPeople();
    const count = renderOverdueBanner();
    if (atStart && count) message(count + ' prêt(s) en retard. Consulte « Prêts » pour préparer les relances.');
    if (!atStart && !$('#loans').hidden) renderCalendar();
  } catch (error) {
    // Worded as the shell's own start-up load failure, which names the same cause.
    showFailure(error, null, 'Impossible de charger les données : ');
  }
}

function bindReminders() {
  overdueBanner();
  reminderBox();
  document.addEventListener('click', (event) => {
    if (/** @type {Element} */ (event.target).closest('#reminder-toggle')) toggleReminders();
    if (/** @type {Element} */ (event.target).closest('#overdue-banner .overdue-show')) showLateLoans();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshOverdue(false);
  });
  firstLoad.then(() => refreshOverdue(true));
}

bindReminders();
