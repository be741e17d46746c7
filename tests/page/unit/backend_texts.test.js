// The back end's texts and their English: every Polish text that the back end can hand the page is a
// text of its tables (src/<area>/<area>_texts.h), with an English form the page's English mode shows;
// a Polish string literal anywhere else in src/ is a log line's, or named below with the reason it is
// never shown. The page's copy of the tables is the tables' own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';

import {
  allTableEntries, cppTokens, isTableFile, PAGE_TABLE, renderPageTable, ROOT, sourceFiles, tableEntries,
} from '../../../scripts/backend_texts.mjs';
import { reportedTemplates, reportedTextForEnglish, slotKinds } from '../../../frontend/js/i18n/reported.js';
import { POLISH_LETTER, polishVocabulary, polishWordsLeft, wordsOf } from './polish_words.js';

// Words of the Polish vocabulary that the back end's English literals use as English words (SQL's
// "DO NOTHING", "the most", "A-Za-z" in a pattern).
const ENGLISH_TOO = ['do', 'most', 'za'];
const VOCABULARY = polishVocabulary();
for (const w of ENGLISH_TOO) VOCABULARY.delete(w);
const isPolish = (text) => POLISH_LETTER.test(text) || wordsOf(text).some((w) => VOCABULARY.has(w));

// The functions whose arguments are log lines, never shown: the log helpers and the wrappers of them.
const LOG_CALLS = [['log', 'info'], ['log', 'err'], ['log', 'line'], ['log', 'error'], [null, 'move_log']];
// Statements writing to these streams are log lines too.
const LOG_STREAMS = ['cerr', 'cout', 'clog'];

