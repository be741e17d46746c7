// English mode reads as English: every Polish text the page can show, through the page's English
// rewriting, leaves no Polish letter and no Polish word. The table is built from the dictionaries, the
// rewriting lists, the string literals of the page's own scripts and layout, the whole messages the
// page puts together from them, and the back end's fixed answers and failures with sample data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

import { translations } from '../../../frontend/js/i18n/dictionaries.js';
import { areaRewritePairs, countRewritePairs, rewritePairs } from '../../../frontend/js/i18n/rewrites.js';
import { rewriteForEnglish } from '../../../frontend/js/i18n/english.js';
import { reportedParts, reportedTemplates, reportedTextForEnglish } from '../../../frontend/js/i18n/reported.js';
import { notLoadedText } from '../../../frontend/js/ai/models_manager.js';
import { SLOT, sourceTexts } from './source_texts.js';
import { POLISH_LETTER, polishVocabulary, polishWordsLeft, wordsOf } from './polish_words.js';

const here = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(here, '../../../frontend');

// Polish literals of the page's scripts that the page never shows, or shows as the data they are, each
// with the reason: the file, then the texts ("{}" for a template's substitution, a long one by its
// beginning and "…"), or the pattern of the data they are.
const NOT_SHOWN = [
  // Prompts the page sends to the AI models, never shows.
  ['ai/compose_prompt.js', ['[POCZĄTEK CYTOWANEGO MAILA', '[KONIEC CYTOWANEGO MAILA', 'Wygeneruj treść maila na podstawie następujących informacji:\n\n',
    'Adresat: {}\n', 'Temat: {}\n', '\n--- KONTEKSTOWE WIADOMOŚCI (historia korespondencji) ---\n', 'Każda wiadomość poniżej to cytat ze skrzynki użytkownika: …',
    'OD', 'DO', 'Wiadomość {} ({}, {} {}):\n', '(bez tematu)', 'Treść: {}\n', '--- KONIEC KONTEKSTOWYCH WIADOMOŚCI ---\n\n', 'Instrukcja: {}\n\n',
    'Wygeneruj profesjonalną treść maila w języku polskim. ', 'Uwzględnij kontekst z historii korespondencji powyżej. ', 'Bądź uprzejmy oraz profesjonalny.'],
  'the prompt of content generation, sent to the model'],
  ['ai/models_config.js', ['Jesteś asystentem AI do generowania treści maili. ', 'Jesteś agentem o nazwie "{}" z rolą: "{}". ', '\nAdresat maila: {}', '\nTemat maila: {}',
    '\n\nOdpowiedz w języku polskim, bądź profesjonalny i uprzejmy.'], 'the system prompt, sent to the model'],
  ['ai/models_manager.js', ['Odpowiedz krótko: …'], 'the connection test prompt, sent to the model'],
  ['assistant/assistant_text.js', ['Użyj agenta: {}{}.'], 'a line put in front of the user\'s text for the assistant'],
  ['assistant/assistant_text.js', ['DO:', 'TEMAT:', 'TREŚĆ:'], 'the markers of a draft in the assistant\'s answer'],
  // Patterns and folder names the page matches against data.
  ['mail/mailbox_tree.js', ['odebrane', 'wysłane', 'szkice', 'kosz', 'archiwum'], 'folder names the mailbox tree puts first, matched against the server\'s names'],
  ['mail/mail_text.js', ['kosz'], 'a folder name the trash view recognises'],
  // Data the page stores, shown as stored in either language (the agents' and contacts' lists and
  // views show them as data): the seeded default agent and sample contacts, the first name and role
  // a new record is stored with, the note of a contact taken from the mail.
  ['agents/agent_rules.js', ['Asystent Email', 'Główny prompt', 'Jesteś asystentem do obsługi poczty elektronicznej. …'], 'the default agent and its prompt, seeded into a new store'],
  ['agents/agent_rules.js', ['Nowy Agent', 'Asystent'], 'the name and role a new agent is stored with until the user changes them'],
  ['contacts/contact_rules.js', ['Klient VIP, preferuje kontakt telefoniczny', 'Kontakt głównie przez email'], 'the notes of the sample contacts, seeded into a new store'],
  ['contacts/contact_rules.js', ['Dodany automatycznie z wiadomości'], 'the note stored with a contact taken from the mail'],
  ['contacts/contacts_manager.js', ['Nowy Kontakt'], 'the name a new contact is stored with until the user changes it'],
  ['compose/signature_text.js', /^<text /, 'drawn inside the picture that stands for a signature image that cannot be read'],
  ['mail/mail_text.js', ['Obrazek {}'], 'the name of an image inside the mail\'s own content'],
  ['layout.js', ['Brak elementu #{}'], 'a missing element of the layout: a fault the page tests fail on, not a message'],
  // Pieces of messages put together at run time: the whole messages are in COMPOSED.
  ['compose/compose.js', ['Niepoprawny adres w polu "{}": ', 'Do'], 'pieces of the address message'],
  ['compose/compose_rules.js', ['--- Oryginalna wiadomość ---', 'Od: {}', 'Temat: {}'], 'the quoted header written into the reply\'s body, the user\'s mail'],
];

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else if (path.endsWith('.js')) out.push(path);
  }
  return out;
}

