// The back end's texts and their English: every Polish text that the back end can hand the page is a
// text of its tables (src/<area>/<area>_texts.h), with an English form the page's English mode shows;
// a Polish string literal anywhere else in src/ is a log line's, or named below, where it stands, with
// the reason it is never shown; one inside a failure or an answer never is. Polish is told from English
// by Debian's word lists, not by the texts the project already has. The page's copy of the tables is
// the tables' own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';

import {
  allTableEntries, cppLiterals, cppTokens, isTableFile, PAGE_TABLE, renderPageTable, ROOT, sourceFiles, tableEntries,
} from '../../../scripts/backend_texts.mjs';
import { reportedTemplates, reportedTextForEnglish, slotKinds } from '../../../frontend/js/i18n/reported.js';
import { polishJudge } from './word_lists.js';

// The calls whose arguments are log lines, never shown: the log helpers and the wrappers of them
// ([qualifier, name]; statements writing to std::cerr, std::cout or std::clog are log lines too).
const LOG_CALLS = [['log', 'info'], ['log', 'err'], ['log', 'line'], ['log', 'error'], [null, 'move_log']];

// The calls that hand their text to the page: a failure (fail, std::unexpected, and the helpers that
// return one, found below), an answer's text (json_string, write_json_string, a JSON object's member
// .text(key, value)), the shell's answer to the page. A Polish literal inside one is a text of the
// tables, whatever the exemptions say.
const HANDING_CALLS = [[null, 'fail'], ['std', 'unexpected'], [null, 'json_string'], [null, 'write_json_string'],
  ['.', 'text'], [null, 'answer'], ['.', 'answer']];

