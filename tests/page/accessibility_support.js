// The accessibility walk the page tests share (accessibility.test.js in English, with the empty home
// and a change of language; accessibility_polish.test.js in Polish): the user's data, the checks made in
// each area, and the walk through every area.
//
// Left out of the engine's run: the mail's frame itself (`iframes: false`): its content is the
// sender's, sandboxed without scripts, so nothing can be checked inside it; the frame element (its
// title) is checked.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { click, judgeContrast, pageReady, setField, settled, waitFor, windowSize } from './page_support.js';
import { message, ok, seedAccount, storedMail } from './mail_support.js';
import { translations } from '../../frontend/js/i18n/dictionaries.js';
import { rewriteForEnglish } from '../../frontend/js/i18n/english.js';

const USER = 'zofia.nowak@example.test';
const AXE = { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, iframes: false };
export let app = null;

// The window, at 1280 x 800, on a home of its own.
export async function startWindow() {
  app = await VelmoraApp.start();
  await pageReady(app);
  await windowSize(app, 1280, 800);
  return app;
}

export async function stopWindow() {
  if (app) await app.stop();
}

// The user's database: three mails in the inbox (the second with a PDF attached, the third unread), a
// reply in Sent that makes a thread of the first, a file, an open task and a closed one.
let seeded = null;
async function seed() {
  await seedAccount(app, { userId: 'zofia_nowak_example_test', email: USER });
  for (let n = 1; n <= 3; n++) {
    const subject = `Spotkanie ${n}`;
    const text = 'Dzień dobry,\n\nzapraszam na spotkanie.';
    const content = n === 2
      ? message({ to: USER, subject, parts: [{ type: 'text/plain; charset=utf-8', body: text },
        { type: 'application/pdf; name="agenda.pdf"', headers: { 'Content-Disposition': 'attachment; filename="agenda.pdf"', 'Content-Transfer-Encoding': 'base64' }, body: 'JVBERi0xLjQK' }] })
      : message({ to: USER, subject, text });
    await ok(app, 'save_mail_to_db', { mail: storedMail(USER, n, { subject, from_email: `marek${n}@example.test`, unread: n === 3, content }) });
  }
  await ok(app, 'save_mail_to_db', { mail: storedMail(USER, 1, { id: `${USER}-sent-1`, mailbox_type: 'sent', subject: 'Re: Spotkanie 1',
    from_email: USER, to_email: 'marek1@example.test', date: 'Wed, 06 Mar 2024 09:00:00 +0000',
    content: message({ from: USER, to: 'marek1@example.test', subject: 'Re: Spotkanie 1', text: 'Będę.' }) }) });
  await ok(app, 'save_encrypted_file_to_db', { fileName: 'umowa.pdf', mimeType: 'application/pdf', contentBase64: 'JVBERi0xLjQK' });
  const now = new Date().toISOString();
  const task = (id, title, note, closed) => ({ id, title, note, done: closed, closed, mailId: '', mailSubject: closed ? 'Spotkanie 2' : '', createdAt: now, updatedAt: now });
  await app.script('localStorage.setItem(\'velmora_taskboard_zofia_nowak_example_test\', arguments[0])',
    JSON.stringify([task('task-1', 'Oddzwonić', 'Do Marka', false), task('task-2', 'Wysłać agendę', 'Zrobione w marcu', true)]));
}
export const seededHome = () => (seeded ??= seed());

const visibleId = (id) => app.script('const e = document.getElementById(arguments[0]); return !!e && !e.closest(".hidden")', id);

// A name that the page's script writes in Polish, and the English rewriting shows in English.
const written = (pl) => ({ pl, en: rewriteForEnglish(pl) });

