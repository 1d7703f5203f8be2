// Administrator password: the status on the backup screen, the password dialogs, and the one way
// any screen runs an action that needs the password.
import { show } from './app.js';
import { $, esc } from './dom.js';
import { call, previewCommands } from './commands.js';
import { message, messageOf, showFailure } from './messages.js';

const previewAdminKey = 'lendra-preview-admin';

async function previewDigest(password) {
  const bytes = new TextEncoder().encode('wombat-kiruna:' + password);
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// The password commands of the browser preview; any other name checks the given password.
export async function previewAdmin(name, args = {}) {
  const stored = localStorage.getItem(previewAdminKey);
  if (name === 'has_admin_password') return stored !== null;
  if (name === 'set_admin_password') {
    if (stored !== null && stored !== await previewDigest(args.current || '')) throw new Error('Mot de passe actuel incorrect.');
    const length = String(args.password || '').length;
    if (length < 4 || length > 128) throw new Error('Le mot de passe doit contenir entre 4 et 128 caractères.');
    localStorage.setItem(previewAdminKey, await previewDigest(args.password));
    return null;
  }
  if (stored === null) throw new Error('Définis d’abord un mot de passe administrateur.');
  if (stored !== await previewDigest(args.password || '')) throw new Error('Mot de passe administrateur incorrect.');
  return null;
}

for (const name of ['has_admin_password', 'set_admin_password'])
  previewCommands[name] = (args) => previewAdmin(name, args);

// Shows a password dialog; resolves with the submit handler's result, or nothing on cancel. While
// the handler runs, "Annuler" and Escape call `onStop` when one is given, and the dialog then
// closes with the handler's own answer; without it they close the dialog at once.
function adminDialog(title, hint, fields, submitText, onSubmit, onStop) {
  return new Promise((resolve) => {
    // Where the focus goes back to once the dialog is gone: the button that opened it.
    const opener = /** @type {HTMLElement} */ (document.activeElement);
    const overlay = document.createElement('div');
    overlay.className = 'admin-overlay';
    const titleId = 'admin-title-' + Date.now();
    const purpose = fields.length === 1 && fields[0].name === 'password' ? 'current-password' : 'new-password';
    // The overlay carries the dialog's role: a form may not take it.
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-labelledby', titleId);
    overlay.innerHTML = `<form class="admin-dialog">` +
      `<h2 id="${titleId}">${esc(title)}</h2><p class="hint">${esc(hint)}</p>` +
      fields.map((field) => `<label>${esc(field.label)}<input type="password" name="${esc(field.name)}" ` +
        `maxlength="128" required autocomplete="${purpose}"></label>`).join('') +
      '<p class="admin-error" role="alert"></p>' +
      '<div class="dialog-buttons"><button type="button" class="cancel">Annuler</button>' +
      `<button type="submit" class="primary">${esc(submitText)}</button></div></form>`;
    document.body.appendChild(overlay);
    const form = overlay.querySelector('form');
    const error = overlay.querySelector('.admin-error');
    const submit = /** @type {HTMLButtonElement} */ (overlay.querySelector('button[type=submit]'));
    let running = false;
    const close = (result) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', keepFocus, true);
      if (opener && opener.isConnected && opener !== document.body) opener.focus({ preventScroll: true });
      resolve(result);
    };
    // The page behind stays out of reach until the dialog closes: Tab and Shift+Tab go round the
    // dialog's own fields and buttons, and a focus that lands outside it is brought back.
    const stops = () => Array.from(/** @type {NodeListOf<HTMLInputElement | HTMLButtonElement>} */ (overlay.querySelectorAll('input, button'))).filter((element) => !element.disabled);
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        cancel();
      } else if (event.key === 'Tab') {
        const list = stops();
        const at = list.indexOf(/** @type {HTMLInputElement | HTMLButtonElement} */ (document.activeElement));
        const next = event.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at + 1) % list.length;
        event.preventDefault();
        list[next]?.focus();
      }
    };
    const keepFocus = (event) => {
      if (!overlay.contains(/** @type {Node} */ (event.target))) stops()[0]?.focus();
    };
    const cancel = () => {
      if (running && onStop) onStop();
      else close(undefined);
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', keepFocus, true);
    /** @type {HTMLButtonElement} */ (overlay.querySelector('.cancel')).onclick = cancel;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const values = {};
      for (const field of fields) values[field.name] = /** @type {HTMLInputElement} */ (form.elements[field.name]).value;
      submit.disabled = true;
      error.textContent = '';
      running = true;
      try {
        close(await onSubmit(values));
      } catch (failure) {
        error.textContent = messageOf(failure);
        const retry = /** @type {HTMLInputElement} */ (form.querySelector('input[type=password]'));
        retry.focus();
        retry.select();
      } finally {
        running = false;
        submit.disabled = false;
      }
    });
    form.querySelector('input').focus();
  });
}