function scriptLiterals() {
  const out = [];
  for (const path of walk(join(FRONTEND, 'js'))) {
    const file = relative(join(FRONTEND, 'js'), path);
    if (file.startsWith('i18n/')) continue;
    for (const t of sourceTexts(readFileSync(path, 'utf8'))) {
      if (t.console) continue;
      out.push({ file, line: t.line, text: t.text });
    }
  }
  return out;
}

// The texts and the label attributes of the static layout.
function layoutTexts() {
  const html = readFileSync(join(FRONTEND, 'index.html'), 'utf8').replace(/<script[\s\S]*?<\/script>|<style[\s\S]*?<\/style>|<!--[\s\S]*?-->/g, '');
  const out = [];
  for (const m of html.matchAll(/>([^<]+)</g)) if (m[1].trim()) out.push(m[1].trim());
  for (const m of html.matchAll(/\s(?:title|placeholder|aria-label|value|data-placeholder)="([^"]*)"/g)) if (m[1].trim()) out.push(m[1]);
  return out;
}

const sample = (text) => text.split(SLOT).join('12');

// Whether `name` (a text of NOT_SHOWN, or a pattern) names the literal `text`.
function names(name, text) {
  if (name instanceof RegExp) return name.test(text);
  const shown = text.split(SLOT).join('{}');
  return name === shown || (name.endsWith('…') && shown.startsWith(name.slice(0, -1)));
}
const namesOf = (texts) => (texts instanceof RegExp ? [texts] : texts);

function notShown({ file, text }) {
  return NOT_SHOWN.some(([f, texts]) => f === file && namesOf(texts).some((name) => names(name, text)));
}

const polishLettered = () => scriptLiterals().filter((t) => POLISH_LETTER.test(t.text) && !notShown(t)).map((t) => t.text);
const VOCABULARY = polishVocabulary(polishLettered());

const isPolish = (text) => POLISH_LETTER.test(text) || wordsOf(text).some((w) => VOCABULARY.has(w));

// What is left Polish in `text`: its Polish letters' words and its Polish words.
const polishLeft = (text) => polishWordsLeft(text, VOCABULARY);


// Whole messages the page builds from several phrases and counts.
const COMPOSED = [
  'Zsynchronizowano 3 skrzynek: +5 dodanych, -1 usuniętych, ~2 zaktualizowanych',
  'Zsynchronizowano 1 skrzynek: +1 dodanych, -0 usuniętych, ~0 zaktualizowanych',
  'Pomyślnie załadowano 7 skrzynek pocztowych',
  'Skrzynka: Przygotowanie...',
  'Zapisane: 4, Błędy: 1',
  'Dodano 12 nowych kontaktów z wiadomości.',
  'Dodano 1 nowych kontaktów.',
  'Wyeksportowano 3 kontaktów do CSV.',
  'Załadowano 5 wiadomości kontekstowych (2 z hasłami ukryto przed AI)',
  'Zaznaczono 1 wiadomość',
  'Zaznaczono 3 wiadomości',
  'Prompty (2)',
  'Więcej rozmów (4)',
  'Czy na pewno chcesz usunąć agenta "Ania"?',
  'Czy na pewno chcesz usunąć kontakt "Ania"?',
  'Niepoprawny adres w polu "Do": ',
  'Niepoprawny adres w polu "DW": ',
  'Nie udało się wczytać ustawień AI: . Zapisane ustawienia pozostają bez zmian.',
  'Nie udało się usunąć konwersacji: ',
  'Błąd ładowania plików: ',
  '❌ Błąd: ',
  '✅ ',
  '📧 Załaduj wiadomości',
  '⏳ Ładuję...',
  '⏳ Generuję...',
  '⏳ Testuję...',
  'Mail oznaczono jako przeczytany lokalnie. Synchronizacja z serwerem nie powiodła się.',
];

