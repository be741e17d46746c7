// The page's frame in the real window: the layout, the look, the languages, start-up without a bridge,
// notifications and the two back-end events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { notification, pageReady, setField, sleep, waitFor, waitForNotification } from './page_support.js';

let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
});

const REGIONS = ['app', 'sidebar', 'mailbox-list', 'sidebar-accounts-list', 'main-content', 'mail-area', 'mail-list',
  'mail-filter-input', 'mail-preview', 'language-select', 'background-fetch-notification',
  'perfect-sync-progress', 'ai-classify-progress'];
const HIDDEN = ['ai-assistant', 'ai-conversation-manager', 'taskboard-panel', 'calendar-panel', 'files-panel',
  'compose-area', 'agents-area', 'contacts-area', 'accounts-settings-area', 'account-form-container',
  'ai-settings-area', 'delete-prompt-modal', 'delete-agent-modal', 'new-prompt-input', 'context-messages-section',
  'compose-signature-preview', 'accounts-list', 'accounts-list-header', 'account-database-group'];

test('every region, panel and dialog is in the page from the start; the panels and layers start hidden', async () => {
  const state = await app.script(`
    const ids = arguments[0], hidden = arguments[1];
    return { missing: [...ids, ...hidden].filter((id) => !document.getElementById(id)),
             shown: hidden.filter((id) => document.getElementById(id) && !document.getElementById(id).classList.contains('hidden')),
             notDisplayed: hidden.filter((id) => document.getElementById(id) && getComputedStyle(document.getElementById(id)).display !== 'none'),
             testButtons: ['test-read-btn', 'clear-db-btn', 'classify-emails-btn'].map((id) => getComputedStyle(document.getElementById(id)).display),
             title: document.title, lang: document.documentElement.lang };`, REGIONS, HIDDEN);
  assert.deepEqual(state.missing, []);
  assert.deepEqual(state.shown, []);
  assert.deepEqual(state.notDisplayed, []);
  assert.deepEqual(state.testButtons, ['none', 'none', 'none']);
  assert.equal(state.title, 'Velmora - AI Mail Agent');
  assert.equal(state.lang, 'en');
});

