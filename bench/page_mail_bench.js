// The mail view with a big mailbox, in the real window of the release build through WebDriver:
// - opening the inbox until the first screen of rows is painted, and until it is counted with the rows
//   around the view read, with the page thread's longest tasks meanwhile and the web process's memory;
// - the reads the list makes through the bridge at its top, middle and end (a part after or before a
//   row's sort key, a jump past an offset, the count), as a control of the store's side;
// - reaching the list's last mail: End, PageDown a screen at a time, the wheel a notch at a time at the
//   top, middle and end, a fling of twenty screens a frame from the top to the end, and the scroll bar
//   dragged to its end; the long tasks meanwhile and the web process's memory after it all;
// - typing in the list's search box: each keystroke until the narrowed list's rows are drawn, painted,
//   and counted;
// - opening one stored mail until its preview with the whole body is painted, and its thread drawn.
// Usage (after building build/release with page_seed and velmora):
//   [VELMORA_BENCH_STORE=<folder>] node bench/page_mail_bench.js [mails=7150] [runs=15]
// The seeder puts about 70 % of the mails into the inbox: 7,150 give an inbox of about 5,000, 100,000
// one of about 70,000, 1,000,000 one of about 700,000.
import { VelmoraApp, WATCH_LONG_TASKS, load, median, memory, removeHome, requireBuild, seededHome, summary } from './page_bench_support.js';

const mails = Number(process.argv[2] || 7150);
const runs = Number(process.argv[3] || 15);
requireBuild();
const home = seededHome(mails);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const longest = (xs) => (xs.length ? Math.max(...xs) : 0);
const tasksText = (t) => `longest task ${longest([...t.gaps, ...t.entries]).toFixed(0)} ms, ${t.gaps.length} over 50 ms ` +
  `(cut at frames: longest ${longest(t.pieces).toFixed(0)} ms, ${t.pieces.filter((p) => p > 50).length} over 50)`;

// Page script: resolves `settled()` once the open list has drawn every row in view (none still coming)
// and reads nothing more.
const SETTLED = `
  const settled = () => new Promise((resolve) => {
    const poll = () => {
      const a = window.app;
      const pending = document.querySelector('#mail-list .mail-item-pending');
      if (a.mailListQuery?.drawn && !a.mailListReading && !pending) resolve(); else setTimeout(poll, 2);
    };
    poll();
  });
  const paint = (f) => requestAnimationFrame(() => requestAnimationFrame(f));`;

