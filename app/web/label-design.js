// Label sheets and rolls: the models with their geometry, where each label lands, and the design of
// one label at any size, as shapes the PDF writer (label-sheet-pdf.js) and the print pages (label-
// print.js) both draw. Sizes are millimetres, text sizes points.

const A4_PAGE = { width: 210, height: 297 };
const POINT_MM = 25.4 / 72;
const QR_MIN_MM = 15;
const QR_QUIET_MODULES = 2;

// Sheets of A4 labels as their makers give them: columns and rows, the label's size, the
// margins left and top, and the gaps between columns and between rows.
export const SHEET_MODELS = [
  { id: 'a4-3x7', name: '3 × 7 · 63,5 × 38,1 mm', columns: 3, rows: 7, width: 63.5, height: 38.1, left: 7.2, top: 15.15, gap_x: 2.54, gap_y: 0 },
  { id: 'a4-3x8', name: '3 × 8 · 64 × 33,86 mm', columns: 3, rows: 8, width: 64, height: 33.86, left: 6.46, top: 13.06, gap_x: 2.54, gap_y: 0 },
  { id: 'a4-2x7', name: '2 × 7 · 99,06 × 38,1 mm', columns: 2, rows: 7, width: 99.06, height: 38.1, left: 4.67, top: 15.15, gap_x: 2.54, gap_y: 0 },
  { id: 'a4-4x10', name: '4 × 10 · 45,72 × 25,4 mm', columns: 4, rows: 10, width: 45.72, height: 25.4, left: 9.75, top: 21.43, gap_x: 2.54, gap_y: 0 },
  { id: 'a4-4x12', name: '4 × 12 · 45,72 × 21,17 mm', columns: 4, rows: 12, width: 45.72, height: 21.17, left: 9.75, top: 21.41, gap_x: 2.54, gap_y: 0 },
  { id: 'a4-5x13', name: '5 × 13 · 38,1 × 21,17 mm', columns: 5, rows: 13, width: 38.1, height: 21.17, left: 4.67, top: 10.9, gap_x: 2.54, gap_y: 0 },
  // Edge to edge: three columns fill the width; the millimetre eight rows leave is split above and below.
  { id: 'a4-3x8-70', name: '3 × 8 · 70 × 37 mm, sans marges', columns: 3, rows: 8, width: 70, height: 37, left: 0, top: 0.5, gap_x: 0, gap_y: 0 },
];

// Label printers: `width` × `height` is the label as read; `rotate` when the printer feeds the
// label's short side first, so the page is the label turned a quarter.
export const ROLL_MODELS = [
  { id: 'roll-62', name: 'Continu 62 mm · 62 × 29 mm', width: 62, height: 29, rotate: false },
  { id: 'roll-29x90', name: '29 × 90 mm', width: 90, height: 29, rotate: true },
  { id: 'roll-38x90', name: '38 × 90 mm', width: 90, height: 38, rotate: true },
  { id: 'roll-17x54', name: '17 × 54 mm', width: 54, height: 17, rotate: true },
  { id: 'roll-40x20', name: '40 × 20 mm', width: 40, height: 20, rotate: false },
];

// The page of a roll label, as the printer feeds it.
export function rollPage(model) {
  return model.rotate ? { width: model.height, height: model.width } : { width: model.width, height: model.height };
}

const CUSTOM_FIELDS = [
  ['columns', 'Colonnes', 1, 10], ['rows', 'Lignes', 1, 30],
  ['width', 'Largeur de l’étiquette', 1, 210], ['height', 'Hauteur de l’étiquette', 1, 297],
  ['left', 'Marge gauche', 0, 210], ['top', 'Marge haute', 0, 297],
  ['gap_x', 'Écart entre colonnes', 0, 210], ['gap_y', 'Écart entre lignes', 0, 297],
];
export const CUSTOM_SHEET_FIELDS = CUSTOM_FIELDS;

export function customSheetModel(values) {
  const model = { id: 'custom', name: 'Personnalisée' };
  for (const [key] of CUSTOM_FIELDS) model[key] = Number(values[key]);
  return model;
}

// The message that says what is wrong with a sheet, or '' when its labels fit on A4 and each
// can carry a QR code of 15 mm.
export function checkSheetModel(model) {
  for (const [key, label, low, high] of CUSTOM_FIELDS) {
    const value = model[key];
    const whole = key === 'columns' || key === 'rows';
    if (!Number.isFinite(value) || value < low || value > high || (whole && !Number.isInteger(value)))
      return `${label} : ${whole ? 'un nombre entier' : 'une mesure en mm'} de ${low} à ${high}.`;
  }
  const width = model.left + model.columns * model.width + (model.columns - 1) * model.gap_x;
  const height = model.top + model.rows * model.height + (model.rows - 1) * model.gap_y;
  if (width > A4_PAGE.width + 0.05) return `Les étiquettes dépassent la largeur de la feuille A4 (${mm(width)} mm sur 210).`;
  if (height > A4_PAGE.height + 0.05) return `Les étiquettes dépassent la hauteur de la feuille A4 (${mm(height)} mm sur 297).`;
  if (Math.min(model.width, model.height) < QR_MIN_MM + 1)
    return 'Étiquette trop petite : le QR demande au moins 16 mm de côté.';
  return '';
}

function mm(value) {
  return (Math.round(value * 100) / 100).toLocaleString('fr-BE');
}

