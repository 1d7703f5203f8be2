// Mail settings and the mail link through the real window: the link reaches the desktop's
// opener unchanged, as one argument, never through a shell.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, sqlite } from './harness.mjs';

let app;
let record;
before(async () => {
  const folders = privateHome();
  // Stands in for the desktop's xdg-open: writes each argument on its own line.
  const bin = join(folders.home, 'bin');
  mkdirSync(bin);
  record = join(folders.home, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${record}'; done\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  app = await startApp({ folders, env: { PATH: bin + ':' + process.env.PATH } });
});
after(async () => { await app?.close(); });

test('settings are saved, read back and kept in the database', async () => {
  assert.equal(await app.invoke('get_mail_settings'), '{}');
  const settings = JSON.stringify({ teacher_name: 'Mme Dupont', teacher_email: 'dupont@ecole.be', copies: '', rules: 'Règle' });
  assert.equal(await app.invoke('save_mail_settings', { value: settings }), null);
  assert.equal(await app.invoke('get_mail_settings'), settings);
  assert.equal(sqlite(app.dbPath, "SELECT value FROM preferences WHERE key='loan_mail'"), settings);
});

test('a mailto link reaches the opener as one unchanged argument', async () => {
  const marker = join(app.home, 'shell-ran');
  const url = `mailto:dupont@ecole.be?subject=Pr%C3%AAt%20%22A%22&body=$(touch%20${marker});'x' \`id\``;
  assert.equal(await app.invoke('open_mail', { url }), null);
  assert.equal(readFileSync(record, 'utf8'), url + '\n');
  assert.equal(existsSync(marker), false);
  const refused = await app.settle('open_mail', { url: 'https://ecole.be' });
  assert.deepEqual(refused, { ok: false, error: 'Lien e-mail invalide ou trop long.', type: 'string' });
  assert.equal(readFileSync(record, 'utf8'), url + '\n', 'nothing more reached the opener');
});
