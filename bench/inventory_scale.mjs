// Run by hand under a display: the inventory at several sizes, each with 10 000 students and
// 20 000 loans, with real JPEG photos made as the form makes them (1280 px, quality 0.78).
//   DISPLAY=:75 LENDRA_PROGRAM=build-app2/app/quillby-lendra node bench/inventory_scale.mjs [300 1000 3000]
//   ... node bench/inventory_scale.mjs --loans [3000]   (the loan screen alone: measureLoanScreen)
// For each size: the engine's own start, the first screen of the list drawn (20 cards, more than
// the window shows) after the page starts loading, a jump to the end of the list; the page
// process's memory, the list right again after a save, an archive and a serial update, the loan
// form opening (the first time, again, and after a change and a pause), a keystroke in the
// student search and in the loan search; the loan form's availability answer and item search;
// and, side by side, the whole list with every photo
// (`list_items`) as the pages used to read it. Item statuses (`measureStatuses`): the first screen
// of cards with their status lines after a page load, and a card's status line right again after a
// return made as the loan card and the item page make it.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, privateHome, root } from '../tests/app/harness.mjs';

// `--loans`: the loan screen alone, on the largest size (see measureLoanScreen).
const loanScreenOnly = process.argv.includes('--loans');
const sizes = process.argv.slice(2).map(Number).filter(Boolean);
if (!sizes.length) sizes.push(300, 1000, 3000);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const round = (v) => Math.round(v);

// Resident and proportional memory of the page's renderer process, in MB.
function rendererMemory(programPid) {
  const all = readdirSync('/proc').filter((n) => /^\d+$/.test(n));
  const children = (pid) => all.filter((n) => {
    try { return readFileSync(`/proc/${n}/stat`, 'utf8').split(') ')[1].split(' ')[1] === String(pid); } catch { return false; }
  });
  const queue = [String(programPid)];
  const found = [];
  while (queue.length) {
    const pid = queue.shift();
    for (const child of children(pid)) {
      queue.push(child);
      // Renderers are forked by the engine's zygote and keep its command line.
      const parent = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const cmd = readFileSync(`/proc/${child}/cmdline`, 'utf8');
      if (cmd.includes('--type=renderer') || (parent.includes('--type=zygote') && cmd.includes('--type=zygote')))
        found.push(child);
    }
  }
  return found.map((pid) => {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (key) => Number(new RegExp(key + ':\\s+(\\d+)').exec(rollup)[1]);
    return { rssMB: round(kb('Rss') / 1024), pssMB: round(kb('Pss') / 1024) };
  });
}

// Real photos: textured canvases of 1280 x 960, encoded as the form does.
async function makePhotos(page, count) {
  return page.evaluate(async (n) => {
    const out = [];
    const canvas = document.createElement('canvas');
    canvas.width = 1280;
    canvas.height = 960;
    const c = canvas.getContext('2d');
    let seed = 1;
    const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (let k = 0; k < n; k++) {
      const g = c.createLinearGradient(0, 0, 1280, 960);
      g.addColorStop(0, `hsl(${k * 37 % 360},60%,40%)`);
      g.addColorStop(1, `hsl(${(k * 37 + 120) % 360},50%,70%)`);
      c.fillStyle = g;
      c.fillRect(0, 0, 1280, 960);
      for (let i = 0; i < 400; i++) {
        c.fillStyle = `hsla(${rand() * 360},${40 + rand() * 40}%,${20 + rand() * 60}%,0.6)`;
        c.beginPath();
        c.arc(rand() * 1280, rand() * 960, 4 + rand() * 60, 0, 7);
        c.fill();
      }
      const noise = c.getImageData(0, 0, 1280, 960);
      for (let i = 0; i < noise.data.length; i += 4) {
        const d = (rand() - 0.5) * 24;
        noise.data[i] += d; noise.data[i + 1] += d; noise.data[i + 2] += d;
      }
      c.putImageData(noise, 0, 0);
      out.push(canvas.toDataURL('image/jpeg', 0.78));
    }
    return out;
  }, count);
}

// Installs, before the page's own scripts, a watch that notes when the first screen of cards
// (`screen` of them, or all when fewer) is in the list and painted.
const drawWatch = (want, screen) => `(() => {
  const count = () => document.querySelectorAll('#items .item').length;
  const observer = new MutationObserver(() => {
    if (count() >= Math.min(${want}, ${screen})) {
      window.__listInDom = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__listDrawn = performance.now(); }, 0));
      observer.disconnect();
    }
  });
  observer.observe(document, { subtree: true, childList: true });
})()`;

