// No control of the window is dead: every static control of the layout is bound to an action that
// exists, a layout whose binding finds no element or no method says so where the tests see it, and the
// agents area, which covers the whole window, closes again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, waitFor } from './page_support.js';
import { seedAccount } from './mail_support.js';

let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'ewa_example_test', email: 'ewa@example.test' });
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

// Walks the controls of the document as index.html has them (before any script ran) and finds each in
// the window: a control is alive when a binding reached it (`data-bound`), when it names an action
// that runs, when it submits a bound form or is a field of one, or, for a button, when a bound
// ancestor handles its clicks. Answers the dead ones.
const WALK = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const CONTROLS = 'button, select, input, textarea, form, a[href], [role="button"], [data-action], [data-change-action], [data-input-action]';
    const html = await (await fetch('/index.html')).text();
    const statics = new DOMParser().parseFromString(html, 'text/html');
    const bound = (e, event) => Boolean(e) && (e.dataset.bound || '').split(' ').includes(event);
    const action = (e) => {
      const name = e.dataset.action || e.dataset.changeAction || e.dataset.inputAction;
      return name !== undefined && window.app.actionNames.has(name) && typeof window.app[name] === 'function';
    };
    // A static control without an id is found by its place among the controls of its tag below the
    // nearest ancestor with an id.
    // (A form's "id" property may be its field of that name: ids are read as attributes.)
    const idOf = (e) => e.getAttribute('id');
    const live = (s) => {
      if (idOf(s)) return document.getElementById(idOf(s));
      const anchor = s.parentElement.closest('[id]');
      const tag = s.tagName.toLowerCase();
      const at = [...anchor.querySelectorAll(tag)].indexOf(s);
      return document.getElementById(idOf(anchor))?.querySelectorAll(tag)[at] || null;
    };
    const name = (s) => idOf(s) ? '#' + idOf(s) : s.tagName.toLowerCase() + ' in #' + idOf(s.parentElement.closest('[id]')) + ' "' + s.textContent.trim() + '"';
    const dead = [];
    let walked = 0;
    for (const s of statics.body.querySelectorAll(CONTROLS)) {
      walked += 1;
      const e = live(s);
      if (!e) {
        dead.push(name(s) + ': not in the window');
        continue;
      }
      const tag = e.tagName;
      const formBound = bound(e.form, 'submit');
      let alive;
      if (e.matches('[data-action], [data-change-action], [data-input-action]')) alive = action(e);
      else if (tag === 'FORM') alive = bound(e, 'submit');
      else if (tag === 'BUTTON' || tag === 'A' || e.getAttribute('role') === 'button') {
        alive = bound(e, 'click') || (e.type === 'submit' && formBound)
          || Boolean(e.parentElement.closest('[data-bound~="click"]'));
      } else {
        alive = ['change', 'input', 'keydown', 'read'].some((ev) => bound(e, ev)) || formBound;
      }
      if (!alive) dead.push(name(s));
    }
    done({ walked, dead, reported: document.documentElement.dataset.deadControls || '' });
  })().catch((e) => done({ error: String(e) }));`;

test('every static control of the window is bound to an action that exists', async () => {
  const r = await app.driver.executeAsyncScript(WALK);
  assert.equal(r.error, undefined, r.error);
  assert.ok(r.walked > 120, `walked ${r.walked} controls`);
  assert.deepEqual(r.dead, []);
  assert.equal(r.reported, '');
});

test('the agents area, over the whole window, closes and forgets its selection', async () => {
  await click(app, '#agents-btn');
  await waitFor('the agents area', () => app.script('return !document.getElementById("agents-area").classList.contains("hidden")'));
  await waitFor('the default agent', () => app.script('return document.querySelectorAll("#agents-list .agent-item").length > 0'));
  await click(app, '#agents-list .agent-item');
  await waitFor('its details', () => app.script('return !!document.querySelector("#agent-details .agent-info")'));
  assert.equal(await app.script('return window.app.agentsManager.currentAgent?.id'), 'agent-1');
  await app.screenshot('controls-agents-open.png');
  await click(app, '#close-agents');
  await waitFor('the area closed', () => app.script('return document.getElementById("agents-area").classList.contains("hidden")'));
  assert.equal(await app.script('return window.app.agentsManager.currentAgent'), null);
  // The toolbar under it works again.
  await click(app, '#agents-btn');
  await waitFor('the area again', () => app.script('return !document.getElementById("agents-area").classList.contains("hidden")'));
  await click(app, '#close-agents');
  await waitFor('the area closed again', () => app.script('return document.getElementById("agents-area").classList.contains("hidden")'));
});

test('a layout whose binding finds no element, or markup naming no action, is reported, not passed over', async () => {
  // The page's own modules start in a frame of the app's origin on a layout without the agents area's
  // close button and with a control that names an action no area has.
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const parsed = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
      parsed.getElementById('close-agents').remove();
      const stray = parsed.createElement('button');
      stray.dataset.action = 'noSuchAction';
      parsed.body.append(stray);
      const frame = document.createElement('iframe');
      frame.id = 'broken-layout-frame';
      frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:99999';
      document.body.append(frame);
      const d = frame.contentDocument;
      frame.contentWindow.alert = () => {};
      for (const node of [...parsed.body.childNodes]) d.body.append(d.importNode(node, true));
      const s = d.createElement('script');
      s.type = 'module';
      s.src = '/js/main.js';
      d.head.append(s);
      done(true);
    })().catch((e) => done(String(e)));`);
  assert.equal(r, true);
  const reported = await waitFor('the report', () => app.script(`
    const d = document.getElementById('broken-layout-frame').contentDocument;
    return d.documentElement.dataset.ready === 'true' ? d.documentElement.dataset.deadControls : null;`), 60000);
  assert.match(reported, /#close-agents \(click\)/);
  assert.match(reported, /\[data-action="noSuchAction"\] \(click\)/);
  await app.script('document.getElementById("broken-layout-frame").remove()');
  // The window's own layout stays clean.
  assert.equal(await app.script('return document.documentElement.dataset.deadControls || ""'), '');
});
