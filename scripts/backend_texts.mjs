#!/usr/bin/env node
// The back end's text tables (src/<area>/<area>_texts.h) and the page's copy of them
// (frontend/js/i18n/backend_texts.js), which the page cannot read from C++: run this script after
// changing a table. Also the reader of C++ sources that the page's unit tests use to find the
// back end's texts. Enough of C++'s grammar for our own sources, not a general parser.
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(here, '..');
export const SRC = join(ROOT, 'src');
export const PAGE_TABLE = join(ROOT, 'frontend/js/i18n/backend_texts.js');

const SIMPLE_ESCAPES = { n: '\n', t: '\t', r: '\r', 0: '\0', '\\': '\\', '"': '"', "'": "'", '?': '?', a: '\x07', b: '\b', f: '\f', v: '\v' };

function decodeEscapes(body) {
  return body.replace(/\\(x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|.)/g, (m, e) => {
    if (e[0] === 'x') return String.fromCharCode(parseInt(e.slice(1), 16));
    if (e[0] === 'u') return String.fromCharCode(parseInt(e.slice(1), 16));
    if (/^[0-7]+$/.test(e) && e !== '0') return String.fromCharCode(parseInt(e, 8));
    return e in SIMPLE_ESCAPES ? SIMPLE_ESCAPES[e] : e;
  });
}