// The loan form's availability on a full inventory: the program's answer for some days
// (`loan_availability`, every item at once) and where each item stands (`list_item_statuses`),
// then in the form, from a change of the days to the sentence next to the fields (with the
// form's pause after a keystroke, 150 ms, counted apart), and a keystroke in the item search.
async function measureLoanAvailability(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const shift = (offset) => {
      const d = new Date();
      d.setDate(d.getDate() + offset);
      return localDay(d);
    };
    const ranges = [[0, 0], [0, 6], [-30, 30], [1, 2], [14, 20], [-200, 200], [3, 3], [60, 90], [-5, -1], [100, 101]];
    const answers = [];
    let conflicts = 0;
    for (const [from, to] of ranges) {
      const t0 = performance.now();
      const answer = await call('loan_availability', { start_date: shift(from), end_date: shift(to) });
      answers.push(performance.now() - t0);
      conflicts = Math.max(conflicts, answer.conflicts.length);
    }
    const statuses = [];
    let stated = 0;
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      stated = (await call('list_item_statuses')).statuses.length;
      statuses.push(performance.now() - t0);
    }
    await window.openLoan(items[items.length - 1].id);
    const line = document.querySelector('#loan-availability');
    const end = document.querySelector('#loan-form [name=end_date]');
    const form = [];
    for (const [from, to] of ranges.slice(0, 6)) {
      document.querySelector('#loan-form [name=start_date]').value = shift(from);
      const t0 = performance.now();
      end.value = shift(to);
      end.dispatchEvent(new Event('input', { bubbles: true }));
      while (/^Vérification/.test(line.textContent)) await new Promise((r) => setTimeout(r, 2));
      await frame();
      form.push(performance.now() - t0);
    }
    const field = document.querySelector('#loan-item-search');
    const typing = [];
    for (const text of ['a', 'ap', 'app', 'appareil 2', 'sn-0012', '']) {
      const t0 = performance.now();
      field.value = text;
      field.dispatchEvent(new Event('input'));
      await frame();
      typing.push(performance.now() - t0);
    }
    field.blur();
    return { availabilityAnswerMs: Math.round(median(answers)), availabilityAnswerMaxMs: Math.round(Math.max(...answers)),
      mostConflicts: conflicts, statusesMs: Math.round(median(statuses)), itemsWithStatus: stated,
      formVerdictMs: Math.round(median(form)), formVerdictMaxMs: Math.round(Math.max(...form)),
      itemSearchKeystrokeMs: Math.round(Math.max(...typing)) };
  });
}

// A private home whose database the program made and the filler then filled: `size` items with
// the photos, 10 000 students and 20 000 loans.
async function filledTerm(size, photos) {
  const folders = privateHome();
  {
    const app = await startApp({ folders, keep: true });
    await app.invoke('list_items');
    await app.close();
  }
  const photoFile = join(folders.home, 'photos.json');
  writeFileSync(photoFile, JSON.stringify(photos));
  execFileSync('/usr/bin/python3', [join(root, 'bench/fill_inventory.py'), folders.dbPath, photoFile, String(size), '10000', '20000']);
  return folders;
}

async function measure(size, photos) {
  const folders = await filledTerm(size, photos);
  const active = size; // every item of the filled database is active

  const spawned = Date.now();
  const app = await startApp({ folders, keep: true });
  try {
    return await measureRunning(app, spawned, size, active, photos, folders);
  } finally {
    await app.close();
    rmSync(folders.home, { recursive: true, force: true });
  }
}

// Waits until the page has read what its start-up reads (the loans and students follow the first
// list): a page loaded while the last one's 20 000 loans are still being read measures that reading.
async function settled(page) {
  await page.waitForFunction(() => window.peopleLoaded === true, null, { timeout: 120000 });
  await page.waitForTimeout(300);
}

