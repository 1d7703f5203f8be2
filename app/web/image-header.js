// Image files chosen by the user, measured before anything decodes them. A PNG of a few hundred
// kilobytes may declare 20 000 × 20 000 pixels, which the engine decodes whole (1.6 GB) before any
// scaling; so the size is read from the header of each format the engine decodes (PNG, JPEG, GIF,
// WebP, BMP) and held to the program's own decoding budget (core/jpeg_budget.h): 36 megapixels, and
// for a JPEG decoded in several passes 128 MiB of coefficients and 64 passes. A file whose header
// says nothing readable is refused as well.

const MAX_PIXELS = 36000000;
const MAX_COEFFICIENT_BYTES = 128 * 1024 * 1024;
const MAX_SCANS = 64;
// A header is read a window at a time: a JPEG's frame may follow large metadata blocks.
const WINDOW = 64 * 1024;
const COUNT_WINDOW = 1024 * 1024;
// Real files hold a few dozen blocks before their first image; a file of empty ones is refused.
const MAX_BLOCKS = 4096;
// A GIF's metadata comes in sub-blocks of 255 bytes at most: 16 MB of them before its first frame.
const MAX_GIF_STEPS = 65536;

const unreadable = 'Image illisible : choisis une photo JPEG, PNG, GIF, WebP ou BMP.';
const heavy = 'Image JPEG trop lourde à décoder : enregistre-la plus petite ou en JPEG standard.';
const count = new Intl.NumberFormat('fr-BE');

// The bytes of a file, read on demand through a window kept in memory.
class FileBytes {
  constructor(file) {
    this.file = file;
    this.start = 0;
    this.bytes = new Uint8Array(0);
  }

  // `length` bytes at `at` as a DataView, or null when the file ends first.
  async view(at, length) {
    if (at < this.start || at + length > this.start + this.bytes.length) {
      if (at + length > this.file.size) return null;
      this.start = at;
      this.bytes = new Uint8Array(await this.file.slice(at, at + Math.max(length, WINDOW)).arrayBuffer());
      if (this.bytes.length < length) return null;
    }
    return new DataView(this.bytes.buffer, this.bytes.byteOffset + at - this.start, length);
  }
}

const text = (view, at, length) => String.fromCharCode(...new Uint8Array(view.buffer, view.byteOffset + at, length));

// ---- the formats ------------------------------------------------------------------------------

async function pngShape(bytes) {
  const head = await bytes.view(0, 24);
  if (!head || head.getUint32(8) !== 13 || text(head, 12, 4) !== 'IHDR') return null;
  return { format: 'PNG', width: head.getUint32(16), height: head.getUint32(20) };
}

const isFrame = (marker) => marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker);

// What libjpeg allocates for the coefficients of a whole image: blocks of 64 16-bit values,
// each component's rounded up to whole sampling units.
function coefficientBytes(shape) {
  const maxH = Math.max(...shape.sampling.map(([h]) => h));
  const maxV = Math.max(...shape.sampling.map(([, v]) => v));
  let total = 0;
  for (const [h, v] of shape.sampling) {
    const across = Math.ceil(Math.ceil((shape.width * h) / (maxH * 8)) / h) * h;
    const down = Math.ceil(Math.ceil((shape.height * v) / (maxV * 8)) / v) * v;
    total += across * down * 64 * 2;
  }
  return total;
}

// Start-of-scan markers from `at` to the end of the file, counted up to one past the budget.
// Entropy-coded data stuffs a zero after every 0xFF, so 0xFF 0xDA there is always a marker.
async function countScans(file, at) {
  let scans = 0;
  let previous = 0;
  for (let start = at; start < file.size && scans <= MAX_SCANS; start += COUNT_WINDOW) {
    const part = new Uint8Array(await file.slice(start, start + COUNT_WINDOW).arrayBuffer());
    for (let n = part.indexOf(0xda); n >= 0; n = part.indexOf(0xda, n + 1))
      if ((n > 0 ? part[n - 1] : previous) === 0xff) scans++;
    previous = part[part.length - 1];
  }
  return scans;
}