// Controls that show a sign or an icon, the regions and the mail's frame, each with the key of its name
// in the dictionaries, or the name its script writes. A selector stands for every element it matches.
export const NAMED = [
  ['#refresh-btn', 'fetchMessages'], ['#perfect-sync-btn', 'perfectSync'], ['#refresh-mailbox-names-btn', 'refreshMailboxNames'],
  ['#mailbox-list', 'mailboxes'], ['#language-select', 'language'], ['#mail-list', 'mailList'], ['#mail-preview', 'mailPreview'],
  ['#filter-human-btn', 'onlyHumans'], ['#filter-automated-btn', 'onlyAutomated'], ['#filter-all-btn', 'allMails'],
  ['#ai-new-conversation', 'newConversation'], ['#ai-manage-conversations', 'manageConversations'], ['#close-ai-assistant', 'close'],
  ['#ai-assistant-send', 'send'], ['#close-taskboard', 'close'], ['#taskboard-tabs', 'taskboardTitle'],
  ['#calendar-prev-month', 'previousMonth'], ['#calendar-next-month', 'nextMonth'], ['#calendar-task-column-close', 'calendarCloseTasks'],
  ['#close-calendar', 'close'], ['#close-files-panel', 'close'], ['#compose-area', 'newMail'], ['#close-compose', 'close'],
  ['#body', 'body'], ['#add-prompt-btn', 'addNewPrompt'], ['#delete-prompt-btn', 'deleteSelectedPrompt'],
  ['#confirm-add-prompt', 'confirmNewPrompt'], ['#cancel-add-prompt', 'cancel'], ['#toggle-context-messages-list-btn', 'toggleContextMessages'],
  ['#agents-area', 'manageAgents'], ['#close-agents', 'close'], ['#contacts-area', 'manageContacts'], ['#close-contacts', 'close'],
  ['#accounts-settings-area', 'manageAccounts'], ['#close-accounts-settings', 'close'], ['#close-ai-settings', 'close'],
  ['#close-delete-modal', 'close'], ['#ai-close-manager', 'close'], ['#mail-preview-body iframe', 'mailBodyFrame'],
  ['.ai-assistant-input:not(.expanded) #ai-assistant-toggle-expand', written('Rozwiń')],
  // Made while the window runs.
  ['.notification-close', written('Zamknij')], ['.ai-tab-close', written('Zamknij')],
  ['.ai-manager-item-delete', written('Usuń konwersację')], ['#ai-assistant-tabs .more-tab', written('Więcej rozmów (1)')],
  ['.taskboard-delete-btn', 'delete'], ['.attachment-remove', written('Usuń załącznik')],
  ['.prompt-item:not(:has(> .prompt-content.collapsed)) .prompt-toggle', written('Zwiń')],
  ['.prompt-item:has(> .prompt-content.collapsed) .prompt-toggle', written('Rozwiń')],
];

// The accessible names, as axe computes them, of the elements of NAMED in view and not covered by an
// open layer (inert): [selector, name], one for each element.
export const shownNames = async () => (await app.injectAxe()) && app.script(`window.axe.setup(document);
  try {
    return arguments[0].flatMap(([selector]) => [...document.querySelectorAll(selector)]
      .filter((e) => e.getClientRects().length && !e.closest('[inert]'))
      .map((e) => [selector, window.axe.commons.text.accessibleTextVirtual(window.axe.utils.getNodeFromTree(e))]));
  } finally {
    window.axe.teardown();
  }`, NAMED);

const nameOf = new Map(NAMED);
const wanted = (selector, language) => {
  const name = nameOf.get(selector);
  return typeof name === 'string' ? translations[language][name] : name[language];
};
export const seen = { en: new Set(), pl: new Set() };

// The names in view that are not the language's own: [control, its name, the name wanted].
export async function wrongNames(language) {
  const wrong = [];
  for (const [selector, name] of await shownNames()) {
    seen[language].add(selector);
    if (name !== wanted(selector, language)) wrong.push([selector, name, wanted(selector, language)]);
  }
  return wrong;
}

// The buttons and links in view, not inert, that show no letter and no digit (a sign, an icon alone)
// and that no selector of NAMED matches, however and whenever the page made them.
export const unlistedGlyphButtons = () => app.script(`
  const listed = arguments[0].map(([selector]) => selector).join(', ');
  return [...document.querySelectorAll('button, [role="button"], a[href], input[type="button"], input[type="submit"]')]
    .filter((e) => e.getClientRects().length && !e.closest('[inert]') && getComputedStyle(e).visibility !== 'hidden'
      && !/[\\p{L}\\p{N}]/u.test(e.tagName === 'INPUT' ? e.value : e.innerText) && !e.matches(listed))
    .map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + String(e.className).trim().split(/\\s+/).join('.') : '')
      + ' "' + e.textContent.trim() + '"');`, NAMED);