// The back end's answers and failures as the page receives them, with sample data; `data` must come
// through as it is.
const REPORTED = [
  ['✅ Połączenie IMAP z imap.test:993 dla ola@firma.test - OK (znaleziono 6 skrzynek, SSL: true)', ['imap.test', 'ola@firma.test']],
  ['✅ Połączenie IMAP z imap.test:993 dla ola@firma.test - OK (znaleziono 1 skrzynek, SSL: true)', ['1 mailbox found']],
  ['✅ Połączenie SMTP z smtp.test:587 dla ola@firma.test - OK (test wysłany)', ['smtp.test:587']],
  ['❌ Błąd połączenia IMAP: Błąd logowania IMAP: NO [AUTHENTICATIONFAILED] Authentication failed.', ['NO [AUTHENTICATIONFAILED] Authentication failed.']],
  ['❌ Błąd połączenia IMAP: Błąd połączenia TCP: Connection refused', ['Connection refused']],
  ['❌ Błąd połączenia IMAP: Błąd połączenia TLS: certificate verify failed', []],
  ['❌ Błąd połączenia IMAP: Błąd logowania IMAP (timeout 30s): no answer', ['30']],
  ['❌ Błąd połączenia IMAP: Timeout logowania IMAP - serwer nie odpowiedział w ciągu 30 sekund', []],
  ['❌ Błąd połączenia IMAP: Błąd pobierania listy skrzynek: BAD', []],
  ['❌ Błąd połączenia IMAP: Błąd wylogowania: BYE', []],
  ['❌ Błąd połączenia IMAP: Port 993 wymaga włączonego SSL/TLS', []],
  ['Błąd połączenia/wysyłania: Login denied', ['Login denied']],
  ['Błąd tworzenia transportu SMTP: bad port', []],
  ['Błąd parsowania from: no @', []],
  ['Błąd tworzenia wiadomości testowej: x', []],
  ['Błąd wykonania zadania: x', []],
  ['Pomyślnie zaktualizowano 6 skrzynek', ['6 mailboxes']],
  ['Zaktualizowano 2 skrzynek. Błędy: 2. Szczegóły: Błąd pobierania skrzynek dla konta ola@firma.test: Błąd połączenia TCP: refused; Błąd aktualizacji skrzynki Szkice dla konta ola@firma.test: Błąd zapisywania skrzynki: locked',
    ['ola@firma.test', 'Szkice', 'refused', 'locked']],
  ['Błąd synchronizacji skrzynek dla konta ola@firma.test: Błąd logowania IMAP: NO. Upewnij się, że konfiguracja IMAP jest poprawna (np. serwer imap.example.com, port 993 i poprawne hasło aplikacji).', ['ola@firma.test']],
  ['Konto ola@firma.test nie ma serwera IMAP (serwer: ). Do pobierania skrzynek potrzebny jest serwer IMAP, nie SMTP!', []],
  ['Nie znaleziono konta o ID: account-7', ['account-7']],
  ['Konto ola@firma.test jest nieaktywne', []],
  ['Pomyślnie sklasyfikowano 14 maili', ['14 mails']],
  ['Sklasyfikowano 3 maili. Błędy: 1', []],
  ['Brak maili do sklasyfikowania', []],
  ['AI pomyślnie sklasyfikowało 5 maili. Pominięto 1 (wrażliwe).', []],
  ['AI sklasyfikowało 5 maili. Pominięto 0 (wrażliwe). Błędy: 2', []],
  ['Pominięto klasyfikację AI: wykryto dane uwierzytelniające.', []],
  ['AI nie zwróciło jednoznacznej klasyfikacji (human/automated)', []],
  ['Mail został sklasyfikowany jako: human', ['human']],
  ['Błąd zapisu klasyfikacji: Nie znaleziono maila o ID mail-9', ['mail-9']],
  ['Błąd klasyfikacji AI: Błąd połączenia z OpenAI: HTTP 500', ['HTTP 500']],
  ['Błąd klasyfikacji AI: Błąd parsowania odpowiedzi Ollama: bad json', []],
  ['Błąd klasyfikacji AI: Brak treści w odpowiedzi OpenAI', []],
  ['Błąd klasyfikacji AI: URL nieprawidłowy: obsługiwane są tylko http i https', []],
  ['Błąd klasyfikacji AI: odmowa wysłania klucza API bez szyfrowania: klucz wysyłany jest tylko przez HTTPS lub do adresu lokalnego (127.0.0.1, ::1, localhost)', []],
  ['Brak klucza API OpenAI. Ustaw go w Settings.', []],
  ['Nieobsługiwany provider klasyfikacji: gemini', ['gemini']],
  ['✅ config/mailboxes.json - OK (120 bajtów)\n❌ ../mailboxes.json - BŁĄD: No such file or directory\n📁 Katalog roboczy: "/home/ola"\n📄 config/mailboxes.json - istnieje (120 bajtów)',
    ['config/mailboxes.json', 'No such file or directory', '/home/ola']],
  ['Baza danych wyczyszczona:\n✅ mails\n✅ contacts\n❌ config: Błąd czyszczenia tabeli config: disk I/O error\n❌ accounts: Tabela accounts nie istnieje', ['mails', 'disk I/O error']],
  ['Błąd otwierania bazy danych: file is not a database', ['file is not a database']],
  ['Błąd odczytu klucza szyfrowania: nie można odpieczętować klucza (Secret Service niedostępny lub zablokowany)', []],
  ['Brak user_id - nie ma już domyślnej bazy danych. Wybierz bazę z listy dostępnych.', []],
  ['Błąd usuwania pliku bazy danych: baza danych jest otwarta przez inne połączenie', []],
  ['Błąd zapisywania agenta: database is locked', ['database is locked']],
  ['Błąd zapisywania promptu agenta: database is locked', []],
  ['Błąd zapisywania kontaktu: UNIQUE constraint failed: contacts.email', []],
  ['Błąd zapisywania konfiguracji: disk full', []],
  ['Błąd zapisu zaszyfrowanego pliku: too big', []],
  ['Błąd odczytu zaszyfrowanego pliku: gone', []],
  ['Błąd wykonania zapytania skrzynek dla konta: busy', []],
  ['Błąd pobierania liczby kontaktów: busy', []],
  ['Błąd wyboru skrzynki Spam: NO [NONEXISTENT] Unknown Mailbox: Spam', ['Spam', 'NO [NONEXISTENT] Unknown Mailbox: Spam']],
  ["Błąd wyboru skrzynki 'Archiwum': NO", ['Archiwum']],
  ['Błąd dodawania maila do archiwum: NO [TRYCREATE]', []],
  ["Błąd dodawania maila do skrzynki 'Junk': NO", []],
  ['Nie udalo sie usunac z serwera IMAP: BYE', []],
  ["Mail mail-3 nie pochodzi ze skrzynki 'INBOX'", []],
  ['Nieprawidłowy UID maila mail-3: not a number', []],
  ['Błąd przywracania maila: Błąd przenoszenia na serwerze: NO', []],
  ['Nie znaleziono skrzynki spam na serwerze', []],
  ['Synchronizacja przerwana - połączenie z serwerem IMAP zostało zerwane: EOF', []],
  ['Błąd zapisywania maila mail-4: Błąd aktualizacji indeksu FTS5: corrupt', []],
  ['Błąd pobierania flag z serwera IMAP (UID FETCH FLAGS): BAD', []],
  ['Błąd wysyłania: 550 5.1.1 User unknown', ['550 5.1.1 User unknown']],
  ['Timeout wysyłania maila - serwer nie odpowiedział w ciągu 30 sekund', []],
  ["Błąd zapisywania maila do 'Sent': NO", []],
  ['Nie udało się zapisać maila do żadnego folderu Sent', []],
  ["Błąd parsowania adresu 'ola@': no domain", []],
  ['Błąd tworzenia wiadomości multipart: Subject contains CR, LF or NUL', []],
  ['Brak konfiguracji SMTP dla konta', []],
  ["Błąd zapisywania szkicu do 'Drafts': NO", []],
  ['Timeout zapisywania szkicu - operacja trwała dłużej niż 30 sekund', []],
  ['Konto nie znalezione: ola@firma.test', []],
  ['Błąd zapisu pliku \'/tmp/k.csv\': ścieżka nie została wybrana w oknie zapisu', ['/tmp/k.csv']],
  ['Błąd zapisu pliku \'/tmp/k.csv\': ścieżka jest dowiązaniem symbolicznym, plik nie został zapisany', ['/tmp/k.csv']],
  ['Nie można dodać konta b@x.test: baza danych b_x_test należy już do konta b.x@test (oba adresy dają tę samą nazwę bazy)',
    ['b@x.test', 'b_x_test', 'b.x@test']],
  ['Błąd wczytywania pliku: zawartość pliku nie jest obrazem', []],
  ['Błąd otwierania folderu: plik nie leży w katalogu załączników', []],
  ['Błąd pobierania historii wątku: busy', []],
  ['Błąd wczytywania historii: busy', []],
  ['Brak połączenia z aplikacją (most niedostępny)', []],
  ['Błąd połączenia: Błąd połączenia z serwerem AI: Load failed', ['Load failed']],
  ['Model gpt-9 nie jest dostępny', ['gpt-9']],
  ['Brak klucza API dla dostawcy openai', []],
  ['Przekroczono limit czasu zapytania do AI (60 s)', []],
  ['Adres serwera AI musi używać HTTPS albo wskazywać na ten komputer (127.0.0.1, localhost): http://x.test', ['http://x.test']],
  ['Masz kilka kont (a@x.test, b@x.test). Otwórz skrzynkę konta, z którego chcesz wysłać maila.', ['a@x.test, b@x.test']],
  ['Nie znaleziono konta dla tego maila (c@x.test)', ['c@x.test']],
  ['Nieprawidłowy format pliku JSON: Unexpected token', []],
  ['Połączenie z modelem działa poprawnie', []],
  ['Prompt nie może być pusty', []],
  [notLoadedText(), []],
  [notLoadedText('zapisany dokument nie jest obiektem JSON'), []],
  [notLoadedText('Błąd otwierania bazy danych: database is locked'), ['database is locked']],
];

