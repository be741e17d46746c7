// The window's layout at 1280 x 800 and 1600 x 1000, every area open in turn with a mail open: each
// control's text fits or ends in an ellipsis with its full text as title, no region is pushed out of
// the window or squeezed to nothing, the fields of one form are one height, and the toolbar keeps its
// labels down to 1280 px (below that its icon buttons keep them as names, and a busy one shows it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, setField, sleep, waitFor, windowSize as resizeWindow } from './page_support.js';
import { message, ok, seedAccount, storedMail } from './mail_support.js';

const USER = 'marta.lewandowska@example.test';
let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'marta_lewandowska_example_test', email: USER });
  const subjects = ['Oferta na dostawę sprzętu biurowego dla oddziału w Gdańsku – prośba o potwierdzenie terminów',
    'Spotkanie zespołu w piątek', 'Faktura FV/2024/03/117', 'Newsletter: nowości w marcu'];
  for (let n = 1; n <= subjects.length; n++) {
    await ok(app, 'save_mail_to_db', { mail: storedMail(USER, n, {
      subject: subjects[n - 1], from_email: `Katarzyna Wiśniewska-Zielińska <k.wisniewska${n}@firma-handlowa.example.test>`,
      preview: 'Dzień dobry, przesyłam w załączeniu szczegóły oferty oraz harmonogram dostaw na najbliższy kwartał.',
      date: new Date(Date.UTC(2024, 2, n, 9)).toUTCString(),
      content: message({ to: USER, subject: subjects[n - 1], text: 'Dzień dobry,\n\nprzesyłam szczegóły oferty.\n\nPozdrawiam\nKatarzyna' }) }) });
  }
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

async function windowSize(width, height) {
  await resizeWindow(app, width, height);
  await sleep(300);
}

// What is wrong with the window as it is drawn now: a control whose text is cut without an ellipsis
// and its full text as title, or spills out of it; a region outside the window or narrower than it
// must be; fields of one form of different heights.
const PROBLEMS = `
  const minimum = arguments[0] || {};
  const problems = [];
  const W = window.innerWidth;
  const shown = (e) => {
    if (!e || !e.isConnected) return false;
    const r = e.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const cs = getComputedStyle(e);
    return cs.visibility !== 'hidden' && Number(cs.opacity) > 0.01;
  };
  const label = (e) => {
    const c = e.closest('[id]');
    const cls = typeof e.className === 'string' && e.className ? '.' + e.className.split(' ')[0] : '';
    const id = (x) => x.getAttribute('id');
    return e.tagName.toLowerCase() + cls + (c && c !== e ? ' in #' + id(c) : id(e) ? '#' + id(e) : '') + ' "' + (e.textContent || e.placeholder || '').trim().slice(0, 40) + '"';
  };
  const titled = (e, text) => { for (let x = e; x; x = x.parentElement) { if (x.title) return x.title.trim() === text; if (x.matches(CLICKABLE)) break; } return false; };
  const pen = document.createElement('canvas').getContext('2d');
  const widthOf = (text, e) => { const cs = getComputedStyle(e); pen.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily; return pen.measureText(text).width; };
  const contentWidth = (e) => { const cs = getComputedStyle(e); return e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight); };

  // Texts of what can be clicked: buttons, tabs, drop-down triggers, list entries.
  const CLICKABLE = 'button, [role="button"], [data-action], label, .ai-conversation-tab, .mail-item, .mailbox-item, .account-item-compact, .account-item, .agent-item, .contact-item, .taskboard-item, .encrypted-file-item';
  for (const c of document.querySelectorAll(CLICKABLE)) {
    if (!shown(c)) continue;
    for (const e of [c, ...c.querySelectorAll('*')]) {
      if (!shown(e) || getComputedStyle(e).display === 'inline' || !e.textContent.trim()) continue;
      if (e.scrollWidth <= e.clientWidth + 1) continue;
      const cs = getComputedStyle(e);
      // An ellipsis is drawn only where the text itself runs in the box, not over a flex or grid box's items.
      const ellipsis = cs.textOverflow === 'ellipsis' && !/flex|grid/.test(cs.display);
      if (cs.overflowX === 'visible') problems.push('spills: ' + label(e));
      else if (!ellipsis) problems.push('cut: ' + label(e));
      else if (!titled(e, e.textContent.trim())) problems.push('ellipsis without title: ' + label(e));
    }
  }
  // Drop-downs of their own and empty fields' placeholders.
  for (const s of document.querySelectorAll('select')) {
    const text = s.selectedOptions[0]?.textContent.trim() || '';
    if (shown(s) && widthOf(text, s) > contentWidth(s) + 1 && s.title.trim() !== text) problems.push('cut: ' + label(s) + ' ' + text);
  }
  for (const i of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!shown(i) || i.value || i.tagName === 'TEXTAREA') continue;
    const fits = widthOf(i.placeholder, i) <= contentWidth(i) + 1;
    const cs = getComputedStyle(i);
    if (!fits && !(cs.textOverflow === 'ellipsis' && i.title.trim() === i.placeholder.trim())) problems.push('cut placeholder: ' + label(i));
  }
  // Regions inside the window and wide enough for what they hold.
  for (const [id, least] of Object.entries({ 'sidebar': 200, 'mail-list': 240, 'mail-preview': 280, 'ai-assistant': 320, 'taskboard-panel': 320, 'calendar-panel': 400, 'files-panel': 320, ...minimum })) {
    const e = document.getElementById(id);
    if (!shown(e)) continue;
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.right > W + 0.5) problems.push('outside the window: #' + id + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    if (r.width < least - 0.5) problems.push('squeezed: #' + id + ' ' + Math.round(r.width) + ' px');
    // What a region holds fits its width: nothing to scroll sideways for.
    if (e.scrollWidth > e.clientWidth + 1 && !['hidden', 'clip'].includes(getComputedStyle(e).overflowX)) {
      const inner = r.left + e.clientLeft + e.clientWidth;
      const wide = [...e.querySelectorAll('*')].filter((x) => shown(x) && x.getBoundingClientRect().right > inner + 1).slice(-3).map(label);
      problems.push('wider than #' + id + ': ' + e.scrollWidth + ' > ' + e.clientWidth + ' ' + wide.join(', '));
    }
  }
  for (const c of document.querySelectorAll('.header-toolbar button, .header-toolbar select, .layer-header button')) {
    if (shown(c) && c.getBoundingClientRect().right > W + 0.5) problems.push('outside the window: ' + label(c));
  }
  // One height for the single-line fields of one form.
  for (const form of document.querySelectorAll('form, .settings-block, .agent-section')) {
    if (!shown(form)) continue;
    const fields = [...form.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=file]):not([type=hidden]), select:not(.vm-native-select), .vm-custom-select-trigger')].filter(shown);
    const heights = [...new Set(fields.map((f) => Math.round(f.getBoundingClientRect().height)))];
    if (heights.length > 1) problems.push('fields of ' + label(form) + ' in ' + heights.join(', ') + ' px: ' + fields.map((f) => (f.id || f.className) + '=' + Math.round(f.getBoundingClientRect().height)).join(' '));
  }
  return problems;`;

