// The open mailbox's list as the view holds it: the rows near its view, put together from the parts
// the store sends around a place (the store narrows the list by folder, search box and sender type),
// what to read next, and where a scrolled list stands. Pure: no DOM, no bridge.

// A run of the list as it is put together from parts: its mails in the store's order, each mail's
// `sort_key` at its position, and the ids it holds.
export function emptyMailList() {
  return { mails: [], keys: [], ids: new Set() };
}

// The store's order: each row carries its place as `sort_key`, a text that the page compares as it is
// (the greater key first). Nothing else orders the list.
const before = (a, b) => a > b;

// A part of a list ({mails, keys}) in the store's order, each row's key beside it. The store sends a
// part in that order: then nothing is sorted.
export function mailListPart(rows) {
  const keys = rows.map((m) => String(m.sort_key ?? ''));
  let ordered = true;
  for (let i = 1; i < keys.length && ordered; i++) ordered = !before(keys[i], keys[i - 1]);
  if (!ordered) {
    const order = keys.map((_, i) => i).sort((a, b) => (before(keys[a], keys[b]) ? -1 : before(keys[b], keys[a]) ? 1 : a - b));
    return { mails: order.map((i) => rows[i]), keys: order.map((i) => keys[i]) };
  }
  return { mails: rows, keys };
}