test('every exemption names Polish literals of its file that are there', () => {
  const literals = scriptLiterals().filter((l) => isPolish(l.text));
  const stale = [];
  for (const [file, texts, why] of NOT_SHOWN) {
    assert.ok(why && !(texts instanceof Function), `${file}: an exemption names its texts and says why`);
    for (const name of namesOf(texts)) if (!literals.some((l) => l.file === file && names(name, l.text))) stale.push(`${file}: ${name}`);
  }
  assert.deepEqual(stale, [], 'an exemption of a text no longer there');
});

test('the vocabulary knows the Polish words the half-translated texts were left with', () => {
  for (const w of ['brak', 'nie', 'do', 'skrzynek', 'wiadomości', 'kont', 'konta', 'nazwa', 'zapisz', 'pasujących', 'archiwizacji']) assert.ok(VOCABULARY.has(w), w);
});

test('the texts English mode used to leave half Polish read as whole English phrases', () => {
  const cases = [
    ['Brak konta', 'No account'],
    ['Nie wybrano maila do archiwizacji', 'No mail selected to archive'],
    ['Brak wiadomości pasujących do filtru', 'No messages match the filter'],
    ['Skrzynka: Przygotowanie...', 'Mailbox: Preparing...'],
    ['Zsynchronizowano 1 skrzynek: +4 dodanych, -0 usuniętych, ~2 zaktualizowanych', 'Synchronized 1 mailbox: +4 added, -0 deleted, ~2 updated'],
    ['Dodano 12 nowych kontaktów z wiadomości.', 'Added 12 new contacts from the messages.'],
    ['Dodano 1 nowych kontaktów.', 'Added 1 new contact.'],
    ['Błąd podczas odczytu pliku: ', 'Error while reading the file: '],
    ['Mail został przeniesiony do archiwum!', 'The mail has been moved to the archive!'],
    ['Agent został usunięty pomyślnie', 'The agent has been deleted'],
    ['Nazwa agenta:', 'Agent name:'],
    ['+ Dodaj Prompt', '+ Add Prompt'],
    ['Brak (nie przypisuj)', 'None (not assigned)'],
  ];
  for (const [pl, english] of cases) assert.equal(rewriteForEnglish(pl), english, pl);
});

