// Dates as every screen, document and draft shows them, one helper per form. A stored day or time
// that is not one shows as "(date illisible)" and is noted, never breaks the screen.
import { noteUnreadable } from './stored-values.js';

const dayFormat = new Intl.DateTimeFormat('fr-BE');
const monthFormat = new Intl.DateTimeFormat('fr-BE', { month: 'long', year: 'numeric' });
const dateTimeFormat = new Intl.DateTimeFormat('fr-BE', {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
});
const dayLabels = new Map();
// What stands for a stored day or time that is not one.
export const UNREADABLE_DATE = '(date illisible)';

function unreadableDate() {
  noteUnreadable?.();
  return UNREADABLE_DATE;
}

// A local day as the records keep it and compare it: "2026-12-13".
export function localDay(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// Whether a text is a real day as the records write it.
export function isDay(day) {
  if (typeof day !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(day)) return false;
  const [year, month, date] = day.split('-').map(Number);
  return localDay(new Date(year, month - 1, date, 12)) === day;
}

// The day after a recorded day, as the records write it: "2026-12-31" gives "2027-01-01". An
// unreadable day has no day after it: ''.
export function dayAfter(day) {
  if (!isDay(day)) {
    noteUnreadable?.();
    return '';
  }
  const [year, month, date] = day.split('-').map(Number);
  return localDay(new Date(year, month - 1, date + 1, 12));
}

// A recorded day as the user reads it: "13/12/2026". Read as local noon, so that no time-zone
// offset can move the label to a neighbouring day. Labels are kept: a list of thousands of loans
// asks for the same few hundred days.
export function dateLabel(day) {
  let label = dayLabels.get(day);
  if (label === undefined) {
    if (!isDay(day)) return unreadableDate();
    const [year, month, date] = day.split('-').map(Number);
    label = dayFormat.format(new Date(year, month - 1, date, 12));
    dayLabels.set(day, label);
  }
  return label;
}

// A signing time (milliseconds since the epoch, as text): "13/12/2026 16:53:09".
export function dateTimeText(ms) {
  const time = typeof ms === 'number' || (typeof ms === 'string' && /^\d{1,15}$/.test(ms)) ? new Date(Number(ms)) : null;
  if (!time || !Number.isFinite(time.getTime())) return unreadableDate();
  return dateTimeFormat.format(time);
}

// The month of a date, as the calendar titles it: "décembre 2026".
export function monthLabel(date) {
  return monthFormat.format(date);
}