// The first screen of cards with their status lines, after the page starts loading (3 loads,
// median), and a card's line right on screen after a return (5 returns: median and slowest), the
// return made by the loan screens' own `closeLoan`, the confirmation answered yes. Leaves the page
// on the inventory, the search empty.
async function measureStatuses(page) {
  const statusWatch = `(() => {
    const observer = new MutationObserver(() => {
      if (document.querySelectorAll('#items .item .item-status').length >= 20) {
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => { window.__statusesDrawn = performance.now(); }, 0));
      }
    });
    observer.observe(document, { subtree: true, childList: true });
  })()`;
  const session = await page.context().newCDPSession(page);
  await session.send('Page.enable');
  const { identifier } = await session.send('Page.addScriptToEvaluateOnNewDocument', { source: statusWatch });
  // From the top of the list, as the program opens: a reload keeps the place scrolled to.
  await page.evaluate(() => { show('inventory'); window.scrollTo(0, 0); });
  const drawn = [];
  for (let i = 0; i < 3; i++) {
    await settled(page);
    await page.reload();
    await page.waitForFunction(() => window.__statusesDrawn, null, { timeout: 120000 });
    drawn.push(await page.evaluate(() => window.__statusesDrawn));
  }
  await session.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  await session.detach();
  await page.waitForFunction(() => window.peopleLoaded, null, { timeout: 120000 });

  const figures = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    const answer = await call('list_item_statuses');
    const statusesMs = performance.now() - t0;
    const search = document.querySelector('#search');
    const returns = [];
    const closeCommand = [];
    const lineChanged = [];
    const afterCommand = [];
    const confirmed = window.confirm;
    const calling = window.call;
    window.confirm = () => true;
    // The program's own part of a return: the `close_loan` command.
    window.call = async (name, args) => {
      const t = performance.now();
      try {
        return await calling(name, args);
      } finally {
        if (name === 'close_loan') closeCommand.push(performance.now() - t);
        if (name === 'close_loan') window.__closedAt = performance.now();
      }
    };
    try {
      for (const status of answer.statuses.filter((s) => s.state !== 'reserved').slice(0, 5)) {
        const item = items.find((candidate) => candidate.id === status.item_id);
        search.value = item.serial; // the one card on screen
        search.dispatchEvent(new Event('input'));
        await frame();
        const line = () => document.querySelector(`#items .item[data-id="${item.id}"] .item-status`);
        const before = line().textContent;
        // Until the frame that shows the new line is painted.
        const shown = new Promise((resolve, reject) => {
          const watch = new MutationObserver(() => {
            if (line()?.textContent === before) return;
            watch.disconnect();
            lineChanged.push(performance.now() - start);
            afterCommand.push(performance.now() - window.__closedAt);
            requestAnimationFrame(() => setTimeout(resolve, 0));
          });
          watch.observe(document.querySelector('#items'), { subtree: true, childList: true, characterData: true });
          setTimeout(() => reject(new Error('the status line did not change')), 10000);
        });
        const start = performance.now();
        const closing = closeLoan(status.loan_id, false);
        await shown;
        returns.push(performance.now() - start);
        await closing;
      }
    } finally {
      window.confirm = confirmed;
      window.call = calling;
      search.value = '';
      search.dispatchEvent(new Event('input'));
    }
    return { statusesMs, openStatuses: answer.statuses.length, returns, closeCommand, lineChanged, afterCommand };
  });
  return {
    firstScreenWithStatusesMs: round(median(drawn)),
    listItemStatusesMs: round(figures.statusesMs),
    itemsWithOpenLoans: figures.openStatuses,
    statusAfterReturnMs: round(median(figures.returns)),
    statusAfterReturnSlowestMs: round(Math.max(...figures.returns)),
    closeLoanCommandMs: round(median(figures.closeCommand)),
    returnSteps: { lineChangedMs: figures.lineChanged.map(round), afterCommandMs: figures.afterCommand.map(round),
      paintedMs: figures.returns.map(round) },
  };
}