test('every Polish text the page shows is rewritten into English, as whole phrases', () => {
  const rows = [];
  const add = (where, text) => rows.push({ where, text });
  for (const [key, text] of Object.entries(translations.pl)) add(`dictionary ${key}`, text);
  for (const [pl] of [...rewritePairs, ...areaRewritePairs]) add('rewriting list', pl);
  for (const [pl] of countRewritePairs) add('count list', pl.split('{n}').join('3'));
  for (const lit of scriptLiterals()) {
    if (!isPolish(lit.text) || notShown(lit)) continue;
    add(`${lit.file}:${lit.line}`, sample(lit.text));
  }
  for (const text of layoutTexts()) if (isPolish(text)) add('index.html', text);
  for (const text of COMPOSED) add('composed', text);
  assert.ok(rows.length > 600, `only ${rows.length} texts found`);
  const failures = [];
  for (const { where, text } of rows) {
    // The dictionaries are looked up in the chosen language; in English their English text shows.
    const english = where.startsWith('dictionary ') ? translations.en[where.slice(11)] : rewriteForEnglish(text);
    const left = polishLeft(english);
    if (left.length) failures.push(`${where}: ${JSON.stringify(text)} -> ${JSON.stringify(english)} (${left.join(', ')})`);
  }
  assert.equal(failures.length, 0, `left Polish:\n${failures.join('\n')}`);
});

