// The open mailbox's list as the view holds it: the filters, a long list put together from parts as
// they arrive, and which rows a scrolled list shows. Pure: no DOM, no bridge.
import { getMailTimestamp } from '../data/mail_records.js';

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

// A part of a list (rows in the order the store sent them) sorted newest first, with each row's time
// stamp and search text beside it; equal times keep the store's order. The store sends a part in this
// order already, as a rule: then nothing is sorted (a long list arrives in tens of parts, and what each
// part leaves behind is work for the page's collector).
export function sortPartNewestFirst(rows) {
  const times = rows.map(getMailTimestamp);
  let ordered = true;
  for (let i = 1; i < times.length && ordered; i++) ordered = times[i] <= times[i - 1];
  if (!ordered) {
    const order = times.map((_, i) => i).sort((a, b) => times[b] - times[a] || a - b);
    const mails = order.map((i) => rows[i]);
    return { mails, times: order.map((i) => times[i]), texts: mails.map(mailSearchText) };
  }
  return { mails: rows, times, texts: rows.map(mailSearchText) };
}

// A list newest first ({mails, times, texts}, as sortPartNewestFirst gives) with a later part of the
// store's list merged in, as sorting the whole list at once would order it: newest first, equal times
// in the store's order, so the earlier part's mails before the later one's. The usual part goes after
// the list and is appended to its arrays in place; otherwise new arrays are made. `from` is the first
// position that changed.
export function mergeNewestFirst(list, part) {
  const n = list.mails.length;
  if (!part.mails.length) return { ...list, from: n };
  if (!n || part.times[0] <= list.times[n - 1]) {
    for (let j = 0; j < part.mails.length; j++) {
      list.mails.push(part.mails[j]);
      list.times.push(part.times[j]);
      list.texts.push(part.texts[j]);
    }
    return { ...list, from: n };
  }
  const out = { mails: [], times: [], texts: [], from: -1 };
  let i = 0;
  let j = 0;
  while (i < n || j < part.mails.length) {
    const fromList = j >= part.mails.length || (i < n && list.times[i] >= part.times[j]);
    const [src, k] = fromList ? [list, i++] : [part, j++];
    if (!fromList && out.from < 0) out.from = out.mails.length;
    out.mails.push(src.mails[k]);
    out.times.push(src.times[k]);
    out.texts.push(src.texts[k]);
  }
  return out;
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
