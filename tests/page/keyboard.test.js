// The window driven by keyboard alone, through WebDriver's key actions: nothing hidden or covered takes
// a Tab stop; each full-window layer and dialog keeps the focus inside it, closes on Escape (the topmost
// one alone, and the composer only after asking when something was typed) and, closed so or by its ×,
// gives the focus back to the control that opened it; every control Tab reaches in a layer shows its
// ring, whatever was clicked before, and so does the open mail's frame (a click into it shows none);
// the drop-downs open, move and choose by keyboard; mailbox rows open with Enter and Space and folders
// fold by keyboard; the task board's tabs move with the arrows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import { answerConfirmation, answerDialog, click, countConfirmations, pageReady, reloadPage, waitFor, windowSize } from './page_support.js';
import { clickInFrame, message, ok, seedAccount, storedMail } from './mail_support.js';

const USER = 'piotr.zielinski@example.test';
let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'piotr_zielinski_example_test', email: USER });
  // A folder that is no mailbox of its own, above one that is.
  await ok(app, 'save_mailbox_to_db', { mailbox: { id: 'account-1-client', name: 'Projekty/Klient A', mailbox_type: 'inbox', account_id: 'account-1', enabled: true, created_at: '', updated_at: '' } });
  for (let n = 1; n <= 2; n++) {
    await ok(app, 'save_mail_to_db', { mail: storedMail(USER, n, {
      subject: `Umowa ${n}`, content: message({ to: USER, subject: `Umowa ${n}`, text: 'Proszę o podpis.' }) }) });
  }
  await reloadPage(app);
  await windowSize(app, 1280, 800);
});

after(async () => {
  if (app) await app.stop();
});

const keys = (...k) => app.driver.actions().sendKeys(...k).perform();
const withKey = (modifier, key) => app.driver.actions().keyDown(modifier).sendKeys(key).keyUp(modifier).perform();
const shiftTab = () => withKey(Key.SHIFT, Key.TAB);

// The focused element, named by its id, else its first class (and its text when it has one).
const focused = () => app.script(`const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  return e.id ? '#' + e.id : '.' + String(e.className).split(' ')[0] + (e.textContent.trim() ? ' "' + e.textContent.trim().slice(0, 30) + '"' : '');`);
const focusOn = (selector) => app.script('document.querySelector(arguments[0]).focus()', selector);
const shown = (id) => app.script('const e = document.getElementById(arguments[0]); return !!e && !e.closest(".hidden")', id);
const waitFocus = (what) => waitFor(`the focus on ${what}`, async () => (await focused()) === what);

// What is wrong with the focused element as a Tab stop: hidden, inert, a drop-down's native select, or
// covered where it is drawn.
const STOP_PROBLEM = `
  const e = document.activeElement;
  if (!e || e === document.body) return 'nothing focused';
  const name = e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + String(e.className).split(' ')[0];
  if (e.closest('.hidden, [inert]') || !e.getClientRects().length || getComputedStyle(e).visibility === 'hidden') return name + ' is hidden';
  if (e.classList.contains('vm-native-select')) return name + ' is a drop-down\\'s hidden select';
  const r = e.getBoundingClientRect();
  const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1), y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
  const top = document.elementFromPoint(x, y);
  if (!top || (top !== e && !e.contains(top) && !top.contains(e) && !(top.tagName === 'LABEL' && top.control === e))) return name + ' is covered by ' + (top ? top.tagName.toLowerCase() + '#' + top.id + '.' + String(top.className).split(' ')[0] : 'nothing');
  return '';`;

// The ring around the focused element: its style and width, and the contrast of its colour with what
// lies under it, the first opaque background from the element up (a ring drawn inside it) or from its
// parent up (a ring drawn outside).
const RING = `
  const opaque = (c) => { const m = /rgba?\\(([^)]*)\\)/.exec(c); const v = m ? m[1].split(/[\\s,\\/]+/).map(Number) : []; return v.length === 3 || v[3] === 1 ? v : null; };
  const lum = (v) => v.map((x) => { const s = x / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, x, i) => sum + x * [0.2126, 0.7152, 0.0722][i], 0);
  const e = document.activeElement;
  const cs = getComputedStyle(e);
  let under = null;
  for (let n = parseFloat(cs.outlineOffset) < 0 ? e : e.parentElement; n && !under; n = n.parentElement) under = opaque(getComputedStyle(n).backgroundColor);
  const ring = opaque(cs.outlineColor);
  const [hi, lo] = ring && under ? [lum(ring), lum(under)].sort((a, b) => b - a) : [0, 0];
  return { style: cs.outlineStyle, width: parseFloat(cs.outlineWidth), contrast: Math.round((hi + 0.05) / (lo + 0.05) * 100) / 100 };`;

