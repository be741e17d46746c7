// The mail view with a big mailbox, in the real window of the release build through WebDriver:
// - opening the inbox until the first screen of rows is painted, and until its whole list is in the
//   page, with the page thread's longest tasks meanwhile and the web process's memory once the whole
//   list is loaded; beside it, the same parts read through the bridge and dropped, as a control;
// - scrolling the whole inbox list from its top to its end, frame by frame;
// - typing in the list's search box: each keystroke's filter of the loaded list, until its rows are
//   drawn and until they are painted;
// - opening one stored mail until its preview with the whole body is painted.
// Usage (after building build/release with page_seed and velmora):
//   [VELMORA_BENCH_STORE=<folder>] node bench/page_mail_bench.js [mails=7150] [runs=15]
// The seeder puts about 70 % of the mails into the inbox: 7,150 give an inbox of about 5,000, 100,000
// one of about 70,000.
import { VelmoraApp, WATCH_LONG_TASKS, load, median, memory, removeHome, requireBuild, seededHome, summary } from './page_bench_support.js';

const mails = Number(process.argv[2] || 7150);
const runs = Number(process.argv[3] || 15);
requireBuild();
const home = seededHome(mails);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const longest = (xs) => (xs.length ? Math.max(...xs) : 0);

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
  // paint after its whole list has arrived; the page thread's long tasks from the call until 300 ms
  // after that.
  const openBox = (id) => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    ${WATCH_LONG_TASKS}
    const t0 = performance.now();
    let drawn = null;
    const paint = (f) => requestAnimationFrame(() => requestAnimationFrame(f));
    const poll = () => {
      if (performance.getEntriesByName('velmora:mail-list').some((e) => e.startTime >= t0)) {
        paint(() => { drawn = { ms: performance.now() - t0, rows: document.querySelectorAll('#mail-list .mail-item').length }; });
      } else setTimeout(poll, 2);
    };
    poll();
    window.app.selectMailbox(arguments[0]).then(() => paint(() => {
      const whole = performance.now() - t0;
      setTimeout(() => {
        const tasks = window.__benchLongTasks.stop();
        const finish = () => (drawn ? done({ ms: drawn.ms, rows: drawn.rows, whole, mails: window.app.mails.length, ...tasks }) : setTimeout(finish, 2));
        finish();
      }, 300);
    }));`, id);
  const boxTimes = [];
  const wholeTimes = [];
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
      wholeTimes.push(t.whole);
      taskMax.push(longest([...t.gaps, ...t.entries]));
      pieceMax.push(longest([...t.pieces, ...t.entries]));
      over50 += t.gaps.length;
      piecesOver50 += t.pieces.filter((p) => p > 50).length;
    }
    if (r === 0) console.log(`list: ${t.mails} mails, ${t.rows} rows drawn at once`);
    await sleep(200);
  }
  const loaded = memory(app);
  console.log(`open mailbox (${inbox[2]} mails), first screen of rows painted: ${summary(boxTimes)} (target < 150 ms); load ${load()}`);
  console.log(`  whole list in the page: ${summary(wholeTimes)}`);
  console.log(`  page thread's longest task per opening: ${summary(taskMax)}; tasks over 50 ms: ${over50} in ${runs} openings (target none)`);
  console.log(`    the same cut at the frames rendered in them: ${summary(pieceMax)}; over 50 ms: ${piecesOver50}`);
  console.log(`  with the whole list loaded: web process ${loaded.webMb.toFixed(0)} MB (target < 300), app ${loaded.appMb.toFixed(0)} MB`);

  // The same list through the bridge alone: read in the parts the mail view asks for (100 rows, then
  // 1,000 at a time) and dropped, as many times as the inbox was opened, with the long tasks meanwhile.
  // No list is kept and nothing is drawn, so what is long here is the engine's handling of the answers
  // (and the machine), not the page's work on them.
  const [boxType, boxAccount] = await app.script(`const b = window.app.configManager.getMailboxes().find((m) => m.id === arguments[0]);
    return [b.type, window.app.configManager.getAccount(b.accountId).email];`, inbox[0]);
  const bridgeMax = [];
  let bridgeOver50 = 0;
  for (let r = 0; r < runs; r++) {
    const t = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const [mailboxType, accountEmail] = [arguments[0], arguments[1]];
      ${WATCH_LONG_TASKS}
      (async () => {
        let after = null;
        let want = 100;
        for (;;) {
          const args = { mailboxType, accountEmail, limit: want };
          if (after !== null) args.afterSortKey = after;
          const rows = await window.velmora.invoke('get_mails_from_db', args);
          if (rows.length < want) break;
          after = rows[rows.length - 1].sort_key;
          want = 1000;
        }
        setTimeout(() => done(window.__benchLongTasks.stop()), 300);
      })();`, boxType, boxAccount);
    bridgeMax.push(longest([...t.gaps, ...t.entries]));
    bridgeOver50 += t.gaps.length;
    await sleep(200);
  }
  console.log(`  the same parts through the bridge alone, dropped: longest task per reading: ${summary(bridgeMax)}; ` +
    `over 50 ms: ${bridgeOver50} in ${runs} readings; load ${load()}`);

  // Scrolling the whole list: about twenty screens further each frame, until the list's last mail is
  // drawn at its end (or for a minute); the time between frames and the long tasks meanwhile.
  const scrolled = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const list = document.getElementById('mail-list');
    const lastId = window.app.mails[window.app.mails.length - 1].id;
    list.scrollTop = 0;
    ${WATCH_LONG_TASKS}
    const frames = [];
    const t0 = performance.now();
    let last = t0;
    const step = () => {
      const now = performance.now();
      frames.push(now - last);
      last = now;
      const rows = list.querySelectorAll('.mail-item');
      const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 2 && rows.length && rows[rows.length - 1].dataset.mailId === lastId;
      // At most a minute: a list that draws every row it passes takes far longer at this size.
      if (atEnd || frames.length > 5000 || now - t0 > 60000) {
        const tasks = window.__benchLongTasks.stop();
        done({ frames: frames.slice(1), ms: now - t0, atEnd: Boolean(atEnd), rows: rows.length, ...tasks });
        return;
      }
      list.scrollTop += list.clientHeight * 20;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);`);
  const afterScroll = memory(app);
  console.log(`scroll the whole list (${scrolled.atEnd ? 'reached its end' : 'did NOT reach its end'}, ${scrolled.frames.length} frames in ` +
    `${(scrolled.ms / 1000).toFixed(1)} s, ${scrolled.rows} rows in the page at the end): frame to frame ${summary(scrolled.frames)}; ` +
    `longest task ${longest([...scrolled.gaps, ...scrolled.entries]).toFixed(0)} ms, ${scrolled.gaps.length} over 50 ms ` +
    `(cut at frames: longest ${longest(scrolled.pieces).toFixed(0)} ms, ${scrolled.pieces.filter((p) => p > 50).length} over 50); ` +
    `web process ${afterScroll.webMb.toFixed(0)} MB; load ${load()}`);
  await app.script('document.getElementById("mail-list").scrollTop = 0');
  await sleep(300);

  // Typing in the search box, one key at a time, then deleting it again key by key: from the input
  // event to the end of its handling (the filter answered and its rows drawn), and to the next paint.
  const typed = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const input = document.getElementById('mail-filter-input');
    input.focus();
    input.value = '';
    const word = arguments[0];
    const keys = [...word].map((_, i) => word.slice(0, i + 1));
    for (let i = word.length - 1; i >= 0; i--) keys.push(word.slice(0, i));
    const out = [];
    const paint = (f) => requestAnimationFrame(() => requestAnimationFrame(f));
    const next = (i) => {
      if (i >= keys.length) return done(out);
      input.value = keys[i];
      const t0 = performance.now();
      input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));
      const handled = performance.now() - t0;
      const rows = document.querySelectorAll('#mail-list .mail-item').length;
      paint(() => {
        out.push({ text: keys[i], handled, painted: performance.now() - t0, rows, matches: (window.app.filteredMails?.() || []).length });
        setTimeout(() => next(i + 1), 30);
      });
    };
    next(0);`, 'review budget');
  const handled = typed.map((k) => k.handled);
  const painted = typed.map((k) => k.painted);
  console.log(`search box, ${typed.length} keystrokes over ${inbox[2]} mails ("${typed[0].text}" matches ${typed[0].matches}, ` +
    `"${typed[Math.floor(typed.length / 2)].text}" ${typed[Math.floor(typed.length / 2)].matches}): filter answered ${summary(handled)} ` +
    `(target < 30 ms); painted ${summary(painted)}; load ${load()}`);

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
  console.log(`summary at ${mails} mails: first screen ${median(boxTimes).toFixed(0)} ms, whole list ${median(wholeTimes).toFixed(0)} ms, ` +
    `longest task ${Math.max(...taskMax).toFixed(0)} ms, web ${loaded.webMb.toFixed(0)} MB loaded / ${afterScroll.webMb.toFixed(0)} MB scrolled, ` +
    `keystroke ${median(handled).toFixed(0)} ms (max ${Math.max(...handled).toFixed(0)}), mail ${median(mailTimes).toFixed(0)} ms; load ${load()}`);
} finally {
  await app.stop();
  removeHome(home);
}
