// Every pop-up of the window stays inside it, whole and uncovered, at 1280 x 800 and at 1600 x 1000:
// the forward box (beside a side panel too; typing into it scrolls nothing sideways), the preview's and the composer's agent and prompt menus
// (their options readable, not cut), the recipient suggestions, the conversation manager, the delete
// dialog, the contacts' export menu and the notification. Each box is measured against the window, and
// each of its corners must show the pop-up itself (nothing cuts or covers it there).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, setField, settled, waitFor, windowSize } from './page_support.js';
import { message, ok, seedAccount, storedMail } from './mail_support.js';

const USER = 'ewa.wisniewska@example.test';
let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'ewa_wisniewska_example_test', email: USER });
  await ok(app, 'save_mail_to_db', { mail: storedMail(USER, 1, {
    subject: 'Harmonogram wdrożenia systemu rozliczeń w oddziałach regionalnych', from_email: 'k.nowak@przedsiebiorstwo.example.test',
    content: message({ to: USER, subject: 'Harmonogram', text: 'W załączeniu harmonogram.' }) }) });
  // Beside the default agent the store seeds at the first load, one whose name is longer than the
  // preview's drop-down is wide.
  await reloadPage(app);
  await ok(app, 'save_agent_to_db', { agent: { id: 'agent-2', name: 'Asystent do korespondencji z klientami biznesowymi', description: '', role: 'Asystent',
    enabled: true, created_at: '', updated_at: '' } });
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

// The pop-up's box, and what is wrong with it: outside the window, a corner cut or covered, an option
// whose text is cut without its whole text as title.
const MEASURE = `
  const e = document.querySelector(arguments[0]);
  if (!e || !e.getClientRects().length) return { missing: true };
  const r = e.getBoundingClientRect();
  const box = [r.left, r.top, r.right, r.bottom].map(Math.round);
  const problems = [];
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) problems.push('outside the window');
  // Inside a rounded corner's curve.
  const d = 3 + 0.3 * (parseFloat(getComputedStyle(e).borderTopLeftRadius) || 0);
  for (const [x, y] of [[r.left + d, r.top + d], [r.right - d, r.top + d], [r.left + d, r.bottom - d], [r.right - d, r.bottom - d]]) {
    const at = document.elementFromPoint(x, y);
    if (!at || !(e === at || e.contains(at))) problems.push('corner ' + Math.round(x) + ',' + Math.round(y) + ' shows ' + (at ? at.tagName.toLowerCase() + '.' + String(at.className).split(' ')[0] : 'nothing'));
  }
  for (const o of e.querySelectorAll('.vm-custom-select-option')) {
    if (o.scrollWidth > o.clientWidth + 1 && o.title.trim() !== o.textContent.trim()) problems.push('option cut: ' + o.textContent.trim());
  }
  const cut = [...e.querySelectorAll('.vm-custom-select-option')].filter((o) => o.scrollWidth > o.clientWidth + 1).map((o) => o.textContent.trim());
  return { box, window: [innerWidth, innerHeight], problems, cut };`;

// A notification stands in front of every layer for its few seconds (the notification is measured
// itself): it is closed before anything else is measured.
async function measure(t, name, selector, size) {
  if (!selector.startsWith('.notification')) await app.script('for (const b of document.querySelectorAll(".notification-close")) b.click()');
  // Measured where it comes to rest: a box sliding or fading in is not yet where it stays.
  await settled(app);
  const m = await app.script(MEASURE, selector);
  assert.ok(!m.missing, `${size} ${name}: not shown`);
  t.diagnostic(`${size} ${name}: ${m.box.join(', ')} (left, top, right, bottom) in ${m.window.join(' x ')}${m.cut.length ? `, cut with title: ${m.cut.join('; ')}` : ''}`);
  assert.deepEqual(m.problems, [], `${size} ${name} at ${m.box}`);
  return m;
}

// The forward box opened and an address typed into it: nothing in the window scrolls sideways (a box
// that sticks out of its pane lets the pane follow the caret), the field's own text aside.
async function forwardWithoutSidewaysScroll(name, size) {
  await click(app, '#forward-mail-btn');
  await app.driver.findElement({ id: 'forward-to-input' }).sendKeys('jan.kowalski-wisniewski@przedsiebiorstwo.example.test');
  const scrolled = await app.script(`return [document.scrollingElement, ...document.querySelectorAll('body *')]
    .filter((e) => e && e.id !== 'forward-to-input' && e.scrollLeft !== 0).map((e) => (e.id || e.className) + ': ' + e.scrollLeft)`);
  assert.deepEqual(scrolled, [], `${size} ${name}: scrolled sideways`);
}