async function jpegShape(bytes, file) {
  /** @type {{ format: string, width: number, height: number, sampling: number[][], progressive: boolean, buffered?: boolean, coefficientBytes?: number, scans?: number }} */
  let shape = null;
  let at = 2;
  for (let blocks = 0; blocks < MAX_BLOCKS; blocks++) {
    const head = await bytes.view(at, 4);
    if (!head || head.getUint8(0) !== 0xff) return null;
    const marker = head.getUint8(1);
    if (marker === 0xff) { // fill byte
      at += 1;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { // no length
      at += 2;
      continue;
    }
    if (marker === 0xd8 || marker === 0xd9) return null; // no image before the end
    const length = head.getUint16(2);
    if (length < 2) return null;
    if (isFrame(marker)) {
      const frame = await bytes.view(at + 4, length - 2);
      if (!frame || length < 8) return null;
      const components = frame.getUint8(5);
      if (!components || length - 2 < 6 + 3 * components) return null;
      const sampling = [];
      for (let c = 0; c < components; c++) {
        const factors = frame.getUint8(7 + 3 * c);
        const [h, v] = [factors >> 4, factors & 15];
        if (h < 1 || h > 4 || v < 1 || v > 4) return null;
        sampling.push([h, v]);
      }
      shape = { format: 'JPEG', height: frame.getUint16(1), width: frame.getUint16(3), sampling,
        progressive: [0xc2, 0xc6, 0xca, 0xce].includes(marker) };
      // Too many pixels is enough to refuse it, whatever follows.
      if (shape.width * shape.height > MAX_PIXELS) return shape;
    } else if (marker === 0xda) {
      const scan = await bytes.view(at + 4, 1);
      if (!shape || !scan) return null;
      // As libjpeg decides it: progressive, or a first scan without every component.
      shape.buffered = shape.progressive || scan.getUint8(0) < shape.sampling.length;
      shape.coefficientBytes = coefficientBytes(shape);
      shape.scans = await countScans(file, at);
      return shape;
    }
    at += 2 + length;
  }
  return null;
}

// The logical screen, grown to the first frame as decoders grow it for a frame that overflows.
async function gifShape(bytes) {
  const head = await bytes.view(0, 13);
  if (!head) return null;
  const shape = { format: 'GIF', width: head.getUint16(6, true), height: head.getUint16(8, true) };
  const flags = head.getUint8(10);
  let at = 13 + (flags & 0x80 ? 3 * 2 ** ((flags & 7) + 1) : 0);
  for (let steps = 0; steps < MAX_GIF_STEPS;) {
    const kind = await bytes.view(at, 1);
    if (!kind) return null;
    if (kind.getUint8(0) === 0x2c) {
      const frame = await bytes.view(at + 1, 8);
      if (!frame) return null;
      shape.width = Math.max(shape.width, frame.getUint16(0, true) + frame.getUint16(4, true));
      shape.height = Math.max(shape.height, frame.getUint16(2, true) + frame.getUint16(6, true));
      return shape;
    }
    if (kind.getUint8(0) !== 0x21) return null; // the trailer, or nothing GIF knows
    // An extension: its label, then sub-blocks up to an empty one.
    at += 2;
    for (let size = -1; size !== 0; steps++) {
      const block = await bytes.view(at, 1);
      if (!block || steps >= MAX_GIF_STEPS) return null;
      size = block.getUint8(0);
      at += 1 + size;
    }
  }
  return null;
}

async function webpShape(bytes) {
  const head = await bytes.view(0, 30);
  if (!head) return null;
  const chunk = text(head, 12, 4);
  if (chunk === 'VP8 ') {
    if (head.getUint8(23) !== 0x9d || head.getUint8(24) !== 0x01 || head.getUint8(25) !== 0x2a) return null;
    return { format: 'WebP', width: head.getUint16(26, true) & 0x3fff, height: head.getUint16(28, true) & 0x3fff };
  }
  if (chunk === 'VP8L') {
    if (head.getUint8(20) !== 0x2f) return null;
    const bits = head.getUint32(21, true);
    return { format: 'WebP', width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (chunk === 'VP8X') {
    const wide = (n) => head.getUint8(n) | (head.getUint8(n + 1) << 8) | (head.getUint8(n + 2) << 16);
    return { format: 'WebP', width: wide(24) + 1, height: wide(27) + 1 };
  }
  return null;
}

async function bmpShape(bytes) {
  const head = await bytes.view(0, 26);
  if (!head) return null;
  const header = head.getUint32(14, true);
  if (header === 12) return { format: 'BMP', width: head.getUint16(18, true), height: head.getUint16(20, true) };
  if (header < 16) return null;
  return { format: 'BMP', width: head.getInt32(18, true), height: Math.abs(head.getInt32(22, true)) };
}

// ---- what the pages use -----------------------------------------------------------------------

// The format and size an image file declares, or null when its header is not one read here.
export async function imageFileShape(file) {
  const bytes = new FileBytes(file);
  const magic = await bytes.view(0, 12);
  if (!magic) return null;
  const first = new Uint8Array(magic.buffer, magic.byteOffset, 12);
  if ([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((byte, n) => first[n] === byte)) return pngShape(bytes);
  if (first[0] === 0xff && first[1] === 0xd8) return jpegShape(bytes, file);
  if (['GIF87a', 'GIF89a'].includes(text(magic, 0, 6))) return gifShape(bytes);
  if (text(magic, 0, 4) === 'RIFF' && text(magic, 8, 4) === 'WEBP') return webpShape(bytes);
  if (text(magic, 0, 2) === 'BM') return bmpShape(bytes);
  return null;
}

// The shape of an image file within the budget; throws the French reason otherwise.
export async function checkImageFile(file) {
  const shape = await imageFileShape(file);
  if (!shape || !(shape.width > 0) || !(shape.height > 0)) throw new Error(unreadable);
  if (shape.width * shape.height > MAX_PIXELS)
    throw new Error(`Image trop grande : ${count.format(shape.width)} × ${count.format(shape.height)} pixels. ` +
      'Choisis une photo de 36 mégapixels au plus.');
  if ((shape.buffered && shape.coefficientBytes > MAX_COEFFICIENT_BYTES) || shape.scans > MAX_SCANS) throw new Error(heavy);
  return shape;
}
