// "Statistiques": how the equipment was used over a period (the school year unless another is
// chosen): loans and days out per item, the ten most used, items never lent, late returns by item
// and by borrower, what is overdue today, the use of each category. Bars are drawn in the page and
// print; each table is saved as CSV; each figure opens the loans behind it on the loan screen.
import { categories, show } from './app.js';
import { $, esc } from './dom.js';
import { call } from './commands.js';
import { dateLabel } from './dates.js';
import { showLoansFor } from './loan-list.js';
import { openLoansScreen } from './loans.js';
import { message, messageOf } from './messages.js';
import { saveCsvTable } from './table-csv.js';
import { plural } from './plural.js';

let report = null;
const tables = new Map(); // table id -> { title, head, rows } for its CSV

const percent = (perMille) => `${(perMille / 10).toLocaleString('fr-BE', { maximumFractionDigits: 1 })} %`;

// A figure that opens the loans it counts.
function link(value, search, group = 'all') {
  return `<button type="button" class="stats-link" data-search="${esc(search)}" data-group="${group}" ` +
    `aria-label="${esc(`${value} : voir les prêts de ${search}`)}">${esc(String(value))}</button>`;
}

// A bar of `value` against `max`, read out as its figure, which stands beside it.
function bar(value, max) {
  const width = max > 0 ? Math.max(1, Math.round((100 * value) / max)) : 0;
  return `<span class="stats-bar" aria-hidden="true"><span data-width="${width}"></span></span>`;
}

function table(id, title, head, rows, cells, note = '') {
  tables.set(id, { title, head, rows: rows.map((row) => cells(row).map((cell) => cell.text)) });
  const body = rows.length
    ? rows.map((row) => `<tr>${cells(row).map((cell) => `<td>${cell.html ?? esc(String(cell.text))}</td>`).join('')}</tr>`).join('')
    : `<tr><td colspan="${head.length}">Rien sur cette période.</td></tr>`;
  return `<section class="stats-block" aria-labelledby="${id}-title"><div class="title-row">` +
    `<h2 id="${id}-title">${esc(title)}</h2><button type="button" class="no-print" data-csv="${id}">Exporter (CSV)</button></div>` +
    (note ? `<p class="hint">${esc(note)}</p>` : '') +
    `<div class="stats-table"><table><thead><tr>${head.map((h) => `<th scope="col">${esc(h)}</th>`).join('')}</tr></thead>` +
    `<tbody>${body}</tbody></table></div></section>`;
}

function render() {
  tables.clear();
  const items = report.items;
  const top = items.slice(0, 10);
  const maxDays = Math.max(0, ...top.map((item) => item.days_out));
  const lateItems = items.filter((item) => item.late_returns > 0).sort((a, b) => b.late_returns - a.late_returns);
  const maxUse = Math.max(0, ...report.categories.map((c) => c.use_per_mille));
  $('#stats-period').textContent = `Du ${dateLabel(report.from)} au ${dateLabel(report.to)} · ${plural(report.period_days, 'jour', 'jours')}`;
  $('#stats-tables').innerHTML = [
    table('stats-top', 'Les 10 matériels les plus utilisés', ['Matériel', 'Prêts', 'Jours de sortie', ''], top, (item) => [
      { text: item.name }, { text: item.loans, html: link(item.loans, item.name) }, { text: item.days_out },
      { text: '', html: bar(item.days_out, maxDays) }]),
    table('stats-categories', 'Utilisation par catégorie', ['Catégorie', 'Matériels', 'Jours de sortie', 'Utilisation', ''],
      report.categories, (c) => [{ text: categories[c.category] || c.category }, { text: c.items }, { text: c.days_out },
        { text: percent(c.use_per_mille) }, { text: '', html: bar(c.use_per_mille, maxUse) }],
      'Utilisation : jours de sortie ÷ (jours de la période × matériels de la catégorie).'),
    table('stats-overdue', 'En retard aujourd’hui', ['Matériel', 'Emprunteur', 'Retour prévu', 'Jours de retard'], report.overdue,
      (loan) => [{ text: loan.item_name }, { text: loan.borrower }, { text: dateLabel(loan.end_date) },
        { text: loan.days_late, html: link(loan.days_late, loan.item_name, 'late') }]),
    table('stats-late-items', 'Retours en retard par matériel', ['Matériel', 'Retours en retard'], lateItems,
      (item) => [{ text: item.name }, { text: item.late_returns, html: link(item.late_returns, item.name, 'closed') }]),
    table('stats-late-borrowers', 'Retours en retard par emprunteur', ['Emprunteur', 'Retours en retard'], report.late_borrowers,
      (late) => [{ text: late.borrower }, { text: late.late_returns, html: link(late.late_returns, late.borrower, 'closed') }]),
    table('stats-items', `Prêts et jours de sortie par matériel (${items.length})`, ['Matériel', 'Prêts', 'Jours de sortie'], items,
      (item) => [{ text: item.name }, { text: item.loans, html: link(item.loans, item.name) }, { text: item.days_out }]),
    table('stats-never', `Jamais prêté sur la période (${report.never_lent.length})`, ['Matériel', 'Catégorie'], report.never_lent,
      (item) => [{ text: item.name }, { text: categories[item.category] || item.category }]),
  ].join('');
  // Widths through the CSSOM: the page's policy refuses style attributes.
  for (const span of $('#stats-tables').querySelectorAll('.stats-bar span')) /** @type {HTMLElement} */ (span).style.width = /** @type {HTMLElement} */ (span).dataset.width + '%';
}

async function ask(period = {}) {
  $('#stats-error').textContent = '';
  try {
    report = await call('statistics', period);
    const form = /** @type {HTMLFormElement} */ ($('#stats-form')).elements;
    form.from.value = report.from;
    form.to.value = report.to;
    render();
  } catch (error) {
    $('#stats-error').textContent = messageOf(error);
  }
}

async function exportTable(id) {
  const { head, rows } = tables.get(id);
  // The bars' column stays out of the file.
  const kept = head.map((h, n) => n).filter((n) => head[n] !== '');
  const lines = [kept.map((n) => head[n]), ...rows.map((row) => kept.map((n) => row[n]))];
  try {
    await saveCsvTable(`Statistiques-${id.replace('stats-', '')}-${report.from}-${report.to}.csv`, lines);
    message('Tableau enregistré.');
  } catch (error) {
    message(messageOf(error));
  }
}

$('#home-stats').onclick = () => {
  show('stats');
  ask();
};
$('#stats-back').onclick = () => show('inventory');
$('#stats-school-year').onclick = () => ask();
$('#stats-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const form = /** @type {HTMLFormElement} */ (event.target).elements;
  if (!form.from.value || !form.to.value) {
    $('#stats-error').textContent = 'Choisis le premier et le dernier jour de la période.';
    return;
  }
  ask({ from: form.from.value, to: form.to.value });
});
$('#stats-tables').addEventListener('click', async (event) => {
  const csv = /** @type {Element} */ (event.target).closest('[data-csv]');
  if (csv) {
    exportTable(/** @type {HTMLElement} */ (csv).dataset.csv);
    return;
  }
  const figure = /** @type {Element} */ (event.target).closest('.stats-link');
  if (!figure) return;
  await openLoansScreen();
  showLoansFor(/** @type {HTMLElement} */ (figure).dataset.search, /** @type {HTMLElement} */ (figure).dataset.group);
});
