// Starts the real quillby-lendra in its own window with private folders and drives its one
// page over the debugging port.
import { spawn, execFile, execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { ws as WebSocket } from 'playwright-core/lib/utilsBundle';

export const root = resolve(new URL('../..', import.meta.url).pathname);
export const program = process.env.LENDRA_PROGRAM || join(root, 'build/app/quillby-lendra');
export const appId = 'be.ostrelle.quillby-lendra';

function freePort() {
  return new Promise((ok, ko) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
    server.on('error', ko);
  });
}

async function waitFor(check, what, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Private HOME, data, cache and runtime folders for one run of the program.
export function privateHome() {
  const home = mkdtempSync(join(tmpdir(), 'lendra-app-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
  execFileSync('mkdir', ['-m', '700', '-p', env.XDG_RUNTIME_DIR]);
  return { home, env, dataDir: join(env.XDG_DATA_HOME, appId), dbPath: join(env.XDG_DATA_HOME, appId, 'lendra.sqlite3') };
}

// Waits until `condition()` holds, looking again every 100 ms, for at most `ms`; answers whether
// it came to hold, for the test to assert.
export async function waitUntil(condition, ms) {
  for (const until = Date.now() + ms; !(await condition());) {
    if (Date.now() >= until) return false;
    await new Promise((resume) => setTimeout(resume, 100));
  }
  return true;
}

export async function startApp(options = {}) {
  const folders = options.folders || privateHome();
  const port = await freePort();
  const env = { ...folders.env, QTWEBENGINE_REMOTE_DEBUGGING: '127.0.0.1:' + port, ...(options.env || {}) };
  // `options.program`: a copy of the program placed elsewhere, with its own companions beside it.
  // `options.args`: arguments for Qt, such as `-geometry 800x600` for the window's size.
  const proc = spawn(options.program || program, options.args || [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));

  let browser;
  try {
    const endpoint = 'http://127.0.0.1:' + port;
    await waitFor(() => fetch(endpoint + '/json/version').then((r) => r.ok), 'the debugging port');
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
    const page = await waitFor(async () => {
      for (const context of browser.contexts())
        for (const p of context.pages()) if (p.url().startsWith('lendra://app/')) return p;
      return undefined;
    }, 'the main page');
    // The program answers confirm() with its own window, answered from the keyboard
    // (answerConfirm); listening here keeps the driver from trying to answer it too.
    const dialogs = [];
    page.on('dialog', (dialog) => dialogs.push(dialog.message()));
    await page.waitForLoadState('load');
    await page.waitForFunction(() => typeof window.nativeBridge !== 'undefined');
    return {
      ...folders,
      port,
      browser,
      page,
      proc,
      dialogs,
      output: () => output,
      invoke: (name, args) => page.evaluate(([n, a]) => window.nativeBridge.invoke(n, a), [name, args]),
      // Settles like the page sees it: { ok, value } or { ok: false, error, type }.
      settle: (name, args) => page.evaluate(([n, a]) => window.nativeBridge.invoke(n, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error, type: typeof error })), [name, args]),
      async close() {
        await browser.close().catch(() => {});
        proc.kill('SIGTERM');
        await exited;
        if (!options.keep) rmSync(folders.home, { recursive: true, force: true });
      },
    };
  } catch (error) {
    if (browser) await browser.close().catch(() => {});
    proc.kill('SIGKILL');
    await exited;
    throw new Error(error.message + '\nprogram output:\n' + output);
  }
}

// A bare debugging session on the window's page, for what the driver cannot do itself: it
// stays usable across renderer crashes, and it does not hold up new windows the way the
// driver's automatic attachment does. `send` answers the result, or null when none came in `ms`.
export async function pageSession(port) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = targets.find((t) => t.type === 'page');
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((ok, ko) => { socket.once('open', ok); socket.once('error', ko); });
  let id = 0;
  const waiting = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    if (message.id && waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  return {
    id: target.id,
    send(method, params = {}, ms = 10000) {
      const call = ++id;
      socket.send(JSON.stringify({ id: call, method, params }));
      return new Promise((ok) => {
        const timer = setTimeout(() => { waiting.delete(call); ok(null); }, ms);
        waiting.set(call, (message) => { clearTimeout(timer); ok(message); });
      });
    },
    // The value of an expression in the page (awaited when it is a promise).
    async evaluate(expression, ms = 10000) {
      const answer = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, ms);
      return answer?.result?.result?.value;
    },
    close() { socket.close(); },
  };
}