// Tab from where the focus is, once round: the stops met in order and what was wrong with each.
async function tabRound(limit = 150) {
  const stops = [];
  const problems = [];
  for (let i = 0; i < limit; i++) {
    await keys(Key.TAB);
    const at = await focused();
    if (stops.length && at === stops[0]) return { stops, problems, wrapped: true };
    stops.push(at);
    const problem = await app.script(STOP_PROBLEM);
    if (problem) problems.push(problem);
  }
  return { stops, problems, wrapped: false };
}

async function openMail() {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 2'));
  await app.script('return window.app.selectMail(arguments[0])', `${USER}-inbox-1`);
  await waitFor('the open mail', () => app.script('return !!document.getElementById("forward-mail-btn") && !!document.querySelector(".mail-ai-custom-select")'));
}

test('nothing hidden or covered takes a Tab stop: the main window, the composer', async () => {
  await reloadPage(app);
  await openMail();
  await focusOn('#refresh-btn');
  const main = await tabRound();
  assert.deepEqual(main.problems, [], 'the main window');
  for (const id of ['#refresh-btn', '#compose-btn', '#mail-ai-agent-select-trigger', '#forward-mail-btn']) assert.ok(main.stops.includes(id), `${id} among ${main.stops}`);

  await focusOn('#compose-btn');
  await keys(Key.ENTER);
  await waitFocus('#to');
  const compose = await tabRound(80);
  assert.deepEqual(compose.problems, [], 'the composer');
  assert.ok(compose.wrapped, `Tab goes round inside the composer: ${compose.stops}`);
  assert.deepEqual(compose.stops.slice(-4), ['#close-compose', '#send-mail-btn', '#save-draft', '#to'], 'from its last stop Tab goes to its first');
  assert.ok(compose.stops.includes('#agent-select-trigger') && !compose.stops.includes('#agent-select'), 'the agent drop-down is one stop');
  await keys(Key.ESCAPE);
  await waitFocus('#compose-btn');
});

// Each layer: its toolbar button, the layer, and a control inside that Shift+Tab from the first stop
// must not leave for.
const LAYERS = [
  ['#agents-btn', 'agents-area'],
  ['#contacts-btn', 'contacts-area'],
  ['#accounts-settings-btn', 'accounts-settings-area'],
  ['#ai-settings-btn', 'ai-settings-area'],
  ['#compose-btn', 'compose-area'],
];

test('each layer opens by keyboard, keeps Tab and Shift+Tab inside, closes on Escape and gives the focus back', async () => {
  await reloadPage(app);
  for (const [button, id] of LAYERS) {
    await focusOn(button);
    await keys(Key.ENTER);
    await waitFor(`#${id} with the focus`, () => app.script('const l = document.getElementById(arguments[0]); return !l.classList.contains("hidden") && l.contains(document.activeElement)', id));
    const inside = () => app.script('return document.getElementById(arguments[0]).contains(document.activeElement)', id);
    for (let i = 0; i < 30; i++) {
      await (i % 3 === 2 ? shiftTab() : keys(Key.TAB));
      assert.ok(await inside(), `#${id}: the focus left it for ${await focused()}`);
    }
    assert.equal(await app.script('return document.getElementById("sidebar").inert && document.querySelector(".header-toolbar").inert'), true, `#${id} covers the window: what is under it is inert`);
    await keys(Key.ESCAPE);
    await waitFor(`#${id} closed`, async () => !(await shown(id)));
    await waitFocus(button);
    assert.equal(await app.script('return document.querySelectorAll("[inert]:not(.vm-native-select)").length'), 0, `#${id}: nothing stays inert`);
  }
});

