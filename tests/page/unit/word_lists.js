// Polish and English words as Debian's word lists hold them (packages wpolish and wamerican, installed
// by scripts/setup), so that telling a Polish text from an English one does not depend on the texts
// the project already has. A word written without its Polish letters is found by its letters folded
// ("wygasla" is "wygasła"). Of the Polish list only the lower-case entries count (capitalised ones are
// names); of the English list the lower-case ones and the capitalised ones of three letters or more.
import { existsSync, readFileSync } from 'node:fs';

import { POLISH_LETTER } from './polish_words.js';

export const POLISH_LIST = '/usr/share/dict/polish';
export const ENGLISH_LIST = '/usr/share/dict/american-english';

const FOLD = { ą: 'a', ć: 'c', ę: 'e', ł: 'l', ń: 'n', ó: 'o', ś: 's', ź: 'z', ż: 'z' };
export const fold = (word) => word.replace(/[ąćęłńóśźż]/g, (c) => FOLD[c]);

// The UTF-8 bytes of the lower-case Polish letters, each with its ASCII letter.
const FOLDED_BYTES = new Map([[0xc485, 0x61], [0xc487, 0x63], [0xc499, 0x65], [0xc582, 0x6c], [0xc584, 0x6e],
  [0xc3b3, 0x6f], [0xc59b, 0x73], [0xc5ba, 0x7a], [0xc5bc, 0x7a]]);
const FNV_START = 2166136261;
const step = (h, byte) => Math.imul(h ^ byte, 16777619) >>> 0;
const hashOf = (ascii) => {
  let h = FNV_START;
  for (let k = 0; k < ascii.length; k++) h = step(h, ascii.charCodeAt(k));
  return h;
};

function list(path) {
  if (!existsSync(path)) throw new Error(`${path} is missing: the word lists come with the packages wpolish and wamerican (scripts/setup)`);
  return readFileSync(path);
}

// The folded words of `wanted` that the Polish list holds. The list has four million entries: each is
// hashed as its bytes are read, and only an entry whose hash is one of a wanted word's is decoded.
function polishOf(wanted) {
  const byHash = new Map();
  for (const w of wanted) {
    if (!/^[a-z]+$/.test(w)) continue;
    const h = hashOf(w);
    if (!byHash.has(h)) byHash.set(h, new Set());
    byHash.get(h).add(w);
  }
  const found = new Set();
  const bytes = list(POLISH_LIST);
  let h = FNV_START;
  let plain = true;
  let start = 0;
  for (let i = 0; i <= bytes.length; i++) {
    const b = i < bytes.length ? bytes[i] : 10;
    if (b === 10) {
      if (plain && i > start && byHash.has(h)) {
        const word = fold(bytes.toString('utf8', start, i));
        if (byHash.get(h).has(word)) found.add(word);
      }
      h = FNV_START;
      plain = true;
      start = i + 1;
    } else if (!plain) {
      continue;
    } else if (b >= 0x61 && b <= 0x7a) {
      h = step(h, b);
    } else {
      // A lower-case Polish letter folds; anything else (a capital, another letter, a hyphen) makes the
      // entry one no folded word can be.
      const ascii = FOLDED_BYTES.get((b << 8) | bytes[i + 1]);
      if (ascii === undefined) plain = false;
      else {
        h = step(h, ascii);
        i++;
      }
    }
  }
  return found;
}

// The words of `wanted` that the English list holds: its lower-case entries, and its capitalised ones
// of three letters or more (days, months, peoples: "Friday", "Dec", "Korean"; the two-letter ones are
// symbols and abbreviations).
function englishOf(wanted) {
  const found = new Set();
  for (const entry of list(ENGLISH_LIST).toString('utf8').split('\n')) {
    const lower = entry.toLowerCase();
    if (wanted.has(lower) && (lower === entry || (entry.length >= 3 && entry.slice(1) === lower.slice(1)))) found.add(lower);
  }
  return found;
}

// A judge of the lower-case words of `texts` (split by `wordsOf`): `isPolish(word)` holds for a word
// the Polish list has and the English list does not ("tak", "sesja"; not "limit", "most", "do").
export function wordLanguages(words) {
  const asked = new Set([...words].map((w) => w.toLowerCase()));
  const polish = polishOf(new Set([...asked].map(fold)));
  const english = englishOf(asked);
  return {
    isPolish: (word) => {
      const w = word.toLowerCase();
      if (!asked.has(w)) throw new Error(`"${word}" was not among the words the lists were read for`);
      return polish.has(fold(w)) && !english.has(w);
    },
    isEnglish: (word) => english.has(word.toLowerCase()),
    inPolishList: (word) => polish.has(fold(word.toLowerCase())),
  };
}

// The words of a text's prose: each blank-separated token, its outer punctuation off, that is letters
// (hyphens and apostrophes between them); a token of anything else is code or data (an identifier, a
// path, an address, a pattern, markup, a number) and holds no word. Placeholders ({}, {1}, %s) are blanks.
export function proseWords(text) {
  const out = [];
  for (const raw of String(text).replace(/\{[^{}]*\}|%[-+ #0-9.]*[a-zA-Z]/g, ' ').split(/\s+/)) {
    const token = raw.replace(/^["'(\[«„“]+/, '').replace(/["')\]»”.,;:!?…]+$/, '');
    if (!/^\p{L}+(?:['’-]\p{L}+)*$/u.test(token)) continue;
    for (const w of token.split(/['’-]/)) if (w.length > 1) out.push(w.toLowerCase());
  }
  return out;
}

// English words of computing and of what the back end reads and writes (SQL and its aliases, HTTP,
// MIME types, time zones, character sets, entities) that the English list lacks and the Polish list
// holds as some form of a Polish word.
export const CODE_WORDS = new Set(`config pragma wal un ok os http https im init nul bm gif pdf quot tok ut edt pst koi kr`
  .split(/\s+/));

// A judge of Polish for the given texts (and only those: the lists are read once, for their words).
// A text is Polish when it has a Polish letter, or a prose word that the Polish list holds and the
// English list does not: "Sesja wygasla", "Limit przekroczony", "Tak"; not "ON CONFLICT DO NOTHING",
// "Limit exceeded".
export function polishJudge(texts) {
  const lang = wordLanguages(new Set([...texts].flatMap(proseWords)));
  const polishWords = (text) => proseWords(text).filter((w) => POLISH_LETTER.test(w) || (lang.isPolish(w) && !CODE_WORDS.has(w)));
  return { isPolish: (text) => POLISH_LETTER.test(text) || polishWords(text).length > 0, polishWords };
}
