// Scanning labels at the desk. The "Scanner" buttons and Ctrl+Shift+S open the camera tool's scan
// window; a barcode scanner, which types like a keyboard, is told from a person by the pace of its
// keys, in the search fields or outside any text field. A scanned item opens its page with its main
// action under the keyboard: the return of the loan it is out on, else the loan form. What the
// scanner types after a code it recognised (a label may hold Enter, Tab or Escape after its text)
// never reaches the page, and a key acts on a button only once that button has held the focus for a
// person's pause.
import { detail } from './app.js';
import { $ } from './dom.js';
import { call, native } from './commands.js';
import { takeReturnScan } from './batch-returns.js';
import { labelItemId, scannedItem } from './label-search.js';
import { message, showFailure } from './messages.js';

// A scanner sends its keys a few milliseconds apart; a person rarely keeps under this for long.
// Paces are read from the keys' own times (when the system made them), not from when the page
// gets to them: a page busy drawing takes a scanner's keys late and all at once.
const SCANNER_GAP_MS = 50;
const SCANNER_MIN_LENGTH = 8;
// A scanner set to send no Enter after a code: its entry ends when the keys stop.
const SCANNER_IDLE_MS = 120;
// The longest pause a scanner leaves before its Enter or between the keys it adds after a code;
// a person's second key comes later.
const SCANNER_PAUSE_MS = SCANNER_GAP_MS * 4;
const burst = { text: '', last: 0, target: null, timer: 0 };
// The keys still coming from a scanner whose code was taken: the time of the last one, whether the
// last keydown was dropped, and the keys held down, whose release is dropped too.
const swallow = { active: false, last: 0, pressed: false, held: new Set() };
// The control that has the focus and since when, for deliberateActivation.
const focused = { element: null, at: 0 };
let cameraScan = null;
let focusMainAction = false;

function shownCode(text) {
  const code = String(text ?? '').trim();
  return code.length > 80 ? code.slice(0, 80) + '…' : code;
}

// Asked by the item page once its loan block is drawn: whether to put the focus on its main action.
export function focusMainActionNext() {
  const wanted = focusMainAction;
  focusMainAction = false;
  return wanted;
}

// Opens the page of the item a code names, or says the code is unknown.
export function openScanned(text) {
  const item = scannedItem(text);
  if (!item) {
    showFailure(`QR inconnu : ${shownCode(text)}.`);
    return;
  }
  focusMainAction = true;
  message(item.archived ? `${item.name} · matériel archivé.` : `${item.name} · étiquette lue.`);
  detail(item.id);
}

// A code read by the camera or a scanner: for the series of returns while that screen is open,
// else the item's page.
export function handleScan(text) {
  if (!$('#returns').hidden) takeReturnScan(text);
  else openScanned(text);
}

// The camera tool's scan window; the code read, or null when cancelled or failed (said).
export async function scanWithCamera(button = null) {
  if (!native) {
    showFailure('La lecture par webcam est disponible dans l’application installée.');
    return null;
  }
  if (cameraScan) return null;
  if (button) button.disabled = true;
  cameraScan = call('scan_camera');
  try {
    const answer = await cameraScan;
    return answer && typeof answer.code === 'string' ? answer.code : null;
  } catch (error) {
    showFailure(error);
    return null;
  } finally {
    cameraScan = null;
    if (button) button.disabled = false;
  }
}

async function scanFrom(button) {
  const code = await scanWithCamera(button);
  if (code !== null) handleScan(code);
}

// ---- scanners that type ------------------------------------------------------------------------

