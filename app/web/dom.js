// The page's elements: found by selector, and values escaped for markup.

/**
 * The element a CSS selector finds; the caller casts it when it needs a more precise kind.
 * @param {string} selector
 * @returns {HTMLElement}
 */
export function $(selector) {
  return document.querySelector(selector);
}

// Escapes any value for markup; null and undefined give the empty string.
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}
