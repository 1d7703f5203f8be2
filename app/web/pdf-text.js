// Text in the PDFs the pages write: the writer's standard fonts keep text searchable and small, but
// their encoding (WinAnsi) spells only Western European letters; anything else (a Cyrillic or Greek
// name) is drawn by the web engine as a picture instead.

// What the standard fonts' encoding holds beyond Latin-1.
const WIN_ANSI_EXTRA = '€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ';

// Whether the standard fonts can set every character of `text`.
export function spellable(text) {
  for (const character of text) {
    const code = character.codePointAt(0);
    if (code > 255 && !WIN_ANSI_EXTRA.includes(character)) return false;
    if (code < 32 || (code >= 127 && code < 160)) return false;
  }
  return true;
}

// A line the standard fonts cannot spell, drawn at `scale` pixels a millimetre (16: about 400
// dpi) in the fonts `family` names: `size` in points, `limit` the widest it may be in
// millimetres. Answers the canvas and its width, height and ascent (from its top to the
// baseline) in millimetres.
export function textPicture(text, size, limit, { bold = true, colour = '#000', scale = 16, family = 'sans-serif' } = {}) {
  const px = size * (25.4 / 72) * scale;
  const font = `${bold ? 'bold ' : ''}${px}px ${family}`;
  const canvas = document.createElement('canvas');
  let ctx = canvas.getContext('2d');
  ctx.font = font;
  const natural = ctx.measureText(text).width;
  canvas.width = Math.max(1, Math.ceil(Math.min(natural, limit * scale)));
  canvas.height = Math.ceil(px * 1.25);
  ctx = canvas.getContext('2d');
  ctx.font = font;
  ctx.fillStyle = colour;
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(text, 0, px, canvas.width);
  return { canvas, width: canvas.width / scale, height: canvas.height / scale, ascent: px / scale };
}