// Each layer reached by mouse (or by the page's own call), ending on a click inside it: a button, a
// field, a heading.
const CLICKED = [
  ['the composer, its signature\'s Edit pressed', 'compose-area', ['#compose-btn', '#signature-edit-mode-btn'], ['#send-mail-btn', '#to']],
  ['an agent\'s form, a prompt folded', 'agents-area', ['#agents-btn', '#agents-list .agent-item[data-agent-id="agent-1"]', '#edit-agent-btn', '.prompt-toggle'],
    ['.prompt-toggle', '.btn "Delete"', '#agent-enabled', '#agent-role']],
  ['the agent\'s delete dialog, its text clicked', 'delete-agent-modal', ['#agents-btn', '#agents-list .agent-item[data-agent-id="agent-1"]',
    () => app.script('window.app.showDeleteAgentModal()'), '#agent-to-delete-name'], ['#cancel-delete-agent', '#confirm-delete-agent']],
  ['a new contact, its name field clicked', 'contacts-area', ['#contacts-btn', '#add-contact-btn', '#contact-name'], ['#contact-default-agent', '#cancel-edit-contact']],
  ['the contacts\' export menu, its heading clicked', 'import-menu', ['#contacts-btn', '#export-contacts-btn', '#import-menu-title'], ['#cancel-export-contacts']],
  ['a new account, its heading clicked', 'accounts-settings-area', ['#accounts-settings-btn', '#add-account-btn', '#account-form-container h3'],
    ['#account-email', '#close-accounts-settings']],
  ['the settings, the signature field clicked', 'ai-settings-area', ['#ai-settings-btn', '#signature-text'], ['#save-signature-btn', '#ai-provider-select']],
  ['the assistant\'s conversations, their heading clicked', 'ai-conversation-manager', [openMail, '#ai-assist-btn', '#ai-manage-conversations', '#ai-conversation-manager-title'],
    ['#ai-close-manager']],
];

test('every control Tab reaches inside a layer shows a ring of 2 px or more, 3:1 against what is under it, whatever was clicked before', async () => {
  for (const [what, id, clicks, met] of CLICKED) {
    await reloadPage(app);
    for (const step of clicks) {
      if (typeof step === 'function') {
        await step();
        continue;
      }
      await waitFor(`${step} shown (${what})`, () => app.script('const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0 && !e.closest("[inert]")', step));
      await click(app, step);
    }
    await waitFor(`#${id} open`, () => app.script('const l = document.getElementById(arguments[0]); return !!l && !l.closest(".hidden")', id));
    const faults = [];
    const stops = [];
    for (let i = 0; i < 80; i++) {
      await keys(Key.TAB);
      const at = await focused();
      if (stops[0] === at) break;
      stops.push(at);
      const ring = await app.script(RING);
      if (!(ring.style === 'solid' && ring.width >= 2 && ring.contrast >= 3)) faults.push(`${at}: ${JSON.stringify(ring)}`);
    }
    assert.ok(await app.script('return document.getElementById(arguments[0]).contains(document.activeElement)', id), `${what}: the focus stayed inside`);
    for (const stop of met) assert.ok(stops.some((s) => s.startsWith(stop)), `${what}: ${stop} among ${stops}`);
    assert.deepEqual(faults, [], what);
  }
});

test('the open mail\'s frame reached by Tab or Shift+Tab shows its ring, and none once the focus leaves it or after a click into it', async () => {
  await reloadPage(app);
  await openMail();
  const ringOf = async (how) => {
    assert.ok(await app.script('return document.activeElement === document.querySelector("#mail-preview-body iframe")'),
      `${how}: the frame holds the focus (${await focused()})`);
    return app.script(RING);
  };
  await focusOn('#mail-view-toggle');
  await keys(Key.TAB);
  const byTab = await ringOf('Tab');
  assert.ok(byTab.style === 'solid' && byTab.width >= 2 && byTab.contrast >= 3, `reached by Tab: ${JSON.stringify(byTab)}`);
  await keys(Key.TAB);
  assert.notEqual(await focused(), '.mail-body-frame', 'Tab leaves the frame');
  assert.equal(await app.script('return getComputedStyle(document.querySelector("#mail-preview-body iframe")).outlineStyle'), 'none', 'left: no ring');
  await shiftTab();
  assert.equal((await ringOf('Shift+Tab')).style, 'solid', 'reached by Shift+Tab');
  await focusOn('#mail-view-toggle');
  await clickInFrame(app, 20, 20);
  assert.equal((await ringOf('a click')).style, 'none', 'a click into the frame shows no ring');
});

