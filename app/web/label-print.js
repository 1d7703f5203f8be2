// Printing a run of labels through the system's print dialog: the same pages as the PDF, laid out
// to the millimetre in a part of the page only the printer sees, with the paper asked of the dialog
// and no margins.
import { esc } from './dom.js';
import { labelDesign, measureText, qrRuns } from './label-design.js';
import { labelJobPages } from './label-sheet-pdf.js';
import { printScreen } from './print.js';

const PRINT_POINT_MM = 25.4 / 72;

function round3(value) {
  return Math.round(value * 1000) / 1000;
}

// One label as SVG in millimetres. The text keeps the width the PDF's fonts give it, whatever
// font the system prints it with.
function labelSvg(design, rotate) {
  const { qr } = design;
  const path = qrRuns(qr).map(([column, row, length]) =>
    `M${round3(qr.x + column * qr.module)} ${round3(qr.y + row * qr.module)}h${round3(length * qr.module)}v${round3(qr.module)}h${round3(-length * qr.module)}z`).join('');
  const texts = design.texts.map((text) => {
    const family = text.font === 'courier' ? '\'DejaVu Sans Mono\', \'Courier New\', monospace' : 'Helvetica, Arial, \'DejaVu Sans\', sans-serif';
    const width = measureText(text.text, text.font, text.style, text.size);
    return `<text x="${round3(text.x)}" y="${round3(text.y)}" font-family="${family}" font-weight="bold" ` +
      `font-size="${round3(text.size * PRINT_POINT_MM)}" textLength="${round3(width)}" lengthAdjust="spacingAndGlyphs">${esc(text.text)}</text>`;
  }).join('');
  const logo = design.logo
    ? `<image href="logo.svg" x="${round3(design.logo.x)}" y="${round3(design.logo.y)}" width="${round3(design.logo.size)}" height="${round3(design.logo.size)}"/>`
    : '';
  const body = `<path d="${path}" fill="#000"/>${texts}${logo}`;
  const [w, h] = rotate ? [design.height, design.width] : [design.width, design.height];
  const content = rotate ? `<g transform="translate(${round3(design.height)} 0) rotate(90)">${body}</g>` : body;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${round3(w)}mm" height="${round3(h)}mm" viewBox="0 0 ${round3(w)} ${round3(h)}">${content}</svg>`;
}

// The pages of the job as elements. Places and sizes are set through the elements' style
// properties: the page's security policy refuses style attributes written in markup.
function printPages(job) {
  const layout = labelJobPages(job);
  const designs = new Map();
  const sheets = Array.from({ length: layout.pages }, () => {
    const sheet = document.createElement('div');
    sheet.className = 'print-sheet';
    sheet.style.width = layout.page.width + 'mm';
    sheet.style.height = layout.page.height + 'mm';
    return sheet;
  });
  const template = document.createElement('template');
  for (const label of layout.placed) {
    if (!designs.has(label.item.id)) designs.set(label.item.id, labelDesign(label.item, label.code, layout.width, layout.height));
    template.innerHTML = `<div class="print-label${job.outlines ? ' outlined' : ''}">${labelSvg(designs.get(label.item.id), layout.rotate)}</div>`;
    const element = /** @type {HTMLElement} */ (template.content.firstElementChild);
    element.style.left = round3(label.x) + 'mm';
    element.style.top = round3(label.y) + 'mm';
    sheets[label.page].append(element);
  }
  return { page: layout.page, sheets };
}

// Prints the job; settles once the print is done, cancelled or failed (said in the message line).
export async function printLabels(job, button = null) {
  const { page, sheets } = printPages(job);
  const area = document.createElement('div');
  area.id = 'label-print';
  area.append(...sheets);
  const paper = new CSSStyleSheet();
  paper.replaceSync(`@page { size: ${page.width}mm ${page.height}mm; margin: 0; }`);
  document.body.append(area);
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, paper];
  document.body.classList.add('printing-labels');
  try {
    await printScreen(button, { paper_width_mm: page.width, paper_height_mm: page.height });
  } finally {
    document.body.classList.remove('printing-labels');
    area.remove();
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((sheet) => sheet !== paper);
  }
}
