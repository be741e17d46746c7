// The page's own credential detector: whether a mail's text carries a password, a one-time code, an
// API key or token, a private key, an authorization header, a login with its password, password-reset
// wording or a sign-in link, so that the page keeps it away from every AI feature. Pure functions: no
// DOM, no state, nothing done on import; the application object calls them.
import { normalizeFlag } from '../data/mail_records.js';
import TABLE from './credential_rules.json' with { type: 'json' };

// The seven patterns, each with its reason, in the order reasons are listed. Two are written in a form
// that matches exactly the same texts as their plain form but does not make the engine try every split
// of a long run: "\s+(RSA|...)?\s*" as "\s+((RSA|...)\s*)?", and "[^\n]{1,80}\n?[^\n]{0,80}" as
// "[^\n]{1,160}" or "[^\n]{1,80}\n[^\n]{0,80}" (seconds on a hostile 200 KB mail otherwise).
const PATTERNS = [
  ['password-value', /\b(password|passwd|passcode|hasł[oae]?|hasl[oae]?|pin)\b\s*[:=]\s*["']?[^\s"'<>]{4,}["']?/iu],
  ['otp-code', /\b(otp|kod(?:\s+jednorazowy)?|verification code|security code|one[-\s]?time(?:\s+password)?|2fa|mfa)\b[\s:\-=]{0,8}\d{4,10}\b/iu],
  ['api-token', /\b(api[_\s-]?key|secret|access[_\s-]?token|refresh[_\s-]?token|bearer)\b\s*[:=]\s*["']?[A-Za-z0-9_\-\.=]{12,}["']?/iu],
  ['private-key', /-----BEGIN\s+(?:(?:RSA|OPENSSH|EC|PGP)\s*)?PRIVATE KEY-----/iu],
  ['auth-header', /\bauthorization\s*:\s*bearer\s+[A-Za-z0-9\-._~+/]+=*/iu],
  ['credentials-pair', /\b(login|username|użytkownik|uzytkownik|email|e-mail)\b[\s:\-=]{0,6}(?:[^\n]{1,160}|[^\n]{1,80}\n[^\n]{0,80})\b(password|passwd|hasł[oae]?|hasl[oae]?|pin)\b[\s:\-=]{0,6}[^\s\n]{4,}/iu],
  ['password-reset-link', /\b(reset(?:uj)?\s+hasł[oae]?|reset\s+password|temporary password|tymczasowe hasł[oae]?)\b/iu],
];

// Reasons in the order a result lists them: the seven, then the sign-in link of the wider wordings.
const REASON_ORDER = [...PATTERNS.map(([reason]) => reason), 'sign-in-link'];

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
// line feeds, table cells as blanks, other tags removed, references decoded; link targets follow.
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
    else if (CELL_ELEMENTS.has(name)) out.push(' ');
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
    .replace(WHITE_SPACE_RUNS, (run) => {
      const breaks = run.replace(/\r\n/g, '\n').match(LINE_BREAK_ALL)?.length ?? 0;
      return breaks === 0 ? ' ' : breaks === 1 ? '\n' : '\n\n';
    });
}

// The text in its normal form, also once its quoted-printable is decoded and once read as markup.
function normalScanText(text) {
  const variants = [text];
  const decoded = decodeQuotedPrintableForSensitivity(text);
  if (decoded !== text) variants.push(decoded);
  const parts = [];
  for (const v of variants) {
    parts.push(normalizeForDetection(v));
    if (looksLikeHtml(v)) parts.push(normalizeForDetection(htmlToText(v)));
  }
  return parts.join('\n\n');
}

// --- wider wordings --------------------------------------------------------------------------------
// A bare number or letter-and-digit code counts only next to a code keyword (before or after it, with
// only separators, one linking word or "for X" between), or on a line of its own or in the subject of
// a mail whose subject speaks of a code or of signing in. The templates, the stop words and the limits
// of the checks are the table the back end builds its detector from too (credential_rules.json, whose
// note says how a template reads); %B, %E and %U become this engine's boundaries here.

const LIMITS = TABLE.limits;
const STOP_WORDS = new Set(TABLE.stop_words);
const NOTICE_WORDS = new Set(TABLE.notice_words);
// The numbers of the limits, as a template names them: {VALUE_MIN_LENGTH} is value_min_length.
const LIMIT_FILLS = Object.fromEntries(Object.entries(LIMITS)
  .filter(([, v]) => typeof v === 'number').map(([k, v]) => [k.toUpperCase(), String(v)]));

const WORD_CLASS = String.raw`\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}`;

function fill(template) {
  let out = template;
  // Fragments may hold placeholders of others; as many rounds as there are fragments resolve any nesting.
  for (let round = 0; round <= Object.keys(TABLE.fragments).length; round += 1) {
    const next = out.replace(/\{([A-Z_]+)\}/g, (all, name) => TABLE.fragments[name] ?? LIMIT_FILLS[name] ?? all);
    if (next === out) break;
    out = next;
  }
  return out
    .replace(/%([BEU%])/g, (all, k) => (k === 'B' ? `(?<![${WORD_CLASS}])`
      : k === 'E' ? `(?![${WORD_CLASS}])`
        : k === 'U' ? `(?<![${WORD_CLASS}?&/=.#\\-])` : '%'));
}

const compile = (template, caseSensitive = false) => new RegExp(fill(template), caseSensitive ? 'gud' : 'giud');

// Built on first use, so that importing the module does no work.
let compiled = null;
function wordingPatterns() {
  if (!compiled) {
    compiled = {
      rules: TABLE.rules.map((rule) => ({ ...rule, re: compile(rule.template, rule.case_sensitive) })),
      codeSubject: compile(TABLE.code_subject),
      signInSubject: compile(TABLE.sign_in_subject),
      url: compile(TABLE.url),
      signInInUrl: compile(TABLE.sign_in_in_url),
      tokenParam: compile(TABLE.token_param),
    };
  }
  return compiled;
}

const isDigit = (c) => c >= '0' && c <= '9';
const isUpper = (c) => c >= 'A' && c <= 'Z';
const isLower = (c) => c >= 'a' && c <= 'z';
const some = (s, pred) => [...s].some(pred);

// The number of characters (code points), as the back end counts them.
const characters = (s) => [...s].length;

// Digits (grouped or not) always pass; a code with letters needs capitals and digits, both.
function codeShape(tok) {
  if (/^[0-9 -]+$/.test(tok)) return true;
  return tok.length >= LIMITS.code_letters_min_length && tok.length <= LIMITS.code_letters_max_length
    && some(tok, isDigit) && some(tok, isUpper) && !some(tok, isLower);
}

function cutClosing(value) {
  let end = value.length;
  while (end > 0 && LIMITS.closing_punctuation.includes(value[end - 1])) end -= 1;
  return value.slice(0, end);
}

// A password value: enough characters once closing punctuation ("!" and "?" too) is cut, with a
// digit, or a letter and a symbol.
function valueShape(value) {
  const v = cutClosing(value);
  if (characters(v) < LIMITS.value_min_length) return false;
  if (some(v, isDigit)) return true;
  return some(v, (c) => isUpper(c) || isLower(c)) && some(v, (c) => LIMITS.value_symbols.includes(c));
}

// A password given as one word: enough characters once closing punctuation is cut, a capital of any
// script, which prose right after the password word does not have, and the value ending there (closing
// punctuation, or the rule's end: a quote, the end of the line, a word starting another clause), where
// a notice in title case goes on with more words; a word of a notice ("Required.") is none.
function capitalShape(value, ended) {
  const v = cutClosing(value);
  return characters(v) >= LIMITS.value_min_length && /\p{Lu}/u.test(v) && (ended || v !== value)
    && !NOTICE_WORDS.has(v.toLowerCase());
}

// A value that looks generated: a letter or digit first (so that a separator before it, which the pattern may
// take into the value, never counts towards its length), enough characters once closing punctuation is cut,
// enough of them different, a digit (or, when longer still, capitals and small letters), and enough changes
// between capitals, small letters and digits.
function secretShape(value) {
  const v = cutClosing(value);
  if (!isAsciiAlnum(v[0] ?? '') || characters(v) < LIMITS.secret_min_length) return false;
  let changes = 0;
  let last = null;
  for (const c of v) {
    const kind = isDigit(c) ? 0 : isUpper(c) ? 1 : isLower(c) ? 2 : null;
    if (kind === null) continue;
    if (last !== null && kind !== last) changes += 1;
    last = kind;
  }
  const mixedCase = some(v, isUpper) && some(v, isLower);
  if (!some(v, (c) => isUpper(c) || isLower(c))) return false;
  if (!some(v, isDigit) && !(mixedCase && characters(v) >= LIMITS.secret_letters_only_min_length)) return false;
  return new Set(v).size >= LIMITS.secret_min_distinct && changes >= LIMITS.secret_min_changes;
}

function passes(rule, m) {
  const g = m.groups ?? {};
  if (rule.check === 'code' && !codeShape(g.tok)) return false;
  if (rule.check === 'value' && !valueShape(g.tok)) return false;
  if (rule.check === 'capital' && !capitalShape(g.tok, g.end !== undefined)) return false;
  if (rule.check === 'secret' && !secretShape(g.tok)) return false;
  for (const w of [g.w1, g.w2]) if (w !== undefined && STOP_WORDS.has(asciiLower(w))) return false;
  return true;
}

// A match that passes its rule's check; after one that does not, the search goes on right after its code.
function search(rule, text) {
  const { re } = rule;
  let pos = 0;
  while (pos <= text.length) {
    re.lastIndex = pos;
    const m = re.exec(text);
    if (!m) return false;
    if (passes(rule, m)) return true;
    const span = m.indices.groups?.tok ?? [m.index, m.index + m[0].length];
    pos = span[1] > pos ? span[1] : pos + 1;
  }
  return false;
}

function found(re, text) {
  re.lastIndex = 0;
  return re.test(text);
}

// A link that signs in by itself: a sign-in word in the address with a long token after it, or, in a
// mail whose subject is about signing in, any address with a token parameter.
function signInLink(p, text, signInSubject) {
  p.url.lastIndex = 0;
  for (const [url] of text.matchAll(p.url)) {
    if (signInSubject && found(p.tokenParam, url)) return true;
    p.signInInUrl.lastIndex = 0;
    const word = p.signInInUrl.exec(url);
    if (!word) continue;
    const rest = url.slice(word.index + word[0].length);
    for (const piece of rest.split(/[/?#&=;]/)) {
      if (characters(piece) >= LIMITS.link_token_min_length && /^[A-Za-z0-9_.~-]+$/.test(piece) && /[0-9]/.test(piece) && /[A-Za-z]/.test(piece)) {
        return true;
      }
    }
  }
  return false;
}

// The reasons of the wider wordings found in the normal text; the subject is in normal form too.
function wordingReasons(text, subject) {
  const p = wordingPatterns();
  const codeSubject = subject !== '' && found(p.codeSubject, subject);
  const reasons = new Set();
  for (const rule of p.rules) {
    if (reasons.has(rule.reason)) continue;
    const hit =
      rule.scope === 'text' ? search(rule, text)
        : rule.scope === 'text-if-code-subject' ? codeSubject && search(rule, text)
          : codeSubject && search(rule, subject);
    if (hit) reasons.add(rule.reason);
  }
  const signInSubject = subject !== '' && found(p.signInSubject, subject);
  if (signInLink(p, text, signInSubject)) reasons.add('sign-in-link');
  return reasons;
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
  const hits = new Set();
  const scan = buildSensitivityScanText(text);
  const normal = normalScanText(text);
  for (const [reason, re] of PATTERNS) {
    if (re.test(scan) || re.test(normal)) hits.add(reason);
  }
  for (const reason of wordingReasons(normal, normalizeForDetection(fieldText(mail.subject)))) hits.add(reason);
  const reasons = REASON_ORDER.filter((r) => hits.has(r));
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
