// The store's time stamps as the page reads and shows them. Pure: no DOM, no bridge.

// The store writes UTC as "YYYY-MM-DD HH:MM:SS" without a zone mark; the page reads it as UTC. Other
// texts go to the date parser as they are.
export function parseStoreTime(text) {
  const s = String(text ?? '');
  const m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2}(?:\.\d+)?)$/.exec(s);
  return new Date(m ? `${m[1]}T${m[2]}Z` : s);
}

export function formatStoreTime(text) {
  const d = parseStoreTime(text);
  return Number.isNaN(d.getTime()) ? String(text ?? '') : d.toLocaleString('pl-PL');
}