test('a layer closed by its × gives the focus back to what opened it, opened and closed by mouse or by keyboard', async () => {
  await reloadPage(app);
  for (const [button, id] of LAYERS) {
    const close = `#close-${id.replace(/-area$/, '')}`;
    for (const way of ['mouse', 'keyboard']) {
      if (way === 'mouse') {
        await app.driver.findElement({ css: button }).click();
      } else {
        await focusOn(button);
        await keys(Key.ENTER);
      }
      await waitFor(`#${id} open (${way})`, () => shown(id));
      if (way === 'mouse') {
        await app.driver.findElement({ css: close }).click();
      } else {
        await focusOn(close);
        await keys(Key.ENTER);
      }
      await waitFor(`#${id} closed by ${close} (${way})`, async () => !(await shown(id)));
      await waitFocus(button);
    }
  }
});

test('the delete-agent dialog closes on Escape alone and gives the focus back; the next Escape closes the agents', async () => {
  await reloadPage(app);
  await focusOn('#agents-btn');
  await keys(Key.ENTER);
  // Opening the area draws its list again: a row of the list drawn at start-up is gone by then.
  await waitFor('the agents', () => shown('agents-area'));
  await waitFor('an agent row', () => app.script('return !!document.querySelector("#agents-list .agent-item[data-agent-id=\'agent-1\']")'));
  await click(app, '#agents-list .agent-item[data-agent-id="agent-1"]');
  await waitFor('the agent\'s delete button', () => app.script('return !!document.getElementById("delete-agent-btn")'));
  // The page opens the dialog itself (the agent's own delete button asks natively): from where the
  // focus stands, the agent's delete button.
  await focusOn('#delete-agent-btn');
  await app.script('window.app.showDeleteAgentModal()');
  await waitFocus('#cancel-delete-agent');
  await keys(Key.ESCAPE);
  await waitFor('the dialog closed', async () => !(await shown('delete-agent-modal')));
  await waitFocus('#delete-agent-btn');
  assert.equal(await shown('agents-area'), true, 'the agents stay');
  assert.ok((await ok(app, 'get_agents_from_db')).some((a) => a.id === 'agent-1'), 'the agent is kept');
  await keys(Key.ESCAPE);
  await waitFor('the agents closed', async () => !(await shown('agents-area')));
  await waitFocus('#agents-btn');
});

test('a layer that draws its list again while a row of it holds the focus keeps the focus inside', async () => {
  await reloadPage(app);
  await focusOn('#agents-btn');
  await keys(Key.ENTER);
  await waitFor('an agent row', () => app.script('return !!document.querySelector("#agents-list .agent-item")'));
  await focusOn('#agents-list .agent-item');
  await waitFor('the focus on a row', () => app.script('return !!document.activeElement?.matches(".agent-item")'));
  // The list arrives from the store a moment after the area opens and replaces its rows.
  await app.script('window.app.agentsManager.renderAgentsList()');
  await waitFor('the focus back in the layer', () => app.script('return document.getElementById("agents-area").contains(document.activeElement)'));
  await keys(Key.TAB);
  assert.equal(await app.script('return document.getElementById("agents-area").contains(document.activeElement)'), true, `Tab went to ${await focused()}`);
  await keys(Key.ESCAPE);
  await waitFocus('#agents-btn');
});

