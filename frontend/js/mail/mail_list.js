// The open mailbox's list as the view holds it: the filters, a long list put together from parts as
// they arrive, and which rows a scrolled list shows. Pure: no DOM, no bridge.
import { getMailTimestamp } from '../data/mail_records.js';

const SEPARATOR = '\u0000';

// What the search box looks in, per mail: its subject, sender and preview, lower-cased once and kept
// while those three stay the same, so that a keystroke over tens of thousands of mails only compares.
export class MailSearchTexts {
  constructor() {
    this.texts = new WeakMap();
  }

  of(mail) {
    const known = this.texts.get(mail);
    if (known && known.subject === mail.subject && known.from === mail.from_email && known.preview === mail.preview) return known.text;
    const text = [
      String(mail.subject ?? '').toLowerCase(),
      String(mail.from_email ?? '').toLowerCase(),
      mail.preview ? String(mail.preview).toLowerCase() : '',
    ].join(SEPARATOR);
    this.texts.set(mail, { subject: mail.subject, from: mail.from_email, preview: mail.preview, text });
    return text;
  }
}

// Whether the text filter lets the mail through: its lower-cased subject, sender or (when present)
// preview contains `needle`, itself lower-cased and trimmed.
export function matchesMailFilter(mail, needle, texts) {
  if (!needle) return true;
  // A needle holding the separator could match across two fields of the joined text.
  if (!texts || needle.includes(SEPARATOR)) {
    return String(mail.subject ?? '').toLowerCase().includes(needle) ||
      String(mail.from_email ?? '').toLowerCase().includes(needle) ||
      (mail.preview ? String(mail.preview).toLowerCase().includes(needle) : false);
  }
  return texts.of(mail).includes(needle);
}

// The mails the text filter and the sender-type filter let through, in their order.
export function filterMails(mails, needle, senderType, texts) {
  if (!needle && !senderType) return mails.slice();
  const out = [];
  for (const m of mails) {
    if (senderType && m.sender_type !== senderType) continue;
    if (needle && !matchesMailFilter(m, needle, texts)) continue;
    out.push(m);
  }
  return out;
}

// A part of a list (rows in the order the store sent them) sorted newest first, with each row's time
// stamp beside it; equal times keep the store's order.
export function sortPartNewestFirst(rows) {
  const keyed = rows.map((mail, i) => ({ mail, t: getMailTimestamp(mail), i }));
  keyed.sort((a, b) => b.t - a.t || a.i - b.i);
  return { mails: keyed.map((k) => k.mail), times: keyed.map((k) => k.t) };
}

// The list (newest first, `times` its time stamps) with a later part of the store's list merged in,
// as sorting the whole list at once would order it: newest first, equal times in the store's order,
// so the earlier part's mails before the later one's. `from` is the first position that changed.
export function mergeNewestFirst(list, times, part) {
  if (!part.mails.length) return { mails: list, times, from: list.length };
  // The usual case: the store sends its list newest first, so a part goes after what came before.
  if (!list.length || part.times[0] <= times[times.length - 1]) {
    return { mails: list.concat(part.mails), times: times.concat(part.times), from: list.length };
  }
  const mails = [];
  const merged = [];
  let i = 0;
  let j = 0;
  let from = -1;
  while (i < list.length || j < part.mails.length) {
    const takeList = j >= part.mails.length || (i < list.length && times[i] >= part.times[j]);
    if (takeList) {
      mails.push(list[i]);
      merged.push(times[i]);
      i += 1;
    } else {
      if (from < 0) from = mails.length;
      mails.push(part.mails[j]);
      merged.push(part.times[j]);
      j += 1;
    }
  }
  return { mails, times: merged, from };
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
