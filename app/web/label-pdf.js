// The item label: a 40 × 20 mm sticker drawn on a canvas, wrapped in a one-page PDF and saved.
import { call, native } from './commands.js';

// 30 canvas pixels per millimetre of the sticker.
const LABEL_WIDTH = 1200;
const LABEL_HEIGHT = 600;
const LABEL_TEXT_LEFT = 35;
const LABEL_TEXT_WIDTH = 555;
const LABEL_INK = '#111';

// The proposed file name: the item's name made safe for any file system, then the id prefix.
export function labelFilename(name, id) {
  let base = String(name ?? '').normalize('NFC')
    .replace(/[\u0000-\u001f<>:"/\\|?*]/g, '-')
    .trim()
    .replace(/\.+$/, '')
    .slice(0, 90);
  if (!base) base = 'Materiel';
  return base + '-QR-' + String(id ?? '').slice(0, 8) + '.pdf';
}

// Loads an image from a URL or data URL.
export function labelImage(src) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('Impossible de créer l’image de l’étiquette.'));
    image.src = src;
  });
}

// Splits text into lines no wider than `limit` in the context's current font. A word wider than
// the line starts on a fresh line and is broken between characters, without a hyphen. The loan
// document wraps its paragraphs with it too.
export function wrapText(ctx, text, limit) {
  const fits = (line) => ctx.measureText(line).width <= limit;
  const lines = [];
  let line = '';
  for (const word of String(text).trim().split(/\s+/)) {
    if (!word) continue;
    if (line && !fits(line + ' ' + word)) {
      lines.push(line);
      line = '';
    }
    if (fits(word)) {
      line = line ? line + ' ' + word : word;
      continue;
    }
    for (const character of word) {
      if (line && !fits(line + character)) {
        lines.push(line);
        line = '';
      }
      line += character;
    }
  }
  if (line) lines.push(line);
  return lines;
}

// The item name's lines and how they are set: 48 px while it fits in five lines, else 38 px and
// at most seven lines, the last one shortened with an ellipsis. Leaves the font set on `ctx`.
export function labelLines(ctx, name) {
  let size = 48;
  ctx.font = `bold ${size}px sans-serif`;
  let lines = wrapText(ctx, name, LABEL_TEXT_WIDTH);
  if (lines.length > 5) {
    size = 38;
    ctx.font = `bold ${size}px sans-serif`;
    lines = wrapText(ctx, name, LABEL_TEXT_WIDTH);
  }
  if (lines.length > 7) {
    lines = lines.slice(0, 7);
    let last = lines[6];
    while (last && ctx.measureText(last + '…').width > LABEL_TEXT_WIDTH) last = last.slice(0, -1);
    lines[6] = last + '…';
  }
  return { lines, size, spacing: lines.length > 5 ? 46 : 58 };
}

async function drawLabel(item, svg) {
  const canvas = document.createElement('canvas');
  canvas.width = LABEL_WIDTH;
  canvas.height = LABEL_HEIGHT;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, LABEL_WIDTH, LABEL_HEIGHT);

  const qr = await labelImage('data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg));
  ctx.drawImage(qr, 630, 30, 540, 540);

  ctx.fillStyle = LABEL_INK;
  ctx.font = 'bold 36px sans-serif';
  ctx.fillText('Quillby-Lendra', LABEL_TEXT_LEFT, 78, 560);

  const { lines, spacing } = labelLines(ctx, item.name);
  lines.forEach((line, n) => ctx.fillText(line, LABEL_TEXT_LEFT, 165 + n * spacing));

  ctx.font = '32px monospace';
  ctx.fillText(String(item.id).slice(0, 8).toUpperCase(), LABEL_TEXT_LEFT, 555);
  return canvas;
}

// The label PDF's bytes. Compression keeps the embedded PNG small: raw, it weighs megabytes.
async function makeLabelPdf(item, svg) {
  const canvas = await drawLabel(item, svg);
  const doc = new window.jspdf.jsPDF({ unit: 'mm', format: [40, 20], orientation: 'landscape', compress: true });
  doc.setProperties({ title: 'QR — ' + item.name, creator: 'Quillby-Lendra' });
  doc.addImage(canvas, 'PNG', 0, 0, 40, 20, undefined, 'FAST');
  return new Uint8Array(doc.output('arraybuffer'));
}

// Saves PDF bytes (a Uint8Array, handed over to the program as a file) under `name`: through the
// program's save dialog, or as a download in the browser preview. The loan document uses it too.
export async function savePdf(name, bytes) {
  if (native) {
    await call('save_label_pdf', { name, bytes });
    return;
  }
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/pdf' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export async function saveLabelPdf(item, svg) {
  await savePdf(labelFilename(item.name, item.id), await makeLabelPdf(item, svg));
}