// Polish literals of src/ that the page never shows, each with the reason: where it stands (the
// function it is in, or the name it declares outside functions), the text (a long one by its beginning
// and "…"), how many times it is used there when more than once. A use anywhere else is not covered.
const NOT_SHOWN = [
  // Prompts, sent to the AI models, never shown.
  { file: 'src/ai_assistant/prompts/system_prompts.cpp', in: 'kTemplate', text: '\nYou are Vellmora AI Assistant, an intelligent email management assistant…',
    why: 'the assistant\'s system prompt: its Polish lines show the model the user\'s language' },
  { file: 'src/classify/ai_classifier.cpp', in: 'kSystemPrompt', text: 'Jesteś ekspertem od analizy emaili. …', why: 'the AI classifier\'s system prompt' },
  { file: 'src/classify/ai_classifier.cpp', in: 'kRules', text: 'Zasady:\n…', why: 'the AI classifier\'s rules, part of its prompt' },
  { file: 'src/classify/ai_classifier.cpp', in: 'kOneMailHead', text: 'Przeanalizuj poniższy email i …', why: 'the head of the AI classifier\'s prompt for one mail' },
  { file: 'src/classify/ai_classifier.cpp', in: 'kBatchHead', text: 'Przeanalizuj poniższe emaile i …', why: 'the head of the AI classifier\'s prompt for several mails' },
  { file: 'src/classify/ai_classifier.cpp', in: 'kBatchTail', text: '\n\nOdpowiedz w formacie JSON (TYLKO JSON, bez dodatkowego tekstu):…', why: 'the tail of the AI classifier\'s prompt for several mails' },
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::build_classification_prompt', text: '{}\n\n{}\n\nOd: {}\nTemat: {}\n…',
    why: 'the AI classifier\'s prompt for one mail, its fields labelled in Polish' },
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::build_batch_prompt', text: '{}\n\n{}\n\nLista emaili:\n', why: 'the AI classifier\'s prompt for several mails' },
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::build_batch_prompt', text: '\n{}. ID: {}\n   Od: {}\n   Temat: {}\n   Podgląd: {}\n   Fragment: {}\n',
    why: 'one mail in the AI classifier\'s prompt for several mails' },
  // Words and patterns matched against what a model or a mail says.
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::normalize_type', text: 'człowiek', why: 'a word of the model\'s answer that means "human"' },
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::normalize_type', text: 'czlowiek', why: 'the same word written without its Polish letter' },
  { file: 'src/classify/ai_classifier.cpp', in: 'AIMailClassifier::normalize_type', text: 'automat', why: 'a word of the model\'s answer that means "automated"' },
  { file: 'src/classify/classifier.cpp', in: 'kReplyPrefixes', text: 'odp:', why: 'the Polish reply prefix, matched against a subject' },
  { file: 'src/database/thread_key.cpp', in: 'thread_key_of', text: 'odp:', why: 'the Polish reply prefix, taken off a subject for its thread' },
  // Mail data: what the store writes into a fetched mail's record, shown as stored in either language
  // (search finds it, the assistant reads it, as the record's text).
  { file: 'src/mail/imap_mail.cpp', in: 'parse_imap_message', text: 'Brak tematu', uses: 2, why: 'the subject stored with a fetched mail that has none' },
  { file: 'src/mail/imap_mail.cpp', in: 'parse_imap_message', text: 'Nieznany nadawca', uses: 2, why: 'the sender stored with a fetched mail that has none' },
  { file: 'src/database/schema.cpp', in: 'kSteps', text: 'CREATE TABLE IF NOT EXISTS agents (\n…', why: 'the role an agent stored without one gets, shown as the agent\'s data' },
  { file: 'src/database/schema.cpp', in: 'kSteps', text: 'ALTER TABLE agents ADD COLUMN role TEXT DEFAULT \'Asystent\'', why: 'the same default role, for a table of an older layout' },
  { file: 'src/mail/folders.cpp', in: 'fixed_mailboxes', text: 'Odebrane', why: 'a name of the fixed mailbox list of get_imap_mailboxes, a command the page does not call' },
  { file: 'src/mail/folders.cpp', in: 'fixed_mailboxes', text: 'Wysłane', why: 'a name of the fixed mailbox list of get_imap_mailboxes' },
  { file: 'src/mail/folders.cpp', in: 'fixed_mailboxes', text: 'Szkice', why: 'a name of the fixed mailbox list of get_imap_mailboxes' },
  { file: 'src/mail/folders.cpp', in: 'fixed_mailboxes', text: 'Kosz', why: 'a name of the fixed mailbox list of get_imap_mailboxes' },
  // Causes named in a log line of the background fetch (the argument of lower_budget, which only logs it).
  { file: 'src/mail/background_fetch.cpp', in: 'make_room', text: 'polecenie użytkownika', why: 'the cause a log line of the connection budget names: a command of the user' },
  { file: 'src/mail/background_fetch.cpp', in: 'refused_by_server', text: 'pobieranie w tle', why: 'the cause a log line of the connection budget names: the background fetch' },
  // Mail the program sends.
  { file: 'src/compose/smtp_connection_check.cpp', in: 'test_smtp_connection_real', text: 'Test połączenia SMTP', why: 'the subject of the test mail the SMTP check sends to the account itself' },
  { file: 'src/compose/smtp_connection_check.cpp', in: 'test_smtp_connection_real', text: 'To jest test połączenia SMTP. Możesz usunąć tę wiadomość.', why: 'the body of that test mail' },
  // Texts of the shell's own dialogs for a caller that names none (the page names them all in its
  // language).
  { file: 'src/shell/shell_dialogs.cpp', in: 'add_filters', text: 'Pliki', why: 'the native file dialog\'s name of a filter the page gives without one' },
  { file: 'src/shell/shell_dialogs.cpp', in: 'run_chooser', text: 'Zapisz', why: 'the native save dialog\'s title when the page gives none' },
  { file: 'src/shell/shell_dialogs.cpp', in: 'run_chooser', text: 'Otwórz', why: 'the native open dialog\'s title when the page gives none' },
  { file: 'src/shell/shell_dialogs.cpp', in: 'show_question_dialog', text: 'Tak', why: 'the native question dialog\'s accepting button when the page names none' },
  { file: 'src/shell/shell_dialogs.cpp', in: 'show_question_dialog', text: 'Nie', why: 'the native question dialog\'s refusing button when the page names none' },
  { file: 'src/shell/shell_dialogs.cpp', in: 'show_question_dialog', text: 'Anuluj', why: 'the native confirmation dialog\'s button when the page names none' },
  // The local HTTP API's answers go to other programs, never to the page.
  { file: 'src/api/handlers.h', in: 'kAnotherUserRefused', text: 'Brak dostępu: lokalne API obsługuje tylko użytkownika systemu, który uruchomił aplikację',
    why: 'the HTTP API\'s answer to a program of another system user' },
  // Texts built for a log line.
  { file: 'src/connect/fetchbackground.cpp', in: 'run_idle_for_mailbox', text: 'obsługi update', why: 'a piece of the watcher\'s log line of a failed fetch' },
  { file: 'src/connect/fetchbackground.cpp', in: 'run_idle_for_mailbox', text: 'cyklicznego pobierania', why: 'a piece of the watcher\'s log line of a failed fetch' },
  { file: 'src/parsermime/attachments.cpp', in: 'yes_no', text: 'tak', why: 'the "yes" of the attachment parser\'s trace lines' },
  { file: 'src/parsermime/attachments.cpp', in: 'yes_no', text: 'nie', why: 'the "no" of the attachment parser\'s trace lines' },
  { file: 'src/database/schema.cpp', in: 'DatabaseManager::init_tables', text: 'Uzupełnienie date_utc', why: 'the name of a mending step of the opening, logged when it fails' },
  { file: 'src/database/schema.cpp', in: 'DatabaseManager::init_tables', text: 'Uzupełnienie thread_key', why: 'the name of a mending step of the opening, logged when it fails' },
  { file: 'src/database/schema.cpp', in: 'DatabaseManager::init_tables', text: 'Normalizacja {}', why: 'the name of a mending step of the opening, logged when it fails' },
  { file: 'src/database/schema.cpp', in: 'DatabaseManager::init_tables', text: 'Aktualizacja schematu i liczników', why: 'the name of a mending step of the opening, logged when it fails' },
];