const visibleId = (id) => app.script('const e = document.getElementById(arguments[0]); return !!e && !e.closest(".hidden")', id);
const trigger = (id) => `.vm-custom-select:has(> #${id}) > .vm-custom-select-trigger`;
const menu = (id) => `.vm-custom-select:has(> #${id}) > .vm-custom-select-menu`;

async function openMail() {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 1'));
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-1"]`);
  await waitFor('the open mail', () => app.script('return !!document.getElementById("forward-mail-btn") && !!document.querySelector(".mail-ai-custom-select")'));
}

async function walk(t, width, height) {
  const size = `${width}x${height}`;
  await reloadPage(app);
  await windowSize(app, width, height);
  await measure(t, 'notification', '.notification.show', size);
  await openMail();

  await forwardWithoutSidewaysScroll('forward box', size);
  await measure(t, 'forward box', '#forward-popover', size);
  await click(app, '#forward-cancel-btn');
  await click(app, trigger('mail-ai-agent-select'));
  await measure(t, 'preview agent menu', menu('mail-ai-agent-select'), size);
  await click(app, `${menu('mail-ai-agent-select')} .vm-custom-select-option[data-value="agent-1"]`);
  await waitFor('the preview\'s prompts', () => app.script('return !document.getElementById("mail-ai-prompt-select").disabled'));
  await click(app, trigger('mail-ai-prompt-select'));
  await measure(t, 'preview prompt menu', menu('mail-ai-prompt-select'), size);
  await click(app, trigger('mail-ai-prompt-select'));
  await app.screenshot(`popups-${size}-mail.png`);

  // Beside the assistant the preview is narrow.
  await click(app, '#ai-assist-btn');
  await waitFor('the assistant', () => app.script('return document.querySelectorAll("#ai-assistant-tabs .ai-conversation-tab").length > 0'));
  await forwardWithoutSidewaysScroll('forward box beside the assistant', size);
  await measure(t, 'forward box beside the assistant', '#forward-popover', size);
  await click(app, '#forward-cancel-btn');
  await click(app, trigger('mail-ai-agent-select'));
  await measure(t, 'preview agent menu beside the assistant', menu('mail-ai-agent-select'), size);
  await app.screenshot(`popups-${size}-assistant.png`);
  await click(app, trigger('mail-ai-agent-select'));
  await click(app, '#ai-manage-conversations');
  await waitFor('the conversations', () => app.script('return document.querySelectorAll("#ai-all-conversations .ai-conversation-manager-item").length > 0'));
  await measure(t, 'conversation manager', '.ai-conversation-manager-dialog', size);
  await click(app, '#ai-close-manager');
  await click(app, '#close-ai-assistant');

  await click(app, '#compose-btn');
  await waitFor('the composer', () => app.script('return document.getElementById("agent-select").options.length > 2'));
  await click(app, trigger('agent-select'));
  await measure(t, 'compose agent menu', menu('agent-select'), size);
  await click(app, `${menu('agent-select')} .vm-custom-select-option[data-value="agent-1"]`);
  await waitFor('the prompts', () => app.script('return !document.getElementById("prompt-select").disabled'));
  await click(app, trigger('prompt-select'));
  await measure(t, 'compose prompt menu', menu('prompt-select'), size);
  await click(app, `${menu('prompt-select')} .vm-custom-select-option[data-value="0"]`);
  await click(app, '#delete-prompt-btn');
  await waitFor('the delete dialog', () => visibleId('delete-prompt-modal'));
  await measure(t, 'delete prompt dialog', '#delete-prompt-modal .modal-content', size);
  await click(app, '#cancel-delete-prompt');
  await setField(app, 'to', 'an');
  await waitFor('the suggestions', () => app.script('return document.querySelectorAll("#contact-suggestions .suggestion-item").length > 0'));
  await measure(t, 'recipient suggestions', '#contact-suggestions', size);
  await app.screenshot(`popups-${size}-compose.png`);
  await setField(app, 'to', '');
  await click(app, '#close-compose');

  await click(app, '#contacts-btn');
  await waitFor('the contacts', () => visibleId('contacts-area'));
  await click(app, '#export-contacts-btn');
  await measure(t, 'contacts export menu', '.import-menu-content', size);
  await click(app, '#cancel-export-contacts');
  await click(app, '#close-contacts');
}

test('at 1280 x 800 every pop-up is inside the window, whole and uncovered', async (t) => {
  await walk(t, 1280, 800);
});

test('at 1600 x 1000 every pop-up is inside the window, whole and uncovered', async (t) => {
  await walk(t, 1600, 1000);
});