const app = await VelmoraApp.start({ home, keepHome: true });
try {
  await app.driver.manage().setTimeouts({ script: 600000 });
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const poll = () => (document.documentElement.dataset.ready === 'true' ? done() : setTimeout(poll, 50)); poll();`);
  const boxes = await app.script('return window.app.mailboxes.map((m) => [m.id, m.type, m.totalCount])');
  const inbox = boxes.find(([, type]) => type === 'inbox');
  const small = boxes.find(([, type]) => type === 'trash');
  console.log(`inbox: ${inbox[2]} mails; the other mailbox: ${small[2]} mails; load ${load()}`);

  // Opening a mailbox: from the call to the first paint after its first rows are drawn, and to the
  // paint once it is counted and the rows around its view are read; the page thread's long tasks from
  // the call until 300 ms after that.
  const openBox = (id) => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    ${WATCH_LONG_TASKS}
    ${SETTLED}
    const t0 = performance.now();
    let drawn = null;
    const poll = () => {
      if (performance.getEntriesByName('velmora:mail-list').some((e) => e.startTime >= t0)) {
        paint(() => { drawn = { ms: performance.now() - t0, rows: document.querySelectorAll('#mail-list .mail-item').length }; });
      } else setTimeout(poll, 2);
    };
    poll();
    window.app.selectMailbox(arguments[0]).then(settled).then(() => paint(() => {
      const read = performance.now() - t0;
      setTimeout(() => {
        const tasks = window.__benchLongTasks.stop();
        const finish = () => (drawn ? done({ ms: drawn.ms, rows: drawn.rows, read, held: window.app.mails.length,
          count: window.app.mailListWindow.count, ...tasks }) : setTimeout(finish, 2));
        finish();
      }, 300);
    }));`, id);
  const boxTimes = [];
  const readTimes = [];
  const taskMax = [];
  const pieceMax = [];
  let over50 = 0;
  let piecesOver50 = 0;
  for (let r = -2; r < runs; r++) {
    await openBox(small[0]);
    await sleep(200);
    const t = await openBox(inbox[0]);
    if (r >= 0) {
      boxTimes.push(t.ms);
      readTimes.push(t.read);
      taskMax.push(longest([...t.gaps, ...t.entries]));
      pieceMax.push(longest([...t.pieces, ...t.entries]));
      over50 += t.gaps.length;
      piecesOver50 += t.pieces.filter((p) => p > 50).length;
    }
    if (r === 0) console.log(`list: ${t.count} mails, ${t.held} held, ${t.rows} rows drawn at once`);
    await sleep(200);
  }
  const opened = memory(app);
  console.log(`open mailbox (${inbox[2]} mails), first screen of rows painted: ${summary(boxTimes)} (target < 150 ms); load ${load()}`);
  console.log(`  counted, the rows around the view read: ${summary(readTimes)}`);
  console.log(`  page thread's longest task per opening: ${summary(taskMax)}; tasks over 50 ms: ${over50} in ${runs} openings (target none)`);
  console.log(`    the same cut at the frames rendered in them: ${summary(pieceMax)}; over 50 ms: ${piecesOver50}`);
  console.log(`  opened: web process ${opened.webMb.toFixed(0)} MB (target < 300), app ${opened.appMb.toFixed(0)} MB`);

  // The list's reads through the bridge alone, each timed from the call to its answer: a part after the
  // key of a row and before it at the list's top, middle and end, a jump past an offset there, and the
  // count. What is long here is the store's side (and the bridge), not the page's.
  const [boxType, boxAccount, count] = await app.script(`const b = window.app.configManager.getMailboxes().find((m) => m.id === arguments[0]);
    return [b.type, window.app.configManager.getAccount(b.accountId).email, window.app.mailListWindow.count];`, inbox[0]);
  const reads = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [mailboxType, accountEmail, mailboxId, count, runs] = arguments;
    const list = { mailboxType, accountEmail, mailboxId };
    const timed = async (args) => { const t0 = performance.now(); const rows = await window.velmora.invoke('get_mails_from_db', { ...list, ...args }); return [performance.now() - t0, rows]; };
    (async () => {
      const out = {};
      const note = (name, ms) => (out[name] ||= []).push(ms);
      for (let r = 0; r < runs; r++) {
        for (const [where, at] of [['top', 0], ['middle', Math.floor(count / 2)], ['end', Math.max(0, count - 200)]]) {
          const [jump, rows] = await timed({ offset: at, limit: 200 });
          note('jump past an offset, ' + where, jump);
          const key = rows[Math.floor(rows.length / 2)]?.sort_key;
          if (!key) continue;
          note('200 after a key, ' + where, (await timed({ afterSortKey: key, limit: 200 }))[0]);
          note('200 before a key, ' + where, (await timed({ beforeSortKey: key, limit: 200 }))[0]);
        }
        const t0 = performance.now();
        await window.velmora.invoke('count_mail_list_from_db', list);
        note('count', performance.now() - t0);
      }
      done(out);
    })();`, boxType, boxAccount, inbox[0], count, Math.min(runs, 5));
  console.log(`the list's reads through the bridge (${count} mails; load ${load()}):`);
  for (const [name, times] of Object.entries(reads)) console.log(`  ${name}: ${summary(times)}`);

  // The list's last mail, as the store orders it.
  const lastId = (await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.velmora.invoke('get_mails_from_db', { mailboxType: arguments[0], accountEmail: arguments[1], mailboxId: arguments[2], offset: arguments[3] - 1, limit: 1 })
      .then((rows) => done(rows[0]?.id ?? null));`, boxType, boxAccount, inbox[0], count));

  // Keys on the focused list, one a frame, from the list's top (Home) or the place given; until the
  // last key's active row is drawn in view (not still coming) and painted.
  const pressKeys = (keys, from) => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [keys, from, lastId] = arguments;
    ${SETTLED}
    const rows = document.querySelector('#mail-list .mail-list-rows');
    rows.focus();
    const press = (key) => rows.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    if (from === 'top') press('Home'); else if (from === 'end') press('End');
    settled().then(() => {
      ${WATCH_LONG_TASKS}
      const t0 = performance.now();
      let i = 0;
      const step = () => {
        if (i < keys.length) { press(keys[i++]); requestAnimationFrame(step); return; }
        settled().then(() => paint(() => {
          const ms = performance.now() - t0;
          const active = document.getElementById(rows.getAttribute('aria-activedescendant') || '');
          done({ ms, keys: keys.length, active: active?.dataset.mailId ?? null, last: active?.dataset.mailId === lastId,
                 position: Number(active?.getAttribute('aria-posinset') || 0), ...window.__benchLongTasks.stop() });
        }));
      };
      requestAnimationFrame(step);
    });`, keys, from, lastId);
  const end = await pressKeys(['End'], 'top');
  console.log(`End from the top: the last mail ${end.last ? 'drawn' : 'NOT reached'} (row ${end.position}) in ${end.ms.toFixed(0)} ms; ${tasksText(end)}; load ${load()}`);
  const pageDowns = await pressKeys(Array(100).fill('PageDown'), 'top');
  console.log(`PageDown 100 times from the top, a frame each: ${pageDowns.ms.toFixed(0)} ms to row ${pageDowns.position}; ${tasksText(pageDowns)}`);
  await pressKeys(Array(60).fill('PageUp'), 'end');
  const toEnd = await pressKeys(Array(70).fill('PageDown'), 'here');
  console.log(`PageDown 70 times from 60 screens above the end: the last mail ${toEnd.last ? 'drawn' : 'NOT reached'} in ` +
    `${toEnd.ms.toFixed(0)} ms; ${tasksText(toEnd)}; load ${load()}`);

  // The list scrolled a frame at a time by `by` ('notch': 120 px, 'screens': twenty of the box's
  // heights, 'drag': to the box's end),
  // from `from` (a fraction of the way down), for `frames` frames or until the last mail is drawn at its
  // end; the time between frames and the long tasks.
  const scrollList = (by, from, frames) => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const [by, from, most, lastId] = arguments;
    ${SETTLED}
    const list = document.getElementById('mail-list');
    list.scrollTop = 0;
    list.scrollTop = (list.scrollHeight - list.clientHeight) * from;
    const step = (l) => (by === 'notch' ? 120 : by === 'screens' ? l.clientHeight * 20 : l.scrollHeight);
    settled().then(() => {
      ${WATCH_LONG_TASKS}
      const gaps = [];
      const t0 = performance.now();
      let last = t0;
      const frame = () => {
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        const rows = list.querySelectorAll('.mail-item');
        const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 2 && rows.length && rows[rows.length - 1].dataset.mailId === lastId;
        if (atEnd || gaps.length > most || now - t0 > 120000) {
          const tasks = window.__benchLongTasks.stop();
          settled().then(() => done({ frames: gaps.slice(1), ms: now - t0, atEnd: Boolean(atEnd), rows: rows.length,
            position: window.app.mailRowsInView().end, held: window.app.mails.length, ...tasks }));
          return;
        }
        // The bar is dragged once, then its end is waited for.
        if (by !== 'drag' || gaps.length === 1) list.scrollTop += step(list);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });`, by, from, frames, lastId);
  for (const [where, from] of [['at the top', 0], ['in the middle', 0.5], ['at the end', 0.9995]]) {
    const w = await scrollList('notch', from, 300);
    console.log(`wheel, a notch (120 px) a frame ${where}: ${w.frames.length} frames, to row ${w.position}` +
      `${w.atEnd ? ' (the last mail drawn at the end)' : ''}: frame to frame ${summary(w.frames)}; ${tasksText(w)}; ${w.held} rows held`);
  }
  // The web process's memory at its highest while the list is flung and dragged, looked at every 100 ms.
  let highest = 0;
  const watch = setInterval(() => { highest = Math.max(highest, memory(app).webMb || 0); }, 100);
  const fling = await scrollList('screens', 0, 100000);
  const afterScroll = memory(app);
  console.log(`fling of twenty screens a frame from the top (${fling.atEnd ? 'reached the last mail' : 'did NOT reach the end'}, ` +
    `${fling.frames.length} frames in ${(fling.ms / 1000).toFixed(1)} s, ${fling.rows} rows in the page, ${fling.held} held at the end): ` +
    `frame to frame ${summary(fling.frames)}; ${tasksText(fling)}; web process ${afterScroll.webMb.toFixed(0)} MB; load ${load()}`);
  const drag = await scrollList('drag', 0, 1000);
  console.log(`the scroll bar dragged from the top to the end: ${drag.atEnd ? 'the last mail drawn' : 'NOT at the end'} in ` +
    `${drag.ms.toFixed(0)} ms; ${tasksText(drag)}`);
  clearInterval(watch);
  const scrolled = memory(app);
  console.log(`scrolled top to bottom every way: web process ${scrolled.webMb.toFixed(0)} MB (target < 300), ` +
    `${Math.max(highest, scrolled.webMb).toFixed(0)} MB at its highest while flung and dragged, app ${scrolled.appMb.toFixed(0)} MB`);
  await app.script('document.getElementById("mail-list").scrollTop = 0');
  await sleep(300);

  // Typing in the search box, one key at a time, then deleting it again key by key: from the input
  // event to the paint after the narrowed list's first rows are drawn, and until it is counted (the
  // next key comes then).
  const typed = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    ${SETTLED}
    const input = document.getElementById('mail-filter-input');
    input.focus();
    input.value = '';
    const word = arguments[0];
    const keys = [...word].map((_, i) => word.slice(0, i + 1));
    for (let i = word.length - 1; i >= 0; i--) keys.push(word.slice(0, i));
    const out = [];
    ${WATCH_LONG_TASKS}
    const next = (i) => {
      if (i >= keys.length) return done({ keys: out, ...window.__benchLongTasks.stop() });
      input.value = keys[i];
      const t0 = performance.now();
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));
      const handled = performance.now() - t0;
      const query = window.app.mailListQuery;
      const poll = () => {
        if (!query.drawn) return setTimeout(poll, 1);
        paint(() => {
          const drawn = performance.now() - t0;
          query.ready.then(settled).then(() => {
            out.push({ text: keys[i], handled, drawn, counted: performance.now() - t0, matches: query.window.count });
            setTimeout(() => next(i + 1), 30);
          });
        });
      };
      poll();
    };
    next(0);`, 'review budget');
  const keysTyped = typed.keys;
  const handled = keysTyped.map((k) => k.handled);
  const drawn = keysTyped.map((k) => k.drawn);
  const counted = keysTyped.map((k) => k.counted);
  const mid = keysTyped[Math.floor(keysTyped.length / 2)];
  console.log(`search box, ${keysTyped.length} keystrokes over ${inbox[2]} mails ("${keysTyped[0].text}" matches ${keysTyped[0].matches}, ` +
    `"${mid.text}" ${mid.matches}): input handled ${summary(handled)} (target < 30 ms); narrowed rows painted ${summary(drawn)}; ` +
    `counted ${summary(counted)}; ${tasksText(typed)}; load ${load()}`);
  await app.script('window.app.setMailFilter("")');
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; ${SETTLED} window.app.mailListQuery.ready.then(settled).then(() => done());`);

  // Opening a stored mail: from the call to the paint after the frame with its whole body has loaded;
  // then, apart, until its thread is drawn (the next mail is opened once it is, or after 2 s), so that
  // no opening waits for the thread of the one before.
  const ids = await app.script(`return window.app.mails.filter((m) => !window.app.isMailUnread(m)).map((m) => m.id)`);
  const mailTimes = [];
  const threadTimes = [];
  const kinds = [];
  for (let r = -2; r < runs; r++) {
    const id = ids[(r + 2) * 37 % ids.length];
    const t = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const id = arguments[0];
      const t0 = performance.now();
      window.app.selectMail(id);
      let preview = null;
      const poll = () => {
        const m = preview ? null : performance.getEntriesByName('velmora:mail-preview').find((e) => e.startTime >= t0 && e.detail && e.detail.id === id && e.detail.full);
        if (m) requestAnimationFrame(() => { preview = { ms: performance.now() - t0, size: (window.app.currentMail.content || '').length }; });
        const thread = performance.getEntriesByName('velmora:mail-thread').find((e) => e.startTime >= t0 && e.detail && e.detail.id === id);
        if (preview && (thread || performance.now() - t0 > 2000)) done({ ...preview, thread: thread ? thread.startTime - t0 : null });
        else setTimeout(poll, 2);
      };
      poll();`, id);
    if (r >= 0) {
      mailTimes.push(t.ms);
      if (t.thread !== null) threadTimes.push(t.thread);
      kinds.push(t.size);
    }
    await sleep(150);
  }
  console.log(`open mail (preview drawn, bodies ${Math.min(...kinds)}-${Math.max(...kinds)} bytes): ${summary(mailTimes)} ` +
    `(target < 100 ms); load ${load()}`);
  console.log(threadTimes.length ? `  its thread drawn: ${summary(threadTimes)} after the opening (${threadTimes.length} of ${runs})`
    : '  its thread: no mark of a drawn thread (a build without it)');
  const final = memory(app);
  console.log(`summary at ${mails} mails: first screen ${median(boxTimes).toFixed(0)} ms, read around it ${median(readTimes).toFixed(0)} ms, ` +
    `longest task opening ${Math.max(...taskMax).toFixed(0)} ms, End ${end.ms.toFixed(0)} ms (${end.gaps.length} over 50), ` +
    `fling ${fling.gaps.length} over 50, web ${opened.webMb.toFixed(0)} MB opened / ${scrolled.webMb.toFixed(0)} MB scrolled / ` +
    `${final.webMb.toFixed(0)} MB at the end, keystroke painted ${median(drawn).toFixed(0)} ms (max ${Math.max(...drawn).toFixed(0)}), ` +
    `mail ${median(mailTimes).toFixed(0)} ms; load ${load()}`);
} finally {
  await app.stop();
  removeHome(home);
}