const isCall = (calls) => (c) => calls.some(([on, name]) => name === c.name && (on === null ? c.on === null : on === c.on));

// The names of the functions that return a failure (`std::unexpected<…> name(`): their arguments are a
// failure's text.
function failureHelpers(sources) {
  const names = new Set();
  for (const src of sources) {
    const t = cppTokens(src);
    for (let k = 0; k + 3 < t.length; k++) {
      if (!(t[k].text === 'std' && t[k + 1].text === '::' && t[k + 2].text === 'unexpected' && t[k + 3].text === '<')) continue;
      let j = k + 4;
      for (let depth = 1; j < t.length && depth; j++) depth += t[j].text === '<' ? 1 : t[j].text === '>' ? -1 : 0;
      while (t[j]?.kind === 'word' && t[j + 1]?.text === '::') j += 2;
      if (t[j]?.kind === 'word' && t[j + 1]?.text === '(') names.add(t[j].text);
    }
  }
  return names;
}

// Every string literal of the sources outside the tables: with whether it is a log line's and whether
// a call hands it to the page.
function literalsOf(file, src, helpers) {
  const handing = [...HANDING_CALLS, ...[...helpers].map((n) => [null, n])];
  return cppLiterals(src).map((l) => {
    const handed = l.calls.some(isCall(handing));
    return { file, line: l.line, text: l.text, scope: l.scope, handed, logged: !handed && (l.stream || l.calls.some(isCall(LOG_CALLS))) };
  });
}

const SOURCES = sourceFiles().filter((p) => !isTableFile(p)).map((path) => ({ file: relative(ROOT, path), src: readFileSync(path, 'utf8') }));
const HELPERS = failureHelpers(SOURCES.map((s) => s.src));
const LITERALS = SOURCES.flatMap(({ file, src }) => literalsOf(file, src, HELPERS));
const ENTRIES = allTableEntries();

const shortly = (text) => JSON.stringify(text.length > 160 ? `${text.slice(0, 160)}…` : text);
const names = (t, text) => t === text || (t.endsWith('…') && text.startsWith(t.slice(0, -1)));
const covers = (x, l) => x.file === l.file && x.in === l.scope && names(x.text, l.text);

// What is wrong with the Polish literals: a handed one outside the tables, one neither logged nor
// exempted, an exemption that covers more or fewer uses than it says.
function unshownFaults(literals, exemptions, isPolish) {
  const polish = literals.filter((l) => !l.logged && isPolish(l.text));
  const faults = [];
  for (const l of polish) {
    if (l.handed) faults.push(`${l.file}:${l.line}: ${shortly(l.text)} is handed to the page`);
    else if (!exemptions.some((x) => covers(x, l))) faults.push(`${l.file}:${l.line}: ${shortly(l.text)} in ${l.scope}`);
  }
  for (const x of exemptions) {
    const uses = polish.filter((l) => !l.handed && covers(x, l)).length;
    if (uses !== (x.uses ?? 1)) faults.push(`the exemption of ${shortly(x.text)} in ${x.file} ${x.in} covers ${uses} uses, not ${x.uses ?? 1}`);
  }
  return faults;
}

// The scanner's own cases (the scanner's test below).
const SAMPLE = `// "Błąd w komentarzu"
#include "Błąd.h"
Result<void> f(int n) {
  log::info("[x] Błąd {}: {}", n, fmt::format("Konto {} jest nieaktywne", n));
  std::cerr << "Błąd " << n << "\\n";
  if (n == 1) return fail("Sesja wygasla");
  if (n == 2) return fail(fmt::format("Polecenie IMAP odrzucone: {}", n));
  if (n == 3) return fail(std::string("Limit przekroczony"));
  if (n == 4) return fail("ON CONFLICT(id) DO NOTHING");
  if (n == 5) return refused(Kind::x, "Brak uprawnien");
  auto v = 1'000; char c = '"';
  return fail(std::string(R"(Błąd "surowy")") + "a\\"b");
}
std::unexpected<std::string> refused(Kind kind, std::string text) { return std::unexpected(text); }
void run_chooser(bool save) { auto title = text_arg("title", save ? "Zapisz" : "Otwórz"); }
void show_question_dialog(bool ask) { button(ask ? "Tak" : "OK"); button(ask ? "Nie" : "Anuluj"); }
Result<void> g(bool ask) { label("Nie"); if (ask) return fail("Zapisz"); return {}; }
const std::string kConfigQuery = "SELECT key FROM config WHERE key = ?1";`;
const SAMPLE_EXEMPTIONS = [
  { file: 'x.cpp', in: 'run_chooser', text: 'Zapisz' },
  { file: 'x.cpp', in: 'run_chooser', text: 'Otwórz' },
  { file: 'x.cpp', in: 'show_question_dialog', text: 'Tak', uses: 2 },
  { file: 'x.cpp', in: 'show_question_dialog', text: 'Nie' },
  { file: 'x.cpp', in: 'show_question_dialog', text: 'Anuluj' },
  { file: 'x.cpp', in: 'g', text: 'Zapisz' },
];
// Texts the judge of Polish is asked about: Polish without Polish letters, and the English of src/
// that holds words the Polish list has too.
const POLISH_SAMPLES = ['Konto {} jest nieaktywne', 'Timeout logowania IMAP', 'Sesja wygasla', 'Polecenie IMAP odrzucone',
  'Limit przekroczony', 'Tak', 'Nie', 'Od: {}', 'Normalizacja {}'];