// The serious and critical violations in view, one line each, and every contrast that axe left
// undecided, judged here (judgeContrast): none below what its text needs.
export async function check(area, language) {
  await settled(app);
  const { violations, incomplete } = await app.axeResults(null, AXE);
  const found = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const undecided = incomplete.filter((v) => v.id === 'color-contrast').flatMap((v) => v.nodes);
  const judged = undecided.length ? await judgeContrast(app, undecided.map((n) => n.target)) : [];
  judgedAnywhere.push(...judged);
  await app.screenshot(`accessibility-${language}-${area}.png`);
  assert.deepEqual(found.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target}: ${n.summary}`)), [], `${language}: ${area}`);
  assert.deepEqual(judged.filter((j) => j.error || (!j.hidden && j.ratio < j.needed))
    .map((j) => `${j.target}: ${j.error || `${j.ratio}:1 (${j.text} on ${j.background}), ${j.needed}:1 needed`}`), [],
  `${language}: ${area}: contrast that axe left undecided`);
  assert.deepEqual(await wrongNames(language), [], `${language}: ${area}: [control, its name, the name wanted]`);
  assert.deepEqual(await unlistedGlyphButtons(), [], `${language}: ${area}: controls that show a sign alone and have no name listed`);
}
export const judgedAnywhere = [];

// The pointer over the element, until the window shows it hovered.
async function hover(selector) {
  await app.driver.actions().move({ origin: await app.driver.findElement({ css: selector }) }).perform();
  await waitFor(`${selector} hovered`, () => app.script('return Boolean(document.querySelector(arguments[0])?.matches(":hover"))', selector));
}

// The area checked with the pointer over one of its rows.
async function checkHovered(selector, area, language) {
  await hover(selector);
  await check(area, language);
}

export async function openMail(n = 1) {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 3'));
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-${n}"]`);
  await waitFor('the open mail', () => app.script('return !!document.querySelector("#mail-preview-body iframe") && !!document.getElementById("forward-mail-btn")'));
}

async function layer(button, id, area, language, inside = async () => {}) {
  await click(app, button);
  await waitFor(`#${id}`, () => visibleId(id));
  await waitFor(`#${id} loaded`, () => app.script('return document.getElementById(arguments[0]).getAttribute("aria-busy") !== "true"', id));
  await inside();
  await check(area, language);
}

async function closeLayer(button, id) {
  await click(app, button);
  await waitFor(`#${id} closed`, async () => !(await visibleId(id)));
}