const problems = (minimum) => app.script(PROBLEMS, minimum);
const visibleId = (id) => app.script('const e = document.getElementById(arguments[0]); return !!e && !e.classList.contains("hidden")', id);

async function openMail() {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 4'));
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-1"]`);
  await waitFor('the open mail', async () => /Oferta na dostawę/.test(await app.text('#mail-preview .mail-preview-subject') || ''));
}

async function look(name, minimum) {
  await sleep(200);
  const found = await problems(minimum);
  await app.screenshot(name);
  assert.deepEqual(found, [], name);
}

async function openLayer(button, layer) {
  await click(app, button);
  await waitFor(`#${layer}`, () => visibleId(layer));
}

async function closeLayer(button, layer) {
  await click(app, button);
  await waitFor(`#${layer} closed`, async () => !(await visibleId(layer)));
}

// Every area in turn, at one window size.
async function walkAreas(w, h) {
  const size = `${w}x${h}`;
  await reloadPage(app);
  await windowSize(w, h);
  await openMail();
  await look(`layout-${size}-mail.png`);

  // The side panels share the place at the right: the open mail keeps its column beside each.
  await click(app, '#ai-assist-btn');
  await waitFor('the mail\'s conversation', async () => /Conversation:/.test(await app.text('#ai-assistant-tabs') || ''));
  await look(`layout-${size}-assistant.png`);
  await click(app, '#taskboard-btn');
  await waitFor('the task board', () => visibleId('taskboard-panel'));
  await look(`layout-${size}-taskboard.png`);
  await click(app, '#calendar-btn');
  await waitFor('the calendar', () => visibleId('calendar-panel'));
  await look(`layout-${size}-calendar.png`, { 'mail-preview': 320 });
  await click(app, '#files-btn');
  await waitFor('the files', () => visibleId('files-panel'));
  await look(`layout-${size}-files.png`);
  await click(app, '#close-files-panel');

  // The composer, its recipient a contact: the agent and prompt drop-downs show their choices.
  await openLayer('#compose-btn', 'compose-area');
  await look(`layout-${size}-compose-empty.png`);
  await setField(app, 'to', 'jan.kowalski@example.com');
  await setField(app, 'subject', 'Oferta na dostawę sprzętu biurowego');
  await setField(app, 'agent-select', 'agent-1');
  await waitFor('the prompts', () => app.script('return !document.getElementById("prompt-select").disabled'));
  await look(`layout-${size}-compose.png`);
  await click(app, '#add-prompt-btn');
  await look(`layout-${size}-compose-new-prompt.png`);
  await click(app, '#cancel-add-prompt');
  await closeLayer('#close-compose', 'compose-area');

  await openLayer('#agents-btn', 'agents-area');
  await click(app, '.agent-item[data-agent-id="agent-1"]');
  await waitFor('the agent', () => app.script('return !!document.getElementById("edit-agent-btn")'));
  await click(app, '#edit-agent-btn');
  await waitFor('the agent form', () => app.script('return document.querySelectorAll("#agent-form .prompt-item").length > 0'));
  await look(`layout-${size}-agent-form.png`);
  await click(app, '#cancel-edit-btn');
  await closeLayer('#close-agents', 'agents-area');

  await openLayer('#contacts-btn', 'contacts-area');
  await waitFor('the contacts', () => app.script('return document.querySelectorAll("#contacts-list .contact-item").length > 0'));
  await click(app, '#contacts-list .contact-item');
  await click(app, '#edit-contact-btn');
  await waitFor('the contact form', () => app.script('return !!document.getElementById("contact-form")'));
  await look(`layout-${size}-contact-form.png`);
  await click(app, '#cancel-edit-contact');
  await closeLayer('#close-contacts', 'contacts-area');

  await openLayer('#accounts-settings-btn', 'accounts-settings-area');
  await click(app, '#add-account-btn');
  await waitFor('the account form', () => visibleId('account-form-container'));
  await look(`layout-${size}-account-form.png`);
  await click(app, '#cancel-account-btn');
  await closeLayer('#close-accounts-settings', 'accounts-settings-area');

  await openLayer('#ai-settings-btn', 'ai-settings-area');
  await waitFor('the settings loaded', () => app.script('return document.getElementById("ai-settings-area").getAttribute("aria-busy") !== "true"'));
  await look(`layout-${size}-settings.png`);
  await closeLayer('#close-ai-settings', 'ai-settings-area');
}