test('Escape closes the topmost alone: a dialog over the composer, then the composer, which asks first when something was typed', async () => {
  await reloadPage(app);
  await focusOn('#compose-btn');
  await keys(Key.ENTER);
  await waitFocus('#to');
  await waitFor('the agents', () => app.script('return document.getElementById("agent-select").options.length > 1'));

  // The agent's drop-down: Enter opens it, the arrows move, Enter chooses; Escape closes it alone.
  await focusOn('#agent-select-trigger');
  await keys(Key.ENTER);
  await waitFor('the agent menu', () => app.script('return document.getElementById("agent-select-trigger").getAttribute("aria-expanded") === "true"'));
  await keys(Key.ARROW_DOWN);
  assert.equal(await focused(), '.vm-custom-select-option "Asystent Email"');
  await keys(Key.ENTER);
  await waitFocus('#agent-select-trigger');
  assert.equal(await app.script('return document.getElementById("agent-select").value'), 'agent-1');
  await waitFor('the prompts', () => app.script('return !document.getElementById("prompt-select-trigger").disabled'));
  // The prompt's: Space and Alt+ArrowDown open it, End moves to the last, Escape closes it and not the composer.
  await keys(Key.TAB);
  await waitFocus('#prompt-select-trigger');
  await keys(Key.SPACE);
  await waitFor('the prompt menu', () => app.script('return document.getElementById("prompt-select-trigger").getAttribute("aria-expanded") === "true"'));
  await keys(Key.ESCAPE);
  await waitFocus('#prompt-select-trigger');
  assert.equal(await shown('compose-area'), true, 'Escape closed the menu alone');
  await withKey(Key.ALT, Key.ARROW_DOWN);
  await keys(Key.END, Key.ENTER);
  await waitFor('the prompt chosen', () => app.script('return document.getElementById("prompt-select").value === "0" && !document.getElementById("delete-prompt-btn").disabled'));

  // The delete dialog over the composer: its Cancel takes the focus, Tab stays in it, Escape closes it
  // alone and the focus is back on the button that opened it.
  await focusOn('#delete-prompt-btn');
  await keys(Key.ENTER);
  await waitFocus('#cancel-delete-prompt');
  for (let i = 0; i < 5; i++) {
    await keys(Key.TAB);
    assert.ok(await app.script('return document.getElementById("delete-prompt-modal").contains(document.activeElement)'), `the dialog kept the focus: ${await focused()}`);
  }
  await keys(Key.ESCAPE);
  await waitFor('the dialog closed', async () => !(await shown('delete-prompt-modal')));
  await waitFocus('#delete-prompt-btn');
  assert.equal(await shown('compose-area'), true, 'the composer stays');

  // Something typed: Escape asks; No keeps it all, Yes closes.
  await countConfirmations(app);
  await focusOn('#subject');
  await keys('Oferta');
  await keys(Key.ESCAPE);
  await answerConfirmation(app, false);
  assert.equal(await shown('compose-area'), true, 'No keeps the composer');
  assert.equal(await app.script('return document.getElementById("subject").value'), 'Oferta');
  await keys(Key.ESCAPE);
  await answerDialog(app, true);
  await waitFor('the composer closed', async () => !(await shown('compose-area')));
  await waitFocus('#compose-btn');
});

test('the assistant\'s conversation manager, the contacts\' export menu and the forward box close on Escape and give the focus back', async () => {
  await reloadPage(app);
  await openMail();
  await focusOn('#ai-assist-btn');
  await keys(Key.ENTER);
  await waitFor('the assistant', () => shown('ai-assistant'));
  await focusOn('#ai-manage-conversations');
  await keys(Key.ENTER);
  await waitFor('the manager with the focus', () => app.script('return document.getElementById("ai-conversation-manager").contains(document.activeElement)'));
  await keys(Key.ESCAPE);
  await waitFor('the manager closed', async () => !(await shown('ai-conversation-manager')));
  await waitFocus('#ai-manage-conversations');
  assert.equal(await shown('ai-assistant'), true, 'the panel stays');

  await focusOn('#forward-mail-btn');
  await keys(Key.ENTER);
  await waitFocus('#forward-to-input');
  await keys(Key.TAB);
  await waitFocus('#forward-confirm-btn');
  await keys(Key.ESCAPE);
  await waitFor('the forward box closed', async () => !(await shown('forward-popover')));
  await waitFocus('#forward-mail-btn');

  await focusOn('#contacts-btn');
  await keys(Key.ENTER);
  await waitFor('the contacts', () => shown('contacts-area'));
  await focusOn('#export-contacts-btn');
  await keys(Key.ENTER);
  await waitFor('the export menu with the focus', () => app.script('const m = document.getElementById("import-menu"); return !!m && m.contains(document.activeElement)'));
  await keys(Key.ESCAPE);
  await waitFor('the export menu closed', () => app.script('return !document.getElementById("import-menu")'));
  await waitFocus('#export-contacts-btn');
  assert.equal(await shown('contacts-area'), true, 'the contacts stay');
  await keys(Key.ESCAPE);
  await waitFocus('#contacts-btn');
});

