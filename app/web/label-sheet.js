// The labels screen: a run of labels (the inventory's filtered list, the items ticked in its
// selection mode, or one item) on a sheet of A4 labels or a label printer's roll, saved as a PDF or
// printed through the system's dialog. The teacher's choices and each model's printer shift are
// kept in the program's preferences.
import { detail, show } from './app.js';
import { $, esc } from './dom.js';
import { call, native } from './commands.js';
import { CUSTOM_SHEET_FIELDS, ROLL_MODELS, SHEET_MODELS, checkSheetModel, customSheetModel, labelPlacements } from './label-design.js';
import { labelFilename, savePdf } from './label-pdf.js';
import { printLabels } from './label-print.js';
import { makeLabelsPdf } from './label-sheet-pdf.js';
import { message, showFailure } from './messages.js';
import { storedJson, storedShapes } from './stored-values.js';

const labelCodes = new Map();
const labelState = {
  items: [],
  from: null,
  kind: 'sheet',
  start: 0,
  settings: {},
};
let labelWork = null;

function readLabelSettings(stored) {
  return storedJson(stored, storedShapes.object, {});
}

function chosenLabelModel() {
  const id = /** @type {HTMLSelectElement} */ ($('#labels-model')).value;
  if (labelState.kind === 'roll') return ROLL_MODELS.find((model) => model.id === id) || ROLL_MODELS[0];
  if (id === 'custom') {
    const values = {};
    for (const [key] of CUSTOM_SHEET_FIELDS) values[key] = Number(String(/** @type {HTMLInputElement} */ ($('#labels-custom-' + key)).value).replace(',', '.'));
    return customSheetModel(values);
  }
  return SHEET_MODELS.find((model) => model.id === id) || SHEET_MODELS[0];
}

function labelOffset(modelId) {
  const shift = labelState.settings.offsets?.[modelId];
  return { x: Number(shift?.x) || 0, y: Number(shift?.y) || 0 };
}

function fillLabelModels() {
  const models = labelState.kind === 'roll' ? ROLL_MODELS : [...SHEET_MODELS, { id: 'custom', name: 'Personnalisée' }];
  const wanted = labelState.kind === 'roll' ? labelState.settings.roll : labelState.settings.sheet;
  $('#labels-model').innerHTML = models.map((model) => `<option value="${model.id}">${esc(model.name)}</option>`).join('');
  /** @type {HTMLSelectElement} */ ($('#labels-model')).value = models.some((model) => model.id === wanted) ? wanted : models[0].id;
  pressInGroup($('#labels-kind'), (button) => button.dataset.kind === labelState.kind);
}

function pressInGroup(group, isPressed) {
  for (const button of group.querySelectorAll('button')) {
    button.classList.toggle('selected', isPressed(button));
    button.setAttribute('aria-pressed', String(isPressed(button)));
  }
}

function fillCustomFields() {
  const custom = { ...SHEET_MODELS[0], ...labelState.settings.custom };
  $('#labels-custom-fields').innerHTML = CUSTOM_SHEET_FIELDS.map(([key, label, low, high]) =>
    `<label>${esc(label)}<input id="labels-custom-${key}" type="number" min="${low}" max="${high}" ` +
    `step="${key === 'columns' || key === 'rows' ? 1 : 0.01}" inputmode="decimal" value="${Number(custom[key])}"></label>`).join('');
}