async function measureRunning(app, spawned, size, active, photos) {
  const page = app.page;
  const engineStart = (await page.evaluate(() => performance.timeOrigin)) - spawned;
  await page.waitForFunction((n) => document.querySelector('#count').textContent === n + ' objets' &&
    document.querySelector('#items .item'), active, { timeout: 120000 });
  const coldList = Date.now() - spawned;

  const session = await page.context().newCDPSession(page);
  await session.send('Page.enable');
  await session.send('Page.addScriptToEvaluateOnNewDocument', { source: drawWatch(active, 20) });
  const drawn = [];
  for (let i = 0; i < 3; i++) {
    await settled(page);
    await page.reload();
    await page.waitForFunction(() => window.__listDrawn, null, { timeout: 120000 });
    drawn.push(await page.evaluate(() => window.__listDrawn));
  }
  // From the top to the end of the list in one jump, until the frame that shows the last cards.
  const jumps = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const out = [];
    for (let i = 0; i < 3; i++) {
      window.scrollTo(0, 0);
      await frame();
      const t0 = performance.now();
      window.scrollTo(0, document.documentElement.scrollHeight);
      await frame();
      out.push(performance.now() - t0);
    }
    window.scrollTo(0, 0);
    await frame();
    return out;
  });
  await page.waitForTimeout(1500);
  const memoryAfterList = rendererMemory(app.proc.pid);
  const changes = await page.evaluate(async () => {
    // Until the frame after the change is painted: the list is right on screen, not only in the page.
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t = async (work) => { const t0 = performance.now(); await work(); await frame(); return performance.now() - t0; };
    const out = { save: [], archive: [], serial: [] };
    for (let i = 0; i < 5; i++) {
      const id = items[i * 7].id;
      const full = await call('get_item', { id });
      const { archived, id: ignored, ...item } = full;
      item.name = full.name + ' *';
      out.save.push(await t(async () => { await call('update_item', { id, item }); await refreshItem(id); }));
      out.archive.push(await t(async () => { await call('archive_item', { id, archived: true }); await refreshItem(id, { samePhoto: true }); }));
      await call('archive_item', { id, archived: false });
      await refreshItem(id, { samePhoto: true });
      out.serial.push(await t(async () => { await call('update_serial', { id, serial: 'SN-' + i }); await refreshItem(id, { samePhoto: true }); }));
    }
    return out;
  });

  const loanScreen = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t = async (work) => { const t0 = performance.now(); await work(); await frame(); return performance.now() - t0; };
    const firstOpen = await t(() => window.openLoan(items[1].id));
    const opens = [];
    for (let i = 0; i < 3; i++) {
      show('inventory');
      await frame(); // the inventory on screen, as when the button is pressed
      opens.push(await t(() => window.openLoan(items[2].id)));
    }
    // After a change and a moment on another screen, as after saving an item.
    show('inventory');
    await frame();
    await refreshItem(items[3].id, { samePhoto: true });
    await new Promise((r) => setTimeout(r, 500));
    const openAfterChange = await t(() => window.openLoan(items[2].id));
    const typing = [];
    const field = document.querySelector('#loan-student-search');
    field.value = '';
    for (const text of ['m', 'ma', 'mar', 'mart', 'marti']) {
      typing.push(await t(async () => { field.value = text; field.dispatchEvent(new Event('input')); }));
    }
    await openLoansScreen();
    await frame(); // the loan screen on screen, as before anyone types
    const search = document.querySelector('#loan-search');
    const loanTyping = [];
    for (const text of ['a', 'ap', 'app', 'appa', '']) {
      loanTyping.push(await t(async () => { search.value = text; search.dispatchEvent(new Event('input')); }));
    }
    return { firstOpen, opens, openAfterChange, typing, loanTyping };
  });

  const loanAvailability = await measureLoanAvailability(page);
  // Before the list is scrolled through: the photos of every card asked for then are still being
  // served for a while, and a page loaded meanwhile would wait for them.
  const statuses = await measureStatuses(page);
  const summaries = await page.evaluate(async () => {
    const t0 = performance.now();
    const all = await window.nativeBridge.invoke('list_item_summaries');
    return { ms: performance.now() - t0, count: all.length };
  });

  // Scrolls the whole list, as someone looking for an item would, then reads memory again.
  await page.evaluate(async () => {
    show('inventory');
    for (let y = 0; y < document.body.scrollHeight; y += 800) {
      window.scrollTo(0, y);
      await new Promise((r) => setTimeout(r, 16));
    }
  });
  await page.waitForTimeout(1500);
  const memoryAfterScroll = rendererMemory(app.proc.pid);

  // As the pages used to read the list: every item with both photos, through the bridge.
  let fullList = null;
  if (size <= 1000) {
    fullList = await page.evaluate(async () => {
      const t0 = performance.now();
      const all = await window.nativeBridge.invoke('list_items');
      return { ms: performance.now() - t0, count: all.length };
    }).catch((error) => ({ error: String(error) }));
  }

  return {
    items: size,
    photoKB: round(photos.reduce((s, p) => s + p.length, 0) / photos.length / 1024),
    engineStartMs: round(engineStart),
    coldStartToListMs: coldList,
    firstListDrawnMs: round(median(drawn)),
    jumpToEndMs: round(median(jumps)),
    rendererAfterList: memoryAfterList,
    rendererAfterScrollingAll: memoryAfterScroll,
    saveMs: round(median(changes.save)),
    archiveMs: round(median(changes.archive)),
    serialMs: round(median(changes.serial)),
    loanFormFirstOpenMs: round(loanScreen.firstOpen),
    loanFormOpenMs: round(median(loanScreen.opens)),
    loanFormOpenAfterChangeMs: round(loanScreen.openAfterChange),
    studentSearchKeystrokeMs: round(Math.max(...loanScreen.typing)),
    loanSearchKeystrokeMs: round(Math.max(...loanScreen.loanTyping)),
    listSummariesMs: round(summaries.ms),
    loanAvailability,
    listItemsWithPhotosMs: fullList && (fullList.ms ? round(fullList.ms) : fullList.error),
    ...statuses,
  };
}