// Polish literals of src/ that the page never shows, each with the reason. A literal of several
// lines is named by its first line, a long one by its beginning and "…".
const NOT_SHOWN = [
  // Prompts, sent to the AI models, never shown.
  ['src/ai_assistant/prompts/system_prompts.cpp', 'You are Vellmora AI Assistant, an intelligent email management assistant built into the Vellmora email client.',
    'the assistant\'s system prompt: its Polish lines show the model the user\'s language'],
  ['src/classify/ai_classifier.cpp', 'Jesteś ekspertem od analizy emaili. …', 'the AI classifier\'s system prompt'],
  ['src/classify/ai_classifier.cpp', 'Zasady:', 'the AI classifier\'s rules, part of its prompt'],
  ['src/classify/ai_classifier.cpp', 'Przeanalizuj poniższy email i …', 'the head of the AI classifier\'s prompt for one mail'],
  ['src/classify/ai_classifier.cpp', 'Przeanalizuj poniższe emaile i …', 'the head of the AI classifier\'s prompt for several mails'],
  ['src/classify/ai_classifier.cpp', 'Odpowiedz w formacie JSON (TYLKO JSON, bez dodatkowego tekstu):', 'the tail of the AI classifier\'s prompt for several mails'],
  ['src/classify/ai_classifier.cpp', '{}', 'the AI classifier\'s prompt for one mail, its fields labelled in Polish (its first line is its head\'s place)'],
  ['src/classify/ai_classifier.cpp', '{}\n\n{}\n\nLista emaili:\n', 'the AI classifier\'s prompt for several mails'],
  ['src/classify/ai_classifier.cpp', '\n{}. ID: {}\n   Od: {}\n   Temat: {}\n   Podgląd: {}\n   Fragment: {}\n', 'one mail in the AI classifier\'s prompt for several mails'],
  // Words and patterns matched against what a model or a mail says.
  ['src/classify/ai_classifier.cpp', 'człowiek', 'a word of the model\'s answer that means "human"'],
  ['src/classify/classifier.cpp', '%B(?:password|passwd|passcode|hasł…', 'a credential pattern, matched against mail'],
  ['src/classify/classifier.cpp', '%B(?:otp|kod(?:[%S]+jednorazowy)?…', 'a credential pattern, matched against mail'],
  ['src/classify/classifier.cpp', '%B(?:login|username|użytkownik|uzytkownik|email|e-mail)', 'a credential pattern, matched against mail'],
  ['src/classify/classifier.cpp', '(?:password|passwd|hasł[oae]?|hasl[oae]?|pin)', 'a credential pattern, matched against mail'],
  ['src/classify/classifier.cpp', '%B(?:reset(?:uj)?[%S]+hasł…', 'a credential pattern, matched against mail'],
  // Mail data: what a mail's record or content holds, which the page shows as it is.
  ['src/parsermime/mime_header.cpp', 'Brak', 'the decoded form of an empty header, a mail\'s subject or sender'],
  ['src/parsermime/readable_content.cpp', 'Brak treści', 'the readable content of a message without text, shown as the mail\'s body'],
  ['src/mail/imap_mail.cpp', 'Brak tematu', 'the subject stored with a fetched mail that has none'],
  ['src/mail/imap_mail.cpp', 'Nieznany nadawca', 'the sender stored with a fetched mail that has none'],
  ['src/mail/folders.cpp', 'Odebrane', 'a name of the fixed mailbox list of get_imap_mailboxes, a command the page does not call'],
  ['src/mail/folders.cpp', 'Wysłane', 'a name of the fixed mailbox list of get_imap_mailboxes'],
  ['src/mail/folders.cpp', 'Szkice', 'a name of the fixed mailbox list of get_imap_mailboxes'],
  ['src/mail/folders.cpp', 'Kosz', 'a name of the fixed mailbox list of get_imap_mailboxes'],
  ['src/database/schema.cpp', 'CREATE TABLE IF NOT EXISTS agents (', 'the role an agent stored without one gets, shown as the agent\'s data'],
  ['src/database/schema.cpp', 'ALTER TABLE agents ADD COLUMN role TEXT DEFAULT \'Asystent\'', 'the same default role, for a table of an older layout'],
  // Mail the program sends.
  ['src/compose/smtp_connection_check.cpp', 'Test połączenia SMTP', 'the subject of the test mail the SMTP check sends to the account itself'],
  ['src/compose/smtp_connection_check.cpp', 'To jest test połączenia SMTP. Możesz usunąć tę wiadomość.', 'the body of that test mail'],
  // Texts of the shell's own dialogs, which the page's language does not reach.
  ['src/shell/shell_dialogs.cpp', 'Pliki', 'the native file dialog\'s name of a filter the page gives without one'],
  ['src/shell/shell_dialogs.cpp', 'Zapisz', 'the native save dialog\'s title when the page gives none'],
  ['src/shell/shell_dialogs.cpp', 'Otwórz', 'the native open dialog\'s title when the page gives none'],
  ['src/shell/shell_dialogs.cpp', 'Nie', 'the native question dialog\'s button when the page names none'],
  ['src/shell/shell_dialogs.cpp', 'Anuluj', 'the native confirmation dialog\'s button when the page names none'],
  // The local HTTP API's answers go to other programs, never to the page.
  ['src/api/handlers.h', 'Brak dostępu: lokalne API obsługuje tylko użytkownika systemu, który uruchomił aplikację',
    'the HTTP API\'s answer to a program of another system user'],
  // Texts built for a log line.
  ['src/api/http_listener.cpp', 'nie można uruchomić wątku serwera: {}', 'logged only, by the start of the HTTP API'],
  ['src/connect/fetchbackground.cpp', 'obsługi update', 'a piece of the watcher\'s log line of a failed fetch'],
  ['src/connect/fetchbackground.cpp', 'cyklicznego pobierania', 'a piece of the watcher\'s log line of a failed fetch'],
  ['src/connect/fetchbackground.cpp', 'Błąd startu IDLE dla {}: {}', 'the watcher\'s session failure, logged only'],
  ['src/connect/fetchbackground.cpp', 'Błąd IDLE: ', 'the watcher\'s session failure, logged only'],
  ['src/connect/fetchbackground.cpp', 'Błąd zakończenia IDLE: ', 'the watcher\'s session failure, logged only'],
  ['src/connect/fetchbackground.cpp', 'Błąd restartu IDLE: ', 'the watcher\'s session failure, logged only'],
  ['src/parsermime/attachments.cpp', 'nie', 'the "no" of the attachment parser\'s trace lines'],
  ['src/database/schema.cpp', 'Uzupełnienie date_utc', 'the name of a mending step of the opening, logged when it fails'],
  ['src/database/schema.cpp', 'Uzupełnienie thread_key', 'the name of a mending step of the opening, logged when it fails'],
  ['src/database/schema.cpp', 'Aktualizacja schematu i liczników', 'the name of a mending step of the opening, logged when it fails'],
];