// The tokens of a C++ source: {kind: 'string'|'word'|'number'|'punct', text, line}. Comments and
// preprocessor lines are skipped; a string token is one literal, adjacent literals joined as C++ joins
// them, its escapes decoded; character literals are 'number' tokens with their quotes (a '{' is no brace).
export function cppTokens(src) {
  const tokens = [];
  const pushString = (text, line) => {
    const last = tokens[tokens.length - 1];
    if (last && last.kind === 'string') last.text += text;
    else tokens.push({ kind: 'string', text, line });
  };
  let i = 0;
  let line = 1;
  let lineStart = true;
  const n = src.length;
  while (i < n) {
    const c = src[i];
    if (c === '\n') {
      line++;
      i++;
      lineStart = true;
      continue;
    }
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    if (lineStart && c === '#') {
      // A preprocessor line, with its continuations.
      while (i < n && src[i] !== '\n') {
        if (src[i] === '\\' && src[i + 1] === '\n') {
          line++;
          i++;
        }
        i++;
      }
      continue;
    }
    lineStart = false;
    if (c === '/' && src[i + 1] === '/') {
      while (i < n && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (src[k] === '\n') line++;
      i = stop;
      continue;
    }
    const prefix = /^(?:u8|u|U|L)?R"([^(\s]{0,16})\(/.exec(src.slice(i, i + 24));
    if (prefix && (i === 0 || !/[\w]/.test(src[i - 1]))) {
      const close = `)${prefix[1]}"`;
      const start = i + prefix[0].length;
      const end = src.indexOf(close, start);
      const text = src.slice(start, end);
      pushString(text, line);
      for (const ch of text) if (ch === '\n') line++;
      i = end + close.length;
      continue;
    }
    const quoted = /^(?:u8|u|U|L)?(["'])/.exec(src.slice(i, i + 3));
    if (quoted && (i === 0 || !/[\w]/.test(src[i - 1]))) {
      const q = quoted[1];
      let k = i + quoted[0].length;
      while (k < n && src[k] !== q) k += src[k] === '\\' ? 2 : 1;
      const body = src.slice(i + quoted[0].length, k);
      if (q === '"') pushString(decodeEscapes(body), line);
      else tokens.push({ kind: 'number', text: `'${body}'`, line });
      i = k + 1;
      continue;
    }
    if (/[A-Za-z_]/.test(c)) {
      const m = /^[A-Za-z_]\w*/.exec(src.slice(i, i + 200));
      tokens.push({ kind: 'word', text: m[0], line });
      i += m[0].length;
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(src[i + 1]))) {
      // Digit separators (1'000) belong to the number.
      const m = /^[0-9.][0-9a-zA-Z_.']*/.exec(src.slice(i, i + 100));
      tokens.push({ kind: 'number', text: m[0], line });
      i += m[0].length;
      continue;
    }
    const two = src.slice(i, i + 2);
    const op = ['::', '<<', '->', '&&', '||', '==', '!=', '<=', '>=', '+='].includes(two) ? two : c;
    tokens.push({ kind: 'punct', text: op, line });
    i += op.length;
  }
  return tokens;
}

// Words that may stand between a function's parameter list and its body.
const SPECIFIERS = new Set(['const', 'noexcept', 'override', 'final', 'mutable', 'volatile']);
// Words that open the body of a scope, not of a function or an initializer.
const SCOPE_WORDS = new Set(['namespace', 'struct', 'class', 'union', 'enum', 'extern']);

function matchingOpen(tokens, close) {
  const open = { ')': '(', ']': '[', '>': '<', '}': '{' }[tokens[close].text];
  let depth = 0;
  for (let j = close; j >= 0; j--) {
    if (tokens[j].text === tokens[close].text) depth++;
    else if (tokens[j].text === open && --depth === 0) return j;
  }
  return -1;
}

// The (qualified) word that ends at token `j`: `velmora::Shell::reply_for` for `reply_for`.
function qualifiedName(tokens, j) {
  const parts = [tokens[j].text];
  while (tokens[j - 1]?.text === '::' && tokens[j - 2]?.kind === 'word') {
    j -= 2;
    parts.unshift(tokens[j].text);
  }
  return parts.join('::');
}

// The name of the function whose body the '{' at token `k` opens, or null when it opens none.
function functionNamed(tokens, k) {
  let j = k - 1;
  for (;;) {
    while (tokens[j] && ((tokens[j].kind === 'word' && SPECIFIERS.has(tokens[j].text)) || ['&', '&&'].includes(tokens[j].text))) j--;
    // A trailing return type: back to its arrow.
    if (tokens[j] && tokens[j].text !== ')') {
      let a = j;
      while (a > 0 && !['->', ';', '{', '}', ')', '='].includes(tokens[a].text)) a = tokens[a].text === '>' ? matchingOpen(tokens, a) - 1 : a - 1;
      if (tokens[a]?.text !== '->') return null;
      j = a - 1;
      continue;
    }
    if (!tokens[j]) return null;
    const open = matchingOpen(tokens, j);
    const name = tokens[open - 1];
    if (!name || name.kind !== 'word') return open > 0 && tokens[open - 1].text === ']' ? '' : null;
    // A member initializer (`: a_(x), b_{y}`): on to the parameter list before it.
    const before = tokens[open - 2]?.text;
    if (before === ',' || before === ':') {
      let b = open - 2;
      let params = -1;
      while (b > 0 && params < 0) {
        const x = tokens[b];
        if ([';', '{'].includes(x.text)) return null;
        if (x.text === ':') {
          let c = b - 1;
          while (tokens[c]?.kind === 'word' && SPECIFIERS.has(tokens[c].text)) c--;
          if (tokens[c]?.text === ')') params = c;
        }
        b = [')', '}'].includes(x.text) ? matchingOpen(tokens, b) - 1 : b - 1;
      }
      if (params < 0) return null;
      j = params;
      continue;
    }
    if (['if', 'for', 'while', 'switch', 'catch'].includes(name.text)) return null;
    return qualifiedName(tokens, open - 1);
  }
}

// Every string literal of a C++ source with where it stands: `calls`, the calls it is an argument of,
// innermost last ({name, on}: `on` the qualifier, "log" for log::info, "." for a member call, null for
// none); `stream`, whether its statement writes to std::cerr, std::cout or std::clog; `scope`, the
// function it is in (the outermost one, as its definition names it: "Shell::reply_for") or, outside
// functions, the name its declaration declares ("kReplyPrefixes"); a lambda outside functions is in
// the scope of the name it is given to.
export function cppLiterals(src) {
  const tokens = cppTokens(src);
  const out = [];
  const calls = [];
  const blocks = [];  // {kind: 'function'|'scope'|'init', name}
  let statement = 0;  // the first token of the current declaration outside functions
  let stream = false;
  const inFunction = () => blocks.find((b) => b.kind === 'function');
  const declared = (k) => {
    // The last word before the declaration's first '=', '(', '{' or '['.
    let name = null;
    let angle = 0;
    for (let j = statement; j < k; j++) {
      const t = tokens[j];
      if (t.text === '<') angle++;
      else if (t.text === '>') angle = Math.max(0, angle - 1);
      else if (!angle && ['=', '(', '{', '['].includes(t.text)) break;
      else if (t.kind === 'word') name = t.text;
    }
    return name;
  };
  tokens.forEach((t, k) => {
    if (t.text === '(') {
      const prev = tokens[k - 1];
      const on = tokens[k - 2]?.text === '::' ? tokens[k - 3]?.text : ['.', '->'].includes(tokens[k - 2]?.text) ? '.' : null;
      calls.push(prev?.kind === 'word' ? { name: prev.text, on } : { name: null, on: null });
    } else if (t.text === ')') {
      calls.pop();
    } else if (t.text === '{') {
      const fn = inFunction();
      if (fn) {
        blocks.push({ kind: 'block' });
        return;
      }
      const words = tokens.slice(statement, k).filter((w) => w.kind === 'word').map((w) => w.text);
      const name = functionNamed(tokens, k);
      if (words.some((w) => SCOPE_WORDS.has(w)) && !tokens.slice(statement, k).some((w) => w.text === '=')) {
        blocks.push({ kind: 'scope' });
        statement = k + 1;
      } else if (name !== null) {
        blocks.push({ kind: 'function', name: name || declared(k) });
      } else {
        blocks.push({ kind: 'init' });
      }
    } else if (t.text === '}') {
      const b = blocks.pop();
      if (b && !inFunction() && b.kind !== 'init' && b.kind !== 'block') statement = k + 1;
    } else if (t.kind === 'word' && ['cerr', 'cout', 'clog'].includes(t.text) && tokens[k - 1]?.text === '::') {
      stream = true;
    } else if (t.text === ';') {
      stream = false;
      if (!inFunction()) statement = k + 1;
    } else if (t.kind === 'string') {
      const fn = inFunction();
      out.push({ line: t.line, text: t.text, calls: calls.slice(), stream, scope: fn ? fn.name : declared(k) });
    }
  });
  return out;
}

export function sourceFiles(dir = SRC, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sourceFiles(path, out);
    else if (/\.(cpp|h)$/.test(name)) out.push(path);
  }
  return out;
}

export const isTableFile = (path) => /_texts\.h$/.test(path);

// The entries of one table file: `inline constexpr Text name{"Polish", "English"};` in a namespace,
// each form one or more adjacent literals.
export function tableEntries(path, src = readFileSync(path, 'utf8')) {
  const tokens = cppTokens(src);
  const entries = [];
  let namespace = null;
  for (let k = 0; k < tokens.length; k++) {
    const t = tokens[k];
    if (t.kind === 'word' && t.text === 'namespace' && tokens[k + 1]?.kind === 'word') {
      const parts = [];
      let j = k + 1;
      while (tokens[j]?.kind === 'word') {
        parts.push(tokens[j].text);
        if (tokens[j + 1]?.text !== '::') break;
        j += 2;
      }
      namespace = parts.join('::');
    }
    if (!(t.kind === 'word' && t.text === 'Text' && tokens[k + 1]?.kind === 'word' && tokens[k + 2]?.text === '{')) continue;
    const forms = [''];
    let j = k + 3;
    for (; tokens[j] && tokens[j].text !== '}'; j++) {
      if (tokens[j].kind === 'string') forms[forms.length - 1] += tokens[j].text;
      else if (tokens[j].text === ',') forms.push('');
      else throw new Error(`${relative(ROOT, path)}:${tokens[j].line}: a text is written as string literals only`);
    }
    if (forms.length !== 2) throw new Error(`${relative(ROOT, path)}:${t.line}: a text has its Polish and its English form`);
    entries.push({ file: relative(ROOT, path), line: t.line, namespace, name: tokens[k + 1].text, pl: forms[0], en: forms[1] });
    k = j;
  }
  return entries;
}

export function allTableEntries() {
  return sourceFiles().filter(isTableFile).flatMap((path) => tableEntries(path));
}

const jsString = (s) => JSON.stringify(s);

// The page's copy of the tables, as the page imports it.
export function renderPageTable(entries = allTableEntries()) {
  const lines = [
    "// The back end's texts and their English, copied from the tables src/<area>/<area>_texts.h by",
    '// scripts/backend_texts.mjs: edit the tables, then run that script. Each entry is a Polish template',
    "// ({} for each value) and its English, the values numbered (see src/common/text.h).",
    'export const backendTexts = Object.freeze([',
  ];
  let file = null;
  for (const e of entries) {
    if (e.file !== file) {
      file = e.file;
      lines.push(`  // ${file}`);
    }
    lines.push(`  [${jsString(e.pl)}, ${jsString(e.en)}],`);
  }
  lines.push(']);', '');
  // The placeholders: what a mail's field reads as when it has no text (a namespace `placeholders`),
  // by their names.
  lines.push("// What a mail's field reads as when it has no text, and its English.", 'export const backendPlaceholders = Object.freeze({');
  for (const e of entries) if (/::placeholders$/.test(e.namespace)) lines.push(`  ${e.name}: Object.freeze([${jsString(e.pl)}, ${jsString(e.en)}]),`);
  lines.push('});', '');
  return lines.join('\n');
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  writeFileSync(PAGE_TABLE, renderPageTable());
  console.log(`wrote ${relative(ROOT, PAGE_TABLE)}`);
}