// The pages the debugging port lists, as their addresses.
export async function listedPages(port) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  return targets.filter((t) => t.type === 'page').map((t) => t.url);
}

// Rows of a query run by the sqlite3 shell on a database file.
export function sqlite(dbPath, sql) {
  if (!existsSync(dbPath)) throw new Error('no database at ' + dbPath);
  return execFileSync('sqlite3', [dbPath, sql], { encoding: 'utf8' }).trim();
}

// Another program holding the database's write lock (`BEGIN IMMEDIATE`, or `EXCLUSIVE`, which
// keeps readers out too) with a row written under it. Settles once the sqlite3 shell says it
// holds the lock; the lock stays until `release()`, which rolls back and settles once the shell
// has ended.
export async function holdWriteLock(dbPath, mode = 'IMMEDIATE') {
  const holder = spawn('sqlite3', ['-bail', dbPath], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((r) => holder.on('exit', (code) => r(code)));
  let said = '';
  const held = new Promise((ok, ko) => {
    holder.stdout.on('data', (d) => {
      said += d;
      if (said.includes('lock held')) ok();
    });
    ended.then((code) => ko(new Error(`sqlite3 ended (${code}) without taking the lock: ${said}`)));
  });
  holder.stdin.write(`.timeout 20000\nBEGIN ${mode};\nINSERT INTO preferences VALUES('lock','held');\nSELECT 'lock held';\n`);
  await held;
  let releasing = false;
  return {
    release() {
      if (!releasing) holder.stdin.end('ROLLBACK;\n.quit\n');
      releasing = true;
      return ended;
    },
  };
}

const run = (file, args) => new Promise((ok, ko) =>
  execFile(file, args, { encoding: 'utf8', timeout: 15000 }, (error, stdout) => (error ? ko(error) : ok(stdout))));

// Answers the program's confirmation dialog the way a person does, from the keyboard.
export async function answerConfirm(accept = true) {
  const found = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', 'Quillby-Lendra · Confirmation']);
  const id = found.trim().split('\n')[0];
  await run('xdotool', ['windowfocus', '--sync', id]);
  await run('xdotool', ['key', '--clearmodifiers', accept ? 'Return' : 'Escape']);
}

// Answers the program's file dialog titled `title` ("Ouvrir", "Enregistrer") with a typed path.
export async function answerFileDialog(title, path) {
  const found = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`]);
  const id = found.trim().split('\n')[0];
  await run('xdotool', ['windowfocus', '--sync', id]);
  await run('xdotool', ['key', 'ctrl+a']);
  await run('xdotool', ['type', '--delay', '2', path]);
  await run('xdotool', ['key', 'Return']);
}

// Clicks `selector`, which asks for a confirmation, and answers it.
export async function clickAndConfirm(page, selector, accept = true) {
  const clicking = page.click(selector);
  await answerConfirm(accept);
  await clicking;
}

// Clicks `selector` ("Matériel rendu") and records the return as the dialog first offers it:
// "Conforme", every accessory back, no note.
export async function returnAsOffered(page, selector) {
  await page.click(selector);
  await page.waitForSelector('#return-dialog[open] button[type=submit]');
  await page.click('#return-dialog button[type=submit]');
  await page.waitForSelector('#return-dialog:not([open])', { state: 'attached' });
}

// The day `offset` days from today on this computer's calendar, as YYYY-MM-DD.
export function day(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// Starts the program with the real camera tool and the test camera built with the tool's tests
// (offered through the system's camera stack), plus `env`. Xvfb offers no usable OpenGL: the
// camera window must convert its frames on the processor, as on a machine without GL, while the
// program's web view cannot start without GL. So the program runs from a copy beside a starter
// that gives that setting to the real tool alone.
export async function startAppWithTestCamera(env = {}) {
  const plugins = join(dirname(program), '../tests/gst-plugins');
  if (!existsSync(join(plugins, 'libgstlendravirtualcamera.so'))) throw new Error('the test camera is not built in ' + plugins);
  const folders = privateHome();
  const bin = join(folders.home, 'program');
  mkdirSync(bin);
  copyFileSync(program, join(bin, 'quillby-lendra'));
  chmodSync(join(bin, 'quillby-lendra'), 0o755);
  writeFileSync(join(bin, 'lendra-camera'), `#!/bin/sh\nQT_XCB_GL_INTEGRATION=none exec '${join(dirname(program), 'lendra-camera')}' "$@"\n`);
  chmodSync(join(bin, 'lendra-camera'), 0o755);
  return startApp({ folders, program: join(bin, 'quillby-lendra'),
    env: { GST_PLUGIN_PATH: plugins, LENDRA_VIRTUAL_CAMERAS: '1', ...env } });
}

// PDF bytes the page made (an array of numbers or a Uint8Array), written as a file in `home`.
export function pdfFile(home, bytes, name = 'lu.pdf') {
  const file = join(home, name);
  writeFileSync(file, Buffer.from(bytes));
  return file;
}

// The text of a PDF file as pdftotext finds it (what a search or a screen reader gets), all pages
// or one; pages are separated by a form feed.
export function pdfText(file, page) {
  const range = page ? ['-f', String(page), '-l', String(page)] : [];
  return execFileSync('pdftotext', [...range, file, '-'], { encoding: 'utf8' });
}

// Every line of text of a PDF file with its page (from 0) and box in points from the page's top
// left, as pdftotext lays them out.
export function pdfLines(file) {
  const xml = execFileSync('pdftotext', ['-bbox-layout', file, '-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const entity = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
  const lines = [];
  xml.split('<page ').slice(1).forEach((body, page) => {
    for (const [, box, words] of body.matchAll(/<line ([^>]*)>([\s\S]*?)<\/line>/g)) {
      const at = Object.fromEntries([...box.matchAll(/(\w+)="([\d.]+)"/g)].map(([, k, v]) => [k, Number(v)]));
      const text = [...words.matchAll(/<word [^>]*>([^<]*)<\/word>/g)].map(([, w]) => w).join(' ')
        .replace(/&(\w+);/g, (all, name) => entity[name] ?? all);
      lines.push({ page, text, x: at.xMin, y: at.yMin, right: at.xMax, bottom: at.yMax });
    }
  });
  return lines;
}

// The images of a PDF file as `pdfimages -list` gives them: page (from 1), width, height, encoding.
export function pdfImages(file) {
  return execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' }).trim().split('\n').slice(2)
    .map((row) => row.trim().split(/\s+/))
    .map((cells) => ({ page: Number(cells[0]), type: cells[2], width: Number(cells[3]), height: Number(cells[4]), encoding: cells[8] }));
}

// A photo as a camera gives it: a JPEG data URL of `width` × `height` made in the page, with
// shapes and fine grain so that it weighs what a real one does (a megabyte or two, under the
// program's 3 000 000-character limit). The same seed gives the same photo.
export function cameraPhoto(page, seed, width = 3000, height = 2000) {
  return page.evaluate(([s, w, h]) => {
    let state = s * 2654435761 % 4294967296 || 1;
    const random = () => ((state = (state * 1664525 + 1013904223) % 4294967296) / 4294967296);
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    const sky = ctx.createLinearGradient(0, 0, 0, h);
    sky.addColorStop(0, `hsl(${random() * 360}, 60%, 70%)`);
    sky.addColorStop(1, `hsl(${random() * 360}, 40%, 30%)`);
    ctx.fillStyle = sky;
    ctx.fillRect(0, 0, w, h);
    // Detail at every scale, as in a real scene: large shapes, then thousands of small ones.
    for (let n = 0; n < 6000; n += 1) {
      const size = n < 120 ? 20 + random() * w / 6 : 2 + random() * 30;
      ctx.fillStyle = `hsla(${random() * 360}, ${30 + random() * 60}%, ${20 + random() * 60}%, 0.8)`;
      ctx.beginPath();
      ctx.ellipse(random() * w, random() * h, size, size * (0.3 + random()), random() * Math.PI, 0, 2 * Math.PI);
      ctx.fill();
    }
    const pixels = ctx.getImageData(0, 0, w, h);
    const data = pixels.data;
    for (let i = 0; i < data.length; i += 4) {
      const grain = (random() - 0.5) * 24;
      data[i] += grain;
      data[i + 1] += grain;
      data[i + 2] += grain;
    }
    ctx.putImageData(pixels, 0, 0);
    for (let quality = 0.85; ; quality -= 0.1) {
      const url = canvas.toDataURL('image/jpeg', quality);
      if (url.length <= 2900000 || quality < 0.3) return url;
    }
  }, [seed, width, height]);
}
