// Start-up of the real window of the release build with a big store: the time from the window's first
// paint to the mailbox tree with its counters (target < 500 ms at the median), split into the page's
// scripts (first paint to the start of the page's start-up) and the start-up itself (to the tree); and
// the web process's resident memory at that moment and 3 s later, once the first mailbox's list is
// drawn (target < 300 MB). Usage (after building build/release with page_seed and velmora):
//   [VELMORA_BENCH_STORE=<folder>] node bench/page_startup.js [mails=20000] [runs=5]
// Each run restarts the app on the same home. VELMORA_BENCH_ENV (JSON) adds variables to the app's
// environment; VELMORA_BENCH_VERBOSE=1 prints every mark and measure of the page up to the tree.
import { VelmoraApp, load, median, memory, removeHome, requireBuild, seededHome } from './page_bench_support.js';

const mails = Number(process.argv[2] || 20000);
const runs = Number(process.argv[3] || 5);
requireBuild();
const home = seededHome(mails);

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
      const begun = performance.getEntriesByName('velmora:startup')[0];
      if (tree && document.documentElement.dataset.ready === 'true') {
        const entries = performance.getEntries().filter((e) => (e.entryType === 'mark' || e.entryType === 'measure') && e.startTime <= tree.startTime)
          .map((e) => [e.name, e.startTime, e.duration]);
        done({ tree: tree.startTime, paint: paint ? paint.startTime : null, paintName: paint ? paint.name : 'none',
               begun: begun ? begun.startTime : null, entries,
               counters: [...document.querySelectorAll('.mailbox-count')].map((e) => e.textContent) });
      } else setTimeout(poll, 20);
    };
    poll();`);
  const atTree = memory(app);
  // Once the open mailbox's list is drawn and the engine has settled.
  await new Promise((res) => setTimeout(res, 3000));
  const settled = memory(app);
  Object.assign(r, { webRssMb: atTree.webMb, appRssMb: atTree.appMb, webRssSettledMb: settled.webMb });
  r.paintToTreeMs = r.paint === null ? NaN : r.tree - r.paint;
  r.scriptsMs = r.paint === null || r.begun === null ? NaN : r.begun - r.paint;
  results.push(r);
  console.log(`run ${run + 1}: ${r.paintName} at ${r.paint?.toFixed(0)} ms, start-up begun at ${r.begun?.toFixed(0)} ms, tree at ` +
    `${r.tree.toFixed(0)} ms -> ${r.paintToTreeMs.toFixed(0)} ms (scripts ${r.scriptsMs.toFixed(0)}, start-up ${(r.tree - r.begun).toFixed(0)}); ` +
    `web process ${r.webRssMb.toFixed(0)} MB (${r.webRssSettledMb.toFixed(0)} MB 3 s later), app ${r.appRssMb.toFixed(0)} MB; ` +
    `counters ${r.counters.join(' ')}; load ${load()}`);
  if (process.env.VELMORA_BENCH_VERBOSE) {
    for (const [name, start, duration] of r.entries.sort((a, b) => a[1] - b[1])) {
      console.log(`  ${start.toFixed(0).padStart(6)} ms ${duration ? `+${duration.toFixed(0).padStart(5)} ms` : '         '} ${name}`);
    }
  }
}
await app.stop();
removeHome(home);
console.log(`median paint -> tree at ${mails} mails: ${median(results.map((r) => r.paintToTreeMs)).toFixed(0)} ms (target < 500; ` +
  `scripts ${median(results.map((r) => r.scriptsMs)).toFixed(0)}, start-up ${median(results.map((r) => r.tree - r.begun)).toFixed(0)}); ` +
  `web process RSS: ${median(results.map((r) => r.webRssMb)).toFixed(0)} MB at the tree, ` +
  `${median(results.map((r) => r.webRssSettledMb)).toFixed(0)} MB settled (target < 300); load ${load()}`);
