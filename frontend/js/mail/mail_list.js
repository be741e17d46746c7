// The open mailbox's list as the view holds it: the filters, a long list put together from parts as
// they arrive (and read), and which rows a scrolled list shows. Pure: no DOM, no bridge.
const SEPARATOR = '\u0000';

// What the search box looks in: the mail's subject, sender and preview, lower-cased, in one text. The
// joined text is lower-cased whole (the separator is no letter, so each field lower-cases as it would
// alone): a long list makes one or two texts per mail rather than four. Joined, not added up: the
// engine searches a text built by adding more slowly.
export function mailSearchText(mail) {
  return [String(mail.subject ?? ''), String(mail.from_email ?? ''), mail.preview ? String(mail.preview) : '']
    .join(SEPARATOR).toLowerCase();
}

// Whether the text filter lets the mail through: its lower-cased subject, sender or (when present)
// preview contains `needle`, itself lower-cased and trimmed. `text` is the mail's mailSearchText when
// known.
export function matchesMailFilter(mail, needle, text) {
  if (!needle) return true;
  // A needle holding the separator could match across two fields of the joined text.
  if (needle.includes(SEPARATOR)) {
    return String(mail.subject ?? '').toLowerCase().includes(needle) ||
      String(mail.from_email ?? '').toLowerCase().includes(needle) ||
      (mail.preview ? String(mail.preview).toLowerCase().includes(needle) : false);
  }
  return (text ?? mailSearchText(mail)).includes(needle);
}

// The mails the text filter and the sender-type filter let through, in their order. `texts`, when
// given, holds each mail's mailSearchText at the mail's position, looked up once for many keystrokes.
export function filterMails(mails, needle, senderType, texts = null) {
  if (!needle && !senderType) return mails.slice();
  const known = texts && texts.length === mails.length ? texts : null;
  const out = [];
  for (let i = 0; i < mails.length; i++) {
    const m = mails[i];
    if (senderType && m.sender_type !== senderType) continue;
    if (needle && !matchesMailFilter(m, needle, known ? known[i] : undefined)) continue;
    out.push(m);
  }
  return out;
}

// The open mailbox's list as it is put together from parts: its mails in the store's order, each
// mail's `sort_key` and search text at its position, and the ids it holds.
export function emptyMailList() {
  return { mails: [], keys: [], texts: [], ids: new Set() };
}

// The store's order: each row carries its place as `sort_key`, a text that the page compares as it is
// (the greater key first). Nothing else orders the list.
const before = (a, b) => a > b;

// A part of a list ({mails, keys, texts}) in the store's order, each row's key and search text beside
// it. The store sends a part in that order: then nothing is sorted (a long list arrives in tens of
// parts, and what each part leaves behind is work for the page's collector).
export function mailListPart(rows) {
  const keys = rows.map((m) => String(m.sort_key ?? ''));
  let ordered = true;
  for (let i = 1; i < keys.length && ordered; i++) ordered = !before(keys[i], keys[i - 1]);
  if (!ordered) {
    const order = keys.map((_, i) => i).sort((a, b) => (before(keys[a], keys[b]) ? -1 : before(keys[b], keys[a]) ? 1 : a - b));
    const mails = order.map((i) => rows[i]);
    return { mails, keys: order.map((i) => keys[i]), texts: mails.map(mailSearchText) };
  }
  return { mails: rows, keys, texts: rows.map(mailSearchText) };
}

// A list (emptyMailList's shape) with a later part merged in by the store's order. A mail the list
// holds already keeps its place: a mail is listed once, where it was first drawn, also when a later
// part brings it again. The usual part goes after the list and is appended to its arrays in place;
// otherwise new arrays are made. `from` is the first position that changed.
export function mergeMailListPart(list, part) {
  const n = list.mails.length;
  const fresh = [];
  for (let j = 0; j < part.mails.length; j++) if (!list.ids.has(part.mails[j].id)) fresh.push(j);
  for (const j of fresh) list.ids.add(part.mails[j].id);
  if (!fresh.length) return { ...list, from: n };
  if (!n || !before(part.keys[fresh[0]], list.keys[n - 1])) {
    for (const j of fresh) {
      list.mails.push(part.mails[j]);
      list.keys.push(part.keys[j]);
      list.texts.push(part.texts[j]);
    }
    return { ...list, from: n };
  }
  const out = { mails: [], keys: [], texts: [], ids: list.ids, from: -1 };
  let i = 0;
  let k = 0;
  while (i < n || k < fresh.length) {
    const fromList = k >= fresh.length || (i < n && !before(part.keys[fresh[k]], list.keys[i]));
    const [src, at] = fromList ? [list, i++] : [part, fresh[k++]];
    if (!fromList && out.from < 0) out.from = out.mails.length;
    out.mails.push(src.mails[at]);
    out.keys.push(src.keys[at]);
    out.texts.push(src.texts[at]);
  }
  return out;
}

// A stored list read in parts to its end: `first` rows, then `part` at a time, each continuing after
// the `sort_key` of the last row of the one before, until a part comes back short. `read(args)` asks
// for one part (`{limit}`, then `{limit, afterSortKey}`) and resolves with its rows. Each part goes to
// `onPart(rows)` as read; a false answer stops the reading, and an answer that is a promise is waited
// for before the next part is asked for. Resolves `{whole: true}` when the list was read to its end
// (or stopped), else `{whole: false, failure}`: what was handed on is then only the list's beginning,
// and `failure` what the read threw (null for a row that names no place to continue after).
export async function readListInParts(read, onPart, { first, part }) {
  let after = null;
  for (let want = first; ; want = part) {
    const args = after === null ? { limit: want } : { limit: want, afterSortKey: after };
    let rows;
    try {
      rows = (await read(args)) || [];
    } catch (e) {
      return { whole: false, failure: e };
    }
    const answer = onPart(rows);
    // The last part: nothing more is asked for, so nothing waits for the answer.
    if (rows.length < want) return { whole: true };
    if ((await answer) === false) return { whole: true };
    after = rows[rows.length - 1].sort_key;
    if (typeof after !== 'string') return { whole: false, failure: null };
  }
}

// The rows [first, end) of a list of `count` rows of `pitch` pixels that a scroll box shows: the list
// starts `rowsTop` pixels into the box's content, the box is scrolled by `scrollTop` and is `height`
// high; `spare` rows more on either side are drawn so that a quick scroll finds them ready.
export function visibleRows({ count, pitch, rowsTop, scrollTop, height, spare }) {
  if (count <= 0 || !(pitch > 0)) return { first: 0, end: 0 };
  const top = Math.max(0, scrollTop - rowsTop);
  const first = Math.max(0, Math.min(count, Math.floor(top / pitch)) - spare);
  const end = Math.min(count, Math.ceil((top + Math.max(0, height)) / pitch) + spare);
  return { first, end: Math.max(first, end) };
}