test('mailbox rows open with Enter and Space; a folder folds and unfolds by keyboard; the arrows move between rows', async () => {
  await reloadPage(app);
  const row = (id) => `.mailbox-item[data-mailbox-id="${id}"]`;
  const focusedRow = () => app.script('const e = document.activeElement; return e.dataset.mailboxId || (e.classList.contains("mailbox-tree-folder") ? "folder " + e.textContent.trim() : "")');
  await focusOn(row('account-1-sent'));
  await keys(Key.ENTER);
  await waitFor('Sent open', () => app.script('return window.app.currentMailbox === "account-1-sent"'));
  await focusOn(row('account-1-inbox'));
  await keys(Key.SPACE);
  await waitFor('Inbox open', () => app.script('return window.app.currentMailbox === "account-1-inbox" && document.querySelectorAll("#mail-list .mail-item").length === 2'));

  const client = () => app.script('return Boolean(document.querySelector(arguments[0]))', row('account-1-client'));
  assert.equal(await client(), true, 'the folder starts unfolded');
  await focusOn('.mailbox-tree-folder');
  assert.equal(await app.script('return document.activeElement.getAttribute("aria-expanded")'), 'true');
  await keys(Key.ENTER);
  await waitFor('the folder folded', async () => !(await client()));
  assert.equal(await focusedRow(), 'folder ▶Projekty', 'the folder keeps the focus when the tree is drawn again');
  assert.equal(await app.script('return document.activeElement.getAttribute("aria-expanded")'), 'false');
  await keys(Key.ARROW_RIGHT);
  await waitFor('the folder unfolded', client);
  await keys(Key.ARROW_DOWN);
  assert.equal(await focusedRow(), 'account-1-client');
  await keys(Key.ARROW_LEFT);
  assert.equal(await focusedRow(), 'folder ▼Projekty', 'ArrowLeft moves from a child to its folder');
  await keys(Key.HOME);
  assert.equal(await focusedRow(), 'account-1-inbox');
  await keys(Key.END);
  const last = await focusedRow();
  assert.equal(last, await app.script('return [...document.querySelectorAll("#mailbox-list .mailbox-item")].at(-1).dataset.mailboxId'));
  await keys(Key.ENTER);
  await waitFor('the last mailbox open', async () => (await app.script('return window.app.currentMailbox')) === last);
});

test('the task board\'s tabs: one Tab stop, the arrows choose the tab', async () => {
  await reloadPage(app);
  await focusOn('#taskboard-btn');
  await keys(Key.ENTER);
  await waitFor('the task board', () => shown('taskboard-panel'));
  await focusOn('#close-taskboard');
  await keys(Key.TAB);
  await waitFocus('#taskboard-tab-all');
  const state = () => app.script(`return [...document.querySelectorAll('#taskboard-tabs [role="tab"]')].map((t) =>
    [t.id, t.getAttribute('aria-selected'), t.tabIndex, t.classList.contains('is-active')]).concat([[window.app.taskboardActiveTab,
    document.getElementById('taskboard-list').getAttribute('aria-labelledby')]])`);
  for (const [key, tab] of [[Key.ARROW_RIGHT, 'open'], [Key.END, 'done'], [Key.ARROW_RIGHT, 'all'], [Key.ARROW_LEFT, 'done'], [Key.HOME, 'all']]) {
    await keys(key);
    await waitFocus(`#taskboard-tab-${tab}`);
    assert.deepEqual(await state(), [...['all', 'open', 'done'].map((t) => [`taskboard-tab-${t}`, String(t === tab), t === tab ? 0 : -1, t === tab]),
      [tab, `taskboard-tab-${tab}`]], tab);
  }
  await keys(Key.TAB);
  assert.notEqual((await focused()).slice(0, 15), '#taskboard-tab-', 'the tabs are one stop');
});
