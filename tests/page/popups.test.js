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
  // A newsletter laid out 600 px wide, with a file whose name and type are long.
  await ok(app, 'save_mail_to_db', { mail: storedMail(USER, 2, {
    subject: 'Newsletter marcowy: nowości, promocje i zaproszenie na targi', from_email: 'Sklep Biurowy <newsletter@sklep-biurowy.example.test>',
    content: message({ to: USER, subject: 'Newsletter', parts: [
      { type: 'text/html; charset=utf-8', body: `<table width="600" style="width:600px" cellpadding="0" cellspacing="0"><tr><td style="padding:20px">
        <h1>Nowości w marcu</h1><p>${'Zapraszamy na targi wyposażenia biur. '.repeat(30)}</p></td></tr></table>` },
      { type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document; name="Zaproszenie_na_targi_wyposazenia_biur_2024.docx"',
        headers: { 'Content-Disposition': 'attachment; filename="Zaproszenie_na_targi_wyposazenia_biur_2024.docx"', 'Content-Transfer-Encoding': 'base64' },
        body: 'UEsDBAo=' }] }) }) });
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

// What cuts or covers an element: outside the window, or a corner (inside a rounded corner's curve)
// that shows something else.
const CUT_OR_COVERED = `function cutOrCovered(e) {
  const r = e.getBoundingClientRect();
  const problems = [];
  if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) problems.push('outside the window');
  const d = 3 + 0.3 * Math.min(parseFloat(getComputedStyle(e).borderTopLeftRadius) || 0, r.width / 2, r.height / 2);
  for (const [x, y] of [[r.left + d, r.top + d], [r.right - d, r.top + d], [r.left + d, r.bottom - d], [r.right - d, r.bottom - d]]) {
    const at = document.elementFromPoint(x, y);
    if (!at || !(e === at || e.contains(at))) problems.push('corner ' + Math.round(x) + ',' + Math.round(y) + ' shows ' + (at ? at.tagName.toLowerCase() + '.' + String(at.className).split(' ')[0] : 'nothing'));
  }
  return problems;
}`;

// The pop-up's box, and what is wrong with it: outside the window, a corner cut or covered, an option
// whose text is cut without its whole text as title.
const MEASURE = `${CUT_OR_COVERED}
  const e = document.querySelector(arguments[0]);
  if (!e || !e.getClientRects().length) return { missing: true };
  const r = e.getBoundingClientRect();
  const box = [r.left, r.top, r.right, r.bottom].map(Math.round);
  const problems = cutOrCovered(e);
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

async function openMail(n = 1) {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 2'));
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-${n}"]`);
  await waitFor('the open mail', () => app.script('return window.app.currentMail?.id === arguments[0] && !!document.getElementById("forward-mail-btn") && !!document.querySelector(".mail-ai-custom-select")',
    `${USER}-inbox-${n}`));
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

// Each control of the open mail's header and of its attachment row, brought into view in the pane
// (which scrolls), and what cuts or covers it: the pane's edge or scroll bar, a text that does not fit,
// the pane scrolled sideways to show it. And how much of the pane's height the mail itself has with the
// pane at its top.
const MAIL_CONTROLS = `${CUT_OR_COVERED}
  const pane = document.getElementById('mail-preview');
  const selectors = ['.mail-status-badge', '.mail-preview-actions .btn', '.mail-preview-ai-row .vm-custom-select-trigger', '.mail-preview-ai-row > .btn',
    '.mail-view-switch', '.mail-attachment-item', '.mail-attachment-item .attachment-filename', '.mail-attachment-item .attachment-type',
    '.mail-attachment-item .attachment-download'];
  const problems = [];
  const name = (e) => (e.id ? '#' + e.id : '.' + String(e.className).split(' ').pop()) + ' "' + e.textContent.trim().slice(0, 30) + '"';
  for (const sel of selectors) {
    const found = [...document.querySelectorAll('#mail-preview ' + sel)].filter((e) => e.getClientRects().length && !e.closest('.hidden'));
    if (!found.length) problems.push(sel + ': none shown');
    for (const e of found) {
      e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const p = pane.getBoundingClientRect();
      const left = p.left + pane.clientLeft;
      const r = e.getBoundingClientRect();
      const own = [];
      if (r.left < left - 0.5 || r.right > left + pane.clientWidth + 0.5) own.push('beyond the pane ' + Math.round(left) + '..' + Math.round(left + pane.clientWidth) + ': ' + Math.round(r.left) + '..' + Math.round(r.right));
      if (e.scrollWidth > e.clientWidth + 1) own.push('text cut');
      own.push(...cutOrCovered(e));
      const sideways = [pane, ...pane.querySelectorAll('*')].filter((x) => x.scrollLeft !== 0);
      if (sideways.length) own.push('scrolled sideways: ' + sideways.map((x) => x.id || x.className).join(', '));
      if (own.length) problems.push(name(e) + ': ' + own.join('; '));
    }
  }
  pane.scrollTop = 0;
  const b = document.getElementById('mail-preview-body').getBoundingClientRect();
  const p = pane.getBoundingClientRect();
  const header = pane.querySelector('.mail-preview-header').getBoundingClientRect();
  return { problems, body: Math.round(Math.min(b.bottom, p.bottom) - b.top), header: Math.round(header.height), pane: pane.clientHeight };`;

// The width the mail has in its frame, and the width it takes.
async function frameWidths() {
  await app.driver.switchTo().frame(await app.driver.findElement({ css: '#mail-preview-body iframe' }));
  try {
    return await app.driver.executeScript('return [document.documentElement.clientWidth, document.documentElement.scrollWidth]');
  } finally {
    await app.driver.switchTo().defaultContent();
  }
}

test('beside the calendar and the assistant the open mail keeps its controls and its attachment row whole, and more room than its header', async (t) => {
  for (const [width, height] of [[1280, 800], [1600, 1000]]) {
    const size = `${width}x${height}`;
    await reloadPage(app);
    await windowSize(app, width, height);
    await openMail(2);
    await waitFor('the attachment', () => app.script('return document.querySelectorAll("#mail-attachments .mail-attachment-item").length === 1'));
    for (const [button, panel] of [['#calendar-btn', 'calendar-panel'], ['#ai-assist-btn', 'ai-assistant']]) {
      await click(app, button);
      await waitFor(`#${panel}`, () => visibleId(panel));
      await app.script('for (const b of document.querySelectorAll(".notification-close")) b.click()');
      await settled(app);
      const m = await app.script(MAIL_CONTROLS);
      const [room, wide] = await frameWidths();
      t.diagnostic(`${size} beside #${panel}: of the pane's ${m.pane} px the header takes ${m.header} px, the mail shows in ${m.body} px; its frame ${room} px for ${wide} px`);
      await app.screenshot(`popups-${size}-mail-beside-${panel}.png`);
      assert.deepEqual(m.problems, [], `${size} beside #${panel}`);
      // With the pane at its top, the mail itself has more of it than the header above it.
      assert.ok(m.body > m.header, `${size} beside #${panel}: the mail in ${m.body} px under a header of ${m.header} px`);
      // Where the window has the room, a 600 px newsletter is shown whole; narrower, its frame scrolls.
      if (width >= 1600) assert.ok(wide <= room, `${size} beside #${panel}: the newsletter takes ${wide} px of ${room}`);
    }
  }
});
