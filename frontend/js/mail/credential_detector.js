// The page's own credential detector: whether a mail's text carries a password, a one-time code, an
// API key or token, a private key, an authorization header, a login with its password, password-reset
// wording or a sign-in link, so that the page keeps it away from every AI feature. Pure functions: no
// DOM, no state, nothing done on import; the application object calls them.
//
// The back end's detector (src/classify/) is the same detector written again: both read the table
// credential_rules.json and decide the same on every mail. A change here is a change there.
import { normalizeFlag } from '../data/mail_records.js';
import TABLE from './credential_rules.json' with { type: 'json' };

// Reasons in the order a result lists them: the seven floor patterns, then the sign-in link.
const REASON_ORDER = [...TABLE.floor.map((f) => f.reason), 'sign-in-link'];

const MESSAGES = {
  pl: {
    detected: 'Wykryto dane uwierzytelniające (hasło, kod lub token). AI nie ma dostępu do tej wiadomości.',
    flagged: 'AI zablokowane dla tej wiadomości.',
  },
  other: {
    detected: 'Detected credential data (password, code, or token). AI cannot access this message.',
    flagged: 'AI is blocked for this message.',
  },
};

// --- normal form -----------------------------------------------------------------------------------
// Markup to text, invisible characters, compatibility forms, look-alike letters and white space are
// brought into one form before the wider wordings are read, as the back end does; the references, the
// folds and the elements are those of the table it reads too.
const NORMAL_FORM = TABLE.normal_form;
const ENTITIES = new Map(Object.entries(NORMAL_FORM.entities).map(([name, hex]) => [name, Number(hex)]));
const FOLDS = new Map(Object.entries(NORMAL_FORM.folds).map(([hex, to]) => [Number(hex), to]));
const BLOCK_ELEMENTS = new Set(NORMAL_FORM.block_elements);
const CELL_ELEMENTS = new Set(NORMAL_FORM.cell_elements);

// White_Space, the property the back end collapses.
const WHITE_SPACE = /\p{White_Space}/u;
const LINE_BREAK_ALL = /[\n\r\u0085\u2028\u2029]/gu;

const isAsciiAlpha = (c) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
const isAsciiAlnum = (c) => isAsciiAlpha(c) || (c >= '0' && c <= '9');
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

function decodeHtmlEntities(text) {
  return text.replace(/&(?:#(?:[xX]([0-9A-Fa-f]+)|([0-9]+))|([A-Za-z][A-Za-z0-9]{0,31}));/g, (all, hex, dec, name) => {
    if (name !== undefined) {
      return ENTITIES.has(name) ? String.fromCodePoint(ENTITIES.get(name)) : all;
    }
    const digits = hex ?? dec;
    const value = digits.length > 8 ? Infinity : parseInt(digits, hex !== undefined ? 16 : 10);
    const bad = !(value > 0 && value <= 0x10ffff) || (value >= 0xd800 && value <= 0xdfff);
    return String.fromCodePoint(bad ? 0xfffd : value);
  });
}

// The href value in a tag's text (between "<" and ">"), or null.
function hrefOf(tag) {
  const ws = ' \t\n\r';
  for (let i = 1; i + 4 <= tag.length; i += 1) {
    if (!' \t\n\r\f/'.includes(tag[i - 1]) || asciiLower(tag.slice(i, i + 4)) !== 'href') continue;
    let j = i + 4;
    while (j < tag.length && ws.includes(tag[j])) j += 1;
    if (j >= tag.length || tag[j] !== '=') continue;
    j += 1;
    while (j < tag.length && ws.includes(tag[j])) j += 1;
    if (j >= tag.length) return null;
    if (tag[j] === '"' || tag[j] === "'") {
      const end = tag.indexOf(tag[j], j + 1);
      return tag.slice(j + 1, end < 0 ? undefined : end);
    }
    let end = j;
    while (end < tag.length && !ws.includes(tag[end])) end += 1;
    return tag.slice(j, end);
  }
  return null;
}

// HTML as the reader sees it: comments, scripts and styles dropped, block elements and line breaks as
// line feeds, a table's cells parted by " | ", other tags removed, references decoded; link targets follow.
function htmlToText(html) {
  const lower = asciiLower(html);
  const out = [];
  const links = [];
  let nextGt = html.indexOf('>');
  let i = 0;
  while (i < html.length) {
    const lt = html.indexOf('<', i);
    if (lt < 0) {
      out.push(html.slice(i));
      break;
    }
    out.push(html.slice(i, lt));
    i = lt;
    if (html.startsWith('<!--', i)) {
      const end = html.indexOf('-->', i + 4);
      i = end < 0 ? html.length : end + 3;
      continue;
    }
    const n = html[i + 1] ?? '';
    if (!(isAsciiAlpha(n) || n === '/' || n === '!' || n === '?')) {
      out.push('<');
      i += 1;
      continue;
    }
    if (nextGt >= 0 && nextGt <= i) nextGt = html.indexOf('>', i + 1);
    if (nextGt < 0) {
      out.push('<');
      i += 1;
      continue;
    }
    const tag = html.slice(i + 1, nextGt);
    const closing = tag.startsWith('/');
    let k = closing ? 1 : 0;
    let name = '';
    while (k < tag.length && isAsciiAlnum(tag[k])) name += asciiLower(tag[k++]);
    i = nextGt + 1;
    if (BLOCK_ELEMENTS.has(name)) out.push('\n');
    else if (CELL_ELEMENTS.has(name)) out.push(closing ? ' ' : ' | ');
    if (!closing && (name === 'a' || name === 'area')) {
      const href = hrefOf(tag);
      if (href !== null) links.push(decodeHtmlEntities(href));
    }
    if (!closing && (name === 'script' || name === 'style')) {
      const end = lower.indexOf(name === 'script' ? '</script' : '</style', i);
      i = end < 0 ? html.length : end;
    }
  }
  const text = decodeHtmlEntities(out.join(''));
  return links.length ? `${text}\n\n${links.join('\n')}` : text;
}

