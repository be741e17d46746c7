// The page's start-up with a large store, in the real window of the release build through WebDriver:
// the time from the window's first paint to the mailbox tree with its counters, and the resident
// memory of the web process. Usage (after building build/release with page_seed and velmora):
//   node bench/page_startup.js [mails=20000] [runs=5]
// VELMORA_BENCH_ENV (JSON) adds variables to the app's environment.
// VELMORA_BENCH_STORE names a folder that keeps the seeded store for later runs (seeding takes minutes).
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_BINARY ||= join(root, 'build/release/src/velmora');
const { VelmoraApp, makeHome } = await import(join(root, 'tests/page/harness.js'));

const mails = Number(process.argv[2] || 20000);
const runs = Number(process.argv[3] || 5);
const seed = join(root, 'build/release/bench/page_seed');
if (!existsSync(seed) || !existsSync(process.env.VELMORA_BINARY)) {
  console.error('build first: cmake --build build/release --target velmora page_seed');
  process.exit(2);
}

const home = makeHome();
const started = Date.now();
const env = { PATH: process.env.PATH, HOME: home.HOME, XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_RUNTIME_DIR: home.XDG_RUNTIME_DIR };
const storeDir = join(home.XDG_CONFIG_HOME, 'velmora');
const kept = process.env.VELMORA_BENCH_STORE;
const keptMark = kept ? join(kept, `seeded-${mails}`) : null;
if (keptMark && existsSync(keptMark)) {
  cpSync(kept, storeDir, { recursive: true });
  console.log(`store of ${mails} mails taken from ${kept}`);
} else {
  execFileSync(seed, [storeDir, 'bench_example_com', 'bench@example.com', String(mails)], { env, stdio: 'inherit' });
  console.log(`seeded ${mails} mails in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  if (kept) {
    cpSync(storeDir, kept, { recursive: true });
    writeFileSync(keptMark, '');
  }
}

function children(pid) {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
    } catch { return false; }
  }).map(Number);
}
function rssMb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}
function exe(pid) {
  try { return readlinkSync(`/proc/${pid}/exe`); } catch { return ''; }
}

const results = [];
let app;
for (let run = 0; run < runs; run++) {
  app = run === 0 ? await VelmoraApp.start({ home, keepHome: true, env: JSON.parse(process.env.VELMORA_BENCH_ENV || '{}') }) : (await app.restart(), app);
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const poll = () => {
      const tree = performance.getEntriesByName('velmora:mailbox-tree')[0];
      const paint = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint')
        || performance.getEntriesByType('paint')[0];
      if (tree && document.documentElement.dataset.ready === 'true') {
        done({ tree: tree.startTime, paint: paint ? paint.startTime : null, paintName: paint ? paint.name : 'none',
               saved: window.app.mailAgent.savedMails.length, counters: [...document.querySelectorAll('.mailbox-count')].map((e) => e.textContent) });
      } else setTimeout(poll, 20);
    };
    poll();`);
  const appPid = children(app.driverProcess.pid).find((p) => exe(p) === resolve(process.env.VELMORA_BINARY));
  const web = appPid ? children(appPid).filter((p) => /WebKitWebProcess/.test(exe(p))) : [];
  r.webRssMb = web.length ? Math.max(...web.map(rssMb)) : NaN;
  r.appRssMb = appPid ? rssMb(appPid) : NaN;
  // Once the open mailbox's list is drawn and the engine has settled.
  await new Promise((res) => setTimeout(res, 3000));
  r.webRssSettledMb = web.length ? Math.max(...web.map(rssMb)) : NaN;
  r.paintToTreeMs = r.paint === null ? NaN : r.tree - r.paint;
  results.push(r);
  console.log(`run ${run + 1}: ${r.paintName} at ${r.paint?.toFixed(0)} ms, tree at ${r.tree.toFixed(0)} ms -> ` +
    `${r.paintToTreeMs.toFixed(0)} ms; ${r.saved} records; web process ${r.webRssMb.toFixed(0)} MB (${r.webRssSettledMb.toFixed(0)} MB 3 s later), app ${r.appRssMb.toFixed(0)} MB; counters ${r.counters.join(' ')}`);
}
await app.stop();
execFileSync('rm', ['-rf', home.dir]);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`median paint -> tree: ${median(results.map((r) => r.paintToTreeMs)).toFixed(0)} ms (target < 1000); ` +
  `web process RSS: ${median(results.map((r) => r.webRssMb)).toFixed(0)} MB at the tree, ` +
  `${median(results.map((r) => r.webRssSettledMb)).toFixed(0)} MB settled (target < 300)`);