const ENGLISH_SAMPLES = ['ON CONFLICT(id) DO NOTHING', 'SELECT key FROM config ORDER BY key', 'PRAGMA journal_mode = WAL',
  '%B(?:api[_%S\\-]?key|secret)[%S]*[:=][%S]*["\']?[A-Za-z0-9]+', 'Subject contains CR, LF or NUL', 'the most recent one',
  'Limit exceeded', 'URL refused: only http, https, mailto and tel addresses can be opened', 'Friday', 'get_mails_from_db',
  'HTTP/1.1 408 Request Timeout', '{} (os error {})', 'image/gif', '<div><br></div>', 'OK', 'To: {}', 'Do it now'];

const JUDGE = polishJudge([...LITERALS.map((l) => l.text), ...ENTRIES.map((e) => e.en), ...cppLiterals(SAMPLE).map((l) => l.text),
  ...POLISH_SAMPLES, ...ENGLISH_SAMPLES]);

test('every Polish literal of the back end is a text of its tables, a log line\'s, or named as never shown', () => {
  assert.deepEqual(unshownFaults(LITERALS, NOT_SHOWN, JUDGE.isPolish), [],
    'a Polish text the back end hands the page belongs in its area\'s table with its English (src/common/text.h)');
  // The helpers that return a failure are found, so their texts count as handed.
  for (const helper of ['failed', 'error']) assert.ok(HELPERS.has(helper), helper);
});

test('the scanner tells a shown text from a log line and finds Polish without Polish letters', () => {
  const tokens = cppTokens(SAMPLE).filter((t) => t.kind === 'string').map((t) => t.text);
  assert.deepEqual(tokens.slice(0, 5), ['[x] Błąd {}: {}', 'Konto {} jest nieaktywne', 'Błąd ', '\n', 'Sesja wygasla']);
  assert.ok(tokens.includes('Błąd "surowy"') && tokens.includes('a"b'));
  for (const text of POLISH_SAMPLES) assert.ok(JUDGE.isPolish(text), `${text} is Polish`);
  for (const text of ENGLISH_SAMPLES) assert.ok(!JUDGE.isPolish(text), `${text} is English`);
  // Failures are never exempted; an exemption covers its uses where it says, and no other.
  const literals = literalsOf('x.cpp', SAMPLE, failureHelpers([SAMPLE]));
  assert.deepEqual(literals.filter((l) => l.logged).map((l) => l.text), ['[x] Błąd {}: {}', 'Konto {} jest nieaktywne', 'Błąd ', '\n']);
  assert.deepEqual(unshownFaults(literals, SAMPLE_EXEMPTIONS, JUDGE.isPolish), [
    'x.cpp:6: "Sesja wygasla" is handed to the page',
    'x.cpp:7: "Polecenie IMAP odrzucone: {}" is handed to the page',
    'x.cpp:8: "Limit przekroczony" is handed to the page',
    'x.cpp:10: "Brak uprawnien" is handed to the page',
    'x.cpp:12: "Błąd \\"surowy\\"" is handed to the page',
    'x.cpp:17: "Nie" in g',
    'x.cpp:17: "Zapisz" is handed to the page',
    'the exemption of "Tak" in x.cpp show_question_dialog covers 1 uses, not 2',
    'the exemption of "Zapisz" in x.cpp g covers 0 uses, not 1',
  ]);
  // A brace in a character literal opens and closes nothing: the literal after it is in its own function.
  const scopes = cppLiterals("bool f(char c) { return c == '{'; }\nvoid g() { log(\"x\"); }\nvoid h() { if (c == '}') fail(\"y\"); }");
  assert.deepEqual(scopes.map((l) => l.scope), ['g', 'h']);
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
    const left = JUDGE.polishWords(e.en);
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