// Every string literal of the sources outside the tables, with whether it is a log line's.
function sourceLiterals(files = sourceFiles().filter((p) => !isTableFile(p))) {
  const out = [];
  for (const path of files) {
    const file = relative(ROOT, path);
    const tokens = cppTokens(readFileSync(path, 'utf8'));
    const calls = [];
    let stream = false;
    tokens.forEach((t, k) => {
      if (t.text === '(') {
        const name = tokens[k - 1]?.text;
        const qualifier = tokens[k - 2]?.text === '::' ? tokens[k - 3]?.text : null;
        calls.push(LOG_CALLS.some(([q, n]) => n === name && (q === null || q === qualifier)));
      } else if (t.text === ')') {
        calls.pop();
      } else if (t.kind === 'word' && LOG_STREAMS.includes(t.text) && tokens[k - 1]?.text === '::') {
        stream = true;
      } else if (t.text === ';') {
        stream = false;
      } else if (t.kind === 'string') {
        out.push({ file, line: t.line, text: t.text, logged: stream || calls.includes(true) });
      }
    });
  }
  return out;
}

const firstLine = (text) => text.trim().split('\n')[0];
const shortly = (text) => JSON.stringify(text.length > 160 ? `${firstLine(text).slice(0, 160)}…` : text);
const names = (t, text) => t === text || t === firstLine(text) || (t.endsWith('…') && text.startsWith(t.slice(0, -1)));
const exemption = ({ file, text }) => NOT_SHOWN.find(([f, t]) => f === file && names(t, text));

test('every Polish literal of the back end is a text of its tables, a log line\'s, or named as never shown', () => {
  const literals = sourceLiterals();
  const missing = literals.filter((l) => !l.logged && isPolish(l.text) && !exemption(l));
  assert.deepEqual(missing.map((l) => `${l.file}:${l.line}: ${shortly(l.text)}`), [],
    'a Polish text shown to the user belongs in its area\'s table with its English (src/common/text.h)');
  // Every exemption still names a literal that is there and Polish.
  const stale = NOT_SHOWN.filter(([f, t]) => !literals.some((l) => l.file === f && names(t, l.text) && isPolish(l.text)));
  assert.deepEqual(stale.map(([f, t]) => `${f}: ${JSON.stringify(t)}`), [], 'an exemption of a text no longer there');
});

test('the scanner tells a shown text from a log line and finds Polish without Polish letters', () => {
  const src = `// "Błąd w komentarzu"
#include "Błąd.h"
Result<void> f(int n) {
  log::info("[x] Błąd {}: {}", n, fmt::format("Konto {} jest nieaktywne", n));
  std::cerr << "Błąd " << n << "\\n";
  if (n) return fail(fmt::format("Konto {} jest nieaktywne", n));
  auto v = 1'000; char c = '"';
  return fail(std::string(R"(Błąd "surowy")") + "a\\"b");
}`;
  const tokens = cppTokens(src).filter((t) => t.kind === 'string').map((t) => t.text);
  assert.deepEqual(tokens, ['[x] Błąd {}: {}', 'Konto {} jest nieaktywne', 'Błąd ', '\n', 'Konto {} jest nieaktywne', 'Błąd "surowy"', 'a"b']);
  assert.ok(isPolish('Konto {} jest nieaktywne') && isPolish('Timeout logowania IMAP') && !isPolish('ON CONFLICT(id) DO NOTHING'));
});