// The loan screen of a full term (`--loans`, on 3 000 items unless a size is given): entering it
// until the first cards are painted, from the records in memory and with the records read again;
// each status button; keystrokes in the search; a jump to the end of the list; the overdue
// banner's button. Each until the frame that shows the change.
async function measureLoanScreen(size, photos) {
  const folders = await filledTerm(size, photos);
  const app = await startApp({ folders, keep: true, args: ['-geometry', '1180x860'] });
  try {
    await app.page.waitForFunction(() => window.peopleLoaded && loans.length === 20000, null, { timeout: 120000 });
    const result = await app.page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t = async (work) => { const t0 = performance.now(); await work(); await frame(); return performance.now() - t0; };
      const cards = () => document.querySelectorAll('#loan-list .loan').length;
      const out = { enter: [], enterReloaded: [], readRecords: [], redrawNewRecords: [], filters: {}, typing: [], jump: [],
        banner: [] };
      for (let i = 0; i < 3; i++) {
        show('inventory');
        await frame();
        // The screen as drawn from the records in memory, before they are read again.
        out.enter.push(await t(async () => {
          const opening = openLoansScreen();
          if (!cards()) throw new Error('no card drawn');
          window.__opening = opening;
        }));
        await window.__opening;
        show('inventory');
        await frame();
        out.enterReloaded.push(await t(() => openLoansScreen()));
        // Its two parts: reading the records, and drawing the screen from new records (ordered anew).
        out.readRecords.push(await t(() => loadPeople()));
        out.redrawNewRecords.push(await t(async () => renderCalendar()));
      }
      for (const group of ['late', 'current', 'upcoming', 'closed', 'all', 'late', 'all']) {
        const button = document.querySelector(`#loan-filter [data-group=${group}]`);
        (out.filters[group] ||= []).push(await t(async () => button.click()));
      }
      const search = document.querySelector('#loan-search');
      for (const text of ['a', 'ap', 'app', 'appa', 'appareil 1', 'étudiant 12', '']) {
        out.typing.push(await t(async () => { search.value = text; search.dispatchEvent(new Event('input')); }));
      }
      for (let i = 0; i < 3; i++) {
        window.scrollTo(0, 0);
        await frame();
        out.jump.push(await t(async () => window.scrollTo(0, document.documentElement.scrollHeight)));
      }
      for (let i = 0; i < 3; i++) {
        document.querySelector('#loan-filter [data-group=all]').click();
        window.scrollTo(0, 0);
        await frame();
        out.banner.push(await t(async () => document.querySelector('#overdue-banner .overdue-show').click()));
      }
      const counts = Object.fromEntries(Array.from(document.querySelectorAll('#loan-filter button'),
        (button) => [button.dataset.group, Number(button.querySelector('.chip-count').textContent)]));
      return { ...out, counts, cardsInPage: cards() };
    });
    const med = (values) => round(median(values));
    return {
      items: size, students: 10000, loans: 20000, counts: result.counts, cardsInPage: result.cardsInPage,
      enterFromMemoryMs: med(result.enter), enterWithReloadMs: med(result.enterReloaded),
      readRecordsMs: med(result.readRecords), redrawNewRecordsMs: med(result.redrawNewRecords),
      filterMs: Object.fromEntries(Object.entries(result.filters).map(([group, values]) => [group, round(Math.max(...values))])),
      searchKeystrokeMaxMs: round(Math.max(...result.typing)), searchKeystrokeMedianMs: med(result.typing),
      jumpToEndMs: med(result.jump), bannerToLateMs: med(result.banner),
    };
  } finally {
    await app.close();
    rmSync(folders.home, { recursive: true, force: true });
  }
}

const maker = await startApp();
const photos = await makePhotos(maker.page, 24);
await maker.close();
if (loanScreenOnly) {
  console.log(JSON.stringify(await measureLoanScreen(sizes.at(-1) || 3000, photos), null, 1));
  process.exit(0);
}
const results = [];
for (const size of sizes) {
  results.push(await measure(size, photos));
  console.log(JSON.stringify(results.at(-1)));
}
console.table(results.map(({ rendererAfterList, rendererAfterScrollingAll, ...rest }) => ({
  ...rest, rendererMB: rendererAfterList.map((m) => m.pssMB).join('/'),
  rendererScrolledMB: rendererAfterScrollingAll.map((m) => m.pssMB).join('/'),
})));
