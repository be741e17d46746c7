// English rewriting of the Polish messages that the page's scripts produce. Pure: no DOM here.
import { areaRewritePairs, countRewritePairs, rewritePairs } from './rewrites.js';

// A pair whose Polish text contains another pair's Polish text goes first, so a whole sentence is
// replaced before any word inside it; otherwise the list order holds.
export function orderRewritePairs(pairs) {
  // outranking[j]: the pairs that pair j outranks; above[i]: how many pairs left still outrank pair i.
  const n = pairs.length;
  const outranking = Array.from({ length: n }, () => []);
  const above = new Array(n).fill(0);
  for (let i = 0; i < n; i++) {
    const pl = pairs[i][0];
    for (let j = 0; j < n; j++) {
      const other = pairs[j][0];
      if (j !== i && other.length > pl.length && other.includes(pl)) {
        outranking[j].push(i);
        above[i] += 1;
      }
    }
  }
  const taken = new Array(n).fill(false);
  const ordered = [];
  while (ordered.length < n) {
    // The first pair left that nothing left outranks; when every one is outranked, the first one left.
    let pick = -1;
    for (let i = 0; i < n; i++) {
      if (taken[i]) continue;
      if (pick < 0) pick = i;
      if (above[i] === 0) {
        pick = i;
        break;
      }
    }
    taken[pick] = true;
    ordered.push(pairs[pick]);
    for (const i of outranking[pick]) above[i] -= 1;
  }
  return ordered;
}

let ordered = null;
// The Polish texts by their first two UTF-16 units (texts of one unit apart): the page rewrites every
// label, title and text node it shows, and nearly none holds a Polish text.
let byStart = null;
let single = null;
function orderedPairs() {
  if (!ordered) {
    ordered = orderRewritePairs([...rewritePairs, ...areaRewritePairs]);
    byStart = new Map();
    single = [];
    for (const [pl] of ordered) {
      if (pl.length < 2) {
        single.push(pl);
        continue;
      }
      const key = pl.charCodeAt(0) * 65536 + pl.charCodeAt(1);
      if (!byStart.has(key)) byStart.set(key, []);
      byStart.get(key).push(pl);
    }
  }
  return ordered;
}

// Messages with counts, as regular expressions: `{n}` of the Polish text is a number; the English text
// takes `{1}`, `{2}`... for the numbers in order, and `{1|noun|nouns}` for the number with its noun.
let counted = null;
function countPatterns() {
  if (!counted) {
    counted = countRewritePairs.map(([pl, en]) => {
      const pieces = pl.split('{n}');
      const source = pieces.map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('(\\d+)');
      return { lead: pieces.reduce((a, b) => (b.length > a.length ? b : a)), regex: new RegExp(source, 'g'), en };
    });
  }
  return counted;
}

export function fillCounts(en, numbers) {
  return en.replace(/\{(\d+)(?:\|([^|}]*)\|([^}]*))?\}/g, (_, k, one, many) => {
    const n = numbers[Number(k) - 1];
    if (one === undefined) return n;
    return `${n} ${Number(n) === 1 ? one : many}`;
  });
}

function rewriteCounts(text) {
  let out = text;
  for (const p of countPatterns()) {
    if (!out.includes(p.lead)) continue;
    out = out.replace(p.regex, (...m) => fillCounts(p.en, m.slice(1, -2)));
  }
  return out;
}

// Whether any Polish text of the pairs occurs in `text`.
function holdsPolish(text) {
  orderedPairs();
  for (const pl of single) if (pl && text.includes(pl)) return true;
  for (let i = 0; i + 1 < text.length; i++) {
    const starting = byStart.get(text.charCodeAt(i) * 65536 + text.charCodeAt(i + 1));
    if (starting) for (const pl of starting) if (text.startsWith(pl, i)) return true;
  }
  return false;
}

// The text with the messages with counts rewritten first, then every pair applied in turn, each at
// every occurrence, matched literally.
export function rewriteForEnglish(text) {
  if (typeof text !== 'string' || text === '') return text;
  let out = /[0-9]/.test(text) ? rewriteCounts(text) : text;
  if (!holdsPolish(out)) return out;
  for (const [pl, en] of orderedPairs()) {
    if (out.includes(pl)) out = out.split(pl).join(en);
  }
  return out;
}