// Shows what the chosen model asks for: the custom fields, the sheet's cells to pick the first
// free one, the printer shift kept for it, and how many labels and pages the run makes.
function updateLabelScreen({ keepStart = false } = {}) {
  const model = chosenLabelModel();
  if (labelState.shownModel !== model.id) {
    const offset = labelOffset(model.id);
    /** @type {HTMLInputElement} */ ($('#labels-offset-x')).value = String(offset.x);
    /** @type {HTMLInputElement} */ ($('#labels-offset-y')).value = String(offset.y);
    labelState.shownModel = model.id;
  }
  const sheet = labelState.kind === 'sheet';
  $('#labels-custom').hidden = !(sheet && model.id === 'custom');
  $('#labels-offset').hidden = !sheet;
  $('#labels-start-area').hidden = !sheet;
  const problem = sheet ? checkSheetModel(model) : '';
  $('#labels-error').textContent = problem;
  const copies = labelCopies();
  const count = labelState.items.length * (copies || 1);
  if (!sheet || problem) {
    $('#labels-start').innerHTML = '';
    $('#labels-summary').textContent = labelSummary(count, sheet ? 0 : count);
    return;
  }
  const cells = model.columns * model.rows;
  if (!keepStart || labelState.start >= cells) labelState.start = 0;
  const start = labelState.start;
  const buttons = [];
  for (let cell = 0; cell < cells; cell += 1) {
    const row = Math.floor(cell / model.columns) + 1;
    const column = (cell % model.columns) + 1;
    const state = cell < start ? ' used' : '';
    buttons.push(`<button type="button" class="labels-cell${state}" data-cell="${cell}" aria-pressed="${cell === start}" ` +
      `tabindex="${cell === start ? 0 : -1}" aria-label="Ligne ${row}, colonne ${column}"></button>`);
  }
  const grid = $('#labels-start');
  grid.style.gridTemplateColumns = `repeat(${model.columns}, 1fr)`;
  grid.style.aspectRatio = `${210} / ${297}`;
  grid.innerHTML = buttons.join('');
  const pages = count ? labelPlacements(model, count, start).at(-1).page + 1 : 0;
  $('#labels-summary').textContent = labelSummary(count, pages);
  const hints = ['Clique la première étiquette encore libre si la planche a déjà servi.',
    'La première étiquette de la planche est laissée libre.'];
  $('#labels-start-hint').textContent = hints[start] ?? `Les ${start} premières étiquettes de la planche sont laissées libres.`;
}

function labelSummary(count, pages) {
  const things = labelState.items.length;
  const text = `${things} matériel${things > 1 ? 's' : ''} · ${count} étiquette${count > 1 ? 's' : ''}`;
  if (labelState.kind === 'roll') return text;
  return text + (pages ? ` · ${pages} planche${pages > 1 ? 's' : ''}` : '');
}

function labelCopies() {
  const copies = Number(/** @type {HTMLInputElement} */ ($('#labels-copies')).value);
  return Number.isInteger(copies) && copies >= 1 && copies <= 10 ? copies : 0;
}

// The settings as the form shows them, or the message that says what is wrong.
function labelJob() {
  const model = chosenLabelModel();
  const copies = labelCopies();
  if (!copies) return { problem: 'Copies par matériel : un nombre entier de 1 à 10.', field: '#labels-copies' };
  if (labelState.kind === 'roll') return { job: { kind: 'roll', model, copies, outlines: /** @type {HTMLInputElement} */ ($('#labels-outlines')).checked } };
  const problem = checkSheetModel(model);
  if (problem) return { problem, field: '#labels-custom-columns' };
  const offset = {};
  for (const axis of ['x', 'y']) {
    const value = Number(String(/** @type {HTMLInputElement} */ ($('#labels-offset-' + axis)).value).replace(',', '.'));
    if (!Number.isFinite(value) || value < -5 || value > 5)
      return { problem: 'Décalage : une mesure de −5 à 5 mm.', field: '#labels-offset-' + axis };
    offset[axis] = Math.round(value * 10) / 10;
  }
  return { job: { kind: 'sheet', model, copies, offset, start: labelState.start, outlines: /** @type {HTMLInputElement} */ ($('#labels-outlines')).checked } };
}

// Keeps the choices for next time; a failure to keep them does not stop the labels.
async function keepLabelSettings(job) {
  const settings = labelState.settings;
  settings.copies = job.copies;
  settings.outlines = job.outlines;
  if (job.kind === 'roll') settings.roll = job.model.id;
  else {
    settings.sheet = job.model.id;
    settings.offsets = { ...settings.offsets, [job.model.id]: job.offset };
    if (job.model.id === 'custom') {
      settings.custom = {};
      for (const [key] of CUSTOM_SHEET_FIELDS) settings.custom[key] = job.model[key];
    }
  }
  try {
    await call('save_label_settings', { settings: JSON.stringify(settings) });
  } catch (error) {
    // The preview keeps no preferences; the program says why it could not.
    if (native) showFailure(error);
  }
}

// The codes of the run's items, asked of the program once per item.
async function codesFor(items) {
  const missing = items.filter((item) => !labelCodes.has(item.id)).map((item) => item.id);
  if (missing.length) for (const code of await call('label_codes', { ids: missing })) labelCodes.set(code.id, code);
  return items.map((item) => ({ item, code: labelCodes.get(item.id) }));
}

async function runLabels(button, work) {
  if (labelWork) return;
  const { job, problem, field } = labelJob();
  if (problem) {
    $('#labels-error').textContent = problem;
    $(field)?.focus();
    return;
  }
  $('#labels-error').textContent = '';
  button.disabled = true;
  labelWork = (async () => {
    try {
      job.labels = await codesFor(labelState.items);
      await keepLabelSettings(job);
      await work(job);
    } catch (error) {
      showFailure(error, $('#labels-error'));
    } finally {
      button.disabled = false;
      labelWork = null;
    }
  })();
  await labelWork;
}