// The set or change dialog; resolves with the new password, or nothing on cancel.
function createAdminPassword(exists) {
  const change = exists === true || exists === 'change';
  const fields = [
    { name: 'password', label: 'Nouveau mot de passe (4 caractères minimum)' },
    { name: 'confirm', label: 'Confirmer le mot de passe' },
  ];
  if (change) fields.unshift({ name: 'current', label: 'Mot de passe actuel' });
  return adminDialog(
    change ? 'Changer le mot de passe' : 'Créer le mot de passe administrateur',
    change
      ? 'Le nouveau mot de passe remplace l’ancien sur cet appareil.'
      : 'Il sera demandé pour supprimer du matériel et pour restaurer une sauvegarde. Note-le dans un endroit sûr : il ne peut pas être récupéré.',
    fields, 'Enregistrer',
    async (values) => {
      if (values.password !== values.confirm) throw new Error('Les deux mots de passe ne correspondent pas.');
      await call('set_admin_password', { current: change ? values.current : null, password: values.password });
      return values.password;
    });
}

async function refreshAdminStatus() {
  const status = $('#admin-status');
  const button = $('#admin-password');
  try {
    const set = await call('has_admin_password');
    status.textContent = set
      ? 'Un mot de passe protège la suppression du matériel et la restauration des sauvegardes sur cet appareil.'
      : 'Aucun mot de passe défini : il sera créé à la première suppression ou restauration.';
    button.textContent = set ? 'Changer le mot de passe' : 'Définir le mot de passe';
    button.dataset.set = set ? '1' : '';
  } catch (error) {
    showFailure(error);
  }
}

// Runs `action` with a password from the user: its result (true when it gives none), or nothing
// when the user cancels. Password failures keep the dialog open for another try. The action runs
// under the open dialog: `stop`, when given, is what its "Annuler" asks of a running action.
export async function withAdminPassword(reason, action, stop) {
  const exists = await call('has_admin_password');
  if (!exists) {
    const password = await createAdminPassword('create');
    if (password === undefined) return undefined;
    await refreshAdminStatus();
    const result = await action(password);
    return result === undefined || result === null ? true : result;
  }
  let passedOn = null;
  const outcome = await adminDialog('Mot de passe administrateur', reason, [{ name: 'password', label: 'Mot de passe' }],
    'Valider', async (values) => {
      try {
        const result = await action(values.password);
        return { result };
      } catch (failure) {
        if (/mot de passe/i.test(messageOf(failure))) throw failure;
        passedOn = failure;
        return { failed: true };
      }
    }, stop);
  if (outcome === undefined) return undefined;
  if (outcome.failed) throw passedOn;
  return outcome.result === undefined || outcome.result === null ? true : outcome.result;
}

$('#home-backup').onclick = () => {
  show('backup');
  refreshAdminStatus();
};
$('#admin-password').onclick = async () => {
  const saved = await createAdminPassword($('#admin-password').dataset.set ? 'change' : 'create');
  if (saved === undefined) return;
  message('Mot de passe administrateur enregistré.');
  refreshAdminStatus();
};
