// A renderer that fails is replaced once or twice; one that fails on every load does not make the
// window reload for ever: it stops and says why, in French.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, pageSession, listedPages } from './harness.mjs';

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.close(); });

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Crashes the page's renderer and returns what the window shows once a new document is whole:
// the crashed one is marked, and a document without the mark is the new renderer's.
async function crash() {
  const session = await pageSession(app.port);
  await session.evaluate('window.crashedHere = true');
  await session.send('Page.crash', {}, 1000);
  session.close();
  let again = null;
  for (const until = Date.now() + 60000; Date.now() < until; await pause(100)) {
    again?.close();
    again = await pageSession(app.port).catch(() => null);
    const state = await again?.evaluate("[location.protocol, document.readyState, window.crashedHere === true].join(' ')", 2000);
    if (state === 'lendra: complete false') break;
  }
  try {
    return { url: (await listedPages(app.port))[0],
      text: await again.evaluate("document.body ? document.body.innerText.trim() : ''"),
      bridge: await again.evaluate('typeof window.nativeBridge') };
  } finally {
    again?.close();
  }
}

test('the page comes back after a crash, and stops with a message after three in a minute', async () => {
  // The driver cannot follow a page across renderer crashes; a bare session can.
  await app.browser.close();
  const first = await crash();
  assert.equal(first.url, 'lendra://app/index.html');
  assert.equal(first.bridge, 'object');
  const second = await crash();
  assert.equal(second.url, 'lendra://app/index.html');
  // The notice is a static page: whether the engine gave its new renderer the bridge script in
  // time varies from run to run and does not matter to it.
  const third = await crash();
  assert.deepEqual([third.url, third.text], ['lendra://app/.arret',
    'La page de Quillby-Lendra s’est arrêtée plusieurs fois de suite. Fermez puis rouvrez le programme.']);
  await pause(2000);
  assert.equal((await listedPages(app.port))[0], 'lendra://app/.arret', 'no more reloads');
  assert.equal(app.proc.exitCode, null, 'the program is still running');
});
