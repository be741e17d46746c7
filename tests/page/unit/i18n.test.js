// The dictionaries, the look-up and the English rewriting of the page's Polish messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { translations } from '../../../frontend/js/i18n/dictionaries.js';
import { rewritePairs } from '../../../frontend/js/i18n/rewrites.js';
import { orderRewritePairs, rewriteForEnglish } from '../../../frontend/js/i18n/english.js';
import { TranslationManager, LANGUAGE_STORAGE_KEY } from '../../../frontend/js/i18n/translation_manager.js';

// The keys the layout and the page's areas look up.
const KEYS = `databases fetchMessages refreshMailboxNames compose contacts agents settings aiSettings aiAssist accounts
checkMailboxes clearDb testRead taskboard calendar aiClassify aiClassifyTitle calendarTitle calendarAddTask
calendarTaskTitlePlaceholder calendarTaskNotePlaceholder calendarEmptyDay calendarShowTasks calendarCloseTasks
taskboardTitle taskboardEmpty taskboardNoResults taskboardSearchPlaceholder taskboardTimeAll taskboardTabAll
taskboardTabDone taskboardTabOpen taskDone taskOpenMail taskClose taskReopen taskCreated taskCreatedSuccess taskAi
taskAiTitle newMail to toPlaceholder cc ccPlaceholder subject body signature edit preview send saveDraft attachments
addAttachment selectAgent selectPrompt editPrompt selectAgentPrompt selectAgentPlaceholder selectPromptPlaceholder
selectAgentFirst selectPromptFromList savePrompt generateContent generating selectAgentFirstError
selectPromptFirstError selectPromptToDeleteError selectAgentToDeleteError contextMessages loadContextMessages
contentGenerated contentGeneratedSuccess selectAgentPromptError aiInitError classifyCurrentMailAi read unread reply
forward forwardTo forwardPlaceholder forwardConfirm forwardPrepared forwardFailed forwardRecipientRequired archive
spam trashAction restore from date rawMime readable agentLabel promptLabel aiChoice aiAuto aiBlockedTooltip
aiBlockedNote replyToThisMailPrompt unknownSender noSubject noDate contentTrimmedNotice mailContentFailed
retryMailContent inbox sent drafts trash
noMails selectMailToView refreshComplete refreshCompleteSuccess refreshError manageAgents agentsList newAgent
selectAgentLeft confirmDelete confirmDeletePrompt name delete confirmDeleteAgent areYouSureDeleteAgent role
promptsCount thisOperationIrreversible deleteAgent manageContacts contactsList newContact extractContacts
importContacts exportContacts selectContactLeft manageAccounts databasesList addAccount accountsInDatabase
addEditAccount databaseName databaseNameHint email password imapServer imapPort sslTls enabled disabled smtpServer
smtpPort saveAccount cancel testConnection defaultDatabase database noDatabases databaseLoadingError
switchingDatabase switchingToDatabase databaseSwitched switchedToDatabase switchError switchDatabaseFailed
aiModelConfig openaiApiKey apiKeyHint aiModel saveSettings error`
  .split(/\s+/).filter(Boolean);

// The names of the controls that show a sign or an icon, of the regions and of the mail's frame.
const NAME_KEYS = `close perfectSync mailboxes mailList mailPreview mailBodyFrame language onlyHumans onlyAutomated
allMails newConversation manageConversations addNewPrompt deleteSelectedPrompt confirmNewPrompt toggleContextMessages
previousMonth nextMonth`.split(/\s+/).filter(Boolean);

// The mail filter's placeholder, the title and buttons of the native dialog the page names, the title
// of a task's "Open mail" when the task has no mail, and the sidebar's line while mailboxes load.
const MORE_KEYS = ['searchMessages', 'exportContactsTitle', 'save', 'taskWithoutMail', 'loadingMailboxes'];

test('both dictionaries carry exactly the same keys, every one of them with a text', () => {
  assert.equal(KEYS.length, 172);
  const all = [...KEYS, ...NAME_KEYS, ...MORE_KEYS];
  assert.equal(new Set(all).size, all.length);
  assert.deepEqual(Object.keys(translations.pl).sort(), Object.keys(translations.en).sort());
  assert.deepEqual(Object.keys(translations.en).sort(), [...all].sort());
  for (const lang of ['en', 'pl']) for (const k of all) assert.ok(translations[lang][k], `${lang}.${k}`);
});