test('a table\'s texts are read with their names, each form joined from its literals', () => {
  const entries = tableEntries('src/x/x_texts.h', `namespace velmora::x_texts {
// A comment "with quotes".
inline constexpr Text first{"Błąd {}: {}", "Error {1}: {2+}"};
inline constexpr Text second{"Długi "
                             "tekst", "Long "
                                      "text"};
}`);
  assert.deepEqual(entries.map(({ namespace, name, pl, en }) => [namespace, name, pl, en]), [
    ['velmora::x_texts', 'first', 'Błąd {}: {}', 'Error {1}: {2+}'],
    ['velmora::x_texts', 'second', 'Długi tekst', 'Long text'],
  ]);
});

const ENTRIES = allTableEntries();
const where = (e) => `${e.file}:${e.line} ${e.name}`;

test('each text of the tables has one owner, an English form of the same values, and is used', () => {
  const failures = [];
  const seen = new Map();
  const sources = sourceFiles().filter((p) => !isTableFile(p)).map((p) => readFileSync(p, 'utf8')).join('\n');
  for (const e of ENTRIES) {
    if (seen.has(e.pl)) failures.push(`${where(e)}: the same text as ${seen.get(e.pl)}`);
    seen.set(e.pl, where(e));
    if (reportedTemplates.filter(([pl]) => pl === e.pl).length !== 1) failures.push(`${where(e)}: the page's own list holds it too`);
    const values = e.pl.split('{}').length - 1;
    const numbers = [...e.en.matchAll(/\{(\d+)[^}]*\}/g)].map((m) => Number(m[1]));
    for (let k = 1; k <= values; k++) if (!numbers.includes(k)) failures.push(`${where(e)}: the English leaves out value ${k}`);
    for (const k of numbers) if (k < 1 || k > values) failures.push(`${where(e)}: the English has no value ${k}`);
    const left = polishWordsLeft(e.en.replace(/\{[^}]*\}/g, ' '), VOCABULARY);
    if (!e.en.trim() || left.length) failures.push(`${where(e)}: English ${JSON.stringify(e.en)} (${left.join(', ')})`);
    const ns = e.namespace.split('::').pop();
    if (!new RegExp(`\\b${ns}::${e.name}\\b`).test(sources)) failures.push(`${where(e)}: no code uses ${ns}::${e.name}`);
  }
  assert.deepEqual(failures, []);
});

test('the page\'s copy of the tables is the tables\' own', () => {
  assert.equal(readFileSync(PAGE_TABLE, 'utf8'), renderPageTable(ENTRIES),
    `${relative(ROOT, PAGE_TABLE)} differs from the tables: run scripts/backend_texts.mjs`);
});

// The English form filled in with the samples, a count with its noun.
const filled = (en, samples) => en.replace(/\{(\d+)(?:\+|;|\|[^|}]*\|([^}]*))?\}/g, (m, k, many) => (many !== undefined ? `3 ${many}` : samples[Number(k) - 1]));

test('in English each text of the back end reads as its English form, its values kept as they are', () => {
  const failures = [];
  for (const e of ENTRIES) {
    // Values as samples: data, a lower layer's text that is none of the tables' (so kept as it is), a
    // list of two, a count.
    const counts = new Set([...e.en.matchAll(/\{(\d+)\|/g)].map((m) => Number(m[1]) - 1));
    const samples = slotKinds(e.en).map((kind, k) => (counts.has(k) ? '3' : kind === 'data' ? `v${k + 1}-x` : kind === 'list' ? `lost ${k + 1}; gone ${k + 1}` : `refused ${k + 1}`));
    let n = 0;
    const polish = e.pl.replace(/\{\}/g, () => samples[n++]);
    const english = reportedTextForEnglish(polish);
    const expected = filled(e.en, samples);
    if (english !== expected) failures.push(`${where(e)}: ${JSON.stringify(polish)} -> ${JSON.stringify(english)}, not ${JSON.stringify(expected)}`);
  }
  assert.deepEqual(failures, []);
  assert.ok(ENTRIES.length > 0 && reportedTemplates.length >= ENTRIES.length);
});
