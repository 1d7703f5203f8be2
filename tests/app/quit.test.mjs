// Quitting the real program while a companion tool runs: a capture window waits for its user for
// as long as the program runs, but not longer. A stand-in tool beside a copy of the program
// records its process id and never answers; the program is asked to quit as a session's end
// asks it (SIGTERM), and must be gone at once with its tool.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, program } from './harness.mjs';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

test('quitting stops a capture under way and does not wait for its worker', async () => {
  const folders = privateHome();
  const bin = join(folders.home, 'program');
  mkdirSync(bin);
  copyFileSync(program, join(bin, 'quillby-lendra'));
  chmodSync(join(bin, 'quillby-lendra'), 0o755);
  const pidFile = join(folders.home, 'tool-pid');
  writeFileSync(join(bin, 'lendra-camera'), `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 600\n`);
  chmodSync(join(bin, 'lendra-camera'), 0o755);
  const app = await startApp({ folders, program: join(bin, 'quillby-lendra') });
  try {
    await app.page.evaluate(() => { window.nativeBridge.invoke('capture_camera', {}).catch(() => {}); });
    for (let i = 0; i < 200 && !existsSync(pidFile); i += 1) await pause(50);
    const pid = Number(readFileSync(pidFile, 'utf8'));
    assert.ok(running(pid), 'the tool runs');

    const exited = new Promise((r) => app.proc.on('exit', (code, signal) => r({ code, signal })));
    await app.browser.close().catch(() => {});
    app.proc.kill('SIGTERM');
    const end = await Promise.race([exited, pause(10_000).then(() => 'still running')]);
    assert.notEqual(end, 'still running', 'the program ended');
    assert.deepEqual(end, { code: 0, signal: null }, 'it quit, not killed by the signal');
    for (let i = 0; i < 50 && running(pid); i += 1) await pause(50);
    assert.ok(!running(pid), 'the tool was stopped with it');
  } finally {
    app.proc.kill('SIGKILL');
    rmSync(folders.home, { recursive: true, force: true });
  }
});