// Where the labels go: `count` labels from cell `start` of the first sheet on, row by row, each
// shifted by `offset` (the printer's correction). A new page when a sheet is full.
export function labelPlacements(model, count, start = 0, offset = { x: 0, y: 0 }) {
  const perPage = model.columns * model.rows;
  const placements = [];
  for (let n = 0; n < count; n += 1) {
    const cell = n + start;
    const onPage = cell % perPage;
    const column = onPage % model.columns;
    const row = Math.floor(onPage / model.columns);
    placements.push({
      page: Math.floor(cell / perPage),
      x: model.left + column * (model.width + model.gap_x) + offset.x,
      y: model.top + row * (model.height + model.gap_y) + offset.y,
    });
  }
  return placements;
}

// Text widths as the PDF's standard fonts set them (Helvetica, Courier), in millimetres.
let measuringDoc = null;
export function measureText(text, font, style, size) {
  if (!measuringDoc) measuringDoc = new window.jspdf.jsPDF({ unit: 'mm' });
  measuringDoc.setFont(font, style);
  return measuringDoc.getStringUnitWidth(text) * size * POINT_MM;
}

// Splits `text` into lines no wider than `limit`; a word wider than a line is broken between
// characters.
function wrapWords(text, limit, width) {
  const lines = [];
  let line = '';
  for (const word of String(text).trim().split(/\s+/)) {
    if (!word) continue;
    if (line && width(line + ' ' + word) > limit) {
      lines.push(line);
      line = '';
    }
    if (width(word) <= limit) {
      line = line ? line + ' ' + word : word;
      continue;
    }
    for (const character of word) {
      if (line && width(line + character) > limit) {
        lines.push(line);
        line = '';
      }
      line += character;
    }
  }
  if (line) lines.push(line);
  return lines;
}

// At most `count` lines, the last one ending with an ellipsis when text was left out.
function keepLines(lines, count, limit, width) {
  if (lines.length <= count) return lines;
  const kept = lines.slice(0, count);
  let last = kept[count - 1];
  while (last && width(last + '…') > limit) last = last.slice(0, -1);
  kept[count - 1] = last.trimEnd() + '…';
  return kept;
}

// One label of `width` × `height` for `item`, whose code is `code` ({width, modules}): the QR
// on the right, as large as the label allows and never under 15 mm; on its left the name on two
// lines at most, the short id under it, and the logo above when there is room.
export function labelDesign(item, code, width, height) {
  const pad = Math.min(2, Math.max(0.8, height * 0.06));
  const n = code.width;
  let module = Math.min(height - 2 * pad, width * 0.6) / (n + 2 * QR_QUIET_MODULES);
  if (module * n < QR_MIN_MM) module = QR_MIN_MM / n;
  const side = module * n;
  const quiet = module * QR_QUIET_MODULES;
  const qrLeft = Math.max(quiet, width - side - Math.max(quiet, pad));
  const design = {
    width, height,
    qr: { x: qrLeft, y: (height - side) / 2, module, width: n, modules: code.modules },
    texts: [],
    logo: null,
  };
  const textLeft = pad;
  const textWidth = qrLeft - quiet - textLeft;
  if (textWidth < 8) {
    design.qr.x = (width - side) / 2;
    return design;
  }

  const nameWidth = (size) => (text) => measureText(text, 'helvetica', 'bold', size);
  const idSize = Math.max(5.5, Math.min(9, height * 0.3));
  const idHeight = idSize * POINT_MM;
  const bottom = height - pad;
  let top = pad;
  const logoSize = Math.min(8, height * 0.22);
  if (height >= 30 && textWidth >= 24) {
    design.logo = { x: textLeft, y: top, size: logoSize };
    const brandSize = Math.min(8, logoSize / POINT_MM * 0.6);
    design.texts.push({ text: 'Quillby-Lendra', x: textLeft + logoSize + 1, y: top + logoSize * 0.68, size: brandSize, font: 'helvetica', style: 'bold' });
    top += logoSize + 1;
  }

  // The name as large as two lines allow, from a size that suits the label's height, down to
  // three quarters of it; a name still longer ends with an ellipsis.
  const room = bottom - idHeight - 1 - top;
  let size = Math.max(6, Math.min(12, height * 0.42));
  const smallest = Math.max(6, size * 0.75);
  let lines = wrapWords(item.name, textWidth, nameWidth(size));
  while (size > smallest && (lines.length > 2 || lines.length * size * POINT_MM * 1.15 > room)) {
    size -= 0.5;
    lines = wrapWords(item.name, textWidth, nameWidth(size));
  }
  const fitting = Math.max(1, Math.min(2, Math.floor(room / (size * POINT_MM * 1.15))));
  lines = keepLines(lines, fitting, textWidth, nameWidth(size));
  const lineHeight = size * POINT_MM * 1.15;
  lines.forEach((line, index) => design.texts.push({
    text: line, x: textLeft, y: top + size * POINT_MM * 0.9 + index * lineHeight, size, font: 'helvetica', style: 'bold',
  }));
  design.texts.push({
    text: String(item.id).slice(0, 8).toUpperCase(), x: textLeft, y: bottom - idHeight * 0.2, size: idSize, font: 'courier', style: 'bold',
  });
  return design;
}

// The QR's dark modules as runs along each row: [column, row, length].
export function qrRuns(qr) {
  const runs = [];
  for (let row = 0; row < qr.width; row += 1) {
    let start = -1;
    for (let column = 0; column <= qr.width; column += 1) {
      const dark = column < qr.width && qr.modules.charCodeAt(row * qr.width + column) === 49;
      if (dark && start < 0) start = column;
      if (!dark && start >= 0) {
        runs.push([start, row, column - start]);
        start = -1;
      }
    }
  }
  return runs;
}
