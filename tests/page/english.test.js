// English mode in the real window against Dovecot and aiosmtpd: every area of the page, opened as a
// person opens it, shows no Polish text of the page's own (data stays as it is: the seeded default agent
// and sample contacts, subjects, addresses), and the notices of the flows that reach the back end (the
// mailbox load, the connection tests, the synchronisation, the folder names' refresh, classification,
// archiving, the files panel, clearing the database) read as English, with the server's words and the
// data in them as they are. Each area is photographed at 1280x800.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import {
  answerDialog, click, dialogLabels, openAccountsSettings, openAISettings, openComposeArea, ownTextsWith, pageReady, recordNotices, reloadPage, setField, sleep,
  waitFor, waitForNotification, waitForRecordedNotice,
} from './page_support.js';
import { FOLDERS, PASSWORD, accountRecord, message, ok, rawMessage, startPeers, storeAccount, storedMail } from './mail_support.js';
import { polishVocabulary, polishWordsLeft } from './unit/polish_words.js';
import { rewriteForEnglish as en } from '../../frontend/js/i18n/english.js';

const OLA = 'ola.baker@example.test';
const ANNA = 'Anna Smith <anna@example.test>';
const VOCABULARY = [...polishVocabulary()];

let app;
let dir;
let peers;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-english-'));
  peers = await startPeers(dir, OLA);
  const mails = [
    { from: ANNA, to: OLA, subject: 'Quarterly report', body: 'The figures are attached.', date: 'Mon, 04 Mar 2024 09:00:00 +0000' },
    { from: OLA, to: 'anna@example.test', subject: 'Re: Quarterly report', body: 'Thank you, I will read them.', date: 'Tue, 05 Mar 2024 10:00:00 +0000' },
    { from: ANNA, to: OLA, subject: 'Re: Quarterly report', body: 'Call me when you can.', date: 'Wed, 06 Mar 2024 11:00:00 +0000' },
    { from: 'News <news@shop.example>', to: OLA, subject: 'Spring offers', body: 'Unsubscribe any time.', date: 'Thu, 07 Mar 2024 12:00:00 +0000' },
  ];
  mails.forEach((m, i) => peers.imap.deliver('INBOX', rawMessage({ ...m, id: `m-${i}` })));
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: peers.pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  await pageReady(app);
  await storeAccount(app, accountRecord('account-1', OLA, peers.imap, peers.smtp));
  await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox', accountEmail: OLA });
  await reloadPage(app);
  await recordNotices(app);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [peers?.smtp, peers?.imap]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The notifications shown since the last look (recorded from the start, page_support's recordNotices),
// as title and message; each is given once.
const notices = () => app.script('return window.__notices.splice(0).map((n) => [n.title, n.message])');
const clearNotice = () => app.script('for (const n of document.querySelectorAll(".notification")) n.remove()');

// The page's own texts in view below `root` that hold Polish.
const polishShown = (root = 'body') => ownTextsWith(app, root, VOCABULARY, { polishLetters: true });

async function area(name, root = 'body') {
  await sleep(150);
  assert.deepEqual(await polishShown(root), [], `Polish in ${name}`);
  await app.screenshot(`english-${name}.png`);
}

// A notice's text with the data of this test taken out, checked for Polish.
function assertEnglish(texts, data = []) {
  const vocabulary = new Set(VOCABULARY);
  for (const text of texts) {
    const left = polishWordsLeft(data.reduce((t, d) => t.split(d).join(' '), text), vocabulary);
    assert.deepEqual(left, [], `Polish in ${JSON.stringify(text)}`);
  }
}

const showInbox = async () => {
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the inbox list', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) === 4);
};

test('the main window: the mailbox load\'s notice, the tree, the list and an open mail with its thread', async () => {
  await showInbox();
  await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-inbox-1"]`);
  await waitFor('the thread', async () => /^Conversation history \(3\)$/.test(await app.text('.mail-thread-history-header') || ''));
  assert.equal(await app.text('.mail-thread-role-badge.is-self'), '👤 ME');
  assert.equal(await app.script('return document.querySelector(".mail-thread-role-badge.is-self").title'), 'Your reply');
  await area('main');
  await app.driver.manage().window().setRect({ width: 1600, height: 1000 });
  await area('main-wide');
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  // The store counts' notice of the start-up and of the open mail's counters.
  const seen = await notices();
  assert.ok(seen.some(([t, m]) => t === 'Mail connection' && /^Successfully loaded 6 mailboxes$/.test(m)), JSON.stringify(seen));
  assertEnglish(seen.flat());
});

test('the progress panels: "Mailbox: Preparing..." before the first mailbox, then the phases of a real synchronisation', async () => {
  await app.script('window.app.showPerfectSyncProgress(6); window.app.showAIClassifyProgress(4);');
  assert.deepEqual(await app.script(`return ['perfect-sync-title', 'perfect-sync-count', 'perfect-sync-mailbox', 'ai-classify-title', 'ai-classify-detail']
    .map((id) => document.getElementById(id).textContent)`),
  ['Perfect synchronization', '0/6', 'Mailbox: Preparing...', 'AI classification', 'Saved: 0, Errors: 0']);
  await area('progress-panels');
  await app.script('window.app.hidePerfectSyncProgress(); window.app.hideAIClassifyProgress();');

  // The titles and lines the panel shows while every mailbox is synchronised.
  await app.script(`window.__syncSeen = [];
    const watch = () => window.__syncSeen.push(document.getElementById('perfect-sync-title').textContent + ' | ' + document.getElementById('perfect-sync-mailbox').textContent);
    window.__syncWatch = new MutationObserver(watch);
    window.__syncWatch.observe(document.getElementById('perfect-sync-progress'), { subtree: true, childList: true, characterData: true });`);
  await clearNotice();
  await click(app, '#refresh-btn');
  const n = await waitForNotification(app, /^Perfect synchronization completed$/, 90000);
  assert.match(n.message, /^Synchronized 6 mailboxes: \+\d+ added, -\d+ deleted, ~\d+ updated$/);
  const seen = [...new Set(await app.script('window.__syncWatch.disconnect(); return window.__syncSeen'))];
  assert.ok(seen.some((s) => /^Synchronizing \| Mailbox: INBOX \(inbox\)$/.test(s)), JSON.stringify(seen));
  assert.ok(seen.some((s) => /^Synchronized \| Mailbox: /.test(s)), JSON.stringify(seen));
  assertEnglish(seen, Object.values(FOLDERS));
  assertEnglish((await notices()).flat(), Object.values(FOLDERS));
});

test('the back end\'s answers in notices: folder names, rule classification, a connection test passed and failed', async () => {
  await clearNotice();
  await click(app, '#refresh-mailbox-names-btn');
  let n = await waitForNotification(app, /^Success$/, 60000);
  assert.match(n.message, /^Successfully updated \d+ mailboxes?$/);

  await app.script('document.getElementById("classify-emails-btn").style.display = ""');
  await click(app, '#classify-emails-btn');
  n = await waitForNotification(app, /^Classification completed$/, 30000);
  assert.match(n.message, /^Successfully classified \d+ mails?$/);
  await app.script('document.getElementById("classify-emails-btn").style.display = "none"');
  // The list with the senders' marks the classification gave.
  await showInbox();
  await waitFor('the senders\' marks', async () => (await app.script('return document.querySelectorAll("#mail-list .sender-badge").length')) > 0);
  assert.ok((await app.script('return [...document.querySelectorAll("#mail-list .sender-badge")].map((b) => b.title)'))
    .every((t) => t === 'Message from a person' || t === 'Automated message'));
  await area('classified');

  await openAccountsSettings(app);
  await click(app, '#add-account-btn');
  await setField(app, 'account-email', OLA);
  await setField(app, 'account-password', 'wrong');
  await setField(app, 'account-server', '127.0.0.1');
  await setField(app, 'account-port', String(peers.imap.port));
  await setField(app, 'account-ssl', 'true');
  await click(app, '#test-imap-connection-btn');
  n = await waitForNotification(app, /^IMAP test error$/, 30000);
  // The server's own words stay as they are; the phrases around them are English.
  assert.match(n.message, /^Failed to connect to IMAP server: ❌ IMAP connection error: IMAP login error: .*(AUTHENTICATIONFAILED|Authentication failed)/);
  await setField(app, 'account-password', PASSWORD);
  await click(app, '#test-imap-connection-btn');
  n = await waitForNotification(app, /^Test IMAP$/, 30000);
  assert.equal(n.message, `✅ IMAP connection to 127.0.0.1:${peers.imap.port} for ${OLA} - OK (6 mailboxes found, SSL: true)`);
  await area('accounts-form', '#accounts-settings-area');
  // Polish mode stays as it is: the back end's answer as it comes.
  await setField(app, 'language-select', 'pl');
  await clearNotice();
  await click(app, '#test-imap-connection-btn');
  n = await waitForNotification(app, /^Test IMAP$/, 30000);
  assert.equal(n.message, `✅ Połączenie IMAP z 127.0.0.1:${peers.imap.port} dla ${OLA} - OK (znaleziono 6 skrzynek, SSL: true)`);
  await setField(app, 'language-select', 'en');
  await notices();
  await click(app, '#cancel-account-btn');
  await area('accounts', '#accounts-settings-area');
  await click(app, '#close-accounts-settings');
  assertEnglish((await notices()).flat(), [OLA, 'AUTHENTICATIONFAILED', 'Authentication failed']);
});

test('compose, the assistant, the task board, the calendar and the files panel', async () => {
  await openComposeArea(app);
  await area('compose', '#compose-area');
  await click(app, '#close-compose');

  await click(app, '#ai-assist-btn');
  await waitFor('the assistant', () => app.script('return !document.getElementById("ai-assistant").classList.contains("hidden")'));
  await area('assistant', '#ai-assistant');

  await click(app, '#taskboard-btn');
  await waitFor('the task board', () => app.script('return !document.getElementById("taskboard-panel").classList.contains("hidden")'));
  await area('taskboard', '#taskboard-panel');

  await click(app, '#calendar-btn');
  await waitFor('the calendar', () => app.script('return !document.getElementById("calendar-panel").classList.contains("hidden")'));
  await area('calendar', '#calendar-panel');

  await click(app, '#files-btn');
  await waitFor('the files panel', () => app.script('return !document.getElementById("files-panel").classList.contains("hidden")'));
  await waitFor('the empty list', async () => /No files in the encrypted container\./.test(await app.text('#encrypted-files-list') || ''));
  await clearNotice();
  await click(app, '#send-encrypted-files-btn');
  const n = await waitForNotification(app, /^Nothing selected$/);
  assert.equal(n.message, 'Select at least one file.');
  await area('files', '#files-panel');
  await click(app, '#close-files-panel');
  assertEnglish((await notices()).flat());
});

test('the agents area: the list, the default agent\'s view and its edit form', async () => {
  await click(app, '#agents-btn');
  await waitFor('the default agent', async () => (await app.text('#agents-list .agent-name')) === 'Asystent Email');
  await click(app, '#agents-list .agent-item');
  await waitFor('the details', async () => /Prompts \(1\)/.test(await app.text('#agent-details') || ''));
  const labels = await app.script('return [...document.querySelectorAll("#agent-details .agent-info strong")].map((e) => e.textContent)');
  assert.deepEqual(labels, ['Role:', 'Created:', 'Last modified:', 'Status:']);
  await area('agents', '#agents-area');
  await click(app, '#edit-agent-btn');
  await waitFor('the form', async () => Boolean(await app.script('return document.querySelector("#agent-form .prompt-item")')));
  const form = await app.script(`return [...document.querySelectorAll('#agent-form label, #agent-form button')].map((e) => e.textContent.trim()).filter(Boolean)`);
  for (const text of ['Agent name:', 'Role:', 'Prompts:', '+ Add Prompt', 'Agent enabled', 'Save', 'Cancel', 'Delete']) assert.ok(form.includes(text), `${text} in ${JSON.stringify(form)}`);
  assert.equal(await app.script('return document.querySelector("#agent-form .prompt-title").placeholder'), 'Prompt title');
  await area('agent-form', '#agents-area');
  await click(app, '#cancel-edit-btn');
  await app.script('window.app.agentsManager.hideAgentsArea()');
});

test('the contacts area: a sample contact\'s view and its edit form, the export menu', async () => {
  await click(app, '#contacts-btn');
  await waitFor('the sample contacts', async () => (await app.script('return document.querySelectorAll("#contacts-list .contact-item").length')) === 2);
  await click(app, '#contacts-list .contact-item');
  await waitFor('the details', async () => /Default agent:/.test(await app.text('#contact-details') || ''));
  const view = await app.script('return [...document.querySelectorAll("#contact-details .contact-info p")].map((p) => p.textContent)');
  assert.ok(view.includes('Default agent: None'), JSON.stringify(view));
  await area('contacts', '#contacts-area');
  await click(app, '#edit-contact-btn');
  await waitFor('the form', async () => Boolean(await app.script('return document.getElementById("contact-default-agent")')));
  assert.deepEqual(await app.script('return [...document.querySelectorAll("#contact-form label")].map((e) => e.textContent)'),
    ['Name:', 'Email:', 'Phone:', 'Notes:', 'Default agent:']);
  assert.deepEqual(await app.script('return [...document.getElementById("contact-default-agent").options].map((o) => o.textContent)'),
    ['None (not assigned)', 'Asystent Email (Asystent Email)']);
  await area('contact-form', '#contacts-area');
  await click(app, '#cancel-edit-contact');
  await click(app, '#export-contacts-btn');
  await waitFor('the export menu', () => app.script('return Boolean(document.getElementById("import-menu"))'));
  await area('export-menu', '#import-menu');
  await click(app, '#cancel-export-contacts');
  await app.script('window.app.contactsManager.hideContactsArea()');
});

test('the AI settings with their hints', async () => {
  await openAISettings(app);
  await area('ai-settings', '#ai-settings-area');
  await click(app, '#close-ai-settings');
});

test('fields without text read as the back end\'s placeholders in English; what the store wrote into a record as stored', async () => {
  const attachmentOnly = message({ to: OLA, subject: '', parts: [{ type: 'application/pdf', headers: { 'Content-Disposition': 'attachment; filename="a.pdf"' }, body: 'JVBERi0=' }] });
  const spam = (n, fields) => ({ ...storedMail(OLA, n, fields), id: `${OLA}-spam-${n}`, mailbox_type: 'spam' });
  await ok(app, 'save_mail_to_db', { mail: spam(1, { subject: '', from_email: '', content: attachmentOnly, date: 'Fri, 08 Mar 2024 09:00:00 +0000' }) });
  await ok(app, 'save_mail_to_db', { mail: spam(2, { subject: '   ', date: 'Thu, 07 Mar 2024 09:00:00 +0000' }) });
  await ok(app, 'save_mail_to_db', { mail: spam(3, { subject: 'Brak tematu', from_email: 'Nieznany nadawca', date: 'Wed, 06 Mar 2024 09:00:00 +0000' }) });
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-spam"]');
  await waitFor('the spam list', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) === 3);
  const rows = await app.script(`return [...document.querySelectorAll('#mail-list .mail-item')].map((r) => [r.dataset.mailId,
    r.querySelector('.mail-subject-text').textContent, r.querySelector('.mail-from').textContent, r.querySelector('.mail-preview-text').textContent])`);
  assert.deepEqual(rows, [
    [`${OLA}-spam-1`, 'None', 'None', 'None'],
    [`${OLA}-spam-2`, '', 'boss@example.test', 'No preview'],
    [`${OLA}-spam-3`, 'Brak tematu', 'Nieznany nadawca', 'Brak tematu'],
  ]);
  await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-spam-1"]`);
  await waitFor('the body', async () => /No content/.test(await app.script('return document.querySelector(".mail-body-frame")?.srcdoc || ""')));
  assert.equal(await app.text('.mail-preview-subject'), 'None');
  await area('fields-without-text');

  // A prompt without a title is listed as the page's "Untitled"; a title is the prompt's own.
  await ok(app, 'save_agent_prompt_to_db', { prompt: { id: 'prompt-untitled', agent_id: 'agent-1', title: '', content: 'Odpisz krótko.', order_index: 1, created_at: '', updated_at: '' } });
  await openComposeArea(app);
  await setField(app, 'agent-select', 'agent-1');
  await waitFor('the prompts', async () => (await app.script('return document.getElementById("prompt-select").options.length')) === 3);
  await sleep(150);
  assert.deepEqual(await app.script('return [...document.getElementById("prompt-select").options].map((o) => o.textContent)'),
    ['-- Select prompt --', 'Główny prompt', 'Untitled']);
  await area('compose-prompts', '#compose-area');
  await click(app, '#close-compose');
  await ok(app, 'delete_agent_prompt_from_db', { promptId: 'prompt-untitled' });
});