test('at 1280 x 800 every area fits the window, its texts readable and its fields even', async () => {
  await walkAreas(1280, 800);
});

test('at 1600 x 1000 every area fits the window, its texts readable and its fields even', async () => {
  await walkAreas(1600, 1000);
});

test('at the window\'s own 1200 x 800 each panel beside the open mail stays in the window and leaves it a column', async () => {
  await reloadPage(app);
  await windowSize(1200, 800);
  await openMail();
  const least = { 'mail-list': 240, 'mail-preview': 280, 'ai-assistant': 300, 'taskboard-panel': 300, 'calendar-panel': 360, 'files-panel': 300 };
  for (const [button, panel] of [['#ai-assist-btn', 'ai-assistant'], ['#taskboard-btn', 'taskboard-panel'], ['#calendar-btn', 'calendar-panel'], ['#files-btn', 'files-panel']]) {
    await click(app, button);
    await waitFor(`#${panel}`, () => visibleId(panel));
    await look(`layout-1200x800-${panel}.png`, least);
  }
});

const TOOLBAR_LABELS = ['classify-ai-btn', 'taskboard-btn', 'calendar-btn', 'files-btn'];
const toolbarState = () => app.script(`return arguments[0].map((id) => {
  const b = document.getElementById(id), l = b.querySelector('.collapsible-label');
  return { id, shown: l.getBoundingClientRect().width > 0, label: l.textContent.trim(), name: b.getAttribute('aria-label'), title: b.title };
});`, TOOLBAR_LABELS);

test('the toolbar keeps its labels down to 1280 px, in both languages; narrower its icons keep them as names', async () => {
  await reloadPage(app);
  for (const language of ['en', 'pl']) {
    await setField(app, 'language-select', language);
    await windowSize(1280, 800);
    const wide = await toolbarState();
    assert.deepEqual(wide.filter((s) => !s.shown).map((s) => s.id), [], `${language}: every label shown`);
    assert.deepEqual(await problems(), [], language);
    await app.screenshot(`layout-1280x800-toolbar-${language}.png`);

    await windowSize(1279, 800);
    for (const s of await toolbarState()) {
      assert.equal(s.shown, false, `${language}: ${s.id} shows its icon alone`);
      assert.ok(s.label && s.name === s.label, `${language}: ${s.id} is named ${s.name}, its label ${s.label}`);
      assert.ok(s.title, `${language}: ${s.id} keeps a title`);
    }
  }
  await setField(app, 'language-select', 'en');
  await windowSize(1200, 800);
  await app.screenshot('layout-1200x800-toolbar.png');
});
