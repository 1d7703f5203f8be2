// Tables the pages save for a spreadsheet: UTF-8 with its byte-order mark, ";" between fields,
// every field quoted, and a field that a spreadsheet could take for a formula guarded with an
// apostrophe, as in the inventory export.
import { call, native } from './commands.js';

function csvField(text) {
  const value = String(text ?? '');
  const guarded = /^[=+\-@]/.test(value.trim()) ? "'" + value : value;
  return '"' + guarded.replace(/"/g, '""') + '"';
}

// Saves `lines` (arrays of fields, the header first) under `name`: through the program's save
// dialog, or as a download in the browser preview.
export async function saveCsvTable(name, lines) {
  const data = new TextEncoder().encode('\uFEFF' + lines.map((line) => line.map(csvField).join(';')).join('\r\n') + '\r\n');
  if (native) {
    await call('save_csv', { name, bytes: data });
    return;
  }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([data], { type: 'text/csv' }));
  link.download = name;
  link.click();
}
