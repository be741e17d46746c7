// What the page benchmarks share: the seeded store (made by page_seed, or copied from a folder that
// keeps it), the app's processes and their memory, the machine's load, and the figures' statistics.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, linkSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELMORA_BINARY ||= join(root, 'build/release/src/velmora');
const harness = await import(join(root, 'tests/page/harness.js'));
export const { VelmoraApp, makeHome } = harness;

const seeder = join(root, 'build/release/bench/page_seed');

export function requireBuild() {
  if (!existsSync(seeder) || !existsSync(process.env.VELMORA_BINARY)) {
    console.error('build first: cmake --build build/release --target velmora page_seed');
    process.exit(2);
  }
}

// A temporary home holding a store of `mails` mails for the user bench@example.com. With
// VELMORA_BENCH_STORE set, the store seeded once is kept there (per size) and copied on later runs;
// VELMORA_BENCH_STORE_LINK=1 links its files into the home instead of copying them (a store of a million
// mails is gigabytes; the runs then write into the kept store: what the benchmark reads or marks read
// stays so). VELMORA_BENCH_LARGEST_KB caps the size of a seeded mail (page_seed's fifth argument); such
// a store is kept apart from the full-sized one.
export function seededHome(mails) {
  const home = makeHome();
  const started = Date.now();
  const env = { PATH: process.env.PATH, HOME: home.HOME, XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_RUNTIME_DIR: home.XDG_RUNTIME_DIR };
  const storeDir = join(home.XDG_CONFIG_HOME, 'velmora');
  const largest = process.env.VELMORA_BENCH_LARGEST_KB || '';
  // One folder per size: the stores of two sizes have the same file names.
  const kept = process.env.VELMORA_BENCH_STORE ? join(process.env.VELMORA_BENCH_STORE, largest ? `${mails}-${largest}kb` : String(mails)) : null;
  const keptMark = kept ? join(kept, `seeded-${mails}`) : null;
  const isMark = (p) => /seeded-\d+$/.test(p);
  // A kept store is seeded where it is kept, then copied or linked: never two copies of it at once.
  const seedInto = kept && !existsSync(keptMark) ? kept : kept ? null : storeDir;
  if (seedInto) {
    if (kept) execFileSync('rm', ['-rf', kept]);
    execFileSync(seeder, [seedInto, 'bench_example_com', 'bench@example.com', String(mails), ...(largest ? [largest] : [])], { env, stdio: 'inherit' });
    const seconds = (Date.now() - started) / 1000;
    console.log(`seeded ${mails} mails in ${seconds.toFixed(1)} s (${(mails / seconds).toFixed(0)} a second); load ${load()}`);
    if (kept) writeFileSync(keptMark, '');
  }
  if (kept && process.env.VELMORA_BENCH_STORE_LINK === '1') {
    mkdirSync(storeDir, { recursive: true, mode: 0o700 });
    for (const name of readdirSync(kept)) if (!isMark(name)) linkSync(join(kept, name), join(storeDir, name));
    console.log(`store of ${mails} mails linked from ${kept}`);
  } else if (kept) {
    cpSync(kept, storeDir, { recursive: true, filter: (p) => !isMark(p) });
    console.log(`store of ${mails} mails taken from ${kept}`);
  }
  return home;
}

export function removeHome(home) {
  execFileSync('rm', ['-rf', home.dir]);
}

function children(pid) {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
    } catch { return false; }
  }).map(Number);
}

export function rssMb(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch { return NaN; }
}

function exe(pid) {
  try { return readlinkSync(`/proc/${pid}/exe`); } catch { return ''; }
}

// The app's process and its web processes, as started by WebKitWebDriver for this session.
export function appProcesses(app) {
  const appPid = children(app.driverProcess.pid).find((p) => exe(p) === resolve(process.env.VELMORA_BINARY));
  const web = appPid ? children(appPid).filter((p) => /WebKitWebProcess/.test(exe(p))) : [];
  return { appPid, web };
}

// Resident memory of the biggest web process and of the app, in MB.
export function memory(app) {
  const { appPid, web } = appProcesses(app);
  return { webMb: web.length ? Math.max(...web.map(rssMb)) : NaN, appMb: appPid ? rssMb(appPid) : NaN };
}

// The machine's load (1, 5, 15 minutes) as uptime gives it: other helpers build on the same cores.
export function load() {
  return loadavg().map((x) => x.toFixed(2)).join(' ');
}

export const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const p95 = (xs) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
export const summary = (xs, unit = 'ms') =>
  `median ${median(xs).toFixed(0)} ${unit}, p95 ${p95(xs).toFixed(0)}, min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}`;

// Page script: watches the page's thread for long tasks from now on. WebKit has no "longtask" entries,
// so a chain of zero-delay timers measures them: a task that holds the thread shows as a gap between
// two timers (each timer waits at most a few milliseconds otherwise). A gap may also hold the engine's
// rendering of a frame between two tasks; each gap is therefore also cut at the frames that began in
// it (an animation-frame callback marks where the rendering begins), and `pieces` gives the longest
// piece of each gap above 50 ms: the figure closest to one task. Where the engine offers "longtask"
// entries, a PerformanceObserver records them as well. `window.__benchLongTasks.stop()` ends the watch
// and gives {gaps, pieces, entries}: the gaps above 50 ms, their longest pieces and the engine's
// entries, in ms.
export const WATCH_LONG_TASKS = `
  (() => {
    const w = { gaps: [], pieces: [], entries: [], frames: [], running: true, last: performance.now(), observer: null };
    const gap = (from, to) => {
      if (to - from <= 50) return;
      w.gaps.push(to - from);
      let piece = 0;
      let at = from;
      for (const f of w.frames) if (f > from && f < to) { piece = Math.max(piece, f - at); at = f; }
      w.pieces.push(Math.max(piece, to - at));
    };
    const beat = () => {
      const now = performance.now();
      gap(w.last, now);
      w.last = now;
      if (w.running) setTimeout(beat, 0);
    };
    const frame = () => {
      w.frames.push(performance.now());
      if (w.frames.length > 4000) w.frames.splice(0, 2000);
      if (w.running) requestAnimationFrame(frame);
    };
    setTimeout(beat, 0);
    requestAnimationFrame(frame);
    if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      w.observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) w.entries.push(e.duration); });
      w.observer.observe({ type: 'longtask' });
    }
    w.stop = () => {
      w.running = false;
      w.observer?.disconnect();
      gap(w.last, performance.now());
      return { gaps: w.gaps, pieces: w.pieces, entries: w.entries };
    };
    window.__benchLongTasks = w;
  })();`;
