// Finding an item by its label: the short id printed on it, and the QR text read by a scanner that
// types like a keyboard, also when that scanner is set to QWERTY and the computer to a French or
// Belgian AZERTY layout. A QR text typed or pasted in the inventory search opens the item's page at
// once.
import { items } from './app.js';
import { $ } from './dom.js';
import { render } from './inventory-list.js';
import { openScanned } from './scanner.js';

const qrPrefix = 'quillby-lendra:item:';
const qrPattern = /^quillby-lendra:item:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})$/;

// What an AZERTY layout (French or Belgian) makes of the keys a QWERTY scanner presses, read back:
// digits typed unshifted, a/q and z/w swapped, ";" where "m" is, "m" where ",", ")" for "-".
const azertyToQwerty = new Map(Object.entries({
  '&': '1', 'é': '2', '"': '3', "'": '4', '(': '5', '-': '6', '§': '6', 'è': '7', '_': '8', '!': '8', 'ç': '9',
  'à': '0', a: 'q', q: 'a', z: 'w', w: 'z', A: 'Q', Q: 'A', Z: 'W', W: 'Z', ',': 'm', m: ';', M: ':', ')': '-',
}));

// The item id a label's QR text names, typed as it is or through an AZERTY layout; null for any
// other text.
function readBack(typed) {
  return Array.from(typed, (c) => azertyToQwerty.get(c) ?? c).join('');
}

export function labelItemId(text) {
  const typed = String(text ?? '').trim();
  for (const candidate of [typed, readBack(typed)]) {
    const found = qrPattern.exec(candidate.toLowerCase().startsWith(qrPrefix) ? candidate.toLowerCase() : '');
    if (found) return found[1];
  }
  return null;
}

const idPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const shortIdPattern = /^[0-9a-f]{8}$/;

// The item a scanned or typed code names: a label's QR text, an item id, or the short id printed
// on the label when one item alone has it, each as typed or read back through an AZERTY layout;
// else the item whose serial number the code is (a maker's barcode). Null when none.
export function scannedItem(text) {
  const typed = String(text ?? '').trim();
  if (!typed || typed.length > 200) return null;
  const labelled = labelItemId(typed);
  if (labelled) return items.find((item) => item.id === labelled) || null;
  for (const candidate of [typed, readBack(typed)]) {
    const lower = candidate.toLowerCase();
    if (idPattern.test(lower)) return items.find((item) => item.id === lower) || null;
    if (shortIdPattern.test(lower)) {
      const found = items.filter((item) => item.id.startsWith(lower));
      if (found.length === 1) return found[0];
    }
  }
  const serial = typed.toLowerCase();
  return items.find((item) => item.serial && item.serial.trim().toLowerCase() === serial) || null;
}

// Whether a search names this item by the short id its label shows (the id's first 8 characters,
// in either case).
export function matchesShortId(item, search) {
  const wanted = String(search ?? '').trim().toLowerCase();
  return wanted.length >= 4 && String(item.id).slice(0, 8).startsWith(wanted);
}

// A QR text in the search opens its item; the search is emptied so that the list comes back whole.
$('#search').addEventListener('input', () => {
  const id = labelItemId(/** @type {HTMLInputElement} */ ($('#search')).value);
  if (!id || !items.some((item) => item.id === id)) return;
  const typed = /** @type {HTMLInputElement} */ ($('#search')).value;
  /** @type {HTMLInputElement} */ ($('#search')).value = '';
  render();
  openScanned(typed);
});
