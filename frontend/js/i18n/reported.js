// English for the texts the back end answers or fails with (and the failures the page's own managers
// throw), as whole phrases. Pure: no DOM here.
//
// A template is a Polish text with `{}` for each value and its English, which numbers the values: `{1}`
// a value kept as it is (a folder, an address, a count, a server's words), `{1+}` a text reported from
// further down (rewritten the same way in turn, kept as it is when it is none of these), `{1;}` a list
// of such texts joined by "; ", `{1|mailbox|mailboxes}` a count with its noun. The back end's texts
// come from its tables (backend_texts.js, generated); the page's own are below.
import { verbatim } from '../core/messages.js';
import { backendTexts } from './backend_texts.js';
import { areaRewritePairs, rewritePairs } from './rewrites.js';

// The failures the page's own managers throw, shown as a failure's text.
export const pageTemplates = Object.freeze([
  ['Brak połączenia z aplikacją (most niedostępny)', 'No connection to the application (bridge unavailable)'],
  ['Brak połączenia z aplikacją: ustawienia AI nie zostały zapisane', 'No connection to the application: the AI settings were not saved'],
  ['Ustawienia AI nie zostały wczytane z bazy danych; zapis wstrzymany, aby nie nadpisać zapisanych ustawień', 'The AI settings were not loaded from the database; saving is held back so as not to overwrite the stored settings'],
  ['Ustawienia AI nie zostały wczytane z bazy danych; zapis wstrzymany, aby nie nadpisać zapisanych ustawień ({})',
    'The AI settings were not loaded from the database; saving is held back so as not to overwrite the stored settings ({1+})'],
  ['zapisany dokument nie jest obiektem JSON', 'the stored document is not a JSON object'],
  ['Nieprawidłowy adres serwera AI: {}', 'Invalid AI server address: {1}'],
  ['Adres serwera AI nie może zawierać loginu ani hasła', 'The AI server address cannot contain a login or a password'],
  ['Adres serwera AI musi używać HTTPS albo wskazywać na ten komputer (127.0.0.1, localhost): {}', 'The AI server address must use HTTPS or point to this computer (127.0.0.1, localhost): {1}'],
  ['Model {} należy do dostawcy {}', 'Model {1} belongs to provider {2}'],
  ['Nieobsługiwany dostawca: {}', 'Unsupported provider: {1}'],
  ['Model {} nie jest dostępny', 'Model {1} is not available'],
  ['Model {} jest wyłączony', 'Model {1} is disabled'],
  ['Błąd połączenia z serwerem AI: {}', 'Error connecting to the AI server: {1+}'],
  ['Brak odpowiedzi w wyniku {}', 'No answer in the {1} result'],
  ['Brak klucza API dla dostawcy {}', 'No API key for provider {1}'],
  ['Przekroczono limit czasu zapytania do AI ({} s)', 'The AI request timed out ({1} s)'],
  ['Błąd połączenia: {}', 'Connection error: {1+}'],
  ['Nieprawidłowy format pliku JSON: {}', 'Invalid JSON file format: {1+}'],
  ['Nieprawidłowy format JSON (oczekiwano tablicy kontaktów).', 'Invalid JSON format (an array of contacts was expected).'],
  ['CSV musi zawierać kolumnę "email".', 'The CSV must have an "email" column.'],
  ['Nieobsługiwany format pliku. Użyj JSON albo CSV.', 'Unsupported file format. Use JSON or CSV.'],
  ['Brak skonfigurowanych kont pocztowych', 'No mail accounts configured'],
  ['Nie znaleziono konta dla tego maila ({})', 'No account found for this mail ({1})'],
  ['Masz kilka kont ({}). Otwórz skrzynkę konta, z którego chcesz wysłać maila.', 'You have several accounts ({1}). Open the mailbox of the account you want to send the mail from.'],
  ['Konto nie znalezione', 'Account not found'],
  ['Nieznany błąd synchronizacji', 'Unknown synchronization error'],
  ['Nieznany błąd', 'Unknown error'],
]);

