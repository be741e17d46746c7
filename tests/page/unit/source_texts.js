// The string literals of a page script, read from its source: quoted strings and templates (a
// template's `${...}` becomes SLOT in its text), each with its line and whether it is an argument of a
// console call (console output is never shown to the user). Comments and regular expressions are
// skipped. Enough of JavaScript's grammar for the page's own modules, not a general parser.

export const SLOT = '\u0000';

const REGEX_AFTER_WORDS = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new', 'delete', 'void',
  'throw', 'yield', 'await', 'instanceof']);

function decodeEscape(src, i) {
  // src[i] is the character after the backslash; answers [text, next index].
  const c = src[i];
  const simple = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' };
  if (c in simple && !(c === '0' && /[0-9]/.test(src[i + 1] || ''))) return [simple[c], i + 1];
  if (c === 'x') return [String.fromCharCode(parseInt(src.slice(i + 1, i + 3), 16)), i + 3];
  if (c === 'u') {
    if (src[i + 1] === '{') {
      const end = src.indexOf('}', i);
      return [String.fromCodePoint(parseInt(src.slice(i + 2, end), 16)), end + 1];
    }
    return [String.fromCharCode(parseInt(src.slice(i + 1, i + 5), 16)), i + 5];
  }
  if (c === '\r' && src[i + 1] === '\n') return ['', i + 2];
  if (c === '\n' || c === '\r') return ['', i + 1];
  return [c, i + 1];
}

export function sourceTexts(src) {
  const found = [];
  let i = 0;
  let line = 1;
  // Open brackets: '(' entries say whether they opened a console call; '{' entries whether they
  // opened a template's substitution.
  const stack = [];
  // The last significant tokens: {type: 'word'|'punct'|'value', text}.
  let last = [];
  const push = (type, text) => {
    last.push({ type, text });
    if (last.length > 3) last.shift();
  };
  const inConsole = () => stack.some((s) => s.console);

  const countLines = (from, to) => {
    for (let k = from; k < to; k++) if (src[k] === '\n') line++;
  };

  function readQuoted(quote) {
    const startLine = line;
    let text = '';
    i++;
    while (i < src.length && src[i] !== quote) {
      if (src[i] === '\\') {
        if (src[i + 1] === '\n') line++;
        const [t, next] = decodeEscape(src, i + 1);
        text += t;
        i = next;
      } else {
        text += src[i++];
      }
    }
    i++;
    found.push({ text, line: startLine, console: inConsole(), template: false });
    push('value', quote);
  }

  // A template: its text up to the closing backtick; a substitution is scanned as code (its own
  // literals are found too) and stands as SLOT in the text.
  function readTemplate() {
    const startLine = line;
    let text = '';
    i++;
    while (i < src.length && src[i] !== '`') {
      if (src[i] === '\\') {
        const [t, next] = decodeEscape(src, i + 1);
        if (src[i + 1] === '\n') line++;
        text += t;
        i = next;
      } else if (src[i] === '$' && src[i + 1] === '{') {
        i += 2;
        stack.push({ kind: '{', substitution: true });
        last = [];
        scanCode(true);
        text += SLOT;
      } else {
        if (src[i] === '\n') line++;
        text += src[i++];
      }
    }
    i++;
    found.push({ text, line: startLine, console: inConsole(), template: true });
    push('value', '`');
  }

  function regexAllowed() {
    const prev = last[last.length - 1];
    if (!prev) return true;
    if (prev.type === 'punct') return !/^[)\]}]$/.test(prev.text);
    if (prev.type === 'word') return REGEX_AFTER_WORDS.has(prev.text);
    return false;
  }

  function skipRegex() {
    i++;
    let inClass = false;
    while (i < src.length) {
      const c = src[i];
      if (c === '\\') {
        i += 2;
        continue;
      }
      if (c === '\n') break;
      if (inClass) {
        if (c === ']') inClass = false;
      } else if (c === '[') {
        inClass = true;
      } else if (c === '/') {
        i++;
        break;
      }
      i++;
    }
    while (i < src.length && /[a-z]/i.test(src[i])) i++;
    push('value', '/');
  }

  // Scans code; with `untilBrace`, returns after the '}' that closes a template substitution.
  function scanCode(untilBrace) {
    while (i < src.length) {
      const c = src[i];
      if (c === '\n') {
        line++;
        i++;
      } else if (/\s/.test(c)) {
        i++;
      } else if (c === '/' && src[i + 1] === '/') {
        while (i < src.length && src[i] !== '\n') i++;
      } else if (c === '/' && src[i + 1] === '*') {
        const end = src.indexOf('*/', i + 2);
        const stop = end < 0 ? src.length : end + 2;
        countLines(i, stop);
        i = stop;
      } else if (c === '"' || c === "'") {
        readQuoted(c);
      } else if (c === '`') {
        readTemplate();
      } else if (c === '/' && regexAllowed()) {
        skipRegex();
      } else if (/[A-Za-z_$]/.test(c)) {
        const m = /^[A-Za-z_$][\w$]*/.exec(src.slice(i, i + 100));
        push('word', m[0]);
        i += m[0].length;
      } else if (/[0-9]/.test(c)) {
        const m = /^[0-9][\w.]*/.exec(src.slice(i, i + 100));
        push('value', m[0]);
        i += m[0].length;
      } else if (c === '(') {
        const [a, b, d] = last.length === 3 ? last : [null, null, null];
        const isConsole = Boolean(a && a.text === 'console' && b && b.text === '.' && d && d.type === 'word');
        stack.push({ kind: '(', console: isConsole });
        push('punct', c);
        i++;
      } else if (c === '{' || c === '[') {
        stack.push({ kind: c });
        push('punct', c);
        i++;
      } else if (c === ')' || c === ']' || c === '}') {
        const top = stack.pop();
        i++;
        if (c === '}' && top && top.substitution && untilBrace) return;
        push('punct', c);
      } else {
        push('punct', c);
        i++;
      }
    }
  }

  scanCode(false);
  return found;
}