function labelFileName(job) {
  const count = labelState.items.length;
  const what = count === 1 ? labelFilename(labelState.items[0].name, labelState.items[0].id).replace(/-QR-.*$/, '') : `${count}-materiels`;
  return `Etiquettes-${what}-${job.model.id}.pdf`;
}

async function saveLabels() {
  await runLabels($('#labels-save'), async (job) => {
    const bytes = await makeLabelsPdf(job);
    await saveLabelsPdf(labelFileName(job), bytes);
    message('PDF des étiquettes enregistré. Imprimer à 100 %, sans ajustement.');
  });
}

// Through the save dialog, or as a download in the browser preview.
async function saveLabelsPdf(name, bytes) {
  if (native) await call('save_labels_pdf', { name, bytes });
  else await savePdf(name, bytes);
}

function printLabelRun() {
  return runLabels($('#labels-print'), (job) => printLabels(job, $('#labels-print')));
}

// Opens the screen for `items`; `kind` is 'sheet' or 'roll', `from` the item whose page to go
// back to (none: the inventory).
export async function openLabels(items, { kind = 'sheet', from = null } = {}) {
  if (!items.length) {
    message('Aucun matériel à étiqueter : modifie les filtres ou la sélection.');
    return;
  }
  labelState.items = items.slice();
  labelState.from = from;
  labelState.kind = kind;
  labelState.start = 0;
  labelState.shownModel = null;
  try {
    labelState.settings = readLabelSettings(await call('label_settings'));
  } catch (error) {
    labelState.settings = {};
  }
  $('#labels-title').textContent = kind === 'roll' ? 'Étiquettes · rouleau' : 'Étiquettes · planche A4';
  /** @type {HTMLInputElement} */ ($('#labels-copies')).value = labelState.settings.copies || 1;
  /** @type {HTMLInputElement} */ ($('#labels-outlines')).checked = !!labelState.settings.outlines;
  fillCustomFields();
  fillLabelModels();
  updateLabelScreen();
  show('labels');
}

function moveStart(cell) {
  labelState.start = cell;
  updateLabelScreen({ keepStart: true });
  $(`#labels-start [data-cell="${cell}"]`)?.focus();
}

function bindLabelScreen() {
  $('#labels-back').onclick = () => (labelState.from ? detail(labelState.from) : show('inventory'));
  $('#labels-kind').addEventListener('click', (event) => {
    const button = /** @type {Element} */ (event.target).closest('button');
    if (!button || button.dataset.kind === labelState.kind) return;
    labelState.kind = button.dataset.kind;
    $('#labels-title').textContent = labelState.kind === 'roll' ? 'Étiquettes · rouleau' : 'Étiquettes · planche A4';
    fillLabelModels();
    updateLabelScreen();
  });
  $('#labels-model').addEventListener('change', () => updateLabelScreen());
  $('#labels-custom').addEventListener('input', () => updateLabelScreen({ keepStart: true }));
  $('#labels-copies').addEventListener('input', () => updateLabelScreen({ keepStart: true }));
  for (const axis of ['x', 'y']) {
    $('#labels-offset-' + axis).addEventListener('change', () => {
      const { job } = labelJob();
      if (job?.offset) labelState.settings.offsets = { ...labelState.settings.offsets, [job.model.id]: job.offset };
    });
  }
  const grid = $('#labels-start');
  grid.addEventListener('click', (event) => {
    const cell = /** @type {Element} */ (event.target).closest('button[data-cell]');
    if (cell) moveStart(Number(/** @type {HTMLElement} */ (cell).dataset.cell));
  });
  // One stop in the tab order; the arrows move across the sheet.
  grid.addEventListener('keydown', (event) => {
    const model = chosenLabelModel();
    const cells = model.columns * model.rows;
    const steps = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -model.columns, ArrowDown: model.columns };
    let target = null;
    if (event.key in steps) target = labelState.start + steps[event.key];
    else if (event.key === 'Home') target = 0;
    else if (event.key === 'End') target = cells - 1;
    if (target === null) return;
    event.preventDefault();
    if (target >= 0 && target < cells) moveStart(target);
  });
  $('#labels-form').addEventListener('submit', (event) => {
    event.preventDefault();
    saveLabels();
  });
  $('#labels-print').onclick = printLabelRun;
}

bindLabelScreen();
