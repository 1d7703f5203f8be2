// What goes out with an item, one accessory a line: on the item page, and on a loan as frozen at
// departure (its card, the item page's loan, the loan document).
import { esc } from './dom.js';

export function accessoryLines(text) {
  return String(text ?? '').split('\n').map((line) => line.trim()).filter(Boolean);
}

// The item page's facts: the list, or nothing when the item has none.
export function accessoryFact(text) {
  const lines = accessoryLines(text);
  if (!lines.length) return '';
  return `<div><dt>Accessoires</dt><dd><ul class="accessory-list">${lines.map((line) => `<li>${esc(line)}</li>`).join('')}</ul></dd></div>`;
}

// One line under a loan: what went out with the item.
export function accessoryLine(text) {
  const lines = accessoryLines(text);
  return lines.length ? `<small class="loan-accessories">Avec : ${esc(lines.join(' · '))}</small>` : '';
}
