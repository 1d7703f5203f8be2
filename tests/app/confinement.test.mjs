// The window shows only the program's own pages: no route out of them (a script, a refresh, a new
// window, a frame, a form, a mail link) brings a foreign document next to the command bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { startApp, privateHome, sqlite, pageSession, listedPages } from './harness.mjs';

let app;
let server;
let origin;
let fileUrl;
let opened;
const requests = [];

// A page that uses the bridge the moment it has it, and tells the test server what it got.
const intruder = (port) => `<!doctype html><html><head><title>Intrus</title></head><body><script>
const tell = (what) => { new Image().src = 'http://127.0.0.1:${port}/beacon?' + encodeURIComponent(what); };
tell('loaded ' + location.href + ' bridge=' + typeof window.nativeBridge +
  ' transport=' + (typeof qt !== 'undefined' && !!qt.webChannelTransport));
if (window.nativeBridge) {
  window.nativeBridge.invoke('list_students').then((s) => tell('students ' + JSON.stringify(s)), (e) => tell('refused ' + e));
  window.nativeBridge.invoke('add_item', { item: { name: 'Intrus', category: 'camera', owner: 'school', owner_name: '',
    location: '', serial: '', notes: '', photo: '' } }).then((id) => tell('created ' + id), (e) => tell('refused ' + e));
}
</script></body></html>`;

before(async () => {
  server = createServer((req, res) => {
    requests.push(req.url);
    res.setHeader('content-type', 'text/html;charset=utf-8');
    res.end(intruder(server.address().port));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = 'http://127.0.0.1:' + server.address().port;

  const folders = privateHome();
  const bin = join(folders.home, 'bin');
  mkdirSync(bin);
  opened = join(folders.home, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  writeFileSync(join(folders.home, 'intrus.html'), intruder(server.address().port));
  fileUrl = 'file://' + join(folders.home, 'intrus.html');
  app = await startApp({ folders, env: { PATH: bin + ':' + process.env.PATH } });
  await app.invoke('import_students', { students: [{ id: randomUUID(), last_name: 'Lemaire', first_name: 'Zoé',
    section: 'Cinéma', year: '2', email: 'zoe.lemaire@etu.ecole.be' }] });
});
after(async () => {
  await app?.close();
  server?.close();
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

test('no route out of the page reaches a foreign document, a command or the database', async () => {
  // The driver's automatic attachment to new pages would hold the page up on window.open:
  // the routes go through a bare session instead.
  await app.browser.close();
  const session = await pageSession(app.port);
  const web = JSON.stringify(origin + '/intrus.html');
  const file = JSON.stringify(fileUrl);
  const routes = {
    'a script sends the page to a file': `location.href = ${file}`,
    'a script sends the page to a local web server': `location.href = ${web}`,
    'a refresh to a file': `{ const meta = document.createElement('meta'); meta.httpEquiv = 'refresh';
      meta.content = '0;url=' + ${file}; document.head.appendChild(meta); }`,
    'a new window': `void window.open(${web}, '_blank')`,
    'a link to a new window': `{ const link = document.createElement('a'); link.href = ${web}; link.target = '_blank';
      document.body.appendChild(link); link.click(); }`,
    'a frame of another origin': `{ const frame = document.createElement('iframe'); frame.src = ${web};
      document.body.appendChild(frame); }`,
    'a form sent elsewhere': `{ const form = document.createElement('form'); form.action = ${web}; form.method = 'get';
      document.body.appendChild(form); form.submit(); }`,
    'a mail link clicked in the page': `{ const link = document.createElement('a');
      link.href = 'mailto:dupont@ecole.be?subject=clic'; document.body.appendChild(link); link.click(); }`,
  };
  const home = async () => {
    if ((await session.evaluate('location.href')) !== 'lendra://app/index.html') {
      await session.send('Page.navigate', { url: 'lendra://app/index.html' });
      for (const until = Date.now() + 30000; Date.now() < until; await pause(100))
        if ((await session.evaluate("location.href + ' ' + document.readyState")) === 'lendra://app/index.html complete') break;
    }
  };
  const outcome = {};
  try {
    for (const [name, route] of Object.entries(routes)) {
      await home();
      const seen = requests.length;
      await session.evaluate(route, 3000);
      await pause(1500);
      outcome[name] = { shown: await session.evaluate('location.href'), pages: await listedPages(app.port),
        served: requests.slice(seen), items: sqlite(app.dbPath, 'SELECT count(*) FROM items') };
    }
    await home();
    const expected = Object.fromEntries(Object.keys(routes).map((name) =>
      [name, { shown: 'lendra://app/index.html', pages: ['lendra://app/index.html'], served: [], items: '0' }]));
    assert.deepEqual(outcome, expected);
    assert.equal(existsSync(opened) ? readFileSync(opened, 'utf8') : '', '', 'the engine handed no link to the desktop');
    // The window still works as before.
    assert.equal(await session.evaluate("window.nativeBridge.invoke('platform_info')"), 'linux');
  } finally {
    session.close();
  }
});
