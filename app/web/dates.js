// Dates as every screen, document and draft shows them, one helper per form. Offers
// window.localDay, window.dayAfter, window.dateLabel, window.dateTimeText, window.monthLabel; uses
// nothing.
'use strict';

const dayFormat = new Intl.DateTimeFormat('fr-BE');
const monthFormat = new Intl.DateTimeFormat('fr-BE', { month: 'long', year: 'numeric' });
const dateTimeFormat = new Intl.DateTimeFormat('fr-BE', {
  day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
});
const dayLabels = new Map();

// A local day as the records keep it and compare it: "2026-12-13".
window.localDay = function localDay(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
};

// The day after a recorded day, as the records write it: "2026-12-31" gives "2027-01-01".
window.dayAfter = function dayAfter(day) {
  const [year, month, date] = String(day).split('-').map(Number);
  return localDay(new Date(year, month - 1, date + 1, 12));
};

// A recorded day as the user reads it: "13/12/2026". Read as local noon, so that no time-zone
// offset can move the label to a neighbouring day. Labels are kept: a list of thousands of loans
// asks for the same few hundred days.
window.dateLabel = function dateLabel(day) {
  let label = dayLabels.get(day);
  if (label === undefined) {
    const [year, month, date] = String(day).split('-').map(Number);
    label = dayFormat.format(new Date(year, month - 1, date, 12));
    dayLabels.set(day, label);
  }
  return label;
};

// A signing time (milliseconds since the epoch, as text): "13/12/2026 16:53:09".
window.dateTimeText = function dateTimeText(ms) {
  return dateTimeFormat.format(new Date(Number(ms)));
};

// The month of a date, as the calendar titles it: "décembre 2026".
window.monthLabel = function monthLabel(date) {
  return monthFormat.format(date);
};