test('no element carries an inline handler, and generated markup names its action instead', async () => {
  const inline = await app.script(`
    return [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on')))
      .map((e) => e.id || e.tagName);`);
  assert.deepEqual(inline, []);
  // A name that no area declared does not run, whatever the markup says.
  const ran = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__called = false;
    window.app.__notAnAction = () => { window.__called = true; };
    const b = document.createElement('button');
    b.dataset.action = '__notAnAction';
    document.body.append(b);
    b.click();
    setTimeout(() => { b.remove(); done(window.__called); }, 100);`);
  assert.equal(ran, false);
});

test('a new user: no databases, no mailboxes, a warning instead of an error', async () => {
  await waitFor('the sidebar', async () => (await app.text('#sidebar-accounts-list')) === 'No databases');
  assert.equal(await app.text('#mailbox-list'), 'No mailboxes');
  assert.equal(await app.text('#mail-preview'), 'Select a mail to view');
  assert.deepEqual(await app.script('return window.app.configManager.getConfig()'), { accounts: [], mailboxes: [] });
  await app.screenshot('page-first-start.png');
});

test('the language: Polish and back, kept across a restart, the rewriting of messages only in English', async () => {
  await setField(app, 'language-select', 'pl');
  await waitFor('Polish labels', async () => (await app.text('#compose-btn span')) === 'Napisz');
  assert.equal(await app.text('.sidebar-section-title'), 'Bazy danych');
  assert.equal(await app.script('return document.documentElement.lang'), 'pl');
  assert.equal(await app.script('return localStorage.getItem("velmora_language")'), 'pl');
  assert.equal(await app.script('return document.getElementById("refresh-btn").title'), 'Pobierz wiadomości');
  // Polish mode rewrites nothing.
  await app.script('window.app.showNotification("error", "Błąd klasyfikacji", "Błąd: nic")');
  assert.deepEqual(await notification(app), { kind: 'error', title: 'Błąd klasyfikacji', message: 'Błąd: nic' });
  await app.screenshot('page-polish.png');

  await app.restart();
  await pageReady(app);
  assert.equal(await app.text('#compose-btn span'), 'Napisz');
  assert.equal(await app.script('return document.getElementById("language-select").value'), 'pl');

  await setField(app, 'language-select', 'en');
  await waitFor('English labels', async () => (await app.text('#compose-btn span')) === 'Compose');
  assert.equal(await app.script('return localStorage.getItem("velmora_language")'), 'en');
  await app.script('window.app.showNotification("error", "Błąd klasyfikacji", "Błąd synchronizacji")');
  assert.deepEqual(await notification(app), { kind: 'error', title: 'Classification error', message: 'Synchronization error' });
});

test('English rewriting changes what scripts wrote, never data, form values or mail content', async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const { verbatim } = await import('/js/core/messages.js');
      const box = document.createElement('div');
      box.id = 'rewrite-probe';
      box.innerHTML = '<p class="phrase">Błąd synchronizacji</p>' +
        '<div class="mail-body"><p>Błąd w fakturze</p></div>' +
        '<div data-verbatim><span>Hasło do sejfu</span></div>' +
        '<input type="text" value="Hasło"><button title="Anuluj">Anuluj</button>';
      document.getElementById('mail-preview').append(box);
      await new Promise((r) => setTimeout(r, 100));
      window.app.showNotification('info', 'Mail otwarty', ['Otwarto mail: ', verbatim('Błąd w fakturze nr 7')]);
      const out = {
        phrase: box.querySelector('.phrase').textContent,
        mail: box.querySelector('.mail-body p').textContent,
        data: box.querySelector('[data-verbatim] span').textContent,
        field: box.querySelector('input').value,
        button: [box.querySelector('button').textContent, box.querySelector('button').title],
        note: [document.querySelector('.notification-title').textContent, document.querySelector('.notification-message').textContent],
      };
      box.remove();
      done(out);
    })().catch((e) => done(String(e)));`);
  assert.deepEqual(r, {
    phrase: 'Synchronization error',
    mail: 'Błąd w fakturze',
    data: 'Hasło do sejfu',
    field: 'Hasło',
    button: ['Cancel', 'Cancel'],
    note: ['Mail opened', 'Opened mail: Błąd w fakturze nr 7'],
  });
});

test('one notification at a time, its text inserted as text', async () => {
  await app.script('window.app.showNotification("success", "First", "one", 0)');
  await app.script('window.app.showNotification("error", "<b>Second</b>", "<img src=x id=injected>", 0)');
  const r = await app.script(`
    return { count: document.querySelectorAll('.notification').length, injected: Boolean(document.getElementById('injected')),
             title: document.querySelector('.notification-title').textContent, icon: document.querySelector('.notification-icon').textContent };`);
  assert.deepEqual(r, { count: 1, injected: false, title: '<b>Second</b>', icon: '❌' });
  await waitFor('the slide-in', () => app.script('return document.querySelector(".notification").classList.contains("show")'));
  await app.script('document.querySelector(".notification-close").click()');
  assert.equal(await app.script('return document.querySelectorAll(".notification").length'), 0);
});

