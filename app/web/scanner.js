// Scanning labels at the desk. The "Scanner" buttons and Ctrl+Shift+S open the camera tool's scan
// window; a barcode scanner, which types like a keyboard, is told from a person by the pace of its
// keys, in the search fields or outside any text field. A scanned item opens its page with its
// main action under the keyboard: the return of the loan it is out on, else the loan form.
// Offers window.handleScan, scanWithCamera, focusMainActionNext. Uses $, native, call, detail,
// items (app.js), message, showFailure (messages.js), scannedItem, labelItemId (label-search.js),
// takeReturnScan (batch-returns.js).
'use strict';

// A scanner sends its keys a few milliseconds apart; a person rarely keeps under this for long.
const SCANNER_GAP_MS = 50;
const SCANNER_MIN_LENGTH = 8;
// A scanner set to send no Enter after a code: its entry ends when the keys stop.
const SCANNER_IDLE_MS = 120;
const burst = { text: '', last: 0, target: null, timer: 0 };
let cameraScan = null;
let focusMainAction = false;

function shownCode(text) {
  const code = String(text ?? '').trim();
  return code.length > 80 ? code.slice(0, 80) + '…' : code;
}

// Asked by the item page once its loan block is drawn: whether to put the focus on its main action.
window.focusMainActionNext = function focusMainActionNext() {
  const wanted = focusMainAction;
  focusMainAction = false;
  return wanted;
};

// Opens the page of the item a code names, or says the code is unknown.
window.openScanned = function openScanned(text) {
  const item = scannedItem(text);
  if (!item) {
    showFailure(`QR inconnu : ${shownCode(text)}.`);
    return;
  }
  focusMainAction = true;
  message(item.archived ? `${item.name} · matériel archivé.` : `${item.name} · étiquette lue.`);
  detail(item.id);
};

// A code read by the camera or a scanner: for the series of returns while that screen is open,
// else the item's page.
window.handleScan = function handleScan(text) {
  if (!$('#returns').hidden) takeReturnScan(text);
  else openScanned(text);
};

// The camera tool's scan window; the code read, or null when cancelled or failed (said).
window.scanWithCamera = async function scanWithCamera(button = null) {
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
};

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

function onKey(event) {
  if (event.ctrlKey && event.shiftKey && !event.altKey && event.key.toLowerCase() === 's') {
    event.preventDefault();
    const button = !$('#returns').hidden ? $('#returns-camera') : !$('#loans').hidden ? $('#scan-loans') : $('#scan-inventory');
    if (!$('#returns').hidden) button.click();
    else scanFrom(button);
    return;
  }
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  const now = performance.now();
  if (event.key === 'Enter') {
    const { text, target } = burst;
    const fast = text.length >= SCANNER_MIN_LENGTH && now - burst.last < SCANNER_GAP_MS * 4;
    resetBurst();
    if (fast && takesScannerEntry(target) && takeBurst(text, target)) event.preventDefault();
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
    const { text, target } = burst;
    if (text.length >= SCANNER_MIN_LENGTH && !isTextField(target) && takesScannerEntry(target)) {
      resetBurst();
      takeBurst(text, target);
    }
  }, SCANNER_IDLE_MS);
}

document.addEventListener('keydown', onKey, true);
$('#scan-inventory').onclick = () => scanFrom($('#scan-inventory'));
$('#scan-loans').onclick = () => scanFrom($('#scan-loans'));
