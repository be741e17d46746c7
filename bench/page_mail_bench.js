// The mail view with a big mailbox, in the real window of the release build through WebDriver: the
// time to open a mailbox of about 5,000 mails until its list is drawn (targets < 300 ms at the median),
// and to open one stored mail until its preview with the whole body is drawn (< 150 ms). Usage (after
// building build/release with page_seed and velmora):
//   node bench/page_mail_bench.js [mails=7150] [runs=15]
// The seeder puts about 70 % of the mails into the inbox, so 7,150 give an inbox of about 5,000.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_BINARY ||= join(root, 'build/release/src/velmora');
const { VelmoraApp, makeHome } = await import(join(root, 'tests/page/harness.js'));

const mails = Number(process.argv[2] || 7150);
const runs = Number(process.argv[3] || 15);
const seed = join(root, 'build/release/bench/page_seed');
if (!existsSync(seed) || !existsSync(process.env.VELMORA_BINARY)) {
  console.error('build first: cmake --build build/release --target velmora page_seed');
  process.exit(2);
}

const home = makeHome();
const env = { PATH: process.env.PATH, HOME: home.HOME, XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_RUNTIME_DIR: home.XDG_RUNTIME_DIR };
execFileSync(seed, [join(home.XDG_CONFIG_HOME, 'velmora'), 'bench_example_com', 'bench@example.com', String(mails)], { env, stdio: 'inherit' });

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const app = await VelmoraApp.start({ home, keepHome: true });
try {
  await app.driver.manage().setTimeouts({ script: 60000 });
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const poll = () => (document.documentElement.dataset.ready === 'true' ? done() : setTimeout(poll, 50)); poll();`);
  const boxes = await app.script('return window.app.mailboxes.map((m) => [m.id, m.type, m.totalCount])');
  const inbox = boxes.find(([, type]) => type === 'inbox');
  const small = boxes.find(([, type]) => type === 'trash');
  console.log(`inbox: ${inbox[2]} mails; the other mailbox: ${small[2]} mails`);

  // Opening the inbox: from the call to the first paint after its list is drawn (the first screen of
  // rows on screen), and to the paint after the whole list of the mailbox has arrived.
  const openBox = (id) => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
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
      const finish = () => (drawn ? done({ ms: drawn.ms, rows: drawn.rows, whole, mails: window.app.mails.length }) : setTimeout(finish, 2));
      finish();
    }));`, id);
  const boxTimes = [];
  const wholeTimes = [];
  for (let r = -2; r < runs; r++) {
    await openBox(small[0]);
    await sleep(200);
    const t = await openBox(inbox[0]);
    if (r >= 0) {
      boxTimes.push(t.ms);
      wholeTimes.push(t.whole);
    }
    if (r === 0) console.log(`list: ${t.mails} mails, ${t.rows} rows drawn at once`);
    await sleep(200);
  }

  // Opening a stored mail: from the call to the paint after the frame with its whole body has loaded.
  const ids = await app.script(`return window.app.mails.filter((m) => !window.app.isMailUnread(m)).map((m) => m.id)`);
  const mailTimes = [];
  const kinds = [];
  for (let r = -2; r < runs; r++) {
    const id = ids[(r + 2) * 37 % ids.length];
    const t = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const id = arguments[0];
      const t0 = performance.now();
      window.app.selectMail(id);
      const poll = () => {
        const m = performance.getEntriesByName('velmora:mail-preview').find((e) => e.startTime >= t0 && e.detail && e.detail.id === id && e.detail.full);
        if (m) requestAnimationFrame(() => done({ ms: performance.now() - t0, size: (window.app.currentMail.content || '').length }));
        else setTimeout(poll, 2);
      };
      poll();`, id);
    if (r >= 0) {
      mailTimes.push(t.ms);
      kinds.push(t.size);
    }
    await sleep(150);
  }
  console.log(`open mailbox (${inbox[2]} mails, list drawn): median ${median(boxTimes).toFixed(0)} ms, p95 ${p95(boxTimes).toFixed(0)} ms, ` +
    `min ${Math.min(...boxTimes).toFixed(0)}, max ${Math.max(...boxTimes).toFixed(0)} (target < 300 ms)`);
  console.log(`  whole list in the page: median ${median(wholeTimes).toFixed(0)} ms, p95 ${p95(wholeTimes).toFixed(0)} ms`);
  console.log(`open mail (preview drawn, bodies ${Math.min(...kinds)}-${Math.max(...kinds)} bytes): median ${median(mailTimes).toFixed(0)} ms, ` +
    `p95 ${p95(mailTimes).toFixed(0)} ms, min ${Math.min(...mailTimes).toFixed(0)}, max ${Math.max(...mailTimes).toFixed(0)} (target < 150 ms)`);
} finally {
  await app.stop();
  execFileSync('rm', ['-rf', home.dir]);
}