export const reportedTemplates = Object.freeze([...backendTexts, ...pageTemplates]);

const ESCAPE = /[.*+?^${}()|[\]\\]/g;
// A slot of an English template: its number, then `+` or `;` or a count's two nouns.
const EN_SLOT = /\{(\d+)(\+|;|\|([^|}]*)\|([^}]*))?\}/g;

// What each value of a template is, by its marks in the English.
export function slotKinds(en) {
  const kinds = [];
  for (const m of en.matchAll(EN_SLOT)) kinds[Number(m[1]) - 1] = m[2] === '+' ? 'nested' : m[2] === ';' ? 'list' : 'data';
  return kinds;
}

function compile([pl, en]) {
  const kinds = slotKinds(en);
  const pieces = pl.split('{}');
  // A value of a lower layer takes all it can (its own text may hold the phrase's punctuation),
  // any other value as little as it can.
  const source = pieces.map((piece, k) => {
    const escaped = piece.replace(ESCAPE, '\\$&');
    if (k === pieces.length - 1) return escaped;
    return escaped + (kinds[k] === 'data' || kinds[k] === undefined ? '([\\s\\S]*?)' : '([\\s\\S]*)');
  }).join('');
  return { regex: new RegExp(`^${source}$`), kinds, en, fixed: pieces.join('').length };
}

let compiled = null;
let wholePhrases = null;
function tables() {
  if (!compiled) {
    // The template with more fixed text is the more particular one and is tried first.
    compiled = reportedTemplates.map(compile).sort((a, b) => b.fixed - a.fixed);
    // A failure thrown with one of the page's own sentences as its whole text (a single word, such as a
    // folder's name, is no sentence of the page's).
    wholePhrases = new Map([...rewritePairs, ...areaRewritePairs].filter(([pl]) => /\S\s+\S/.test(pl.trim())));
  }
  return compiled;
}

// The English template filled in: phrases as texts, data as verbatim parts.
function fill(template, kinds, values) {
  const parts = [];
  let last = 0;
  for (const m of template.en.matchAll(EN_SLOT)) {
    if (m.index > last) parts.push(template.en.slice(last, m.index));
    last = m.index + m[0].length;
    const k = Number(m[1]) - 1;
    const value = values[k];
    if (m[3] !== undefined) {
      parts.push(`${value} ${Number(value) === 1 ? m[3] : m[4]}`);
    } else if (kinds[k] === 'nested') {
      parts.push(...reportedParts(value));
    } else if (kinds[k] === 'list') {
      value.split('; ').forEach((item, i) => {
        if (i) parts.push('; ');
        parts.push(...reportedParts(item));
      });
    } else {
      parts.push(verbatim(value));
    }
  }
  if (last < template.en.length) parts.push(template.en.slice(last));
  return parts;
}

function lineParts(line) {
  if (!/[^\s]/.test(line)) return [verbatim(line)];
  for (const t of tables()) {
    const m = t.regex.exec(line);
    if (m) return fill(t, t.kinds, m.slice(1));
  }
  const phrase = wholePhrases.get(line);
  if (phrase !== undefined) return [phrase];
  return [verbatim(line)];
}

// The English parts of a reported text: its fixed phrases rewritten, everything else (data, a
// server's own words, a text that is none of these) as verbatim parts. A report of several lines is
// rewritten line by line.
export function reportedParts(text) {
  const s = text === undefined || text === null ? '' : String(text);
  tables();
  if (!s.includes('\n')) return lineParts(s);
  const parts = [];
  s.split('\n').forEach((line, i) => {
    if (i) parts.push('\n');
    parts.push(...lineParts(line));
  });
  return parts;
}

// The same as one text (for alerts and status lines).
export function reportedTextForEnglish(text) {
  return reportedParts(text).map((p) => (typeof p === 'string' ? p : p.text)).join('');
}