test('the back end\'s answers and failures are rewritten as whole phrases, their data kept as it is', () => {
  const failures = [];
  for (const [text, data] of REPORTED) {
    const english = reportedTextForEnglish(text);
    const dataWords = new Set(data.flatMap(wordsOf));
    const left = polishLeft(english).filter((w) => !dataWords.has(w));
    if (left.length) failures.push(`${JSON.stringify(text)} -> ${JSON.stringify(english)} (${left.join(', ')})`);
    for (const d of data) if (!english.includes(d)) failures.push(`${JSON.stringify(text)} -> ${JSON.stringify(english)} lost ${JSON.stringify(d)}`);
  }
  assert.equal(failures.length, 0, `left Polish:\n${failures.join('\n')}`);
  // Data stays apart from the phrases: the English rewriting of the page never reaches it.
  const parts = reportedParts('Błąd wyboru skrzynki Szkice: NO Błąd');
  assert.deepEqual(parts.map((p) => (typeof p === 'string' ? p : `[${p.text}]`)), ['Error selecting mailbox ', '[Szkice]', ': ', '[NO Błąd]']);
  // A text that is none of the fixed phrases is data as a whole; a page phrase thrown as a failure is rewritten whole.
  assert.deepEqual(reportedParts('Szkice').map((p) => p.text), ['Szkice']);
  assert.equal(reportedTextForEnglish('Nieznany błąd'), 'Unknown error');
});

test('every English text of the lists is English and holds no Polish text of the pairs', () => {
  const english = [...rewritePairs, ...areaRewritePairs, ...countRewritePairs, ...reportedTemplates].map(([, en]) => en);
  const all = [...rewritePairs, ...areaRewritePairs].map(([pl]) => pl);
  for (const en of english) {
    assert.deepEqual(polishLeft(en), [], en);
    for (const pl of all) assert.ok(!en.includes(pl), `"${en}" holds the Polish "${pl}"`);
  }
});