test('archiving a mail and clearing the database: the notices and the report in English, the tables\' names as they are', async () => {
  await showInbox();
  await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-inbox-4"]`);
  await waitFor('the preview', async () => (await app.text('.mail-preview-subject')) === 'Spring offers');
  await click(app, '#archive-mail-btn');
  // Recorded as shown: a notice that comes right after it (the reload's) cannot hide it.
  let n = await waitForRecordedNotice(app, /^Mail archived$/);
  assert.deepEqual([n.kind, n.message], ['success', 'The mail has been moved to the archive!']);

  await app.script('window.app.clearDatabase()');
  // Its buttons are named in English too.
  assert.deepEqual(await dialogLabels(app), { kind: 'message', title: 'Velmora', buttons: ['Cancel', 'OK'], filters: [] });
  await answerDialog(app, true);
  n = await waitForNotification(app, /^🗑️ Database cleared$/, 30000);
  assert.match(n.message, /^Database cleared:\n✅ mails\n✅ contacts\n✅ agents\n✅ agent_prompts\n✅ config\n✅ mailboxes\n✅ accounts$/);
  await area('cleared');
  const seen = await notices();
  assert.ok(seen.some(([t, m]) => t === '🗑️ Clearing the database' && m === 'Starting to clear the database...'), JSON.stringify(seen));
  assertEnglish(seen.flat(), ['agent_prompts']);
  // The confirmation is asked in English too (the page's alert and confirm rewrite what they pass on).
  assert.equal(en('Czy na pewno chcesz wyczyścić całą bazę danych? Ta operacja jest nieodwracalna!'),
    'Are you sure you want to clear the entire database? This operation is irreversible!');
});
