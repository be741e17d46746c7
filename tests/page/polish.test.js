// Polish mode in the real window: the accounts panel as a person uses it (the empty list, the form's
// checks and a failed connection test, saving the first account, managing and deleting its database)
// speaks Polish in its lists, notices and question, and every other area, opened as a person opens it,
// shows no English text of the page's own but the few that the page keeps in English in both languages.
// Data stays as it is. Each area is photographed at 1280x800.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import {
  answerDialog, click, dialogLabels, openAccountsSettings, openAISettings, openComposeArea, ownTextsWith, pageReady, recordNotices,
  recordedNotices, reloadPage, setField, sleep, texts, waitFor, waitForNotification, windowSize,
} from './page_support.js';
import { message, ok, seedAccount, storedMail } from './mail_support.js';
import { englishVocabulary, wordsOf } from './unit/polish_words.js';

const OLA = 'ola.kowalska@example.test';
const OLA_ID = 'ola_kowalska_example_test';
const ENGLISH = [...englishVocabulary()];

// What the page shows in English in both languages: the layout's texts that carry no dictionary key, and
// the key whose Polish text is the English one.
const BOTH_LANGUAGES = [
  ['title=Taskboard', 'the task board button\'s title'],
  ['title=Calendar', 'the calendar button\'s title'],
  ['Task AI', 'the preview\'s task button (taskAi)'],
  ['Authentication method:', 'the account form\'s method label'],
  ['placeholder=Enter password', 'the account form\'s password placeholder'],
  ['Select provider used by AI Assistant', 'the AI settings\' provider hint'],
  ['Save settings', 'the AI settings\' save button'],
  ['Test connection', 'the AI settings\' test button'],
  ['Email signature', 'the signature block\'s heading'],
  ['Load', 'the signature file button'],
  ['Save signature', 'the signature save button'],
  ['Clear', 'the signature clear button'],
];
const inBothLanguages = new Set(BOTH_LANGUAGES.map(([text]) => text));
const keptSeen = new Set();

let app;