function looksLikeHtml(text) {
  return /<[A-Za-z/!]|&[A-Za-z#]/.test(text);
}

// Default-ignorable characters removed, NFKC, look-alikes folded, each run of white space collapsed:
// one blank without a line break, one line feed with one, a blank line with more. A lone surrogate
// reads as U+FFFD, as an ill-formed byte does in the back end.
const FOLD_CHARS = new RegExp(`[${[...FOLDS.keys()].map((c) => `\\u{${c.toString(16)}}`).join('')}]`, 'gu');
const WHITE_SPACE_RUNS = new RegExp(`${WHITE_SPACE.source}+`, 'gu');

function normalizeForDetection(text) {
  return text
    .replace(/[\ud800-\udfff]/gu, '\ufffd')
    .replace(/\p{Default_Ignorable_Code_Point}/gu, '')
    .normalize('NFKC')
    .replace(FOLD_CHARS, (c) => FOLDS.get(c.codePointAt(0)))
    .replace(/\p{Nd}/gu, (c) => (c <= '9' ? c : digitValue(c)))
    .replace(WHITE_SPACE_RUNS, (run) => {
      const breaks = run.replace(/\r\n/g, '\n').match(LINE_BREAK_ALL)?.length ?? 0;
      return breaks === 0 ? ' ' : breaks === 1 ? '\n' : '\n\n';
    });
}

// --- folding for matching ----------------------------------------------------------------------------
// Small letters, marks dropped (so Polish letters read as their base letters), the letters of
// fold_letters replaced, decimal digits of every script as ASCII digits, and every white space but a
// line feed a blank: the floor patterns and the words are written for this form.
const FOLD_LETTERS = new Map(Object.entries(TABLE.fold_letters));
const FOLD_LETTER_CHARS = new RegExp(`[${[...FOLD_LETTERS.keys()].join('')}]`, 'gu');
const DECIMAL_DIGIT = /\p{Nd}/u;

// The value of a decimal digit: its place in its run of ten (every script's digits are encoded so).
function digitValue(c) {
  const code = c.codePointAt(0);
  let before = 0;
  while (before < 9 && DECIMAL_DIGIT.test(String.fromCodePoint(code - before - 1))) before += 1;
  return String(before % 10);
}
const asciiDigits = (text) => text.replace(/\p{Nd}/gu, (c) => (c <= '9' ? c : digitValue(c)));

function foldForMatching(text) {
  // ASCII needs no normal form: small letters, and blanks for white space but line feeds.
  if (/^[\x00-\x7f]*$/.test(text)) return text.toLowerCase().replace(/[\t\v\f\r]/g, ' ');
  return asciiDigits(text.normalize('NFKC').toLowerCase().normalize('NFD').replace(/\p{M}/gu, '')
    .replace(FOLD_LETTER_CHARS, (c) => FOLD_LETTERS.get(c)))
    .replace(/(?!\n)\p{White_Space}/gu, ' ');
}

// --- the floor -----------------------------------------------------------------------------------
// Seven patterns that always hold, searched in the folded scan text and the folded normal text. A
// pattern that cannot match without a word of its own ("needs") is tried only where that word is: this
// engine would otherwise try it at every login word of a long text.
let floorPatterns = null;
function floor() {
  floorPatterns ??= TABLE.floor.map(({ reason, pattern, needs }) => [reason, new RegExp(pattern, 'u'), needs ? new RegExp(needs, 'u') : null]);
  return floorPatterns;
}

// --- words -----------------------------------------------------------------------------------------
const WORDS = Object.fromEntries(Object.entries(TABLE.words).map(([k, list]) => [k, new Set(list)]));
// A word that makes a password an example: one of the list, or a form of a word whose stem is listed
// ("najpopularniejszych", "typowe").
const exampleWord = (f) => WORDS.example.has(f) || TABLE.words.example_stems.some((stem) => f.startsWith(stem));
const LIMITS = TABLE.limits;

// --- tokens ----------------------------------------------------------------------------------------
// The normal text as tokens: chunks between blanks and line feeds, a "label:value" or "label=value"
// chunk split in two, punctuation around a chunk taken off (a closing full stop, "!" or "?" ends a
// sentence, a closing ":" or "=" makes a label, a dash after a token links it to the next), list markers
// ("1.", "2)", "3:") and lone dashes dropped; a list marker after a value on its line parts the two as a
// table's cell does ("1. 8417 2290    6. 5530 8164"). A blank line, or the line between two of the
// mail's fields, is a paragraph break. A line that opens with ">" is quoted.
const LEADING = new Set([...'([{<"\'„“”‘’«»*•·>`|']);
const TRAILING = new Set([...')]}>"\'„“”‘’«»`|*']);
const CLOSING = new Set([...'.,;:!?']);
const DASHES = new Set(['-', '–', '—', '|']);
// A label may be a command's option: "--password=...".
const LABEL = /^(?:--?)?[\p{L}_][\p{L}\p{N}_.-]*$/u;
const URL_START = /^[a-z][a-z0-9+.-]*:\/\//i;

// A word read as it is stored in an 8-bit charset's quoted-printable ("Has=B3o", "zako=F1czonej") is
// matched as the word it spells.
const ESCAPED_LETTERS = new Map(Object.entries(TABLE.escaped_letters));
const unescapedLetters = (s) => (s.includes('=') ? s.replace(/=([0-9A-F]{2})/g, (m, hex) => ESCAPED_LETTERS.get(hex) ?? m) : s);

function makeToken(text, line, para, first) {
  // "whsec_...": a value elided, as documentation writes one.
  const elided = text.endsWith('...') || text.endsWith('\u2026');
  let end = text.length;
  let sentenceEnd = false;
  let sep = '';
  for (;;) {
    const c = text[end - 1];
    if (end > 0 && CLOSING.has(c)) {
      if (c === '.' || c === '!' || c === '?') sentenceEnd = true;
      if (c === ':') sep = ':';
      end -= 1;
    } else if (end > 0 && TRAILING.has(c)) end -= 1;
    else break;
  }
  let start = 0;
  while (start < end && LEADING.has(text[start])) start += 1;
  // A code typed on a keypad ends with "#": "2580#".
  if (end - start > 1 && text[end - 1] === '#' && /^[0-9]+$/.test(text.slice(start, end - 1))) end -= 1;
  const body = text.slice(start, end);
  const folded = foldForMatching(unescapedLetters(body));
  // "No." and "ul." end no sentence.
  if (sentenceEnd && text.endsWith('.') && WORDS.abbreviations.has(foldForMatching(text.slice(start)))) sentenceEnd = false;
  // "902 334 (100 zł)": a bracket opens another thing than the digits before it.
  const open = text[0] === '(' || text[0] === '[';
  return { text: body, f: folded, line, para, first, end: sentenceEnd, sep, dash: false, cell: false, field: 0, quoted: false, elided, open };
}

// "zako=F1czonej", "wysy=B3ane": a quoted-printable escape of an 8-bit character inside a word, read as
// it is stored, is no "label=value"; a credential word before the "=" still labels ("pass=B3ane1").
function escapedByte(chunk, at) {
  if (chunk[at] !== '=' || !/^[89A-F][0-9A-F]/.test(chunk.slice(at + 1, at + 3))) return false;
  const label = makeToken(chunk.slice(0, at), 0, false, false);
  return !credentialWord(label);
}

function tokenize(fields) {
  const tokens = [];
  let line = 0;
  fields.forEach((text, field) => {
    let para = true;
    for (const row of text.split('\n')) {
      line += 1;
      if (row === '') {
        para = true;
        continue;
      }
      let first = true;
      const quoted = row.trimStart().startsWith('>');
      const push = (t) => {
        if (t.text === '') {
          // Punctuation alone: a full stop ends the sentence of the token before it.
          const last = tokens[tokens.length - 1];
          if (last && last.line === line && t.end) last.end = true;
          if (last && last.line === line && t.sep) last.sep = t.sep;
          return;
        }
        t.field = field;
        t.quoted = quoted;
        tokens.push(t);
        para = false;
        first = false;
      };
      for (const chunk of row.split(' ')) {
        if (chunk === '') continue;
        const prev = tokens[tokens.length - 1];
        // A list's number ("1.", "2)"), but for the last group of a code spaced digit by digit that ends
        // its sentence ("szyfr: 0 7 3 1.").
        const spacedEnd = chunk.endsWith('.') && prev && prev.line === line && /^[0-9]{1,2}$/.test(prev.text) && prev.text.length === chunk.length - 1;
        if (/^[0-9]{1,2}[.):]$/.test(chunk) && !spacedEnd) {
          if (first) continue;
          if (prev && prev.line === line && (DIGIT_GROUP.test(prev.text) || mixedCode(prev))) {
            prev.cell = true;
            continue;
          }
        }
        if (DASHES.has(chunk) || chunk === ':' || chunk === '=') {
          if (prev && prev.line === line) {
            if (DASHES.has(chunk)) prev.dash = true;
            else prev.sep = chunk;
            // A table's cells: "|" between them.
            if (chunk === '|') prev.cell = true;
          }
          continue;
        }
        const at = URL_START.test(chunk) ? -1 : chunk.search(/[:=]/);
        if (at > 0 && LABEL.test(chunk.slice(0, at).replace(/^["'`]+/, '')) && !escapedByte(chunk, at)) {
          const label = makeToken(chunk.slice(0, at), line, para, first);
          label.sep = chunk[at];
          push(label);
          const rest = chunk.slice(at + 1);
          if (rest !== '') push(makeToken(rest, line, para, first));
        } else {
          push(makeToken(chunk, line, para, first));
        }
      }
    }
    // The next field starts on a line of its own.
    line += 1;
  });
  return tokens;
}

// --- values ------------------------------------------------------------------------------------------
const DIGIT_GROUP = /^[0-9]+(?:-[0-9]+)*$/;
// Between its letters and digits a code may hold dashes and, as registrars' transfer codes do, signs
// ("w8R#kq2&Lp9z"); one with signs has capitals and small letters ("PR#4821" and "R&D2024" are names).
const MIXED = /^[A-Za-z0-9]+(?:[-#&!@$%*?][A-Za-z0-9]+)*$/;
// "=" only as a key's closing padding: "a=C5=82b" is quoted-printable, no key.
const SECRET_CHARS = /^[A-Za-z0-9_\-+/.~]+=*$/;

// Runs of digit groups on one line ("592637", "592 637", "48-21-73", "7 3 1 9 0 4") as what they are:
// a code, a phone number, a date, a postal code, a year or too long. For each token, the run it starts
// and the run it ends.
function digitRuns(tokens) {
  const starts = new Map();
  const ends = new Map();
  for (let i = 0; i < tokens.length;) {
    if (!DIGIT_GROUP.test(tokens[i].text)) {
      i += 1;
      continue;
    }
    // A run goes on across a table's cells only with a digit or two in each ("4 | 8 | 2 | 9 | 1 | 3").
    const goesOn = (a, b) => !a.cell || (a.text.length <= 2 && b.text.length <= 2);
    let j = i;
    while (!tokens[j].end && !tokens[j].sep && j + 1 < tokens.length && tokens[j + 1].line === tokens[i].line
      && !tokens[j + 1].para && !tokens[j + 1].open && DIGIT_GROUP.test(tokens[j + 1].text) && goesOn(tokens[j], tokens[j + 1])) j += 1;
    let digits = 0;
    let groups = 0;
    for (let k = i; k <= j; k += 1) {
      const dashes = tokens[k].text.split('-').length - 1;
      digits += tokens[k].text.length - dashes;
      groups += dashes + 1;
    }
    const sizes = i === j ? tokens[i].text.split('-').map((g) => g.length).join(',') : '';
    let kind = 'code';
    if (digits < LIMITS.code_min_digits || digits > LIMITS.code_max_digits) kind = 'long';
    else if (groups >= LIMITS.phone_min_groups && digits >= LIMITS.phone_min_digits) kind = 'phone';
    else if (sizes === '2,2,4' || sizes === '4,2,2') kind = 'date';
    else if (sizes === '2,3') kind = 'postal';
    else if (groups === 1 && /^(?:19|20)[0-9]{2}$/.test(tokens[i].text)) kind = 'year';
    const run = { from: i, to: j, kind, digits };
    if (kind === 'long' && groups >= LIMITS.digit_key_min_groups && digits >= LIMITS.digit_key_min_digits) run.kind = 'digit-key';
    starts.set(i, run);
    ends.set(j, run);
    i = j + 1;
  }
  return { starts, ends };
}


// "0x80070005": a number written in hexadecimal, as error codes and addresses are.
const HEX_NUMBER = /^0x[0-9A-Fa-f]+$/;
const hasDigit = (s) => /[0-9]/.test(s);
const hasLetter = (s) => /[A-Za-z]/.test(s);
const credentialWord = (t) => isKeyword(t) || WORDS.secret.has(t.f) || WORDS.password_label.has(t.f) || WORDS.password_bare.has(t.f)
  || WORDS.sign_in.has(t.f);
const isKeyword = (t) => WORDS.code.has(t.f) || WORDS.pin.has(t.f) || WORDS.code_qualifier.has(t.f) || WORDS.password.has(t.f);

// Letters and digits mixed as generated codes are ("K7PQ2X", "XKQ-7PZ", "a7c3e-9f21b"): no run of
// letters long enough to be a word ("SUMMER20", "JANK4821").
function mixedCode(t) {
  if (!MIXED.test(t.text) || isKeyword(t) || HEX_NUMBER.test(t.text) || WORDS.technical_names.has(t.f)) return false;
  const s = t.text.replace(/[-#&!@$%*?]/g, '');
  if (s.length < LIMITS.mixed_min_length || s.length > LIMITS.mixed_max_length) return false;
  if (!hasDigit(s) || !hasLetter(s)) return false;
  if (/[#&!@$%*?]/.test(t.text) && !(/[A-Z]/.test(s) && /[a-z]/.test(s))) return false;
  const longestLetters = Math.max(...s.split(/[0-9]+/).map((r) => r.length));
  return longestLetters <= LIMITS.mixed_max_letter_run;
}

// A code of capital letters only ("QXTRMV"), where a code word labels it.
function capsCode(t) {
  const n = t.text.length;
  return /^[A-Z]+$/.test(t.text) && n >= LIMITS.caps_code_min_length && n <= LIMITS.caps_code_max_length
    && !WORDS.prose.has(t.f) && !WORDS.notice.has(t.f) && !isKeyword(t);
}

// A code of capitals and digits in dashed groups, as a device's pairing code is written ("WQHT-K9PZ",
// "WHP-K7Z", "WXQ-RTZ-9" with a check character): two to four short groups, two of them of three or more,
// a letter and a digit in the whole.
function dashedCode(t) {
  const groups = t.text.split('-');
  if (groups.length < 2 || groups.length > 4 || !groups.every((g) => /^[A-Z0-9]{1,5}$/.test(g))) return false;
  return groups.filter((g) => g.length >= 3).length >= 2 && hasDigit(t.text) && hasLetter(t.text);
}

const CAMEL_NAME = /^[A-Za-z][a-z]+(?:[A-Z][a-z]+)+$/;

// A value that looks generated, as keys and tokens are.
function secretShape(t) {
  const v = t.text;
  if (!SECRET_CHARS.test(v) || !/^[A-Za-z0-9]/.test(v) || [...v].length < LIMITS.secret_min_length) return false;
  if (!hasLetter(v)) return false;
  const mixedCase = /[A-Z]/.test(v) && /[a-z]/.test(v);
  // Of letters alone it mixes the cases as generated text does, not as a name in camel case does
  // ("passwordMinLength", "SecretRotationDays": words, each a capital and small letters after it).
  if (!hasDigit(v) && !(mixedCase && v.length >= LIMITS.secret_letters_only_min_length && !CAMEL_NAME.test(v))) return false;
  let changes = 0;
  let last = -1;
  for (const c of v) {
    const kind = c >= '0' && c <= '9' ? 0 : c >= 'A' && c <= 'Z' ? 1 : c >= 'a' && c <= 'z' ? 2 : -1;
    if (kind < 0) continue;
    if (last >= 0 && kind !== last) changes += 1;
    last = kind;
  }
  return new Set(v).size >= LIMITS.secret_min_distinct && changes >= LIMITS.secret_min_changes;
}

// One group of a value written in groups: letters and digits in one case, not a word of prose.
const GROUP = /^(?:[A-Z0-9]+|[a-z0-9]+)$/;
function groupShape(t) {
  const n = t.text.length;
  return GROUP.test(t.text) && n >= LIMITS.group_min_length && n <= LIMITS.group_max_length && !WORDS.prose.has(t.f);
}
// The next group of the same value: of the same length, and not in the other case.
const sameGroup = (a, b) => groupShape(b) && b.text.length === a.text.length
  && !(/[A-Z]/.test(a.text) && /[a-z]/.test(b.text)) && !(/[a-z]/.test(a.text) && /[A-Z]/.test(b.text));

// A name that stands where a value goes ("YOUR_API_KEY", "TWOJ_KLUCZ_API"), as configuration
// templates write one.
const PLACEHOLDER_NAME = /^[A-Z]+(?:_[A-Z]+)+$/;

// A value that can only be a password, a code or a key.
const passwordShaped = (t) => Boolean(t) && (valueShape(t) || mixedCode(t) || secretShape(t) || digitCode(t.text));
const digitCode = (s) => /^[0-9]+$/.test(s) && s.length >= LIMITS.code_min_digits && s.length <= LIMITS.code_max_digits;

// A password that stands without a label or a linking word: long enough, with a digit, or with a letter
// and a sign.
function valueShape(t) {
  // "udost=EApnianie" is a word as stored, its "=" no sign.
  const v = unescapedLetters(t.text);
  if ([...v].length < LIMITS.value_min_length_unlinked || !/[\p{L}]/u.test(v)) return false;
  return hasDigit(v) || /[!@#$%^&*+=?~_]/.test(v);
}

// Digit groups of one length, two or more, as backup codes are printed in rows ("4829 1037    7731 5502"),
// or codes of one dashed shape two to a line ("4821-0937   7730-1164").
function equalGroups(tokens, run) {
  if (run.to === run.from) return false;
  const sizes = (x) => x.text.split('-').map((g) => g.length);
  const shape = sizes(tokens[run.from]).join(',');
  for (let i = run.from; i <= run.to; i += 1) {
    if (sizes(tokens[i]).join(',') !== shape) return false;
  }
  return sizes(tokens[run.from]).every((n) => n >= LIMITS.card_code_min_digits && n <= LIMITS.group_max_length);
}

// Whether every group of the run's digits has one length ("418660-295174-...", "4929 5102 7731 8846").
function oneGroupLength(tokens, run) {
  const sizes = tokens.slice(run.from, run.to + 1).flatMap((x) => x.text.split('-').map((g) => g.length));
  return sizes.every((n) => n === sizes[0]);
}

// The words of a name written in camel case, as a label of code or JSON ("SecretAccessKey": "...",
// "dbPassword="), small: none where the name has no small letter before a capital.
function camelParts(text) {
  if (!/[a-z0-9][A-Z]/.test(text)) return [];
  return text.split(/(?<=[a-z0-9])(?=[A-Z])/).map((part) => asciiLower(part));
}

// "keyring.get_password(...)", "secrets.token_urlsafe(16)": a value written as a call of code, which
// gives a secret when the code runs and is none itself.
const CALL = /^[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)+\(/;
const callOfCode = (t) => t.text.includes('(') && CALL.test(t.text);

// Whether the value at `i` stands further than the line after the word at `k`.
const beyondNextLine = (t, i, k) => t[i].line > t[k].line + 1 || t[i].field !== t[k].field;

// --- the reading -------------------------------------------------------------------------------------
class Reading {
  // `folded`: the mail's whole folded text, which a reading of a part of it may ask about.
  constructor(tokens, folded = '') {
    this.t = tokens;
    this.folded = folded;
    this.common = null;
    this.runs = digitRuns(tokens);
    // Where each token's sentence starts and ends, and running counts of the words of a sale or a
    // failure report (promo) and of a booking, so that a sentence is asked about them at once.
    const n = tokens.length;
    this.sentenceStart = new Array(n);
    this.sentenceEnd = new Array(n);
    this.promo = new Array(n + 1);
    this.booking = new Array(n + 1);
    this.promo[0] = 0;
    this.booking[0] = 0;
    for (let i = 0; i < n; i += 1) {
      const x = tokens[i];
      this.sentenceStart[i] = i === 0 || tokens[i - 1].end || x.para ? i : this.sentenceStart[i - 1];
      this.promo[i + 1] = this.promo[i] + (WORDS.promo_context.has(x.f) || WORDS.status_context.has(x.f) ? 1 : 0);
      this.booking[i + 1] = this.booking[i] + (WORDS.booking_context.has(x.f) ? 1 : 0);
    }
    // And where the line after each token's line starts.
    this.nextLine = new Array(n);
    for (let i = n - 1; i >= 0; i -= 1) {
      this.sentenceEnd[i] = i === n - 1 || tokens[i].end || tokens[i + 1].para ? i : this.sentenceEnd[i + 1];
      this.nextLine[i] = i === n - 1 || tokens[i + 1].line !== tokens[i].line ? i + 1 : this.nextLine[i + 1];
    }
    // A subject that speaks of a booking.
    this.aboutBooking = tokens.some((x) => x.field === 0 && WORDS.booking_context.has(x.f));
    // For each line that holds code-shaped values only, each alone in the line or in a cell of it, how
    // many (a line belongs to one field).
    this.listed = new Map();
    for (let i = 0; i < tokens.length;) {
      const run = this.runs.starts.get(i);
      const to = run ? run.to : i;
      const value = run ? run.kind === 'code' || equalGroups(tokens, run) : mixedCode(tokens[i]) || secretShape(tokens[i]);
      const at = this.listed.get(tokens[i].line) ?? { field: tokens[i].field, n: 0 };
      if (at.n >= 0) at.n = value && this.alone(i, to) ? at.n + 1 : -1;
      this.listed.set(tokens[i].line, at);
      i = to + 1;
    }
    // Lines that hold one value of a password's shape and nothing else, outside a quote: the answer a
    // reply gives to a question its quote asks.
    this.answers = new Map();
    for (let i = 0; i < n; i += 1) {
      if (!tokens[i].quoted && ((this.alone(i, i) && !tokens[i].cell && passwordShaped(tokens[i])) || this.shortAnswer(i)
        || this.linkedAnswer(i))) {
        this.answers.set(tokens[i].line, tokens[i].field);
      }
    }
    // Groups of one length that fill the rest of their line from its start or from a label ("JBSW Y3DP
    // EHPK 3PXP", "code is: 9K4T 7MPX 2QWA"): one value, written in groups to be typed; whether the groups
    // together make a secret or a mixed code.
    this.groups = new Map();
    for (let i = 0; i < n;) {
      let j = i;
      if (tokens[i].first || (i > 0 && tokens[i - 1].sep && tokens[i - 1].line === tokens[i].line)) {
        while (j + 1 < n && tokens[j + 1].line === tokens[i].line && !tokens[j].end && !tokens[j].sep && !tokens[j].dash
          && !tokens[j].cell && sameGroup(tokens[i], tokens[j + 1])) j += 1;
        if (j - i + 1 >= LIMITS.group_min_groups && groupShape(tokens[i]) && (j + 1 >= n || tokens[j + 1].line !== tokens[i].line)) {
          const whole = { text: tokens.slice(i, j + 1).map((x) => x.text).join(''), f: '' };
          this.groups.set(i, { to: j, secret: secretShape(whole), mixed: mixedCode(whole) });
        }
      }
      i = j + 1;
    }
  }

  // A short line of the reply's own that starts at `i` and holds one value, a code or a password, among
  // a few words: "it's Sunflower88 now", "Proszę córciu: 727 004".
  shortAnswer(i) {
    const t = this.t;
    if (!t[i].first || t[i].quoted) return false;
    if (this.answerSentence(i)) return true;
    let values = 0;
    let j = i;
    for (; j < t.length && t[j].line === t[i].line; j += 1) {
      if (j - i >= LIMITS.answer_max_tokens || t[j].sep === '=') return false;
      const run = this.runs.starts.get(j);
      if (run) {
        if (run.kind === 'code') values += 1;
        j = run.to;
      } else if (passwordShaped(t[j])) values += 1;
    }
    return values === 1;
  }

  // A value of letters and digits after a linking word in the reply's own text: "new one is
  // bluebirdlake22 - same email as before", "teraz jest zoltyrower88".
  linkedAnswer(i) {
    const t = this.t;
    const l = t[i - 1];
    return Boolean(l && l.line === t[i].line && !l.end && this.linkWord(l) && hasDigit(t[i].text) && hasLetter(t[i].text) && valueShape(t[i]));
  }

  // A reply line's short first sentence that holds one code and no other value, with more after it on
  // its line: "0911 then the key button!! sorry my phone died".
  answerSentence(i) {
    const t = this.t;
    let codes = 0;
    for (let j = i; j < t.length && t[j].line === t[i].line; j += 1) {
      if (j - i >= LIMITS.answer_sentence_max_tokens || t[j].sep === '=') return false;
      const run = this.runs.starts.get(j);
      if (run) {
        if (run.kind !== 'code') return false;
        codes += 1;
        j = run.to;
      } else if (passwordShaped(t[j])) {
        return false;
      }
      if (t[j].end) return codes === 1;
    }
    return false;
  }

  // Whether a neutral word ("order", "nr", "tel.") or a price stands right before the value at `i` (after
  // `after`, the credential word's place), or a unit or currency right after it.
  neutral(i, to, after, word = -1) {
    const t = this.t;
    // Before its word (at `word`), a value that another word labels is that word's ("Numer zamówienia:
    // 482913, kod odbioru wyślemy SMS-em"), unless a linking word gives it to its word ("Amazon: 519 042
    // is your OTP").
    const label = t[i - 1];
    if (after < 0 && label && !label.end && label.sep && label.line === t[i].line && /\p{L}/u.test(label.text)
      && !credentialWord(label)) {
      let linked = false;
      for (let j = to + 1; j < word; j += 1) linked ||= this.linkWord(t[j]);
      if (!linked) return true;
    }
    for (let k = i - 1; k >= Math.max(after + 1, i - 2); k -= 1) {
      if (t[k].end || t[k].line !== t[i].line) break;
      // A label right after a PIN qualifies the PIN ("PIN rezerwacji: 8033").
      if (after >= 0 && k === after + 1 && t[k].sep && WORDS.pin.has(t[after].f)) break;
      if (WORDS.neutral.has(t[k].f) || WORDS.currency.has(t[k].f) || /^\+[0-9]/.test(t[k].text)) return true;
      // A linking word or a label right before the value gives it to what stands before them.
      if (t[k].sep || WORDS.password_link_en.has(t[k].f) || WORDS.password_link_pl.has(t[k].f)) break;
    }
    const next = t[to + 1];
    return Boolean(next && !t[to].end && next.line === t[to].line && WORDS.currency.has(next.f));
  }

  // The code-shaped value that starts at `i`, as [first, last] token, or null. `tight`: right next to its
  // word, where a year counts too.
  codeAt(i, tight, minDigits = LIMITS.code_min_digits) {
    const run = this.runs.starts.get(i);
    if (run) {
      const ok = (run.kind === 'code' && run.digits >= minDigits) || (run.kind === 'year' && tight);
      return ok ? [run.from, run.to] : null;
    }
    return minDigits <= LIMITS.code_min_digits && mixedCode(this.t[i]) ? [i, i] : null;
  }

  codeEndingAt(j, tight) {
    const run = this.runs.ends.get(j);
    if (run) return (run.kind === 'code' || (run.kind === 'year' && tight)) ? [run.from, run.to] : null;
    return mixedCode(this.t[j]) ? [j, j] : null;
  }

  // Whether reading on from token `k` to token `k + 1` stays within what a word there can refer to: no
  // end of a sentence, and no paragraph break unless the token before it opens what follows (a label, a
  // linking word, the credential word itself).
  goesOn(k, word) {
    const t = this.t;
    if (k + 1 >= t.length) return false;
    const a = t[k];
    if (a.end || t[k + 1].field !== a.field) return false;
    if (t[k + 1].para) return k === word || a.sep !== '' || a.dash || WORDS.password_link_en.has(a.f) || WORDS.password_link_pl.has(a.f);
    return true;
  }

  // The words around `k` in its sentence, at most a sentence window on either side.
  sentenceOf(k) {
    return [Math.max(this.sentenceStart[k], k - LIMITS.sentence_window), Math.min(this.sentenceEnd[k], k + LIMITS.sentence_window)];
  }

  // Whether a word of the list `counts` (its running count) stands in tokens from..to.
  static within(counts, from, to) {
    return counts[to + 1] - counts[from] > 0;
  }

  // A code word that names no secret: "zip code", "kod pocztowy", "code review", "promo code" and any
  // code word in a sentence about a sale.
  codeWordCounts(k) {
    const t = this.t;
    const prev = t[k - 1];
    const next = t[k + 1];
    if (prev && !prev.end && prev.line === t[k].line && WORDS.code_stop_before.has(prev.f) && !this.asked(k - 1)
      && !this.pointedLabel(k)) return false;
    if (next && !t[k].end && !t[k].sep && next.line === t[k].line && WORDS.code_stop_after.has(next.f)) return false;
    const [from, to] = this.sentenceOf(k);
    if (Reading.within(this.promo, from, to)) return false;
    // A confirmation code in a mail about a booking is the booking's reference.
    return !(this.bookingQualified(k) && (this.aboutBooking || Reading.within(this.booking, from, to)));
  }

  // "this code: 583104": a determiner before a code word that labels what follows points at the code.
  pointedLabel(k) {
    const t = this.t;
    return t[k].sep === ':' && WORDS.determiners.has(t[k - 1].f);
  }

  // "Enter this code": a determiner right after a verb that asks for what follows.
  asked(d) {
    const t = this.t;
    const verb = t[d - 1];
    return Boolean(WORDS.determiners.has(t[d].f) && verb && !verb.end && verb.line === t[d].line && WORDS.entry_verbs.has(verb.f));
  }

  bookingQualified(k) {
    const t = this.t;
    const prev = t[k - 1];
    const next = t[k + 1];
    return Boolean((prev && !prev.end && WORDS.booking_qualifier.has(prev.f)) || (next && !t[k].end && WORDS.booking_qualifier.has(next.f)));
  }

  // A code word with a qualifier beside it ("verification code", "kod SMS", "OTP"): its code may come
  // late in its sentence.
  strongCodeWord(k) {
    const t = this.t;
    if (t[k].f === 'otp' || t[k].f === 'passcode' || t[k].f === 'otps' || t[k].f === 'passcodes') return true;
    const prev = t[k - 1];
    const next = t[k + 1];
    return Boolean((prev && !prev.end && WORDS.code_qualifier.has(prev.f)) || (next && !t[k].end && WORDS.code_qualifier.has(next.f)));
  }

  // Whether the token at `i` is what the word at `k` labels: "code: X", "code is X", "kod to X".
  labelled(k, i) {
    const t = this.t;
    if (i === k + 1) return (t[k].sep !== '' && this.sameAssignment(k, i)) || t[k].cell;
    if (i !== k + 2 || t[k].sep) return false;
    // "kod aktywacyjny: X": the qualifier after the word carries its label.
    return this.linkWord(t[k + 1]) || (!t[k].end && WORDS.code_qualifier.has(t[k + 1].f) && t[k + 1].sep !== '' && this.sameAssignment(k + 1, i));
  }

  // "KEY=value" is written on one line: after "KEY=" and a line break comes the next line's text.
  sameAssignment(label, i) {
    const t = this.t;
    return t[label].sep !== '=' || t[i].line === t[label].line;
  }

  linkWord(a) {
    return WORDS.password_link_en.has(a.f) || WORDS.password_link_pl.has(a.f);
  }

  // A code after or before a code word, within a few words of its sentence.
  codeNear(k) {
    const t = this.t;
    for (let i = k, n = 0; n < LIMITS.window_after && this.goesOn(i, k); n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      // Nine digits in threes read as a phone number, but not right after "kod autoryzacyjny".
      const phone = n <= 1 && run?.kind === 'phone' && this.strongCodeWord(k) ? [run.from, run.to] : null;
      // Right after the label that closes the word's phrase ("activation code is: 9K4T 7MPX 2QWA", "Kod
      // doładowania: 4418 2093 7715 6620", "kod aktywacyjny to: 3HW8 KQ2M"): a code in groups, of letters and
      // digits or of a key's length.
      const group = this.groups.get(i);
      let byLabel = null;
      if ((n <= 1 || (n === 2 && WORDS.code_qualifier.has(t[k + 1].f))) && t[i - 1].sep !== '' && t[i - 1].line === t[i].line) {
        if (group && (group.mixed || group.secret)) byLabel = [i, group.to];
        else if (run?.kind === 'digit-key' && oneGroupLength(t, run)) byLabel = [i, run.to];
      }
      const v = this.codeAt(i, n <= 1) ?? phone ?? byLabel
        ?? (secretShape(t[i]) || (this.labelled(k, i) && capsCode(t[i]))
        || ((this.labelled(k, i) || this.alone(i, i)) && dashedCode(t[i])) ? [i, i] : null);
      if (v && !this.neutral(v[0], v[1], k)) return true;
      if (run) i = run.to;
    }
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.window_before && this.goesOn(j, k); j -= 1, n += 1) {
      const v = this.codeEndingAt(j, n <= 1);
      if (v && !this.neutral(v[0], v[1], -1, k)) return true;
      const run = this.runs.ends.get(j);
      if (run) j = run.from;
    }
    if (this.strongCodeWord(k)) {
      for (let i = k, n = 0; n < LIMITS.sentence_window && this.goesOn(i, k); n += 1) {
        i += 1;
        const v = this.codeAt(i, false, LIMITS.far_code_min_digits);
        if (v && !this.neutral(v[0], v[1], k)) return true;
        const run = this.runs.starts.get(i);
        if (run) i = run.to;
      }
    }
    return false;
  }

  // A code right by a sign-in word ("use 731 094 to finish signing in", "Please use 592637 to verify").
  signInWord(k) {
    const t = this.t;
    if (!WORDS.sign_in.has(t[k].f)) return false;
    if (t[k].f === 'sign' || t[k].f === 'log' || t[k].f === 'signing' || t[k].f === 'logging') {
      const next = t[k + 1];
      return Boolean(next && !t[k].end && (next.f === 'in' || next.f === 'into' || next.f === 'on'));
    }
    return true;
  }

  codeBySignIn(k) {
    for (let i = k, n = 0; n < LIMITS.sign_in_window && this.goesOn(i, k); n += 1) {
      i += 1;
      const v = this.codeAt(i, n === 0);
      // A value after a password word's label is that password ("Login: jan / hasło: Qw3rty12").
      const label = i - 1;
      if (label > k && this.t[label].sep && this.passwordWord(label)) continue;
      if (v && !this.neutral(v[0], v[1], k)) return true;
    }
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.sign_in_window && this.goesOn(j, k); j -= 1, n += 1) {
      const v = this.codeEndingAt(j, false);
      if (v && !this.neutral(v[0], v[1], -1, k)) return true;
      const run = this.runs.ends.get(j);
      if (run) j = run.from;
    }
    return false;
  }

  // A code given right after a verb that asks for it: "Enter 48213 to continue", "Użyj 592637".
  codeAfterVerb(k) {
    const t = this.t;
    if (!WORDS.entry_verbs.has(t[k].f) || t[k].end) return false;
    let i = k + 1;
    if (t[i] && WORDS.determiners.has(t[i].f) && !t[i].end) i += 1;
    const v = t[i] && t[i].line === t[k].line ? this.codeAt(i, false) : null;
    if (v && !this.neutral(v[0], v[1], k)) return true;
    // A code in dashed groups right after the verb or after its code word, in a mail that asks to sign in
    // or to add a device, in a sentence not about an offer: "enter ABXK-7PQM on your TV" with "To sign in
    // on your TV", "enter the code WQHT-K9PZ".
    const c = t[i] && WORDS.code.has(t[i].f) && !t[i].end ? i + 1 : i;
    if (t[c] && t[c].line === t[k].line && dashedCode(t[c])) {
      const [from, to] = this.sentenceOf(c);
      if (!Reading.within(this.promo, from, to) && this.asksForCode(0, t.length - 1)) return true;
    }
    // "type in this number:" and the code of letters and digits after the label, on its line or alone on
    // one of the next two: "you type in this number:\nGV-3KD9-77QP-XW21", "trzeba wpisać ten numer: BON-5QW2-88HL".
    if (t[i] && t[i].f === 'in' && !t[i].end && t[i].line === t[k].line) i = t[i + 1] && WORDS.determiners.has(t[i + 1].f) ? i + 2 : i + 1;
    const word = t[i];
    const code = t[i + 1];
    if (!word || word.line !== t[k].line || word.sep !== ':' || !WORDS.asked_number.has(word.f) || !code || code.field !== word.field
      || (code.line !== word.line && !(code.line <= word.line + 2 && this.alone(i + 1, i + 1)))) return false;
    return dashedCode(code) || mixedCode(code);
  }

  // Values on lines or in table cells of their own on the lines after a code word, in its field: a list
  // of backup or recovery codes.
  codeList(k) {
    const t = this.t;
    let found = 0;
    for (let line = t[k].line + 1; line <= t[k].line + LIMITS.list_lines; line += 1) {
      const at = this.listed.get(line);
      if (at && at.field === t[k].field && at.n > 0) found += at.n;
    }
    return found >= LIMITS.list_min_values;
  }

  // Whether tokens from..to are all of their line.
  alone(from, to) {
    const t = this.t;
    return (t[from].first || (from > 0 && t[from - 1].cell)) && (to + 1 >= t.length || t[to + 1].line !== t[to].line || t[to].cell);
  }

  // A value after a password word: "Password: X", "Your password is X", "the password for the VPN is X",
  // "hasło do konta: X", "Twoje hasło to X"; or before it: "Moonlight84 is your initial password".
  passwordWord(k) {
    const t = this.t;
    const w = t[k];
    if (WORDS.password.has(w.f) || this.contracted(k)) return true;
    if (WORDS.password_label.has(w.f) && w.sep) return true;
    // "pw gr8lakes2024": a short form that is no word of its own, right before a password-shaped value.
    const next = t[k + 1];
    if (WORDS.password_bare.has(w.f) && next && this.goesOn(k, k) && next.line === w.line && (valueShape(next) || this.linkWord(next))) return true;
    // A command's option: "-p" after a user's option ("docker login -u ci -p X"), "--password X".
    if (WORDS.password_flags.has(w.text) && this.userOptionBefore(k)) return true;
    const option = /^--?[a-z]/.test(w.f);
    return (w.f.split(/[_./-]/).some((part) => WORDS.password.has(part)) && (w.sep !== '' || option))
      || (w.sep !== '' && camelParts(w.text).some((part) => WORDS.password.has(part)));
  }

  // "the password's now X": a password word with "is" joined to it.
  contracted(k) {
    const f = this.t[k].f;
    return f.endsWith("'s") && WORDS.password.has(f.slice(0, -2));
  }

  userOptionBefore(k) {
    const t = this.t;
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.window_before && t[j].line === t[k].line; j -= 1, n += 1) {
      if (WORDS.user_flags.has(t[j].f)) return true;
    }
    return false;
  }

  // A credential word that names an example ("passwords like 123456", "the most common password is
  // 123456") or a slogan ("hasło przewodnie"), not a credential.
  namesExample(k) {
    const t = this.t;
    for (let j = k - 1; j >= Math.max(0, k - 3); j -= 1) {
      if (t[j].end || t[j].field !== t[k].field) break;
      if (exampleWord(t[j].f)) return true;
    }
    const next = t[k + 1];
    return Boolean(next && !t[k].end && next.field === t[k].field && (exampleWord(next.f) || WORDS.slogan.has(next.f)));
  }

  passwordValue(k) {
    const t = this.t;
    const polish = /^has/.test(t[k].f);
    const links = polish ? WORDS.password_link_pl : WORDS.password_link_en;
    if (this.namesExample(k)) return false;
    const prev = t[k - 1];
    const slogan = prev && !prev.end && WORDS.slogan.has(prev.f);
    // "password's now X": the link is in the word.
    if (this.contracted(k) && !t[k].sep) return this.goesOn(k, k) && this.passwordValueAt(this.pastAdverb(k + 1), false, k);
    for (let j = k, n = 0; n <= LIMITS.label_gap && j < t.length; j += 1, n += 1) {
      if (t[j].sep) return j + 1 < t.length && this.sameAssignment(j, j + 1) && this.passwordValueAt(j + 1, true, k);
      const link = t[j + 1];
      if (!this.goesOn(j, k) || !link) return false;
      // In a table the value stands in the cell beside its word: "Password Autumn-Leaf-42".
      if (j === k && !links.has(link.f) && valueShape(link)) return this.passwordValueAt(j + 1, true, k);
      // A qualifier after the word, as Polish puts it, then the value: "hasłem tymczasowym Listopad!2026x",
      // "Hasło Wi-Fi | szyszka1984".
      if (j === k + 1 && this.qualifierAfter(k) && !link.para && !links.has(link.f) && valueShape(link)) return true;
      if (links.has(link.f)) {
        if (j === k && slogan) return false;
        // A negation before the link gives no value: "Zmiana hasła nie jest wymagana".
        if (j > k && WORDS.negations.has(t[j].f)) return false;
        // "will" links only as "will be": "saved passwords will keep working" gives none.
        if (link.f === 'will' && t[j + 2]?.f !== 'be') return false;
        const after = link.f === 'will' ? j + 3 : j + 2;
        if (link.end || (after === j + 3 && t[j + 2].end)) return false;
        // "is:" labels what follows, on the lines after it too.
        return this.passwordValueAt(this.pastAdverb(after), t[after - 1].sep !== '', k);
      }
    }
    return false;
  }

  // The one word right after a password word that qualifies it: letters, no word of prose or of a
  // notice, on its line and in its sentence.
  qualifierAfter(k) {
    const t = this.t;
    const q = t[k + 1];
    return !t[k].end && !t[k].sep && q.line === t[k].line && !q.end && !q.sep && /^\p{L}+(?:-\p{L}+)*$/u.test(q.text)
      && !WORDS.prose.has(q.f) && !WORDS.notice.has(q.f) && !credentialWord(q);
  }

  // Whether the mail names two or more of the commonest passwords ("123456, qwerty, iloveyou").
  listsCommon() {
    if (this.common === null) {
      const named = new Set(this.folded.split(/[^a-z0-9]+/).filter((w) => WORDS.common_passwords.has(w)));
      this.common = named.size >= 2;
    }
    return this.common;
  }

  // Past a word of time after a link: "is now X", "jest teraz X".
  pastAdverb(i) {
    const t = this.t;
    return t[i] && !t[i].end && !t[i].sep && WORDS.link_adverbs.has(t[i].f) && t[i + 1]?.line === t[i].line ? i + 1 : i;
  }

  passwordValueAt(i, label, k) {
    const t = this.t;
    const v = t[i];
    if (!v || (v.para && !label) || v.line > t[k].line + 2) return false;
    if ([...v.text].length < (label ? LIMITS.value_min_length : LIMITS.word_value_min_length)) return false;
    // On the line after its label a word with more words after it opens a list of rules ("Nowe hasło
    // musi:\n– mieć co najmniej 12 znaków"); a value there stands alone, has a value's shape or is written
    // in groups ("abcd efgh ijkl mnop").
    const grouped = t[i + 1] && t[i + 1].line === v.line && groupShape(v) && sameGroup(v, t[i + 1]);
    if (v.line !== t[i - 1].line && !this.alone(i, i) && !valueShape(v) && !grouped) return false;
    if (/^[*•·]+$/u.test(v.text) || PLACEHOLDER_NAME.test(v.text) || callOfCode(v)) return false;
    if (WORDS.notice.has(v.f)) return false;
    if (v.text === v.text.toLowerCase() && WORDS.prose.has(v.f)) return false;
    // "123456", "qwerty": the passwords every list of leaked ones names, in a mail that names more than
    // one of them.
    if (WORDS.common_passwords.has(v.f) && this.listsCommon()) return false;
    return !WORDS.password.has(v.f) && !WORDS.code.has(v.f);
  }

  passwordBefore(k) {
    const t = this.t;
    for (let j = k - 1, n = 0; j >= 1 && n < LIMITS.before_gap && this.goesOn(j, k); j -= 1, n += 1) {
      const polish = /^has/.test(t[k].f);
      if (!(polish ? WORDS.password_link_pl : WORDS.password_link_en).has(t[j].f)) continue;
      const v = t[j - 1];
      if (v.end || v.line !== t[j].line) return false;
      if ([...v.text].length < LIMITS.word_value_min_length || !hasDigit(v.text) || DIGIT_GROUP.test(v.text)) return false;
      if (WORDS.common_passwords.has(v.f) && this.listsCommon()) return false;
      // Examples: "qwerty123 to złe hasło", "123456, qwerty123 i haslo1 to wciąż hasła milionów".
      if (this.namesExample(k)) return false;
      for (let i = j + 1; i < k; i += 1) if (exampleWord(t[i].f)) return false;
      const and = t[j - 2];
      return !(and && !and.end && and.line === v.line && WORDS.conjunctions.has(and.f) && j >= 3 && hasDigit(t[j - 3].text));
    }
    return false;
  }

  // A PIN with its digits: "PIN: 0731", "Your card PIN is 4821", "PIN do karty: 4821".
  pinValue(k) {
    const t = this.t;
    for (let i = k, n = 0; n <= LIMITS.label_gap && this.goesOn(i, k); n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      if (run && (run.kind === 'code' || run.kind === 'year') && run.digits <= LIMITS.pin_max_digits
        && !this.neutral(run.from, run.to, k)) return true;
    }
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.before_gap && this.goesOn(j, k); j -= 1, n += 1) {
      const run = this.runs.ends.get(j);
      if (run && run.kind === 'code' && run.digits <= LIMITS.pin_max_digits) return true;
    }
    return false;
  }

  // A PIN given as the new one in the sentence after its word: "I changed the parental PIN ... the old
  // one. New one is 5862.", "Zmieniłam PIN ... zgadł stary. Nowy: 6148."
  pinNext(k) {
    const t = this.t;
    let e = k;
    while (e < t.length && !t[e].end && e - k < LIMITS.sentence_window) e += 1;
    // "The new one is ...": past a determiner.
    const s = e + 1 < t.length && WORDS.determiners.has(t[e + 1].f) ? e + 2 : e + 1;
    if (s >= t.length || !t[e].end || t[s].field !== t[k].field || t[s].para || t[s].line > t[e].line + 1
      || !WORDS.new_value.has(t[s].f)) return false;
    for (let i = s, n = 0; n <= LIMITS.label_gap && this.goesOn(i, s); n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      if (run) {
        return run.kind === 'code' && run.digits <= LIMITS.pin_max_digits && (t[i - 1].sep !== '' || this.linkWord(t[i - 1]))
          && !this.neutral(run.from, run.to, i - 1);
      }
    }
    return false;
  }

  // A lock's, an alarm's or a keypad's code, after or before its word: "the combination is 3719", "szyfr
  // do kłódki 3719", "alarm: punch in 1 9 8 4", "punch #2580 on the gate keypad".
  lockCode(k) {
    const t = this.t;
    if (!WORDS.lock_code.has(t[k].f)) return false;
    // "#2580" is an issue's or an order's number but where a verb asks to key it in: "punch #2580".
    const keyed = (at) => {
      const x = t[at];
      const verb = t[at - 1];
      return /^#[0-9]+$/.test(x.text) && x.text.length > LIMITS.code_min_digits && x.text.length <= LIMITS.pin_max_digits + 1
        && Boolean(verb && !verb.end && verb.line === x.line && (WORDS.key_verbs.has(verb.f) || WORDS.entry_verbs.has(verb.f)));
    };
    const fits = (run) => Boolean(run && run.kind === 'code' && run.digits <= LIMITS.pin_max_digits);
    for (let i = k, n = 0; n <= LIMITS.label_gap && this.goesOn(i, k); n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      if ((fits(run) && !this.neutral(run.from, run.to, k)) || keyed(i)) return true;
      if (run) i = run.to;
    }
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.before_gap && this.goesOn(j, k); j -= 1, n += 1) {
      const run = this.runs.ends.get(j);
      if ((fits(run) && !this.neutral(run.from, run.to, -1, k)) || keyed(j)) return true;
      if (run) j = run.from;
    }
    // Later in its sentence, after a verb that keys it in: "The alarm panel is in the hall - punch in
    // 2580", "do domofonu proszę wpisać 14, potem klucz i 2580".
    for (let v = k; v < this.sentenceEnd[k] && v - k < LIMITS.sentence_window && this.goesOn(v, k); v += 1) {
      if (!WORDS.key_verbs.has(t[v + 1].f) && !WORDS.entry_verbs.has(t[v + 1].f)) continue;
      const verb = v + 1;
      for (let i = verb, n = 0; n <= LIMITS.label_gap && this.goesOn(i, k); n += 1) {
        i += 1;
        const run = this.runs.starts.get(i);
        if (fits(run) && !this.neutral(run.from, run.to, verb)) return true;
        if (run) i = run.to;
      }
      return false;
    }
    return false;
  }

  // A key or token after (or before) a word that names one: "Your API token: Zq8x...", "klucz API: ...".
  secretWord(k) {
    const w = this.t[k];
    return WORDS.secret.has(w.f) || w.f.split(/[_.-]/).some((part) => WORDS.secret.has(part))
      || (w.sep !== '' && camelParts(w.text).some((part) => WORDS.secret.has(part)));
  }

  secretValue(k) {
    const t = this.t;
    // The key after its type in an SSH public key's line ("ssh-ed25519 AAAAC3Nz... tomek@laptop") is public.
    const publicKey = (i) => i > 0 && WORDS.ssh_key_types.has(t[i - 1].text.replace(/^sk-/, '').replace(/@openssh\.com$/, ''));
    for (let i = k, n = 0; n <= LIMITS.label_gap + 1 && this.goesOn(i, k); n += 1) {
      i += 1;
      // A value elided or named stands for a key, as documentation writes one: "whsec_...", "YOUR_KEY".
      const stands = !t[i].elided && !PLACEHOLDER_NAME.test(t[i].text) && !callOfCode(t[i]);
      if (stands && !publicKey(i) && (secretShape(t[i]) || (this.labelled(k, i) && valueShape(t[i])))) return true;
      if (this.labelled(k, i) && this.groups.get(i)?.secret) return true;
      const run = this.runs.starts.get(i);
      if (run && run.kind === 'digit-key') return true;
      if (run) i = run.to;
    }
    for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.before_gap && this.goesOn(j, k); j -= 1, n += 1) {
      if (secretShape(t[j]) && !publicKey(j)) return true;
    }
    // A key of digit groups of one length on a line of its own a few lines below: "Here it is:" and
    // "418660-295174-..."; or a long generated token of capitals, small letters and digits alone on its
    // line there, whatever its prefix ("qtk_live_8QwEr7..." under "add this as RELEASE_TOKEN"), not a line
    // of an armoured block.
    for (let i = k + 1; i < t.length && t[i].field === t[k].field && t[i].line <= t[k].line + LIMITS.list_lines; i += 1) {
      const run = this.runs.starts.get(i);
      if (!run) {
        const v = t[i];
        if (secretShape(v) && !v.elided && v.text.length >= LIMITS.link_token_min_length && /[A-Z]/.test(v.text) && /[a-z]/.test(v.text)
          && !/[+/]/.test(v.text) && this.alone(i, i) && !secretShape(t[i - 1]) && !t[i - 1].text.endsWith('-----') && !(t[i + 1] && secretShape(t[i + 1]))) {
          return true;
        }
        continue;
      }
      if (run.kind === 'digit-key' && this.alone(run.from, run.to) && oneGroupLength(t, run)) return true;
      i = run.to;
    }
    return false;
  }

  // A value shaped as passwords are, alone on one of the next two lines, after a password word that
  // points there: "password below", "hasło jest poniżej:".
  valueBelow(k) {
    const t = this.t;
    for (let i = k, n = 0; n < LIMITS.before_gap && this.goesOn(i, k) && t[i + 1].line === t[k].line; n += 1) {
      i += 1;
      if (!WORDS.pointers.has(t[i].f)) continue;
      const v = this.nextLine[i];
      if (v >= t.length || t[v].field !== t[k].field || t[v].line > t[k].line + 2 || !this.alone(v, v)) return false;
      return passwordShaped(t[v]) && this.passwordValueAt(v, true, k);
    }
    return false;
  }

  // A password to try or enter later in its word's sentence: "the printer wants a password now, try
  // Pr1nt3rRoom2", "chce hasło do panelu, spróbuj Drukarnia2pietro".
  valueTried(k) {
    const t = this.t;
    for (let v = k; v < this.sentenceEnd[k] && v - k < LIMITS.sentence_window && this.goesOn(v, k); v += 1) {
      const verb = t[v + 1];
      if (!WORDS.try_verbs.has(verb.f) && !WORDS.entry_verbs.has(verb.f)) continue;
      const i = v + 2;
      if (!this.goesOn(v + 1, k)) return false;
      return hasDigit(t[i].text) && hasLetter(t[i].text) && valueShape(t[i]) && this.passwordValueAt(i, false, k);
    }
    return false;
  }

  // A password someone set: "I set your password to Summer2024!", "Zmieniłem Ci hasło na Wiosna2024".
  valueSetTo(k) {
    const t = this.t;
    const to = t[k + 1];
    if (!to || t[k].end || !WORDS.set_to.has(to.f) || !this.goesOn(k + 1, k)) return false;
    let set = false;
    for (let j = k - 1; j >= Math.max(0, k - 3) && !t[j].end && t[j].field === t[k].field; j -= 1) set ||= WORDS.set_verbs.has(t[j].f);
    return set && passwordShaped(t[k + 2]) && this.passwordValueAt(k + 2, false, k);
  }

  // A user name and its password after a label: "Login details: jsmith / Tr0ub4dor&3", "Dane do
  // logowania: jan.kowal / Lato2024!".
  pairAfter(k) {
    const t = this.t;
    let labelled = false;
    for (let i = k, n = 0; n <= LIMITS.label_gap && this.goesOn(i, k); n += 1) {
      labelled ||= t[i].sep !== '';
      i += 1;
      if (labelled && t[i].text === '/' && i + 1 < t.length && t[i + 1].line === t[i].line && i - 1 > k)
        return valueShape(t[i + 1]) && this.passwordValueAt(i + 1, true, k);
    }
    return false;
  }

  // The reasons the tokens give, in no order.
  reasons(out) {
    const t = this.t;
    for (let k = 0; k < t.length; k += 1) {
      const f = t[k].f;
      if ((WORDS.code.has(f)) && this.codeWordCounts(k) && (this.codeNear(k) || this.codeList(k) || this.farValue(k))) out.add('otp-code');
      else if (this.signInWord(k) && this.codeBySignIn(k)) out.add('otp-code');
      else if (this.codeAfterVerb(k)) out.add('otp-code');
      else if (this.askedNumber(k)) out.add('otp-code');
      if (WORDS.pin.has(f) && (this.pinValue(k) || this.farValue(k) || this.pinNext(k))) out.add('password-value');
      if (this.lockCode(k)) out.add('password-value');
      if (this.passwordWord(k) && (this.passwordValue(k) || this.passwordBefore(k) || this.farValue(k) || this.valueBelow(k)
        || this.valueSetTo(k) || this.pairAfter(k) || this.valueTried(k))) out.add('password-value');
      else if ((this.signInWord(k) || WORDS.wifi.has(f)) && this.pairAfter(k)) out.add('password-value');
      if (this.secretWord(k) && this.secretValue(k)) out.add('api-token');
      if (this.cardCode(k) || this.cardBack(k)) out.add('otp-code');
      if (WORDS.phrase.has(f) && this.phraseAfter(k)) out.add('private-key');
      // E-vouchers listed under their word, each a code that pays ("Your 2 e-vouchers:" and a code a line).
      if (WORDS.voucher.has(f) && this.codeList(k)) out.add('otp-code');
      if (t[k].quoted && this.askedFor(k) && this.answered(k)) out.add('password-value');
    }
  }

  // A mail that asks to sign in or to confirm a device asks for "the following number", "ciąg cyfr",
  // given after the label that closes the sentence's phrase: "type the following number into the box
  // when you are asked for it: 5519027", "wpisz następujący ciąg cyfr: 4419027".
  askedNumber(k) {
    const t = this.t;
    if (!WORDS.asked_number.has(t[k].f)) return false;
    const prev = t[k - 1];
    if (prev && !prev.end && prev.line === t[k].line && (WORDS.neutral.has(prev.f) || WORDS.booking_context.has(prev.f))) return false;
    const [from, to] = this.sentenceOf(k);
    if (Reading.within(this.promo, from, to) || !(this.asksForCode(0, -1) || this.asksForCode(from, to))) return false;
    for (let j = k, n = 0; n < LIMITS.label_far && j + 1 < t.length && t[j].line === t[k].line; j += 1, n += 1) {
      if (t[j].sep !== '') {
        const v = beyondNextLine(t, j + 1, k) ? null : this.codeAt(j + 1, false, LIMITS.far_code_min_digits);
        return Boolean(v && !this.neutral(v[0], v[1], j));
      }
      if (!this.goesOn(j, k)) return false;
    }
    return false;
  }

  // Whether a word that asks for a code (signing in, a new device) stands in tokens from..to, or with
  // `to` -1, in the subject.
  asksForCode(from, to) {
    const t = this.t;
    for (let i = from; to < 0 ? i < t.length && t[i].field === 0 : i <= to; i += 1) {
      if (this.signInWord(i) || WORDS.new_device.has(t[i].f)) return true;
    }
    return false;
  }

  // A card's security code with its three or four digits: "CVV: 123", "security code 318", "kod CVC2
  // 4821".
  cardCode(k) {
    const t = this.t;
    const w = t[k];
    const qualified = (j) => t[j] && !t[Math.min(j, k)].end && t[j].line === w.line && WORDS.card_qualifier.has(t[j].f);
    if (!WORDS.card_code.has(w.f) && !(WORDS.code.has(w.f) && this.codeWordCounts(k) && (qualified(k - 1) || qualified(k + 1)))) return false;
    for (let i = k, n = 0; n < LIMITS.card_code_window && this.goesOn(i, k); n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      if (run && run.from === run.to && /^[0-9]+$/.test(t[i].text) && t[i].text.length >= LIMITS.card_code_min_digits
        && t[i].text.length <= LIMITS.card_code_max_digits && !this.neutral(i, i, k)) return true;
    }
    return false;
  }

  // A card's security code named by where it is printed, under the card's number: "4929 5102 7731 8846
  // ... the 3 numbers on the back 512", "kod z tyłu 318". Where the place is written as a label ("back of
  // card: 731"), the value after its colon is the label's, whatever word the label ends with.
  cardBack(k) {
    const t = this.t;
    if (!WORDS.card_back.has(t[k].f)) return false;
    let value = false;
    for (let i = k, n = 0; n < LIMITS.card_code_window && this.goesOn(i, k) && !value; n += 1) {
      i += 1;
      const run = this.runs.starts.get(i);
      const label = i - 1 > k && t[i - 1].sep && t[i - 1].line === t[k].line ? i - 1 : k;
      value = Boolean(run && run.from === run.to && /^[0-9]+$/.test(t[i].text) && t[i].text.length >= LIMITS.card_code_min_digits
        && t[i].text.length <= LIMITS.card_code_max_digits && !this.neutral(i, i, label));
    }
    if (!value) return false;
    for (let j = k - 1; j >= 0 && t[j].field === t[k].field && t[j].line >= t[k].line - LIMITS.list_lines; j -= 1) {
      const run = this.runs.ends.get(j);
      if (!run) continue;
      if (run.kind === 'digit-key' && run.digits === LIMITS.digit_key_min_digits && oneGroupLength(t, run)) return true;
      j = run.from;
    }
    return false;
  }

  // A recovery phrase after its word: a dozen or more words of small letters, none a word of prose,
  // after "recovery phrase", "seed", "fraza odzyskiwania", on the lines after it.
  phraseAfter(k) {
    const t = this.t;
    let words = 0;
    // "1 orbit 2 velvet ...": the words numbered in order on their lines; the numbers count as no word and
    // take none of the reach.
    let numbered = 0;
    for (let i = k + 1, n = 0; i < t.length && n < LIMITS.label_far + LIMITS.phrase_min_words; i += 1, n += 1) {
      const x = t[i];
      if (x.field !== t[k].field || x.line > t[k].line + LIMITS.list_lines) return false;
      if (/^[0-9]{1,2}$/.test(x.text) && (x.text === '1' || (numbered > 0 && Number(x.text) === numbered + 1 && words === numbered))) {
        if (x.text === '1') words = 0;
        numbered = Number(x.text);
        n -= 1;
        continue;
      }
      const len = x.text.length;
      const word = /^[a-z]+$/.test(x.text) && len >= LIMITS.phrase_word_min_length && len <= LIMITS.phrase_word_max_length
        && !WORDS.prose.has(x.f) && !t[i - 1].end;
      words = word ? words + 1 : 0;
      if (words >= LIMITS.phrase_min_words) return true;
      if (words === 0 && n >= LIMITS.label_far) return false;
    }
    return false;
  }

  // A quoted line asks for a password, a PIN, a code or a key.
  askedFor(k) {
    const f = this.t[k].f;
    return this.passwordWord(k) || WORDS.pin.has(f) || (WORDS.code.has(f) && this.codeWordCounts(k)) || this.secretWord(k);
  }

  // A line of the reply's own, a few lines from the quoted word, holds that value and nothing else.
  answered(k) {
    const t = this.t;
    for (let line = t[k].line - LIMITS.answer_lines; line <= t[k].line + LIMITS.answer_lines; line += 1) {
      if (this.answers.get(line) === t[k].field) return true;
    }
    return false;
  }

  // A value after a label or a linking word that closes a longer phrase opened by a credential word, on
  // its line: "the PIN to sign in to the app on your phone: 5829", "Hasło SMS do dyspozycji nr 3 (...):
  // 55120934", "Your new PIN for the card ending 4421 is 0917". The first label closes the phrase; a
  // linking word only where a value follows it. (A label right after the word qualifies it: "Kod
  // rezerwacji: 7H2KQP" is read as any code word's value is.)
  farValue(k) {
    const t = this.t;
    if (this.namesExample(k)) return false;
    // A password's phrase may run on to its sentence's end ("The password to open the PDF is your surname
    // followed by the year of your birth, so: Morgan1988"), where only a value of letters and digits
    // counts.
    const password = !WORDS.pin.has(t[k].f) && !WORDS.code.has(t[k].f);
    const reach = password ? LIMITS.sentence_window : LIMITS.label_far;
    for (let j = k, n = 0; n < reach && j + 1 < t.length && t[j].line === t[k].line; j += 1, n += 1) {
      const label = t[j].sep !== '';
      if (label && j < k + 2) return false;
      const far = n >= LIMITS.label_far;
      if (far && !label) {
        if (!this.goesOn(j, k)) return false;
        continue;
      }
      if (far && !(hasDigit(t[j + 1].text) && hasLetter(t[j + 1].text))) return false;
      if ((label || (j > k && this.linkWord(t[j]))) && !beyondNextLine(t, j + 1, k) && this.farValueAt(j + 1, k)) return true;
      if (label || !this.goesOn(j, k)) return false;
    }
    return false;
  }

  // A value of the shape a PIN, a code or a password has (the label before it belongs to the phrase:
  // "on your phone: 5829" names no phone number).
  farValueAt(i, k) {
    const t = this.t;
    const run = this.runs.starts.get(i);
    const f = t[k].f;
    if (WORDS.pin.has(f)) return Boolean(run && run.kind === 'code' && run.digits <= LIMITS.pin_max_digits && !this.neutral(run.from, run.to, i - 1));
    if (WORDS.code.has(f)) {
      const v = this.codeAt(i, false) ?? (capsCode(t[i]) || dashedCode(t[i]) ? [i, i] : null);
      return Boolean(v && !this.neutral(v[0], v[1], i - 1));
    }
    const shaped = (run && run.kind === 'code') || valueShape(t[i]) || mixedCode(t[i]) || secretShape(t[i]);
    return shaped && this.passwordValueAt(i, true, k);
  }

  // Whether the mail says that a password was changed ("The password for your account was changed",
  // "Zmieniono hasło"): its advice to reset the password, if that was not you, sends no reset.
  changeNotice() {
    const t = this.t;
    for (let k = 0; k < t.length; k += 1) {
      if (!WORDS.password.has(t[k].f)) continue;
      for (let i = k, n = 0; n < LIMITS.notice_window && this.goesOn(i, k); n += 1) {
        i += 1;
        if (WORDS.changed.has(t[i].f)) return true;
      }
      for (let j = k - 1, n = 0; j >= 0 && n < LIMITS.notice_window && this.goesOn(j, k); j -= 1, n += 1) {
        if (WORDS.changed.has(t[j].f)) return true;
      }
    }
    return false;
  }

  // With a subject about a code or signing in: a code in the subject, or on a line of its own.
  codeAlone() {
    const t = this.t;
    for (let i = 0; i < t.length; i += 1) {
      if (!t[i].first) continue;
      const v = this.codeAt(i, false) ?? null;
      // "1. 123456" in a list of the commonest passwords is one of them, no code.
      if (v && v[0] === v[1] && WORDS.common_passwords.has(t[i].f) && this.listsCommon()) continue;
      if (v && this.alone(v[0], v[1]) && !this.neutral(v[0], v[1], -1)) return true;
    }
    return false;
  }

  anyCode() {
    const t = this.t;
    for (let i = 0; i < t.length; i += 1) {
      const v = this.codeAt(i, false);
      if (v && !this.neutral(v[0], v[1], -1)) return true;
    }
    return false;
  }

  aboutCodes() {
    const t = this.t;
    for (let k = 0; k < t.length; k += 1) {
      if ((WORDS.code.has(t[k].f) || WORDS.pin.has(t[k].f)) && this.codeWordCounts(k)) return true;
      if (this.signInWord(k)) return true;
      if (WORDS.code_qualifier.has(t[k].f) && !(this.aboutBooking && WORDS.booking_qualifier.has(t[k].f))) return true;
    }
    return false;
  }
}

// --- links ---------------------------------------------------------------------------------------
let linkPatterns = null;
function links() {
  linkPatterns ??= {
    url: new RegExp(TABLE.url, 'giu'),
    signInInUrl: new RegExp(TABLE.sign_in_in_url, 'iu'),
    subscriptionInUrl: new RegExp(TABLE.subscription_in_url, 'iu'),
    tokenParam: new RegExp(TABLE.token_param, 'iu'),
    keys: new RegExp(TABLE.key_shapes, 'u'),
    privateKeys: new RegExp(TABLE.private_key_shapes, 'u'),
    keypad: new RegExp(TABLE.keypad_code, 'u'),
    linkExpired: new RegExp(TABLE.link_expired, 'u'),
    resetAll: new RegExp(TABLE.reset_wording, 'gu'),
    temporary: new RegExp(TABLE.temporary_wording, 'gu'),
    elsewhere: new RegExp(TABLE.elsewhere_wording, 'u'),
    resetMeans: new RegExp(TABLE.reset_means, 'u'),
  };
  return linkPatterns;
}

// An address that carries a password before its host ("postgres://app:Xq82!mL@db.example.com"): one
// with a digit or a sign, not a placeholder ("user:password@", "${DB_PASSWORD}", "<haslo>").
const SCHEME_CHAR = /[A-Za-z0-9+.-]/;
// "#" ends an address's host but not a password before it ("mysql://app:Pierogi#2026@10.20.0.15").
const URL_STOP = new Set([...'/?<>"\'` \n']);
function passwordInAddress(text) {
  for (let at = text.indexOf('://'); at >= 0; at = text.indexOf('://', at + 3)) {
    if (at === 0 || !SCHEME_CHAR.test(text[at - 1])) continue;
    let end = at + 3;
    let userinfo = -1;
    while (end < text.length && end - at <= LIMITS.address_userinfo_max && text.charCodeAt(end) < 0x80 && !URL_STOP.has(text[end])) {
      if (text[end] === '@') userinfo = end;
      end += 1;
    }
    if (userinfo < 0) continue;
    const info = text.slice(at + 3, userinfo);
    const colon = info.indexOf(':');
    if (colon < 0) continue;
    const secret = info.slice(colon + 1);
    if (secret === '' || /[<>{}$*]/.test(secret)) continue;
    if (hasDigit(secret) || (hasLetter(secret) && /[!#^&+=?~]/.test(secret))) return true;
  }
  return false;
}

// "tomreyes@friends.example / Pancake$unday22": an address and after a slash a value of a password's
// shape (capitals, small letters and digits), as a login is passed on in a line.
function addressPair(normal) {
  const blank = (c) => c === ' ' || c === '\n';
  for (let at = normal.indexOf(' / '); at >= 0; at = normal.indexOf(' / ', at + 1)) {
    let from = at;
    while (from > 0 && !blank(normal[from - 1])) from -= 1;
    let end = at + 3;
    while (end < normal.length && !blank(normal[end])) end += 1;
    const address = normal.slice(from, at);
    let value = normal.slice(at + 3, end);
    while (value !== '' && CLOSING.has(value[value.length - 1])) value = value.slice(0, -1);
    const at2 = address.indexOf('@');
    if (at2 <= 0 || address.indexOf('.', at2) < 0 || value.includes('@') || value.includes('://')) continue;
    if ([...value].length >= LIMITS.value_min_length_unlinked && /[A-Z]/.test(value) && /[a-z]/.test(value) && hasDigit(value)) return true;
  }
  return false;
}

// A wallet's recovery phrase without its word: a line of twelve to twenty-four words (a multiple of
// three), each of small letters, none a word of prose, none twice; in a mail that says how many words
// it wrote ("all 12 in order", "12 słów") or speaks of a wallet.
function recoveryPhrase(normal) {
  let lines = null;
  for (const line of normal.split('\n')) {
    const words = line.split(' ').filter((w) => w !== '');
    const n = words.length;
    if (n < LIMITS.phrase_min_words || n > LIMITS.phrase_max_words || n % 3 !== 0) continue;
    const word = (w) => /^[a-z]+$/.test(w) && w.length >= LIMITS.phrase_word_min_length && w.length <= LIMITS.phrase_word_max_length
      && !WORDS.prose.has(w);
    if (!words.every(word) || new Set(words).size !== n) continue;
    lines ??= foldForMatching(normal).split(/[^a-z0-9]+/);
    if (lines.some((w) => w === String(n) || WORDS.phrase_context.has(w) || WORDS.phrase.has(w))) return true;
  }
  return false;
}

// A temporary password named on a line that does not say it comes another way ("podam telefonicznie",
// "over the phone"): a value there or one that the mail hands over.
function temporaryGiven(folded) {
  const p = links();
  p.temporary.lastIndex = 0;
  for (const m of folded.matchAll(p.temporary)) {
    const from = folded.lastIndexOf('\n', m.index) + 1;
    const to = folded.indexOf('\n', m.index);
    if (!p.elsewhere.test(folded.slice(from, to < 0 ? folded.length : to))) return true;
  }
  return false;
}

// Reset wording with the means to reset on its line or a line beside it (a link, a button, "click
// here"): a reset mail. Without them it is advice ("reset your password every few months").
function resetOffered(folded) {
  const p = links();
  p.resetAll.lastIndex = 0;
  let lines = null;
  let line = 0;
  let counted = 0;
  for (const m of folded.matchAll(p.resetAll)) {
    lines ??= folded.split('\n').map((l) => p.resetMeans.test(l));
    for (let i = folded.indexOf('\n', counted); i >= 0 && i < m.index; i = folded.indexOf('\n', i + 1)) line += 1;
    counted = m.index;
    if (lines[line] || lines[line - 1] || lines[line + 1]) return true;
  }
  return false;
}

// A link that signs in or confirms by itself: a sign-in word in the address with a long token after it,
// or, in a mail whose subject is about signing in, any address with a token parameter. A link that
// confirms a newsletter's subscription signs in to nothing.
function signInLink(text, signInSubject) {
  const p = links();
  p.url.lastIndex = 0;
  for (const [url] of text.matchAll(p.url)) {
    if (p.subscriptionInUrl.test(url)) continue;
    if (signInSubject && p.tokenParam.test(url)) return true;
    const word = p.signInInUrl.exec(url);
    if (!word) continue;
    // The pieces after it, with the signs between them ("code", "=", "pH3xT8wQ1zL6").
    const pieces = url.slice(word.index + word[0].length).split(/([/?#&=;])/);
    for (let i = 0; i < pieces.length; i += 2) {
      const piece = pieces[i];
      // A parameter that names a token ("code=", "ticket=", "sesja=") holds one of a key's shape however short.
      if (i >= 2 && pieces[i - 1] === '=' && WORDS.token_params.has(asciiLower(pieces[i - 2])) && secretShape({ text: piece })) return true;
      const n = [...piece].length;
      // A shorter token where it mixes capitals, small letters and digits ("9Hk2pQzX7mV4tR8w").
      const long = n >= LIMITS.link_token_min_length || (n >= LIMITS.link_token_mixed_min_length && /[A-Z]/.test(piece) && /[a-z]/.test(piece));
      // Words and numbers joined ("spring-meetup-2026", "email_profile_2024") name a page, not a token.
      const slug = piece.split(/[_.~-]/).every((part) => /^(?:[A-Za-z]*|[0-9]*)$/.test(part));
      if (long && !slug && /^[A-Za-z0-9_.~-]+$/.test(piece) && hasDigit(piece) && hasLetter(piece)) return true;
    }
  }
  return false;
}

// --- one text ----------------------------------------------------------------------------------------
// Where a stored message's header block ends: the text after the first blank line, when the text opens
// with header lines among which a message's own headers stand. Other text is read whole.
const MESSAGE_HEADERS = new Set(['from', 'to', 'subject', 'date', 'mime-version', 'content-type', 'message-id',
  'received', 'return-path', 'reply-to', 'cc', 'delivered-to', 'x-original-mailbox']);
function messageBody(content) {
  const m = /\r?\n\r?\n/.exec(content);
  if (!m) return content;
  const head = content.slice(0, m.index).split(/\r?\n/);
  let own = false;
  for (const line of head) {
    if (/^[ \t]/.test(line)) continue;
    const h = /^([A-Za-z0-9-]+):/.exec(line);
    if (!h) return content;
    if (MESSAGE_HEADERS.has(h[1].toLowerCase())) own = true;
  }
  return own ? content.slice(m.index + m[0].length) : content;
}

// The body of a stored message as its reader sees it: a part in quoted-printable decoded (as far as it
// decodes), a part in base64 left out (it is read where the message is decoded), and in a multipart
// message the lines that part the parts and the parts' headers left out but for the files' names, each
// a paragraph of its own.
const BOUNDARY = /^--[0-9A-Za-z'()+_,./:=?-]{1,100}$/;
const PART_HEADER = /^(?:content-[a-z0-9-]*|mime-version|x-[a-z0-9-]*):/i;
const FILE_NAME = /(?:^|[; \t])(?:file)?name\*?=(?:"([^"]{0,255})"|([^; \t"]{1,255}))/iu;
const TRANSFER_ENCODING = /^content-transfer-encoding:[ \t]*(base64|quoted-printable)[ \t]*\r?$/im;

const encodingOf = (headers) => TRANSFER_ENCODING.exec(headers)?.[1].toLowerCase() ?? '';
const partText = (lines, encoding) => {
  if (encoding === 'base64') return [];
  return encoding === 'quoted-printable' ? [decodeQuotedPrintableLoosely(lines.join('\n'))] : lines;
};

function partsText(body, encoding) {
  const out = [];
  let part = [];
  let headers = false;
  let named = '';
  for (const line of body.split('\n')) {
    const bare = line.endsWith('\r') ? line.slice(0, -1) : line;
    if (BOUNDARY.test(bare)) {
      out.push(...partText(part, encoding));
      part = [];
      headers = true;
      encoding = '';
      named = '';
      continue;
    }
    if (headers) {
      if (bare === '') {
        headers = false;
        continue;
      }
      if (PART_HEADER.test(bare) || /^[ \t]/.test(bare)) {
        encoding = encodingOf(bare) || encoding;
        const name = FILE_NAME.exec(bare);
        const file = name ? (name[1] ?? name[2]) : '';
        if (file !== '' && file !== named) out.push('', file, '');
        if (file !== '') named = file;
        continue;
      }
      headers = false;
    }
    part.push(line);
  }
  out.push(...partText(part, encoding));
  return out.join('\n');
}

function readerBody(content) {
  const body = messageBody(content);
  if (body === content) return content;
  const head = content.slice(0, content.length - body.length);
  const encoding = encodingOf(head);
  if (/^content-type:[ \t]*multipart\//im.test(head)) return partsText(body, encoding);
  return partText([body], encoding).join('');
}

// Quoted-printable read where it can be: soft line breaks removed, and each run of "=XX" that spells
// UTF-8 written as what it spells (other runs, and every "%", left as they are).
const UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
function decodeQuotedPrintableLoosely(text) {
  return text.replace(/=\r?\n/g, '').replace(/(?:=[0-9A-Fa-f]{2})+/g, (run) => {
    const bytes = new Uint8Array(run.length / 3);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(run.slice(3 * i + 1, 3 * i + 3), 16);
    try {
      return UTF8.decode(bytes);
    } catch {
      return run;
    }
  });
}

// The text as a reader sees it, in the normal form: markup read as text, quoted-printable decoded as a
// second reading where it decodes.
function readable(text) {
  const view = (v) => normalizeForDetection(looksLikeHtml(v) ? htmlToText(v) : v);
  const decoded = decodeQuotedPrintableForSensitivity(text);
  return decoded === text ? view(text) : `${view(text)}\n\n${view(decoded)}`;
}

// The mail's fields as the reader sees them: subject, sender, recipients, preview and body.
function coreFields(mail) {
  const fields = [mail.subject, mail.from_email, mail.to_email, mail.preview].map((v) => readable(fieldText(v)));
  fields.push(readable(readerBody(fieldText(mail.content))));
  return fields;
}

function detectIn(mail, text) {
  const hits = new Set();
  const folded = [foldForMatching(buildSensitivityScanText(quotedPrintablePartsRead(text)))];
  const fields = coreFields(mail);
  const normal = fields.join('\n\n');
  folded.push(foldForMatching(normal));
  for (const [reason, re, needs] of floor()) if (folded.some((f) => (!needs || needs.test(f)) && re.test(f))) hits.add(reason);
  const p = links();
  if (p.keys.test(normal)) hits.add('api-token');
  // The armour of a private key of any kind ("-----BEGIN PGP PRIVATE KEY BLOCK-----").
  if (p.privateKeys.test(normal)) hits.add('private-key');
  const reading = new Reading(tokenize(fields), folded[1]);
  // A mail that says its reset link has expired offers no reset ("The password reset link ... has expired").
  if (temporaryGiven(folded[1]) || (resetOffered(folded[1]) && !reading.changeNotice() && !p.linkExpired.test(folded[1]))) {
    hits.add('password-reset-link');
  }
  reading.reasons(hits);
  if (passwordInAddress(normal) || addressPair(normal) || p.keypad.test(normal)) hits.add('password-value');
  if (recoveryPhrase(normal)) hits.add('private-key');
  const subject = new Reading(tokenize([fields[0]]));
  if (subject.aboutCodes() && (subject.anyCode() || reading.codeAlone())) hits.add('otp-code');
  const signInSubject = new RegExp(TABLE.sign_in_subject, 'u').test(foldForMatching(fieldText(mail.subject)));
  if (signInLink(normal, signInSubject)) hits.add('sign-in-link');
  return REASON_ORDER.filter((r) => hits.has(r));
}

// --- the operations --------------------------------------------------------------------------------

const fieldText = (v) => (v === undefined || v === null ? '' : String(v));

export function getMailTextForSensitivityCheck(mail) {
  if (!mail) return '';
  return [mail.subject, mail.from_email, mail.to_email, mail.preview, mail.content].map(fieldText).join('\n');
}

// Every tag replaced by a blank, as /<[^>]*>/g would do it, without its quadratic time on a text
// full of "<" that never closes.
function replaceTags(text) {
  const out = [];
  let i = 0;
  let nextGt = text.indexOf('>');
  while (i < text.length) {
    const lt = text.indexOf('<', i);
    if (lt < 0) break;
    if (nextGt >= 0 && nextGt < lt) nextGt = text.indexOf('>', lt);
    if (nextGt < 0) break;
    out.push(text.slice(i, lt), ' ');
    i = nextGt + 1;
  }
  out.push(text.slice(i));
  return out.join('');
}

// The mail's text with the bodies of its quoted-printable parts read as their reader reads them: soft
// line breaks joined and the escapes that spell UTF-8 written as what they spell ("pin=C4=87" is the
// word "pinć", "pin=\r\nyfudy" the word "pinyfudy"). A part's body runs from the blank line after its
// "Content-Transfer-Encoding: quoted-printable" to the next line that names an encoding or opens with
// "--" (a boundary). Elsewhere a "=" is the text's own ("password=" with its value on the next line).
const ENCODING_HEADER = /^content-transfer-encoding:/i;
function quotedPrintablePartsRead(text) {
  if (!/quoted-printable/i.test(text)) return text;
  const out = [];
  let state = 0; // 1: among a quoted-printable part's headers, 2: in its body
  let body = [];
  for (const line of text.split('\n')) {
    const header = ENCODING_HEADER.test(line);
    if (state === 2 && (header || line.startsWith('--'))) {
      if (body.length) out.push(decodeQuotedPrintableLoosely(body.join('\n')));
      body = [];
      state = 0;
    }
    if (state === 2) {
      body.push(line);
      continue;
    }
    if (header) state = line.slice(26).replace(/\r$/, '').replace(/^[ \t]+|[ \t]+$/g, '').toLowerCase() === 'quoted-printable' ? 1 : 0;
    else if (state === 1 && (line === '' || line === '\r')) state = 2;
    out.push(line);
  }
  if (state === 2 && body.length) out.push(decodeQuotedPrintableLoosely(body.join('\n')));
  return out.join('\n');
}

export function buildSensitivityScanText(text) {
  const source = fieldText(text);
  const parts = [source, replaceTags(source)];
  const decoded = decodeQuotedPrintableForSensitivity(source);
  if (decoded !== source) parts.push(decoded, replaceTags(decoded));
  return parts.join('\n');
}

export function decodeQuotedPrintableForSensitivity(text) {
  if (text === undefined || text === null) return '';
  if (typeof text !== 'string') return text;
  const escaped = text.replace(/=\r?\n/g, '').replace(/=([0-9A-Fa-f]{2})/g, '%$1');
  try {
    return decodeURIComponent(escaped);
  } catch {
    return text;
  }
}

export function detectSensitiveCredentials(mail) {
  const text = getMailTextForSensitivityCheck(mail);
  if (text === '') return { blocked: false, reasons: [] };
  const reasons = detectIn(mail, text);
  return { blocked: reasons.length > 0, reasons };
}

export function isAIAccessBlockedForMail(mail) {
  if (!mail) return false;
  if (normalizeFlag(mail.ai_sensitive)) return true;
  return detectSensitiveCredentials(mail).blocked;
}

export function getAIBlockedMailMessage(mail, language) {
  const texts = language === 'pl' ? MESSAGES.pl : MESSAGES.other;
  return detectSensitiveCredentials(mail).blocked ? texts.detected : texts.flagged;
}