// A run (emptyMailList's shape) with a part merged in by the store's order. A mail the list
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
    }
    return { ...list, from: n };
  }
  const out = { mails: [], keys: [], ids: list.ids, from: -1 };
  let i = 0;
  let k = 0;
  while (i < n || k < fresh.length) {
    const fromList = k >= fresh.length || (i < n && !before(part.keys[fresh[k]], list.keys[i]));
    const [src, at] = fromList ? [list, i++] : [part, fresh[k++]];
    if (!fromList && out.from < 0) out.from = out.mails.length;
    out.mails.push(src.mails[at]);
    out.keys.push(src.keys[at]);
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

// ---- the rows near the view ----
// The page holds only the rows of a long list near what it shows: `run` (emptyMailList's shape) is the
// rows at positions [start, start + run.mails.length) of a list of `count` rows. `count` is what the
// store counted, and is set right by what the reads find: a read that comes back short where the list
// should go on ends it there (`ended`), and a full read past the end makes room for more. `topped`: the
// window's first row is known to be the list's first (a window read up to position 0 may have mails
// above it that came since its place was read).
export function listWindow(count = 0) {
  return { count: Math.max(0, Math.floor(Number(count) || 0)), start: 0, run: emptyMailList(), ended: false, topped: false };
}

export const windowEnd = (win) => win.start + win.run.mails.length;

// The mail at position `at` of the list, when the window holds it.
export function mailAt(win, at) {
  return at >= win.start && at < windowEnd(win) ? win.run.mails[at - win.start] : undefined;
}

// The position of the mail with that id, or -1 when the window does not hold it.
export function positionOf(win, id) {
  if (!win.run.ids.has(id)) return -1;
  return win.start + win.run.mails.findIndex((m) => m.id === id);
}

// The rows [first, end) a view shows of a list of `count` rows: a view past the list's end (its count
// fell) shows the list's last rows, as a scroll box would.
function viewWithin(count, first, end) {
  const span = Math.max(0, end - first);
  end = Math.max(0, Math.min(end, count));
  first = Math.max(0, Math.min(first, end - span));
  return { first, end: Math.max(first, end) };
}

// What to read so that the rows [first, end) in view, and `margin` rows on either side, are held:
// `{offset, limit}` (a jump: the rows past `offset`; `fromEnd` when the place is nearer the list's end,
// which the store then counts from), `{afterSortKey, limit}` (the rows below the window),
// `{beforeSortKey, limit}` (the rows above it), or null when nothing is missing. The rows in view come
// first; a read takes at most `part` rows.
export function nextRead(win, first, end, { margin, part }) {
  const count = win.count;
  ({ first, end } = viewWithin(count, first, end));
  const held = win.run.mails.length;
  const top = win.start;
  const bottom = windowEnd(win);
  const jump = () => {
    const at = Math.max(0, first - margin);
    const limit = Math.min(part, end + margin - at);
    if (at > count / 2) return { offset: Math.max(0, count - at - limit), fromEnd: true, limit };
    return { offset: at, limit };
  };
  // A read next to the window takes a margin's rows at least: a list scrolled a few rows a frame is read
  // a margin at a time, not a row or two a frame.
  const below = (to) => ({ afterSortKey: win.run.keys[held - 1], limit: Math.min(part, Math.max(margin, 1, to - bottom)) });
  const above = (from) => ({ beforeSortKey: win.run.keys[0], limit: Math.min(part, Math.max(margin, 1, top - from)) });
  // A list that shows nothing yet, or whose end the window has not seen: its first rows.
  if (!held) return count === 0 && win.ended ? null : jump();
  // The rows in view first: next to the window they are read from its ends, farther off by a jump.
  if (end > bottom || first < top) {
    if (first >= top && first <= bottom && end - bottom <= part) return below(end + margin);
    if (end <= bottom && end >= top && top - first <= part) return above(first - margin);
    if (first < bottom && end > top) return end - bottom >= top - first ? below(end + margin) : above(first - margin);
    return jump();
  }
  // Then the margins, and past the counted end of a list that may go on.
  if (bottom < Math.min(count, end + margin)) return below(end + margin);
  if (top > Math.max(0, first - margin)) return above(first - margin);
  if (top === 0 && !win.topped && first - margin <= 0) return above(first - margin);
  if (!win.ended && bottom >= count && end + margin >= count) return below(end + margin);
  return null;
}

// The window with the rows `rows` that the read `read` (as nextRead made it) gave, the count set right
// by them, and only the rows within `keep` rows of [first, end) kept.
export function takeRows(win, read, rows, { first, end, keep }) {
  let { count, start, run, ended, topped } = win;
  const n = rows.length;
  const full = n >= read.limit;
  if (read.afterSortKey !== undefined) {
    const at = windowEnd(win);
    run = mergeMailListPart(run, mailListPart(rows));
    if (!full) {
      ended = true;
      count = start + run.mails.length;
    } else if (at + n >= count) {
      ended = false;
      count = at + n + 1;
    }
  } else if (read.beforeSortKey !== undefined) {
    const merged = mergeMailListPart(run, mailListPart(rows));
    const added = merged.mails.length - run.mails.length;
    run = merged;
    start -= added;
    // Fewer rows above than its place said: the window's first row is the list's; more: all go down.
    if ((!full && start !== 0) || start < 0) {
      count -= start;
      start = 0;
    }
    topped = !full;
    count = Math.max(count, start + run.mails.length);
  } else if (read.fromEnd) {
    // The rows that end `off` rows before the list's end: placed from the count, which they set right.
    const off = read.offset || 0;
    run = mergeMailListPart(emptyMailList(), mailListPart(rows));
    if (!n && off > 0) {
      // Fewer rows than that: the list ends before the counted place, where is not known yet.
      start = 0;
      count = Math.min(count, off);
      ended = false;
      topped = false;
    } else if (!full) {
      // The list's first rows.
      start = 0;
      topped = true;
      count = run.mails.length + off;
      if (off === 0) ended = true;
    } else {
      start = Math.max(0, count - off - run.mails.length);
      topped = false;
      count = start + run.mails.length + off;
      if (off === 0) ended = true;
    }
  } else {
    const at = read.offset || 0;
    run = mergeMailListPart(emptyMailList(), mailListPart(rows));
    start = at;
    topped = at === 0;
    if (!n && at > 0) {
      // Nothing past the offset: the list ends before it, where is not known yet (the reads from there
      // find it).
      ended = false;
      count = at;
    } else if (!full) {
      ended = true;
      count = at + run.mails.length;
    } else if (at + n >= count) {
      ended = false;
      count = at + n + 1;
    }
  }
  // Rows far from the view go.
  ({ first, end } = viewWithin(count, first, end));
  const from = Math.max(start, first - keep);
  const to = Math.min(start + run.mails.length, end + keep);
  if (from > start || to < start + run.mails.length) {
    const a = Math.max(0, from - start);
    const b = Math.max(a, to - start);
    const mails = run.mails.slice(a, b);
    run = { mails, keys: run.keys.slice(a, b), ids: new Set(mails.map((m) => m.id)) };
    start += a;
    if (a > 0) topped = false;
  }
  return { count, start, run, ended, topped };
}

// ---- a list taller than a scroll box can be ----
// Engines cap the height of a box (some 33 million pixels); a list of 700,000 rows is taller. Such a
// list is shown in a box of at most `cap` pixels cut in 100 pages, each page showing the list shifted by
// its own offset: within a page the box scrolls the list pixel for pixel (wheel, keys), and a jump (the
// scroll bar dragged) takes the page where the box's place falls in proportion. `full` is the list's
// own height in pixels, `view` the box's visible height.
export const SCROLL_CAP = 8000000;

export function scrollSpace(full, view, cap = SCROLL_CAP) {
  full = Math.max(0, full);
  if (full <= cap) return { full, height: full, pages: 1, pageHeight: Math.max(1, full), jump: 0, view };
  const pageHeight = cap / 100;
  const pages = Math.ceil(full / pageHeight);
  return { full, height: cap, pages, pageHeight, jump: (full - cap) / (pages - 1), view };
}

// Where the box stands when the list is at `y` (its own pixels): the page, its offset and the box's
// scrollTop (`y` = scrollTop + offset).
export function placeAt(space, y) {
  y = Math.max(0, Math.min(y, space.full - space.view));
  const page = space.pages > 1 ? Math.min(space.pages - 1, Math.floor(y / space.pageHeight)) : 0;
  const offset = Math.round(page * space.jump);
  return { page, offset, scrollTop: Math.max(0, y - offset), y: Math.max(0, y) };
}

// The place after the box scrolled from `was` (placeAt's answer) to `scrollTop`: a move of less than a
// view goes pixel for pixel (and changes page when it crosses one: the box is then scrolled to the new
// page's `scrollTop`), a longer one takes the page in proportion.
export function placeAfterScroll(space, was, scrollTop) {
  if (space.pages <= 1) return placeAt(space, scrollTop);
  if (Math.abs(scrollTop - was.scrollTop) < space.view) return placeAt(space, scrollTop + was.offset);
  const room = Math.max(1, space.height - space.view);
  const page = Math.min(space.pages - 1, Math.floor((scrollTop * ((space.full - space.view) / room)) / space.pageHeight));
  const offset = Math.round(page * space.jump);
  return { page, offset, scrollTop, y: scrollTop + offset };
}
