// Switching the language in the real window: every text the page shows follows the switch, from English
// to Polish and back, as a window opened in that language draws it. That holds for the texts drawn once
// (the empty preview and the list's empty state, placeholders, titles and accessible names, the choices'
// placeholder options, a line in place of a list, a status line), whether they are in view while the
// language changes or drawn before and shown after. Each state is drawn by a window opened in each
// language, then reached again through a switch each way; the switched window must read the same texts
// at the same places. Notices already shown are left as they were.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';

import { VelmoraApp } from './harness.js';
import {
  click, openAISettings, openAccountsSettings, openComposeArea, pageReady, reloadPage, setField, settled, shownTexts, waitFor,
  windowSize,
} from './page_support.js';
import { message, ok, seedAccount, storedMail } from './mail_support.js';
import { translations } from '../../frontend/js/i18n/dictionaries.js';
import { rewriteForEnglish } from '../../frontend/js/i18n/english.js';

const OLA = 'ola.kowalska@example.test';
const OLA_ID = 'ola_kowalska_example_test';

let app;

before(async () => {
  app = await VelmoraApp.start();
  await windowSize(app, 1280, 800);
  await pageReady(app);
  await seedAccount(app, { userId: OLA_ID, email: OLA });
  for (let k = 1; k <= 2; k++) {
    await ok(app, 'save_mail_to_db', { mail: storedMail(OLA, k, { subject: `Spotkanie ${k}`, from_email: 'marek@example.test',
      content: message({ to: OLA, subject: `Spotkanie ${k}`, text: 'Dzień dobry' }) }) });
  }
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

// A text by its dictionary key, or a Polish text of the page's scripts with its English rewriting.
const key = (k) => ({ en: translations.en[k], pl: translations.pl[k] });
const phrase = (pl) => ({ en: rewriteForEnglish(pl), pl });

// What is read, in this order: [selector, attribute or null for the text, expected texts].
const read = (app_, reads) => app_.script(`return arguments[0].map(([selector, attribute]) => {
  const e = document.querySelector(selector);
  if (!e) return null;
  return attribute ? e.getAttribute(attribute) : e.textContent.trim();
})`, reads);

const listed = (n) => async () => {
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the inbox list', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) === n);
};
const panel = (button, id) => async () => {
  await click(app, button);
  await waitFor(id, () => app.script('return !document.getElementById(arguments[0]).classList.contains("hidden")', id));
};
const chooseFirst = async (select, prompts) => {
  await app.script(`const s = document.getElementById(arguments[0]); s.value = s.options[1].value;
    s.dispatchEvent(new Event('change', { bubbles: true }))`, select);
  await waitFor('the agent\'s prompts', () => app.script('return document.getElementById(arguments[0]).options.length > 1', prompts));
};
const agentShown = async () => {
  await click(app, '#agents-btn');
  // Opening the area draws its list again: a row of the list drawn at start-up is gone by then.
  await waitFor('the agents', () => app.script('return !document.getElementById("agents-area").classList.contains("hidden")'));
  await waitFor('the default agent', () => app.script('return Boolean(document.querySelector("#agents-list .agent-item"))'));
  await click(app, '#agents-list .agent-item');
  await waitFor('the agent\'s details', () => app.script('return Boolean(document.querySelector("#agent-details .agent-info"))'));
};

// Each state: how it is reached, the texts read in it, and, with `closeWith`, the switch is made while
// it is closed (by that button) and the state is opened again after it.
const STATES = [
  {
    name: 'an empty mailbox, no mail open',
    open: async () => {
      await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-spam"]');
      await waitFor('the empty list', () => app.script('return Boolean(document.querySelector("#mail-list .mail-list-empty"))'));
    },
    reads: [
      ['#mail-preview .preview-empty span', null, key('selectMailToView')],
      ['#mail-filter-input', 'placeholder', key('searchMessages')],
      ['#mail-filter-input', 'title', key('searchMessages')],
      ['#mail-list .mail-list-empty', null, phrase('Brak maili')],
      ['#mail-list', 'aria-label', key('mailList')],
      ['#filter-human-btn', 'title', key('onlyHumans')],
    ],
  },
  {
    name: 'the list filtered to nothing',
    open: async () => {
      await listed(2)();
      await setField(app, 'mail-filter-input', 'zzz');
      await waitFor('the empty list', () => app.script('return Boolean(document.querySelector("#mail-list .mail-list-empty"))'));
    },
    reads: [['#mail-list .mail-list-empty', null, phrase('Brak wiadomości pasujących do filtru')]],
  },
  {
    name: 'an open mail',
    open: async () => {
      await listed(2)();
      await click(app, `#mail-list .mail-item[data-mail-id="${OLA}-inbox-1"]`);
      await waitFor('the preview', async () => (await app.text('.mail-preview-subject')) === 'Spotkanie 1');
    },
    reads: [['#reply-mail-btn', null, key('reply')], ['#forward-to-input', 'placeholder', key('forwardPlaceholder')]],
  },
  {
    name: 'the composer with an agent chosen',
    open: async () => {
      await openComposeArea(app);
      await chooseFirst('agent-select', 'prompt-select');
    },
    reads: [['#prompt-select-choice', null, key('selectPromptPlaceholder')], ['#prompt-display', 'placeholder', key('selectPromptFromList')]],
  },
  {
    name: 'the composer, switched while closed',
    open: () => openComposeArea(app),
    closeWith: '#close-compose',
    reads: [
      ['#agent-select-choice', null, key('selectAgentPlaceholder')],
      ['#prompt-select-choice', null, key('selectAgentFirst')],
      ['#agent-select-trigger', 'title', key('selectAgentPlaceholder')],
      ['#prompt-display', 'placeholder', key('selectAgentPrompt')],
    ],
  },
  {
    name: 'the assistant with an agent chosen',
    open: async () => {
      await panel('#ai-assist-btn', 'ai-assistant')();
      await chooseFirst('ai-agent-select', 'ai-prompt-select');
    },
    reads: [
      ['#ai-agent-select option[value=""]', null, key('selectAgentPlaceholder')],
      ['#ai-prompt-select option[value=""]', null, key('selectPromptPlaceholder')],
      ['#ai-assistant-messages .ai-empty-text h3', null, phrase('Witaj w Velmora AI Assistant')],
    ],
  },
  {
    name: 'the task board with tasks',
    open: async () => {
      await app.script(`window.app.setTaskboardItems([
        { id: 't1', title: 'Zadzwonić', note: '', done: false, createdAt: new Date().toISOString(), mailId: arguments[0] },
        { id: 't2', title: 'Odpisać', note: '', done: true, createdAt: new Date().toISOString() }])`, `${OLA}-inbox-1`);
      await panel('#taskboard-btn', 'taskboard-panel')();
    },
    reads: [
      ['#taskboard-list .taskboard-open-mail-btn', null, key('taskOpenMail')],
      ['#taskboard-list .taskboard-delete-btn', 'aria-label', key('delete')],
      ['#taskboard-list .taskboard-done-label span', null, key('taskDone')],
    ],
  },
  {
    name: 'the encrypted files, switched while closed',
    open: panel('#files-btn', 'files-panel'),
    closeWith: '#close-files-panel',
    reads: [
      ['#encrypted-files-list .taskboard-empty-inline', null, phrase('Brak plików w zaszyfrowanym kontenerze.')],
      ['#encrypted-files-search', 'placeholder', phrase('Szukaj plików...')],
    ],
  },
  {
    name: 'an agent\'s form',
    open: async () => {
      await agentShown();
      await click(app, '#edit-agent-btn');
      await waitFor('the agent form', () => app.script('return Boolean(document.querySelector("#agent-form .prompt-item"))'));
    },
    reads: [['#cancel-edit-btn', null, phrase('Anuluj')], ['#agent-form .prompt-title', 'placeholder', phrase('Tytuł promptu')]],
  },
  {
    name: 'a contact',
    open: async () => {
      await click(app, '#contacts-btn');
      await waitFor('the contacts', () => app.script('return !document.getElementById("contacts-area").classList.contains("hidden")'));
      await waitFor('the sample contacts', () => app.script('return Boolean(document.querySelector("#contacts-list .contact-item"))'));
      await click(app, '#contacts-list .contact-item');
      await waitFor('the contact', () => app.script('return Boolean(document.querySelector("#contact-details .contact-info"))'));
    },
    reads: [['#edit-contact-btn', null, phrase('Edytuj')]],
  },
  {
    name: 'the AI settings\' status line',
    // A local model where nothing listens: the connection test's failure stays in the status line, the
    // page's phrase around what was reported.
    open: async () => {
      await openAISettings(app);
      await setField(app, 'ai-provider-select', 'ollama');
      await setField(app, 'ollama-base-url', 'http://127.0.0.1:9');
      await click(app, '#save-ai-settings');
      await waitFor('the saved settings', async () => /Ollama/.test(await app.text('#ai-status')));
      await click(app, '#test-ai-connection');
      await waitFor('the failed test', async () => (await app.text('#ai-status')).startsWith('❌'));
    },
    reads: [['#signature-preview .signature-preview-placeholder', null, phrase('Podgląd stopki pojawi się tutaj...')]],
  },
  {
    name: 'the accounts list, switched while closed',
    open: () => openAccountsSettings(app),
    closeWith: '#close-accounts-settings',
    reads: [['#databases-list .account-item-sub', null, phrase('Baza użytkownika')]],
  },
];

async function language(code) {
  await setField(app, 'language-select', code);
  await settled(app);
}

// Waits until the window reads as the fresh one did; fails with the texts that differ.
async function sameAs(fresh, what) {
  let last = [];
  try {
    await waitFor(what, async () => {
      last = await shownTexts(app);
      return isDeepStrictEqual([...last].sort(), [...fresh].sort());
    }, 15000);
  } catch {
    const count = (list) => list.reduce((m, t) => m.set(t, (m.get(t) || 0) + 1), new Map());
    const [a, b] = [count(last), count(fresh)];
    const only = (x, y) => [...x].flatMap(([t, n]) => Array(Math.max(0, n - (y.get(t) || 0))).fill(t));
    assert.fail(`${what}: the switched window differs from a window opened in the language\n` +
      `  switched only: ${JSON.stringify(only(a, b), null, 1)}\n  fresh only: ${JSON.stringify(only(b, a), null, 1)}`);
  }
}

async function freshIn(code, state) {
  await language(code);
  await reloadPage(app);
  await state.open();
  await settled(app);
  const values = await read(app, state.reads);
  assert.deepEqual(values, state.reads.map(([, , texts]) => texts[code]), `${state.name} in a window opened in ${code}`);
  return shownTexts(app);
}

async function switchTo(code, state) {
  if (state.closeWith) await click(app, state.closeWith);
  await language(code);
  if (state.closeWith) {
    await state.open();
    await settled(app);
  }
}

for (const state of STATES) {
  test(`${state.name}: a switch each way reads as a window opened in the language`, async () => {
    const english = await freshIn('en', state);
    const polish = await freshIn('pl', state);
    // From Polish to English, on the window opened in Polish.
    await switchTo('en', state);
    await sameAs(english, `${state.name}, Polish to English`);
    // From English to Polish, on a window opened in English.
    await freshIn('en', state);
    await switchTo('pl', state);
    await sameAs(polish, `${state.name}, English to Polish`);
    assert.deepEqual(await read(app, state.reads), state.reads.map(([, , texts]) => texts.pl), `${state.name} after the switch`);
  });
}

test('the switched window at both sizes: the list, the preview and the composer in Polish, then in English', async () => {
  await language('en');
  await reloadPage(app);
  await listed(2)();
  await language('pl');
  for (const [w, h] of [[1280, 800], [1600, 1000]]) {
    await windowSize(app, w, h);
    await settled(app);
    await app.screenshot(`language-switch-polish-${w}.png`);
  }
  await language('en');
  await openComposeArea(app);
  await settled(app);
  await app.screenshot('language-switch-english-compose-1600.png');
  await windowSize(app, 1280, 800);
});