// `mail`: the mail opened; the third is unread until it is opened, so its mailbox's counter is seen
// both ways.
export async function walk(language, mail) {
  await setField(app, 'language-select', language);
  await openMail(mail);
  await check('mail', language);
  // A notification, kept in view while it is checked: the page's own last five seconds, which a check
  // on a busy machine can outlast.
  await app.script('window.app.showNotification("success", "Sukces", "Prompt został zapisany pomyślnie", 0)');
  await waitFor('the notification', () => app.script('return !!document.querySelector(".notification.show")'));
  await check('notification', language);
  await click(app, '.notification-close');
  await waitFor('the notification closed', () => app.script('return !document.querySelector(".notification")'));
  // Rows under the pointer: a mail that is not the open one, a mailbox whose counter is zero.
  await checkHovered(`.mail-item[data-mail-id="${USER}-inbox-2"]`, 'mail-row-hover', language);
  assert.ok(await app.script('return !!document.querySelector(\'.mailbox-item[data-mailbox-id="account-1-drafts"] .mailbox-count.zero\')'), 'a zero counter');
  await checkHovered('.mailbox-item[data-mailbox-id="account-1-drafts"]', 'mailbox-hover', language);

  // The thread under the first mail (the other entry under the pointer), its raw source, and the
  // second mail with its attachment.
  await openMail(1);
  await waitFor('the thread', () => app.script('return document.querySelectorAll("#mail-thread-history .mail-thread-item").length === 2'));
  await checkHovered('#mail-thread-history .mail-thread-item:not(.is-current)', 'mail-thread', language);
  await click(app, '#mail-view-toggle');
  await waitFor('the raw view', async () => /^From: /m.test((await app.text('#mail-preview-body .mail-raw-content')) || ''));
  await check('mail-raw', language);
  await click(app, '#mail-view-toggle');
  await waitFor('the readable view', () => app.script('return !!document.querySelector("#mail-preview-body iframe")'));
  await openMail(2);
  await waitFor('the attachment', () => app.script('return document.querySelectorAll("#mail-attachments .mail-attachment-item").length === 1'));
  await check('mail-attachments', language);
  await openMail(mail);

  await click(app, '#forward-mail-btn');
  await check('mail-forward', language);
  await click(app, '#forward-cancel-btn');
  await click(app, '.mail-ai-custom-select[data-for="mail-ai-agent-select"] .vm-custom-select-trigger');
  await check('mail-agent-menu', language);
  await click(app, '.mail-ai-custom-select[data-for="mail-ai-agent-select"] .vm-custom-select-trigger');

  await click(app, '#ai-assist-btn');
  await waitFor('the mail\'s conversation', () => app.script('return document.querySelectorAll("#ai-assistant-tabs .ai-conversation-tab").length > 0'));
  // One conversation more than the tabs show: the rest stand behind a sign.
  for (let n = 2; n <= 6; n++) {
    await click(app, '#ai-new-conversation');
    await waitFor(`${n} conversations`, () => app.script('return window.app.recentConversations.length === arguments[0]', n));
  }
  await waitFor('the tab of the other conversations', () => app.script('return !!document.querySelector("#ai-assistant-tabs .more-tab")'));
  await check('assistant', language);
  await click(app, '#ai-manage-conversations');
  await waitFor('the conversations', () => app.script('return document.querySelectorAll("#ai-all-conversations .ai-conversation-manager-item").length > 0'));
  await check('assistant-conversations', language);
  await click(app, '#ai-close-manager');
  await click(app, '#taskboard-btn');
  // An open task and a closed one (shown faded).
  await waitFor('the task board', () => app.script('return document.querySelectorAll("#taskboard-list .taskboard-item").length === 2 && !!document.querySelector("#taskboard-list .taskboard-item.is-closed")'));
  await check('taskboard', language);
  await click(app, '#calendar-btn');
  await waitFor('the calendar', () => visibleId('calendar-panel'));
  await check('calendar', language);
  await click(app, '#files-btn');
  await waitFor('the files', () => app.script('return document.querySelectorAll("#encrypted-files-list .encrypted-file-item").length === 1'));
  await check('files', language);
  await click(app, '#close-files-panel');

  await layer('#compose-btn', 'compose-area', 'compose', language, async () => {
    const file = join(app.home.HOME, 'oferta.pdf');
    writeFileSync(file, '%PDF-1.4\n');
    await app.driver.findElement({ id: 'attachment-input' }).sendKeys(file);
    await waitFor('the attachment', () => app.script('return !!document.querySelector("#attachments-list .attachment-remove")'));
    await setField(app, 'agent-select', 'agent-1');
    await waitFor('the prompts', () => app.script('return !document.getElementById("prompt-select").disabled'));
    await setField(app, 'prompt-select', '0');
    await setField(app, 'to', 'marek1@example.test');
    await waitFor('the context mails', () => visibleId('context-messages-section'));
    await click(app, '#add-prompt-btn');
    await click(app, '#signature-edit-mode-btn');
    await click(app, '#prompt-select-trigger');
  });
  await click(app, '#prompt-select-trigger');
  await click(app, '#delete-prompt-btn');
  await waitFor('the prompt dialog', () => visibleId('delete-prompt-modal'));
  await check('compose-delete-prompt', language);
  await click(app, '#cancel-delete-prompt');
  await click(app, '#attachments-list .attachment-remove');
  await setField(app, 'to', '');
  await closeLayer('#close-compose', 'compose-area');

  await layer('#agents-btn', 'agents-area', 'agents', language, async () => {
    await waitFor('the agents', () => app.script('return !!document.querySelector(\'.agent-item[data-agent-id="agent-1"]\')'));
    await checkHovered('.agent-item[data-agent-id="agent-1"]', 'agents-hover', language);
    await click(app, '.agent-item[data-agent-id="agent-1"]');
    await waitFor('the agent', () => app.script('return !!document.getElementById("edit-agent-btn")'));
  });
  await click(app, '#edit-agent-btn');
  await waitFor('the agent form', () => app.script('return !!document.getElementById("agent-form")'));
  await check('agent-form', language);
  await click(app, '.prompt-toggle');
  await waitFor('a prompt folded', () => app.script('return !!document.querySelector(".prompt-content.collapsed")'));
  await check('agent-form-folded', language);
  await click(app, '#cancel-edit-btn');
  await closeLayer('#close-agents', 'agents-area');

  await layer('#contacts-btn', 'contacts-area', 'contacts', language, async () => {
    await waitFor('the contacts', () => app.script('return document.querySelectorAll("#contacts-list .contact-item").length > 0'));
    await checkHovered('#contacts-list .contact-item', 'contacts-hover', language);
    await click(app, '#contacts-list .contact-item');
  });
  await click(app, '#edit-contact-btn');
  await waitFor('the contact form', () => app.script('return !!document.getElementById("contact-form")'));
  await check('contact-form', language);
  await click(app, '#cancel-edit-contact');
  await click(app, '#export-contacts-btn');
  await waitFor('the export menu', () => visibleId('import-menu'));
  await check('contacts-export', language);
  await click(app, '#cancel-export-contacts');
  await closeLayer('#close-contacts', 'contacts-area');

  await layer('#accounts-settings-btn', 'accounts-settings-area', 'accounts', language, async () => {
    await waitFor('the databases', () => app.script('return document.querySelectorAll("#databases-list .account-item").length > 0'));
    await click(app, '#add-account-btn');
  });
  await closeLayer('#close-accounts-settings', 'accounts-settings-area');

  await layer('#ai-settings-btn', 'ai-settings-area', 'settings', language);
  await closeLayer('#close-ai-settings', 'ai-settings-area');
}