test('new mail from the background: three events, three notices, one refresh with the sum', async () => {
  await app.script(`
    window.__refreshes = [];
    const original = window.app.applyBackgroundFetchRefresh.bind(window.app);
    window.app.applyBackgroundFetchRefresh = (n) => { window.__refreshes.push(n); return original(n); };`);
  for (const n of [1, 2, 3]) {
    await app.invoke('plugin:test|emit', { event: 'background-fetch-complete', payload: { fetched: 20, new: n } });
    await sleep(100);
  }
  await waitFor('the refresh', () => app.script('return window.__refreshes.length > 0'));
  await sleep(600);
  assert.deepEqual(await app.script('return window.__refreshes'), [6]);
  assert.equal(await app.text('#background-fetch-count'), '3');
  assert.equal(await app.script('return document.getElementById("background-fetch-notification").classList.contains("hidden")'), false);
  assert.match(await app.text('#background-fetch-notification'), /Fetched\s*3\s*new messages/);
  // Nothing new: no notice, no refresh.
  await app.script('document.getElementById("background-fetch-notification").classList.add("hidden")');
  await app.invoke('plugin:test|emit', { event: 'background-fetch-complete', payload: { fetched: 20, new: 0 } });
  await app.invoke('plugin:test|emit', { event: 'background-fetch-complete', payload: { fetched: 20 } });
  await sleep(800);
  assert.deepEqual(await app.script('return window.__refreshes'), [6]);
  assert.equal(await app.script('return document.getElementById("background-fetch-notification").classList.contains("hidden")'), true);
});

test('the progress of AI classification fills its panel', async () => {
  await app.invoke('plugin:test|emit', { event: 'ai-classify-progress', payload: { current: 2, total: 5, phase: '', classified: 1, errors: 'x', done: false } });
  await waitFor('the panel', () => app.script('return !document.getElementById("ai-classify-progress").classList.contains("hidden")'));
  const r = await app.script(`return [document.getElementById('ai-classify-title').textContent, document.getElementById('ai-classify-count').textContent,
    document.getElementById('ai-classify-bar').getAttribute('aria-valuenow'), document.getElementById('ai-classify-detail').textContent]`);
  assert.deepEqual(r, ['AI classification', '2/5', '40', 'Saved: 1, Errors: 0']);
  await app.invoke('plugin:test|emit', { event: 'ai-classify-progress', payload: { current: 1, total: 0 } });
  await waitFor('the full bar', async () => (await app.script('return document.getElementById("ai-classify-bar").getAttribute("aria-valuenow")')) === '100');
  await app.screenshot('page-progress.png');
  await app.script('window.app.hideAIClassifyProgress()');
});

test('without a bridge the page starts on an empty configuration and does not fail', async () => {
  // A frame of the app's own origin gets no bridge from the shell: the page's modules run there alone.
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const html = await (await fetch('/index.html')).text();
      const parsed = new DOMParser().parseFromString(html, 'text/html');
      const frame = document.createElement('iframe');
      frame.id = 'no-bridge-frame';
      frame.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;border:0;z-index:99999;background:#000';
      document.body.append(frame);
      const w = frame.contentWindow, d = frame.contentDocument;
      w.__alerts = [];
      w.alert = (m) => w.__alerts.push(String(m));
      const css = d.createElement('link');
      css.rel = 'stylesheet';
      css.href = '/css/style.css';
      d.head.append(css);
      for (const node of [...parsed.body.childNodes]) d.body.append(d.importNode(node, true));
      const s = d.createElement('script');
      s.type = 'module';
      s.src = '/js/main.js';
      d.head.append(s);
      done({ bridge: typeof w.velmora });
    })().catch((e) => done({ error: String(e) }));`);
  assert.deepEqual(r, { bridge: 'undefined' });
  const state = await waitFor('start-up in the frame', () => app.script(`
    const w = document.getElementById('no-bridge-frame').contentWindow;
    if (w.document.documentElement.dataset.ready !== 'true') return null;
    return { config: w.app.configManager.getConfig(), saved: w.app.mailAgent.savedMails.length, user: w.app.currentUserId,
             alerts: w.__alerts, tree: w.document.getElementById('mailbox-list').textContent,
             databases: w.document.getElementById('sidebar-accounts-list').textContent };`), 60000);
  assert.deepEqual(state, {
    config: { accounts: [], mailboxes: [] }, saved: 0, user: null, alerts: [], tree: 'No mailboxes', databases: 'Database loading error',
  });
  await app.screenshot('page-no-bridge.png');
  await app.script('document.getElementById("no-bridge-frame").remove()');
});
