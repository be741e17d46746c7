// English rewriting of the Polish messages that the page's scripts produce. Pure: no DOM here.
import { areaRewritePairs, rewritePairs } from './rewrites.js';

// A pair whose Polish text contains another pair's Polish text goes first, so a whole sentence is
// replaced before any word inside it; otherwise the list order holds.
export function orderRewritePairs(pairs) {
  const left = pairs.slice();
  const ordered = [];
  while (left.length) {
    let pick = 0;
    for (let i = 0; i < left.length; i++) {
      const [pl] = left[i];
      const outranked = left.some(([other], j) => j !== i && other.length > pl.length && other.includes(pl));
      if (!outranked) {
        pick = i;
        break;
      }
    }
    ordered.push(left.splice(pick, 1)[0]);
  }
  return ordered;
}

let ordered = null;
function orderedPairs() {
  if (!ordered) ordered = orderRewritePairs([...rewritePairs, ...areaRewritePairs]);
  return ordered;
}

// The text with every pair applied in turn, each at every occurrence, matched literally.
export function rewriteForEnglish(text) {
  if (typeof text !== 'string' || text === '') return text;
  let out = text;
  for (const [pl, en] of orderedPairs()) {
    if (out.includes(pl)) out = out.split(pl).join(en);
  }
  return out;
}