before(async () => {
  app = await VelmoraApp.start();
  await windowSize(app, 1280, 800);
  await pageReady(app);
  await setField(app, 'language-select', 'pl');
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

async function englishShown(root) {
  const shown = await ownTextsWith(app, root, ENGLISH);
  for (const t of shown) if (inBothLanguages.has(t)) keptSeen.add(t);
  return shown.filter((t) => !inBothLanguages.has(t));
}

async function area(name, root = 'body') {
  await sleep(150);
  assert.deepEqual(await englishShown(root), [], `English in ${name}`);
  await app.screenshot(`polish-${name}.png`);
}

// Each notice's title and message read as Polish: no word of the page's English once the data is taken out.
const ENGLISH_WORDS = new Set(ENGLISH);
function assertPolish(notices, data = []) {
  for (const { title, message: text } of notices) {
    for (const t of [title, text]) {
      const left = wordsOf(data.reduce((s, d) => s.split(d).join(' '), t)).filter((w) => ENGLISH_WORDS.has(w));
      assert.deepEqual(left, [], `English in ${JSON.stringify(t)}`);
    }
  }
}

const notices = async () => {
  const shown = await recordedNotices(app);
  await recordNotices(app);
  return shown;
};

test('the accounts panel in Polish: the empty list, the checks, a failed test, saving, managing and deleting', async () => {
  // The start-up without any database says so.
  const none = await waitForNotification(app, /^Brak bazy danych$/);
  assert.equal(none.message, 'Wybierz bazę danych, aby zobaczyć konta');
  await recordNotices(app);

  await openAccountsSettings(app);
  assert.equal(await app.text('#databases-list .empty-state'), 'Brak baz danych. Dodaj pierwsze konto, aby utworzyć bazę.');
  await click(app, '#add-account-btn');
  await area('accounts-form', '#accounts-settings-area');

  await click(app, '#test-imap-connection-btn');
  let n = await waitForNotification(app, /^Wypełnij wszystkie wymagane pola \(IMAP\)$/);
  assert.equal(n.title, 'Błąd');
  await click(app, '#test-smtp-connection-btn');
  await waitForNotification(app, /^Podaj email i hasło$/);
  await setField(app, 'account-email', OLA);
  await setField(app, 'account-password', 'Sekret-2024!');
  await click(app, '#test-smtp-connection-btn');
  await waitForNotification(app, /^Skonfiguruj serwer i port SMTP$/);
  // Nothing listens on port 1: the test fails with the back end's own Polish text.
  await setField(app, 'account-server', '127.0.0.1');
  await setField(app, 'account-port', '1');
  await click(app, '#test-imap-connection-btn');
  n = await waitForNotification(app, /^Błąd testu IMAP$/);
  assert.match(n.message, /^Nie udało się połączyć z serwerem IMAP: ❌ Błąd połączenia IMAP: /);
  assertPolish(await notices(), ['Connection refused (os error 111)']);

  await app.driver.findElement({ css: '#account-form button[type=submit]' }).click();
  await waitFor('the new database listed and current', () => app.script(`const id = arguments[0];
    return document.querySelector('#sidebar-accounts-list .account-item-compact.active')?.dataset.userId === id
      && [...document.querySelectorAll('#databases-list .account-item')].some((e) => e.dataset.userId === id)`, OLA_ID), 60000);
  const saved = await notices();
  assert.deepEqual(saved.slice(0, 2).map((s) => [s.title, s.message]), [
    ['Tworzenie bazy danych', `Tworzenie nowej bazy danych: ${OLA_ID}`],
    ['Konto zapisane', 'Konto zostało zapisane pomyślnie!'],
  ]);
  assertPolish(saved, [OLA_ID, OLA, 'Connection refused (os error 111)']);
  assert.deepEqual(await texts(app, '#databases-list .account-item-sub'), ['Baza użytkownika']);
  assert.deepEqual(await texts(app, '#databases-list .account-item-actions button'), ['Zarządzaj kontami', 'Usuń bazę danych']);
  await area('accounts-list', '#accounts-settings-area');

  await click(app, '#databases-list [data-action="selectDatabaseInSettings"]');
  n = await waitForNotification(app, /^Wybrano bazę danych$/);
  assert.equal(n.message, `Zarządzanie kontami w bazie danych: ${OLA_ID}`);

  // The question is asked in the page's language.
  await app.script(`const ask = window.confirm;
    window.confirm = (text) => { window.__asked = text; return ask(text); };`);
  await click(app, '#databases-list [data-action="deleteDatabase"]');
  assert.deepEqual(await dialogLabels(app), { kind: 'message', title: 'Velmora', buttons: ['Anuluj', 'OK'], filters: [] });
  await answerDialog(app, true);
  n = await waitForNotification(app, /^Baza danych usunięta$/, 60000);
  assert.equal(n.message, `Baza danych "${OLA_ID}" została usunięta`);
  const asked = (await app.script('return window.__asked')).split('\n');
  assert.equal(asked[0], `Czy na pewno chcesz usunąć bazę danych "${OLA_ID}"?`);
  assert.equal(asked[9], 'Kliknij "OK", aby kontynuować, lub "Anuluj", aby przerwać.');
  assertPolish([{ title: '', message: asked.join('\n') }], [OLA_ID]);
  await waitFor('the empty list again', async () => (await app.text('#databases-list .empty-state')) === 'Brak baz danych. Dodaj pierwsze konto, aby utworzyć bazę.');
  assertPolish(await notices(), [OLA_ID]);

  // The list drawn in English once the language changes and the panel opens again.
  await click(app, '#close-accounts-settings');
  await setField(app, 'language-select', 'en');
  await openAccountsSettings(app);
  assert.equal(await app.text('#databases-list .empty-state'), 'No databases. Add the first account to create one.');
  await click(app, '#close-accounts-settings');
  await setField(app, 'language-select', 'pl');
});

test('every other area in Polish shows the page\'s own texts in Polish', async () => {
  await seedAccount(app, { userId: OLA_ID, email: OLA });
  for (let k = 1; k <= 2; k++) {
    await ok(app, 'save_mail_to_db', { mail: storedMail(OLA, k, {
      subject: `Spotkanie ${k}`, from_email: 'marek@example.test',
      content: message({ to: OLA, subject: `Spotkanie ${k}`, text: 'Dzień dobry,\n\nzapraszam na spotkanie.' }) }) });
  }
  await reloadPage(app);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the inbox list', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) === 2);
  await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-inbox-1"]`);
  await waitFor('the preview', async () => (await app.text('.mail-preview-subject')) === 'Spotkanie 1');
  await area('main');

  await openComposeArea(app);
  await area('compose', '#compose-area');
  await click(app, '#close-compose');

  for (const [button, panel] of [['#ai-assist-btn', 'ai-assistant'], ['#taskboard-btn', 'taskboard-panel'], ['#calendar-btn', 'calendar-panel'],
    ['#files-btn', 'files-panel']]) {
    await click(app, button);
    await waitFor(panel, () => app.script('return !document.getElementById(arguments[0]).classList.contains("hidden")', panel));
    await area(panel, `#${panel}`);
  }
  await click(app, '#close-files-panel');

  await click(app, '#agents-btn');
  await waitFor('the default agent', () => app.script('return Boolean(document.querySelector("#agents-list .agent-item"))'));
  await click(app, '#agents-list .agent-item');
  await waitFor('the agent\'s details', () => app.script('return Boolean(document.querySelector("#agent-details .agent-info"))'));
  await area('agents', '#agents-area');
  await click(app, '#edit-agent-btn');
  await waitFor('the agent form', () => app.script('return Boolean(document.querySelector("#agent-form .prompt-item"))'));
  await area('agent-form', '#agents-area');
  await click(app, '#cancel-edit-btn');
  await app.script('window.app.agentsManager.hideAgentsArea()');

  await click(app, '#contacts-btn');
  await waitFor('the sample contacts', () => app.script('return Boolean(document.querySelector("#contacts-list .contact-item"))'));
  await click(app, '#contacts-list .contact-item');
  await waitFor('the contact\'s details', () => app.script('return Boolean(document.querySelector("#contact-details .contact-info"))'));
  await area('contacts', '#contacts-area');
  await click(app, '#edit-contact-btn');
  await waitFor('the contact form', () => app.script('return Boolean(document.getElementById("contact-default-agent"))'));
  await area('contact-form', '#contacts-area');
  await click(app, '#cancel-edit-contact');
  await app.script('window.app.contactsManager.hideContactsArea()');

  await openAISettings(app);
  await area('ai-settings', '#ai-settings-area');
  await click(app, '#close-ai-settings');

  await openAccountsSettings(app);
  await area('accounts', '#accounts-settings-area');
  await click(app, '#close-accounts-settings');
  // Every text kept in both languages was met on the way: none is named for nothing.
  assert.deepEqual(BOTH_LANGUAGES.map(([text]) => text).filter((t) => !keptSeen.has(t)), []);
});

test('fields without text read as the back end gives them: "Brak", "Brak podglądu", "Brak treści"', async () => {
  const attachmentOnly = message({ to: OLA, subject: '', parts: [{ type: 'application/pdf', headers: { 'Content-Disposition': 'attachment; filename="a.pdf"' }, body: 'JVBERi0=' }] });
  await ok(app, 'save_mail_to_db', { mail: storedMail(OLA, 3, { subject: '', from_email: '', content: attachmentOnly, date: 'Fri, 08 Mar 2024 09:00:00 +0000' }) });
  await ok(app, 'save_mail_to_db', { mail: storedMail(OLA, 4, { subject: '   ', date: 'Thu, 07 Mar 2024 09:00:00 +0000' }) });
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the inbox list', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) === 4);
  const rows = await app.script(`return [...document.querySelectorAll('#mail-list .mail-item')].slice(0, 2).map((r) => [r.dataset.mailId,
    r.querySelector('.mail-subject-text').textContent, r.querySelector('.mail-from').textContent, r.querySelector('.mail-preview-text').textContent])`);
  assert.deepEqual(rows, [[`${OLA}-inbox-3`, 'Brak', 'Brak', 'Brak'], [`${OLA}-inbox-4`, '', 'boss@example.test', 'Brak podglądu']]);
  await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-inbox-3"]`);
  await waitFor('the body', async () => /Brak treści/.test(await app.script('return document.querySelector(".mail-body-frame")?.srcdoc || ""')));
  assert.equal(await app.text('.mail-preview-subject'), 'Brak');
  await app.screenshot('polish-fields-without-text.png');
});
