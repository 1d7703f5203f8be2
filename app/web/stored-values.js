// Values the program kept, read back by the pages: a JSON text is parsed only within a size bound
// and kept only in the shape its reader expects. A value that does not read (a file from elsewhere,
// an old version, a hand edit) is left out, the rest is shown, and the page says so once on the
// screen where it met it.
import { addMessage } from './messages.js';

const NOTE = 'Une valeur enregistrée illisible a été ignorée.';
// Stored JSON texts stay far below this; a larger one would only cost time to parse.
const MAX_LENGTH = 1000000;
const noted = { screen: null, pending: false };

function shownScreen() {
  return document.querySelector('main > section:not([hidden])')?.id ?? '';
}

// Says, once per visit of a screen, that a value there was left out. Called while a screen is
// drawn, it speaks once the drawing is done.
export function noteUnreadable() {
  if (noted.pending) return;
  noted.pending = true;
  setTimeout(() => {
    noted.pending = false;
    const screen = shownScreen();
    if (noted.screen === screen) return;
    noted.screen = screen;
    addMessage(NOTE);
  });
}
// A screen left and shown again says it again.
new MutationObserver(() => {
  if (noted.screen !== null && noted.screen !== shownScreen()) noted.screen = null;
}).observe(document.querySelector('main'), { subtree: true, attributes: true, attributeFilter: ['hidden'] });

// Shapes for storedJson: each takes the parsed value and a function to call when it leaves a
// part out, and answers the value to use, or undefined when nothing of it is usable.
export const storedShapes = {
  // A list, without the entries `keep` refuses.
  listOf: (keep) => (value, leftOut) => {
    if (!Array.isArray(value)) return undefined;
    const kept = value.filter((entry) => keep(entry));
    if (kept.length < value.length) leftOut();
    return kept;
  },
  // An object (not a list), its fields left to its reader.
  object: (value) => (value && typeof value === 'object' && !Array.isArray(value) ? value : undefined),
  // Entries for listOf.
  isText: (value) => typeof value === 'string',
  isRecord: (value) => !!value && typeof value === 'object' && !Array.isArray(value),
};

// The value a stored JSON text holds, in the shape `shape` accepts; `fallback` when the text
// is unreadable (noted), `empty` when there is no text at all. A value already parsed (from
// the program's answer) is only checked.
export function storedJson(text, shape, fallback, { empty = fallback, maxLength = MAX_LENGTH } = {}) {
  if (text === null || text === undefined || text === '') return empty;
  let partial = false;
  let value;
  try {
    if (typeof text !== 'string') value = shape(text, () => { partial = true; });
    else if (text.length <= maxLength) value = shape(JSON.parse(text), () => { partial = true; });
  } catch (error) {
    value = undefined;
  }
  if (value === undefined || partial) noteUnreadable();
  return value === undefined ? fallback : value;
}