test('the texts the interface is known by', () => {
  const cases = [
    ['databases', 'Databases', 'Bazy danych'], ['compose', 'Compose', 'Napisz'], ['trash', 'Trash', 'Kosze'],
    ['trashAction', 'Trash', 'Kosz'], ['addAccount', '+ Add Account', '+ Dodaj Konto'],
    ['aiBlockedNote', 'Detected credentials data. AI blocked.', 'Wykryto dane uwierzytelniające. AI zablokowane.'],
    ['switchDatabaseFailed', 'Failed to switch database', 'Nie udało się przełączyć na bazę danych'],
    ['noSubject', '(no subject)', '(bez tematu)'], ['error', 'Error', 'Błąd'],
  ];
  for (const [k, en, pl] of cases) assert.deepEqual([translations.en[k], translations.pl[k]], [en, pl], k);
});

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}

test('the language: English without a stored choice, the stored one otherwise, an unknown one ignored', () => {
  assert.equal(new TranslationManager({ storage: memoryStorage(), doc: null }).getCurrentLanguage(), 'en');
  assert.equal(new TranslationManager({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'pl' }), doc: null }).getCurrentLanguage(), 'pl');
  assert.equal(new TranslationManager({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'de' }), doc: null }).getCurrentLanguage(), 'en');
  const storage = memoryStorage();
  const tm = new TranslationManager({ storage, doc: null });
  tm.setLanguage('pl');
  assert.equal(storage.map.get(LANGUAGE_STORAGE_KEY), 'pl');
  tm.setLanguage('fr');
  assert.equal(tm.getCurrentLanguage(), 'pl');
});

test('get falls back to English, then to the fallback, then to the key', () => {
  const tm = new TranslationManager({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: 'pl' }), doc: null });
  tm.translations = { en: { onlyEnglish: 'English only', empty: 'E' }, pl: { empty: '' } };
  assert.equal(tm.get('onlyEnglish'), 'English only');
  assert.equal(tm.get('empty'), 'E', 'an empty text counts as missing');
  assert.equal(tm.get('nowhere', 'fallback'), 'fallback');
  assert.equal(tm.get('nowhere'), 'nowhere');
});

test('the thread history\'s labels have no dictionary entry: their English texts show in both languages', () => {
  for (const lang of ['en', 'pl']) {
    const tm = new TranslationManager({ storage: memoryStorage({ [LANGUAGE_STORAGE_KEY]: lang }), doc: null });
    assert.deepEqual([tm.get('myReplyLabel', 'Your reply'), tm.get('myReplyShort', 'ME'), tm.get('conversationHistoryLabel', 'Conversation history')],
      ['Your reply', 'ME', 'Conversation history'], lang);
  }
});

test('rewriting: a whole phrase before any word inside it, every occurrence, case kept', () => {
  const cases = [
    ['Błąd klasyfikacji', 'Classification error'],
    ['Błąd synchronizacji', 'Synchronization error'],
    ['AI Klasyfikacja zakończona', 'AI classification completed'],
    ['Klasyfikacja zakończona', 'Classification completed'],
    ['Czy na pewno chcesz wyczyścić całą bazę danych? Ta operacja jest nieodwracalna!',
      'Are you sure you want to clear the entire database? This operation is irreversible!'],
    ['Błąd: Błąd', 'Error: Error'],
    ['Skrzynka: Odebrane', 'Mailbox: Odebrane'],
    ['błąd', 'błąd'],
    ['Zapisane: 3, Błędy: 0', 'Saved: 3, Errors: 0'],
    ['12/40 · Błąd synchronizacji', '12/40 · Synchronization error'],
    ['Inbox 3/5', 'Inbox 3/5'],
    ['', ''],
  ];
  for (const [pl, en] of cases) assert.equal(rewriteForEnglish(pl), en, pl);
  assert.equal(rewriteForEnglish(undefined), undefined);
});

test('the rewriting list: 203 pairs, each Polish text once, no English text holding a Polish one', () => {
  assert.equal(rewritePairs.length, 203);
  assert.equal(new Set(rewritePairs.map(([pl]) => pl)).size, 203);
  for (const [, en] of rewritePairs) {
    for (const [pl] of rewritePairs) assert.ok(!en.includes(pl), `"${en}" contains "${pl}"`);
  }
  const ordered = orderRewritePairs(rewritePairs);
  const at = (pl) => ordered.findIndex(([p]) => p === pl);
  for (let i = 0; i < ordered.length; i++) {
    for (let j = i + 1; j < ordered.length; j++) {
      assert.ok(!(ordered[j][0].includes(ordered[i][0]) && ordered[j][0] !== ordered[i][0]),
        `"${ordered[j][0]}" must come before "${ordered[i][0]}"`);
    }
  }
  // Otherwise the list order holds.
  assert.ok(at('Sukces') < at('Brak skrzynek'));
});