function isTextField(element) {
  if (!element) return false;
  if (element.isContentEditable || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT') return true;
  return element.tagName === 'INPUT' && !['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'range', 'color'].includes(element.type);
}

// Where a scanner's entry is taken: the search fields, or anywhere outside a text field. The
// returns field takes every entry itself, with its form.
function takesScannerEntry(target) {
  if (target?.id === 'returns-code') return false;
  return !isTextField(target) || target.id === 'search' || target.id === 'loan-search';
}

function resetBurst() {
  clearTimeout(burst.timer);
  burst.text = '';
  burst.target = null;
}

// Takes a fast entry as a scan when it names an item (or, on the returns screen, whatever it
// reads); what the scanner typed into a search field is taken back out of it.
function takeBurst(text, target) {
  if (!$('#returns').hidden) {
    if (!isTextField(target)) takeReturnScan(text);
    return true;
  }
  // The inventory search opens a label's QR text by itself as it is typed.
  if (target?.id === 'search' && labelItemId(text)) return true;
  // In a search field, an entry that names nothing may be a fast typist's search; a label's QR
  // text, or anything entered this fast outside the fields, is a scan of an unknown code.
  if (!scannedItem(text) && isTextField(target) && !labelItemId(text)) return false;
  if (isTextField(target) && target.value.endsWith(text)) {
    target.value = target.value.slice(0, -text.length);
    target.dispatchEvent(new Event('input', { bubbles: true }));
  }
  openScanned(text);
  return true;
}

function keyTime(event) {
  return event.timeStamp || performance.now();
}

// From the code's last key on, what the scanner goes on typing at its pace is dropped.
function swallowFrom(time) {
  swallow.active = true;
  swallow.last = time;
}

// Runs before every other key handler of the page. A key's press and release go with its keydown.
function swallowScannerKeys(event) {
  if (event.type === 'keydown') {
    const time = keyTime(event);
    swallow.pressed = swallow.active && time - swallow.last <= SCANNER_PAUSE_MS;
    if (!swallow.pressed) {
      swallow.active = false;
      return;
    }
    swallow.last = time;
    swallow.held.add(event.code || event.key);
  } else if (event.type === 'keyup') {
    if (!swallow.held.delete(event.code || event.key)) return;
  } else if (!swallow.pressed) {
    return;
  }
  event.preventDefault();
  event.stopPropagation();
}

// Whether a click is the user's act: a pointer's, or a key's on a control that has had the focus
// for a person's pause (never a scanner's Enter landing where a Tab just put it, nor the click a
// form's Enter makes on its default button).
export function deliberateActivation(event, control = event.currentTarget) {
  if (event.detail > 0) return true;
  return focused.element === control && keyTime(event) - focused.at >= SCANNER_PAUSE_MS;
}

function onKey(event) {
  if (event.ctrlKey && event.shiftKey && !event.altKey && event.key.toLowerCase() === 's') {
    event.preventDefault();
    const button = !$('#returns').hidden ? $('#returns-camera') : !$('#loans').hidden ? $('#scan-loans') : $('#scan-inventory');
    if (!$('#returns').hidden) button.click();
    else scanFrom(button);
    return;
  }
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const now = keyTime(event);
  if (event.key === 'Enter') {
    const { text, target } = burst;
    const fast = text.length >= SCANNER_MIN_LENGTH && now - burst.last < SCANNER_PAUSE_MS;
    resetBurst();
    if (!fast) return;
    // The returns field takes the code itself, with its form.
    if (target?.id === 'returns-code' && event.target === target) swallowFrom(now);
    else if (takesScannerEntry(target) && takeBurst(text, target)) {
      event.preventDefault();
      swallowFrom(now);
    }
    return;
  }
  if (event.key.length !== 1) {
    if (event.key !== 'Shift' && event.key !== 'AltGraph') resetBurst();
    return;
  }
  if (now - burst.last > SCANNER_GAP_MS || event.target !== burst.target) burst.text = '';
  burst.text += event.key;
  burst.last = now;
  burst.target = event.target;
  clearTimeout(burst.timer);
  burst.timer = setTimeout(() => {
    const { text, target, last } = burst;
    if (text.length < SCANNER_MIN_LENGTH || isTextField(target) || !takesScannerEntry(target)) return;
    // On a loaded machine the rest of a code may reach the page later than this: an entry that
    // names nothing is said unknown but stays open, and the keys that follow at the scanner's
    // pace complete it.
    if (!scannedItem(text)) {
      takeBurst(text, target);
      return;
    }
    resetBurst();
    if (takeBurst(text, target)) swallowFrom(last);
  }, SCANNER_IDLE_MS);
}

for (const type of ['keydown', 'keypress', 'keyup']) window.addEventListener(type, swallowScannerKeys, true);
document.addEventListener('keydown', onKey, true);
document.addEventListener('focusin', (event) => {
  focused.element = event.target;
  focused.at = keyTime(event);
});
$('#scan-inventory').onclick = () => scanFrom($('#scan-inventory'));
$('#scan-loans').onclick = () => scanFrom($('#scan-loans'));
