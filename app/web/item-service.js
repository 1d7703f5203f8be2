// The item page's service state: an item a return found "Hors service" says so, with when and why,
// and is lent again only once the teacher puts it back in service with a note; the way there and
// back stays listed. The item's usual kit is named there too.
import { items, refreshItem } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { UNREADABLE_DATE, dateTimeText } from './dates.js';
import { showItemLoans } from './item-history.js';
import { message, messageOf } from './messages.js';
import { storedJson, storedShapes } from './stored-values.js';

// The item as the inventory holds it now (its flags change after a return), else as given.
export function itemNow(item) {
  return items.find((candidate) => candidate.id === item.id) || item;
}

// The way out of service and back: entries of another shape are left out (and noted); an entry
// whose time does not read is shown without it.
function serviceLog(history) {
  const entry = (value) => storedShapes.isRecord(value) && (value.note === undefined || typeof value.note === 'string');
  return storedJson(history.service_log, storedShapes.listOf(entry), []);
}

function serviceEntry(entry) {
  const what = entry.out ? 'Mis hors service' : 'Remis en service';
  const when = dateTimeText(entry.at);
  return `${what}${when === UNREADABLE_DATE ? ' ' : ' le '}${when}${entry.note ? ' : ' + entry.note : ''}`;
}

function usualKitLine(item) {
  const ids = storedJson(item.usual_kit, storedShapes.listOf(storedShapes.isText), []);
  const names = ids.map((id) => items.find((other) => other.id === id)?.name).filter(Boolean);
  return names.length ? `<p class="usual-kit">Lot habituel : ${esc(names.join(', '))}</p>` : '';
}

export function serviceMarkup(given, history) {
  const item = itemNow(given);
  const log = serviceLog(history);
  const parts = [usualKitLine(item)];
  if (item.out_of_service) {
    const last = log.filter((entry) => entry.out).at(-1);
    parts.push('<section id="item-service" class="item-service" aria-labelledby="item-service-title">' +
      '<h2 id="item-service-title">Hors service</h2>' +
      (last ? `<p>${esc(serviceEntry(last))}</p>` : '') +
      '<p class="hint">Ce matériel ne peut pas être prêté tant qu’il n’est pas remis en service.</p>' +
      `<form id="service-form" data-id="${esc(item.id)}" novalidate>` +
      '<label>Note de remise en service<textarea name="service-note" rows="2" maxlength="2000" required ' +
      'placeholder="Réparation, vérification faite…"></textarea></label>' +
      '<p class="error" role="alert"></p>' +
      '<button type="submit" class="primary full">Remettre en service</button></form></section>');
  }
  if (log.length)
    parts.push('<details class="service-log"><summary>Historique de l’état</summary><ul>' +
      log.map((entry) => `<li>${esc(serviceEntry(entry))}</li>`).join('') + '</ul></details>');
  return parts.join('');
}

async function putBackInService(form) {
  const note = form.elements['service-note'];
  const line = form.querySelector('.error');
  const button = form.querySelector('button[type=submit]');
  if (!note.value.trim()) {
    line.textContent = 'Indique dans une note ce qui a été fait pour remettre ce matériel en service (2 000 caractères au plus).';
    note.focus();
    return;
  }
  button.disabled = true;
  try {
    const id = form.dataset.id;
    await call('put_back_in_service', { id, note: note.value });
    await refreshItem(id, { samePhoto: true });
    message('Matériel remis en service : il peut de nouveau être prêté.');
    const item = items.find((candidate) => candidate.id === id);
    if (item) await showItemLoans(item);
    $('#lend-item')?.focus();
  } catch (error) {
    line.textContent = messageOf(error);
    note.focus();
  } finally {
    if (button.isConnected) button.disabled = false;
  }
}

document.addEventListener('submit', (event) => {
  const form = /** @type {Element} */ (event.target).closest('#service-form');
  if (!form) return;
  event.preventDefault();
  putBackInService(form);
});
