// The PDF of a run of labels, on A4 sheets or one label a page for a label printer, written with
// the bundled PDF writer. The QR codes are filled rectangles and the text is set in the PDF's own
// fonts, so that a sheet prints sharp at any resolution and 300 labels stay small; a name the
// standard fonts cannot spell is drawn as a picture instead. The pages ask the print dialog not to
// scale them.
import { labelDesign, labelPlacements, qrRuns, rollPage } from './label-design.js';
import { labelImage } from './label-pdf.js';
import { spellable, textPicture } from './pdf-text.js';

const OUTLINE_GREY = 160;

// Every label of a job with its page and where its design's corner lands, in page millimetres.
// A job: { kind: 'sheet' | 'roll', model, labels: [{ item, code }], start, offset, copies }.
export function labelJobPages(job) {
  const copies = [];
  for (const label of job.labels) for (let n = 0; n < (job.copies || 1); n += 1) copies.push(label);
  if (job.kind === 'roll') {
    const page = rollPage(job.model);
    return {
      page,
      pages: copies.length,
      placed: copies.map((label, index) => ({ ...label, page: index, x: 0, y: 0 })),
      width: job.model.width,
      height: job.model.height,
      rotate: job.model.rotate,
    };
  }
  const places = labelPlacements(job.model, copies.length, job.start || 0, job.offset || { x: 0, y: 0 });
  return {
    page: { width: 210, height: 297 },
    pages: places.length ? places[places.length - 1].page + 1 : 0,
    placed: copies.map((label, index) => ({ ...label, ...places[index] })),
    width: job.model.width,
    height: job.model.height,
    rotate: false,
  };
}

// Maps the design's rectangles to the page: as they are, or turned a quarter clockwise for a
// label fed short side first (the design's top then runs along the page's right edge).
function placer(at, height, rotate) {
  if (!rotate) return (x, y, w, h) => ({ x: at.x + x, y: at.y + y, w, h });
  return (x, y, w, h) => ({ x: at.x + height - y - h, y: at.y + x, w: h, h: w });
}

// A canvas turned a quarter clockwise, for pictures on labels fed short side first.
function turned(canvas) {
  const out = document.createElement('canvas');
  out.width = canvas.height;
  out.height = canvas.width;
  const ctx = out.getContext('2d');
  ctx.translate(out.width, 0);
  ctx.rotate(Math.PI / 2);
  ctx.drawImage(canvas, 0, 0);
  return out;
}

async function logoPictures() {
  const image = await labelImage('logo.svg');
  const canvas = document.createElement('canvas');
  canvas.width = 160;
  canvas.height = 160;
  canvas.getContext('2d').drawImage(image, 0, 0, 160, 160);
  return { upright: canvas, turned: turned(canvas) };
}

export async function makeLabelsPdf(job) {
  const layout = labelJobPages(job);
  if (!layout.placed.length) throw new Error('Aucune étiquette à imprimer.');
  const { page } = layout;
  const orientation = page.width > page.height ? 'landscape' : 'portrait';
  const doc = new window.jspdf.jsPDF({ unit: 'mm', format: [page.width, page.height], orientation, compress: true });
  doc.setProperties({ title: 'Étiquettes Quillby-Lendra', creator: 'Quillby-Lendra' });
  doc.viewerPreferences({ PrintScaling: 'None' });
  const k = doc.internal.scaleFactor;
  const pdfNumber = (value) => (Math.round(value * 1000) / 1000).toString();
  const logos = await logoPictures();
  const designs = new Map();

  let current = 0;
  for (const [index, label] of layout.placed.entries()) {
    // A whole inventory takes seconds: the page answers between pieces of it.
    if (index % 50 === 49) await new Promise((resolve) => setTimeout(resolve));
    while (current < label.page) {
      doc.addPage([page.width, page.height], orientation);
      current += 1;
    }
    let design = designs.get(label.item.id);
    if (!design) {
      design = labelDesign(label.item, label.code, layout.width, layout.height);
      designs.set(label.item.id, design);
    }
    const place = placer(label, layout.height, layout.rotate);

    // Every dark module of the code in one filled path: no seams between touching squares.
    const { qr } = design;
    const ops = ['0 g'];
    for (const [column, row, length] of qrRuns(qr)) {
      const r = place(qr.x + column * qr.module, qr.y + row * qr.module, length * qr.module, qr.module);
      ops.push(`${pdfNumber(r.x * k)} ${pdfNumber((page.height - r.y - r.h) * k)} ${pdfNumber(r.w * k)} ${pdfNumber(r.h * k)} re`);
    }
    ops.push('f');
    // jsPDF's own writer of page content, which its typings leave out.
    /** @type {{ write(text: string): void }} */ (/** @type {unknown} */ (doc.internal)).write(ops.join('\n'));

    doc.setTextColor(0, 0, 0);
    for (const text of design.texts) {
      if (spellable(text.text)) {
        doc.setFont(text.font, text.style);
        doc.setFontSize(text.size);
        const at = place(text.x, text.y, 0, 0);
        doc.text(text.text, at.x, at.y, layout.rotate ? { angle: -90 } : undefined);
        continue;
      }
      const picture = textPicture(text.text, text.size, design.width - text.x);
      const box = place(text.x, text.y - picture.ascent, picture.width, picture.height);
      doc.addImage(layout.rotate ? turned(picture.canvas) : picture.canvas, 'PNG', box.x, box.y, box.w, box.h, undefined, 'FAST');
    }
    if (design.logo) {
      const box = place(design.logo.x, design.logo.y, design.logo.size, design.logo.size);
      const picture = layout.rotate ? logos.turned : logos.upright;
      doc.addImage(picture, 'PNG', box.x, box.y, box.w, box.h, layout.rotate ? 'logo-turned' : 'logo', 'FAST');
    }
    if (job.outlines) {
      const box = place(0, 0, layout.width, layout.height);
      doc.setDrawColor(OUTLINE_GREY);
      doc.setLineWidth(0.1);
      doc.rect(box.x, box.y, box.w, box.h, 'S');
    }
  }
  return new Uint8Array(doc.output('arraybuffer'));
}
