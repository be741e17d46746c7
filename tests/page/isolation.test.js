// What the running app keeps to itself: frames of outside content cannot reach the page's bridge, and
// the configuration folder that holds the stores and keys is private from the start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { VelmoraApp, makeHome } from './harness.js';
import { waitFor } from './page_support.js';

let app;
let configDir;

before(async () => {
  const home = makeHome();
  // A folder as an earlier version (or a 022 umask) left it: readable to everyone.
  configDir = join(home.XDG_CONFIG_HOME, 'velmora');
  mkdirSync(configDir);
  chmodSync(configDir, 0o755);
  app = await VelmoraApp.start({ home });
});

after(async () => {
  if (app) await app.stop();
});

// What a script running inside the frame `id` sees: its address, its text and whether the app's bridge
// in the parent is reachable.
async function insideFrame(id) {
  const frame = await app.driver.findElement({ id });
  await app.driver.switchTo().frame(frame);
  try {
    return await app.driver.executeScript(`
      let bridge;
      try { bridge = typeof parent.velmora === 'object' && parent.velmora !== null ? 'reachable' : 'unreachable'; }
      catch (e) { bridge = 'unreachable'; }
      return { href: location.href, text: document.body ? document.body.textContent : '', bridge };`);
  } finally {
    await app.driver.switchTo().defaultContent();
  }
}

test('the configuration folder is made private when the app starts', async () => {
  await waitFor('the folder to be 0700', () => (statSync(configDir).mode & 0o777) === 0o700);
});

test('a data: or blob: frame is refused by the content security policy and never loads', async () => {
  const violations = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push((e.effectiveDirective || e.violatedDirective) + ' ' + e.blockedURI));
    const blob = URL.createObjectURL(new Blob(['<p>outside blob frame</p>'], { type: 'text/html' }));
    for (const [id, src] of [['frame-data', 'data:text/html,<p>outside data frame</p>'], ['frame-blob', blob]]) {
      const f = document.createElement('iframe');
      f.id = id;
      f.src = src;
      document.body.appendChild(f);
    }
    setTimeout(() => done(seen), 1500);`);
  assert.deepEqual(violations.map((v) => v.split(' ')[0]), ['frame-src', 'frame-src'], JSON.stringify(violations));
  assert.ok(violations.some((v) => / data/.test(v)) && violations.some((v) => / blob/.test(v)), JSON.stringify(violations));
  for (const id of ['frame-data', 'frame-blob']) {
    const seen = await insideFrame(id);
    assert.doesNotMatch(seen.href, /^(data|blob):/, id);
    assert.doesNotMatch(seen.text, /outside/, id);
  }
  await app.script('document.querySelectorAll("iframe").forEach((f) => f.remove())');
});

test('a sandboxed srcdoc frame without allow-same-origin cannot reach the bridge', async () => {
  const frames = [['frame-mail', ''], ['frame-mail-scripts', 'allow-scripts'],
    ['frame-same-origin', 'allow-scripts allow-same-origin']];
  const violations = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
    for (const [id, sandbox] of arguments[0]) {
      const f = document.createElement('iframe');
      f.id = id;
      f.setAttribute('sandbox', sandbox);
      f.srcdoc = '<p>mail text</p>';
      document.body.appendChild(f);
    }
    setTimeout(() => done(seen), 1000);`, frames);
  assert.deepEqual(violations, [], 'the policy lets the preview frame load');
  for (const id of ['frame-mail', 'frame-mail-scripts']) {
    const mail = await insideFrame(id);
    assert.equal(mail.text, 'mail text', id);
    assert.equal(mail.bridge, 'unreachable', id);
    // The parent sees an opaque origin: no way into the frame's document either.
    assert.equal(await app.script('return document.getElementById(arguments[0]).contentDocument === null', id), true, id);
  }
  // The same frame given its parent's origin would reach it: the probe itself works.
  const control = await insideFrame('frame-same-origin');
  assert.equal(control.text, 'mail text');
  assert.equal(control.bridge, 'reachable');
  await app.script('document.querySelectorAll("iframe").forEach((f) => f.remove())');
});
