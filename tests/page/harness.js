// A small tool for driving the Velmora window the way a person would, through WebDriver:
// it starts a private X display (Xvfb), WebKitWebDriver, and the app in its test-only automation mode,
// with HOME and the XDG folders in a temporary directory. See README.md.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Builder } from 'selenium-webdriver';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

// The app binary: VELMORA_BINARY (ctest sets it), else the one scripts/run builds.
export function appBinary() {
  const candidates = [process.env.VELMORA_BINARY, join(root, 'build/release/src/velmora'),
    join(root, 'build/sanitize/src/velmora')].filter(Boolean);
  const found = candidates.find((p) => existsSync(p));
  if (!found) throw new Error(`no velmora binary: build it or set VELMORA_BINARY (looked at ${candidates.join(', ')})`);
  return found;
}

// Where screenshots go: VELMORA_ARTIFACTS, else build/artifacts.
export function artifactsDir() {
  const dir = process.env.VELMORA_ARTIFACTS || join(root, 'build/artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let axeText = null;
function axeSource() {
  if (axeText === null) axeText = readFileSync(join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
  return axeText;
}

async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.unref();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

async function until(what, fn, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message || last}` : ''}`);
}

// A temporary home: HOME, XDG folders, a stand-in default application for http(s), mailto and tel
// links that only writes each URL it is given to `opened-urls.txt`, and a stand-in `xdg-open` (the
// file manager's fallback) that only writes each path it is given to `opened-files.txt`.
export function makeHome() {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-page-'));
  const d = (name) => {
    const p = join(dir, name);
    mkdirSync(p, { recursive: true, mode: 0o700 });
    return p;
  };
  const home = {
    dir,
    HOME: d('home'),
    XDG_CONFIG_HOME: d('config'),
    XDG_DATA_HOME: d('data'),
    XDG_CACHE_HOME: d('cache'),
    XDG_RUNTIME_DIR: d('runtime'),
    openedUrls: join(dir, 'opened-urls.txt'),
    openedFiles: join(dir, 'opened-files.txt'),
    bin: d('bin'),
  };
  const xdgOpen = join(home.bin, 'xdg-open');
  writeFileSync(xdgOpen, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${home.openedFiles}'\n`);
  chmodSync(xdgOpen, 0o755);
  const opener = join(dir, 'opener.sh');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${home.openedUrls}'\n`);
  chmodSync(opener, 0o755);
  const schemes = ['http', 'https', 'mailto', 'tel'];
  mkdirSync(join(home.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(home.XDG_DATA_HOME, 'applications', 'velmora-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${opener} %u\nNoDisplay=true\n` +
    `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join('')}\n`);
  writeFileSync(join(home.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${schemes.map((s) => `x-scheme-handler/${s}=velmora-test-opener.desktop`).join('\n')}\n`);
  return home;
}

// The URLs that the desktop's default application was asked to open, in order.
export function openedUrls(home) {
  return existsSync(home.openedUrls) ? readFileSync(home.openedUrls, 'utf8').split('\n').filter(Boolean) : [];
}

// The paths that were handed to xdg-open (folders shown by the file manager's fallback), in order.
export function openedFiles(home) {
  return existsSync(home.openedFiles) ? readFileSync(home.openedFiles, 'utf8').split('\n').filter(Boolean) : [];
}

// Every process group we started, so that an interrupted run leaves nothing behind.
const started = new Set();
function killAllNow() {
  for (const pid of started) {
    try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
  }
  started.clear();
}
process.once('exit', killAllNow);
for (const [sig, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.once(sig, () => {
    killAllNow();
    process.exit(code);
  });
}
function track(child) {
  started.add(child.pid);
  child.once('exit', () => started.delete(child.pid));
  return child;
}

function startProcess(cmd, args, env, name) {
  const child = track(spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true }));
  let log = '';
  const keep = (chunk) => {
    log += chunk;
    if (log.length > 200000) log = log.slice(-100000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.name = name;
  child.log = () => log;
  return child;
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
  const done = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
  if (!done) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    await Promise.race([exited, sleep(2000)]);
  }
}

// An X display of our own; Xvfb picks a free number and tells it on a pipe.
async function startDisplay() {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1200x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'], detached: true }));
  let xlog = '';
  child.stderr.on('data', (c) => { xlog = (xlog + c).slice(-20000); });
  child.log = () => xlog;
  const number = await new Promise((res, rej) => {
    let out = '';
    const timer = setTimeout(() => rej(new Error('Xvfb did not start')), 15000);
    child.stdio[3].on('data', (c) => {
      out += c;
      if (out.includes('\n')) {
        clearTimeout(timer);
        res(out.trim());
      }
    });
    child.on('error', (e) => { clearTimeout(timer); rej(e); });
    child.on('exit', (code) => { clearTimeout(timer); rej(new Error(`Xvfb ended with ${code}`)); });
  });
  child.name = 'Xvfb';
  return { child, display: `:${number}` };
}

// A WebDriver command that gets no answer would hold its test until the runner's time-out, which
// names nothing: one pending for a minute is written to stderr by name and with its parameters.
const COMMAND_QUIET_MS = 60000;
const SCREENSHOT_WAIT_MS = 20000;
function watchCommands(driver) {
  const execute = driver.execute.bind(driver);
  driver.execute = (command) => {
    const started = Date.now();
    const timer = setTimeout(() => {
      process.stderr.write(`[harness] WebDriver command ${command.getName()} ${JSON.stringify(command.getParameters()).slice(0, 200)} has had no answer for ${Math.round((Date.now() - started) / 1000)} s\n`);
    }, COMMAND_QUIET_MS);
    timer.unref();
    return execute(command).finally(() => clearTimeout(timer));
  };
}

export class VelmoraApp {
  // Starts display, driver and the app. Options: `home` (reuse a makeHome() result, e.g. to restart
  // on the same data), `keepHome` (leave the temporary home in place on stop), `env` (more variables
  // for the app's environment).
  static async start(options = {}) {
    const app = new VelmoraApp();
    app.ownHome = !options.home;
    app.keepHome = Boolean(options.keepHome);
    app.home = options.home || makeHome();
    try {
      const { child, display } = await startDisplay();
      app.xvfb = child;
      app.display = display;
      app.port = await freePort();
      const env = {
        PATH: app.home.bin ? `${app.home.bin}:${process.env.PATH}` : process.env.PATH,
        LANG: 'C.UTF-8',
        DISPLAY: display,
        GDK_BACKEND: 'x11',
        NO_AT_BRIDGE: '1',
        LIBGL_ALWAYS_SOFTWARE: '1',
        HOME: app.home.HOME,
        XDG_CONFIG_HOME: app.home.XDG_CONFIG_HOME,
        XDG_DATA_HOME: app.home.XDG_DATA_HOME,
        XDG_CACHE_HOME: app.home.XDG_CACHE_HOME,
        XDG_RUNTIME_DIR: app.home.XDG_RUNTIME_DIR,
      };
      for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'XDG_DATA_DIRS']) if (process.env[k]) env[k] = process.env[k];
      // Extra variables for the app, e.g. SSL_CERT_FILE pointing at a test CA (tests/page/peers/).
      Object.assign(env, options.env || {});
      app.driverProcess = startProcess('WebKitWebDriver', [`--port=${app.port}`], env, 'WebKitWebDriver');
      app.url = `http://127.0.0.1:${app.port}`;
      await until('WebKitWebDriver', async () => (await fetch(`${app.url}/status`)).ok, 15000);
      await app.openSession();
      return app;
    } catch (e) {
      const logs = app.logs();
      await app.stop();
      e.message += `\n--- logs ---\n${logs}`;
      throw e;
    }
  }

  // A new WebDriver session: WebKitWebDriver starts the app; resolves once the page has its bridge.
  async openSession() {
    this.driver = await new Builder()
      .usingServer(this.url)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary: appBinary(), args: ['--automation'] },
      })
      .build();
    watchCommands(this.driver);
    this.screenshotsStuck = false;
    await this.driver.manage().setTimeouts({ script: 20000, pageLoad: 20000 });
    await until('the page and its bridge', () =>
      this.driver.executeScript('return document.readyState === "complete" && typeof window.velmora === "object"'));
  }

  // Ends the session (the app's window closes and the app ends), then starts it again on the same home.
  async restart() {
    await this.closeSession();
    await this.openSession();
  }

  async closeSession() {
    if (!this.driver) return;
    const d = this.driver;
    this.driver = null;
    await Promise.race([d.quit().catch(() => {}), sleep(10000)]);
  }

  // Calls a command (or shell call) through the page's bridge: {ok: true, value} or {ok: false, error}.
  async invoke(name, args = {}) {
    return this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.velmora.invoke(arguments[0], arguments[1]).then(
        (value) => done({ ok: true, value }),
        (error) => done({ ok: false, error, type: typeof error }));`, name, args);
  }

  // Runs a script in the page (a function body; `arguments` as usual).
  async script(body, ...args) {
    return this.driver.executeScript(body, ...args);
  }

  // Runs axe-core (from npm) in the page over `context` (default the document) and answers its
  // violations. WebDriver's scripts run in the page outside its Content-Security-Policy, so axe's source
  // goes in that way, once per page load; the page itself loads no script but its own.
  async axe(context = null, options = {}) {
    return (await this.axeResults(context, options)).violations;
  }

  // As axe(), and also what axe could not judge itself ("incomplete": contrast over a gradient, say):
  // `{violations, incomplete}`, each rule with its nodes' targets and the reasons axe gave for them.
  async axeResults(context = null, options = {}) {
    await this.injectAxe();
    const answer = await this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const rules = (list) => list.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.join(' '), impact: n.impact, summary: n.failureSummary,
          reasons: [...n.any, ...n.all, ...n.none].map((c) => c.data && c.data.messageKey).filter(Boolean) })) }));
      window.axe.run(arguments[0] || document, arguments[1]).then(
        (r) => done({ violations: rules(r.violations), incomplete: rules(r.incomplete) }),
        (e) => done({ error: String(e && e.stack || e) }));`, context, options);
    if (answer.error) throw new Error(`axe: ${answer.error}`);
    return answer;
  }

  // Puts axe-core into the page unless it is there; answers true.
  async injectAxe() {
    if (!(await this.driver.executeScript('return typeof window.axe === "object"'))) {
      await this.driver.executeScript(`${axeSource()}\n;window.axe = axe;`);
    }
    return true;
  }

  // The text of the first element matching `selector`, or null.
  async text(selector) {
    return this.driver.executeScript(
      'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', selector);
  }

  // WebKit answers a screenshot after the page's next presentation; on a loaded machine a window that
  // was just resized can stop presenting (its page still runs and answers), and every later screenshot
  // of the session waits for ever. A screenshot is a record for people, not a check: after two silent
  // tries the session takes none (a note stands in the artifacts folder), and the test goes on.
  async takeScreenshotOrNothing(name) {
    if (this.screenshotsStuck) return null;
    for (let attempt = 1; attempt <= 2; attempt++) {
      const shot = this.driver.takeScreenshot();
      const late = Symbol('late');
      const got = await Promise.race([shot, sleep(SCREENSHOT_WAIT_MS).then(() => late)]);
      if (got !== late) return got;
      shot.catch(() => {});
      process.stderr.write(`[harness] screenshot ${name}: no answer in ${SCREENSHOT_WAIT_MS / 1000} s (attempt ${attempt})\n`);
    }
    this.screenshotsStuck = true;
    return null;
  }

  // A PNG screenshot of the window's page, written to `name` in the artifacts folder; returns its path.
  async screenshot(name) {
    // The picture must show the DOM as it stands: wait until the page has drawn two frames since now.
    await this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    // The window paints without compositing layers, and then WebKit answers a screenshot only once
    // the page paints again: on a still page it would wait for ever. An invisible change every 50 ms
    // (an outline of no colour around the root, outside the body the page watches) gives it that paint.
    await this.driver.executeScript(`
      const root = document.documentElement;
      clearInterval(window.__velmoraScreenshotPaint);
      window.__velmoraScreenshotPaint = setInterval(() => {
        root.style.outline = root.style.outline.startsWith('1px') ? '2px solid transparent' : '1px solid transparent';
      }, 50);`);
    let png;
    try {
      png = await this.takeScreenshotOrNothing(name);
    } finally {
      await this.driver.executeScript(
        'clearInterval(window.__velmoraScreenshotPaint); document.documentElement.style.removeProperty("outline");').catch(() => {});
    }
    const file = join(artifactsDir(), name);
    if (png === null) {
      writeFileSync(`${file}.txt`, 'not taken: the window stopped answering screenshots in this session\n');
      return null;
    }
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  logs() {
    return [this.driverProcess, this.xvfb].filter(Boolean).map((p) => `[${p.name}]\n${p.log ? p.log() : ''}`).join('\n');
  }

  async stop() {
    await this.closeSession();
    await stopProcess(this.driverProcess);
    await stopProcess(this.xvfb);
    if (this.ownHome && !this.keepHome && this.home) rmSync(this.home.dir, { recursive: true, force: true });
  }
}
