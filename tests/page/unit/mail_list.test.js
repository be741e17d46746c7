// The mail list's pure parts: a list put together from parts, the reading of a list in parts to its
// end, the rows a scrolled list shows, the window of rows held near the view, and a scroll box taller
// than an engine allows. (What the search box and the sender filter let through is the store's.)
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  emptyMailList, listWindow, mailAt, mailListPart, mergeMailListPart, nextRead, placeAfterScroll, placeAt, positionOf,
  readListInParts, SCROLL_CAP, scrollSpace, takeRows, visibleRows, windowEnd,
} from '../../../frontend/js/mail/mail_list.js';

const mail = (id, fields = {}) => ({ id, subject: `Mail ${id}`, from_email: 'boss@example.test', preview: `Podgląd ${id}`, sender_type: null, ...fields });

// A seeded pseudo-random store: its mails in the store's order (each with its sort key, greater first),
// with dates that say nothing of that order, as dates of real mail do not.
function storeList(n, seed) {
  let s = seed;
  const next = () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
  const mails = Array.from({ length: n }, (_, i) => mail(`m${i}`, {
    date: next() < 0.3 ? 'not a date' : new Date(Date.UTC(2024, 0, 1) + Math.floor(next() * 50) * 3600e3).toUTCString(),
    sort_key: `2024-01-${String(1 + Math.floor(next() * 28)).padStart(2, '0')} 10:00:00\t2024-02-01 00:00:00\t${i.toString(16).padStart(16, '0')}`,
  }));
  return mails.sort((a, b) => (a.sort_key > b.sort_key ? -1 : 1));
}

const keep = (list, merged) => ({ mails: merged.mails, keys: merged.keys, ids: merged.ids });

test('a list put together from the store\'s parts is the store\'s list, whatever the mails\' dates say', () => {
  for (const [n, size, seed] of [[0, 5, 1], [1, 5, 2], [40, 7, 3], [300, 64, 4], [300, 1, 5]]) {
    const store = storeList(n, seed);
    let list = emptyMailList();
    for (let at = 0; at < store.length; at += size) {
      const had = list.mails.length;
      const merged = mergeMailListPart(list, mailListPart(store.slice(at, at + size)));
      assert.equal(merged.from, had, 'each part goes after the list');
      list = keep(list, merged);
    }
    assert.deepEqual(list.mails.map((m) => m.id), store.map((m) => m.id), `${n} mails in parts of ${size}`);
    assert.deepEqual(list.keys, store.map((m) => m.sort_key));
  }
});

test('a part out of order is put in order, and parts that overlap the list merge into it by key', () => {
  const store = storeList(60, 9);
  const shuffled = [...store].reverse();
  assert.deepEqual(mailListPart(shuffled).mails.map((m) => m.id), store.map((m) => m.id));
  let list = emptyMailList();
  for (const part of [store.filter((_, i) => i % 3 === 0), store.filter((_, i) => i % 3 === 1), store.filter((_, i) => i % 3 === 2)]) {
    list = keep(list, mergeMailListPart(list, mailListPart(part)));
  }
  assert.deepEqual(list.mails.map((m) => m.id), store.map((m) => m.id));
});

test('a part that goes after the list is appended in place; one that goes before makes new arrays', () => {
  const key = (t, i) => `2024-03-0${t} 00:00:00\t2024-03-01 00:00:00\t${String(i).padStart(16, '0')}`;
  const list = emptyMailList();
  const newer = mergeMailListPart(list, mailListPart([mail('a', { sort_key: key(3, 1) }), mail('b', { sort_key: key(2, 2) })]));
  assert.equal(newer.mails, list.mails);
  const older = mergeMailListPart(newer, mailListPart([mail('c', { sort_key: key(1, 3) })]));
  assert.equal(older.mails, list.mails);
  assert.equal(older.from, 2);
  assert.deepEqual(older.mails.map((m) => m.id), ['a', 'b', 'c']);
  const between = mergeMailListPart(older, mailListPart([mail('d', { sort_key: key(2, 9) })]));
  assert.notEqual(between.mails, older.mails);
  assert.equal(between.from, 1);
  assert.deepEqual(between.mails.map((m) => m.id), ['a', 'd', 'b', 'c']);
  assert.deepEqual(mergeMailListPart(between, mailListPart([])).from, 4);
});

test('a mail that a later part brings again is listed once, where it was first drawn', () => {
  const key = (i) => `2024-03-05 12:00:00\t2024-03-05 12:00:00\t${String(100 - i).padStart(16, '0')}`;
  const rows = Array.from({ length: 6 }, (_, i) => mail(`m${i}`, { sort_key: key(i) }));
  let list = keep(null, mergeMailListPart(emptyMailList(), mailListPart(rows.slice(0, 3))));
  // m1 again, now with the key of a newer mail, and again further down beside the next mails.
  const again = { ...rows[1], sort_key: key(-1) };
  list = keep(list, mergeMailListPart(list, mailListPart([again])));
  const merged = mergeMailListPart(list, mailListPart([rows[3], { ...rows[1], sort_key: key(3.5) }, rows[4], rows[5]]));
  assert.equal(merged.from, 3);
  assert.deepEqual(merged.mails.map((m) => m.id), ['m0', 'm1', 'm2', 'm3', 'm4', 'm5']);
  assert.equal(merged.mails[1], rows[1]);
});

// A reader of `store` (in the store's order) as the store answers a part: the rows after the key, at
// most `limit`. `fails(n)` makes the n-th request (0 first) fail; every request is noted.
function storeReader(store, fails = () => false) {
  const asked = [];
  const read = async (args) => {
    asked.push(args);
    if (fails(asked.length - 1)) throw new Error('Błąd wykonania zapytania: disk I/O error');
    const from = args.afterSortKey === undefined ? 0 : store.findIndex((m) => m.sort_key < args.afterSortKey);
    return from < 0 ? [] : store.slice(from, from + args.limit);
  };
  return { read, asked };
}

test('a list is read in parts to its end; a part that fails ends the reading as not whole, with its failure', async () => {
  const store = storeList(23, 7);
  const cases = [
    // [what, fails(n), first, part, outcome, rows handed on, requests]
    ['read to its end', () => false, 5, 8, 'whole', 23, 4],
    ['an end that falls on a part\'s end asks once more', () => false, 3, 10, 'whole', 23, 4],
    ['the first part fails', (n) => n === 0, 5, 8, 'failed', 0, 1],
    ['a later part fails', (n) => n === 2, 5, 8, 'failed', 13, 3],
  ];
  for (const [what, fails, first, part, outcome, handed, requests] of cases) {
    const { read, asked } = storeReader(store, fails);
    const got = [];
    const result = await readListInParts(read, (rows) => { got.push(...rows); }, { first, part });
    assert.equal(result.whole, outcome === 'whole', what);
    if (outcome === 'failed') assert.match(String(result.failure?.message), /disk I\/O error/, what);
    assert.deepEqual(got.map((m) => m.id), store.slice(0, handed).map((m) => m.id), what);
    assert.equal(asked.length, requests, what);
    // Each request goes on after the last row handed on before it.
    assert.deepEqual(asked.map((a) => a.limit), [first, ...Array(requests - 1).fill(part)], what);
    asked.slice(1).forEach((a, i) => assert.equal(a.afterSortKey, store[first + i * part - 1].sort_key, what));
  }
});

test('reading in parts: a false answer stops it whole, a promised answer is waited for, a row without a key fails it', async () => {
  const store = storeList(30, 8);
  let { read, asked } = storeReader(store);
  assert.deepEqual(await readListInParts(read, () => false, { first: 10, part: 10 }), { whole: true });
  assert.equal(asked.length, 1);

  ({ read, asked } = storeReader(store));
  let release;
  const reading = readListInParts(read, () => new Promise((resolve) => { release = resolve; }), { first: 10, part: 10 });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(asked.length, 1, 'the next part waits for the answer');
  release(true);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(asked.length, 2);
  release(false);
  assert.deepEqual(await reading, { whole: true });

  const keyless = store.map((m, i) => (i === 9 ? { ...m, sort_key: undefined } : m));
  ({ read, asked } = storeReader(keyless));
  assert.deepEqual(await readListInParts(read, () => true, { first: 10, part: 10 }), { whole: false, failure: null });
  assert.equal(asked.length, 1);
});

test('the rows a scrolled list shows, with spare rows on either side', () => {
  const cases = [
    // count, pitch, rowsTop, scrollTop, height, spare -> first, end
    [[1000, 88, 60, 0, 880, 8], [0, 18]],
    [[1000, 88, 60, 60 + 88 * 100, 880, 8], [92, 118]],
    [[1000, 88, 60, 60 + 88 * 995, 880, 8], [987, 1000]],
    [[5, 88, 60, 0, 880, 8], [0, 5]],
    [[0, 88, 60, 0, 880, 8], [0, 0]],
    [[1000, 0, 60, 0, 880, 8], [0, 0]],
    [[1000, 88, 60, 30, 0, 0], [0, 0]],
    [[1000, 88, 60, 10 ** 9, 880, 8], [992, 1000]],
  ];
  for (const [[count, pitch, rowsTop, scrollTop, height, spare], [first, end]] of cases) {
    assert.deepEqual(visibleRows({ count, pitch, rowsTop, scrollTop, height, spare }), { first, end }, `${count} rows scrolled to ${scrollTop}`);
  }
});

// The store's answer to a read of the window (nextRead's shape): past an offset, after a key, before it.
function answer(store, read) {
  if (read.fromEnd) {
    const to = Math.max(0, store.length - read.offset);
    return store.slice(Math.max(0, to - read.limit), to);
  }
  if (read.offset !== undefined) return store.slice(read.offset, read.offset + read.limit);
  if (read.afterSortKey !== undefined) {
    const from = store.findIndex((m) => m.sort_key < read.afterSortKey);
    return from < 0 ? [] : store.slice(from, from + read.limit);
  }
  const to = store.findIndex((m) => m.sort_key <= read.beforeSortKey);
  const end = to < 0 ? store.length : to;
  return store.slice(Math.max(0, end - read.limit), end);
}

// The window read until it holds what the rows [first, first + view) need; the reads it made.
function settle(win, store, first, view, { margin = 6, part = 10, keep = 20 } = {}) {
  const reads = [];
  for (;;) {
    const read = nextRead(win, first, first + view, { margin, part });
    if (!read) return { win, reads };
    assert.ok(read.limit > 0 && read.limit <= part, JSON.stringify(read));
    reads.push(read);
    assert.ok(reads.length < 1000, 'the reads end');
    win = takeRows(win, read, answer(store, read), { first, end: first + view, keep });
  }
}

// What a window shows at [first, first + view) is the store's list there, and the window is bounded.
function assertShows(win, store, first, view, what, { keep = 20, part = 10 } = {}) {
  for (let at = first; at < Math.min(first + view, win.count); at++) {
    assert.equal(mailAt(win, at)?.id, store[at]?.id, `${what}: row ${at}`);
  }
  assert.ok(win.run.mails.length <= view + 2 * keep + part, `${what}: ${win.run.mails.length} rows held`);
  assert.equal(win.run.ids.size, win.run.mails.length, what);
}

test('the window reads the rows around the view, at any place and count, and holds only those', () => {
  const store = storeList(300, 11);
  const view = 12;
  // The count the store gave: right, too high (mails gone since), too low (mails came), none yet.
  for (const counted of [300, 340, 250, 0, 1]) {
    const what = `counted ${counted}`;
    let win = listWindow(counted);
    let steps = 0;
    // Scrolled down a few rows at a time to the end, as a wheel does: every mail is reached.
    for (let first = 0; first < Math.max(1, win.count - view + 1); first += 5) {
      ({ win } = settle(win, store, first, view));
      assertShows(win, store, first, view, `${what}, scrolled to ${first}`);
      assert.ok(++steps < 200, what);
    }
    ({ win } = settle(win, store, Math.max(0, win.count - view), view));
    assert.equal(win.count, 300, `${what}: the end found sets the count right`);
    assert.equal(windowEnd(win), 300, what);
    assert.equal(mailAt(win, 299).id, store[299].id, what);
    assert.equal(positionOf(win, store[295].id), 295, what);
    assert.equal(positionOf(win, store[0].id), -1, `${what}: the top is dropped`);
    // Back up a page at a time, and a jump to the top and into the middle.
    for (let first = 288; first >= 0; first -= view) {
      ({ win } = settle(win, store, first, view));
      assertShows(win, store, first, view, `${what}, back to ${first}`);
    }
    for (const first of [0, 150, 288, 3, 149]) {
      const { win: after, reads } = settle(win, store, first, view);
      win = after;
      assertShows(win, store, first, view, `${what}, jumped to ${first}`);
      assert.ok(reads.length <= 6, `${what}: ${reads.length} reads for a jump`);
    }
  }
});

test('scrolled a row at a time, the list is read a margin at a time', () => {
  const store = storeList(300, 13);
  let win = listWindow(300);
  let reads = 0;
  for (let first = 0; first <= 288; first++) {
    const settled = settle(win, store, first, 12);
    win = settled.win;
    reads += settled.reads.length;
    assertShows(win, store, first, 12, `scrolled to ${first}`);
  }
  // 288 rows passed with a margin of 6: a read every 6 rows or so, not one a row.
  assert.ok(reads <= 288 / 6 + 4, `${reads} reads`);
});

test('counted far too many: a view past the end of the list finds where it ends and shows its last rows', () => {
  const store = storeList(300, 15);
  const { win, reads } = settle(listWindow(900), store, 600, 12);
  assert.equal(win.count, 300);
  assert.equal(win.ended, true);
  assertShows(win, store, 288, 12, 'the last rows');
  assert.ok(reads.length <= 20, `${reads.length} reads`);
});

test('the window: a jump reads past an offset, a step reads beside the window, the view comes first', () => {
  const store = storeList(500, 12);
  const opts = { margin: 6, part: 10 };
  let win = listWindow(500);
  assert.deepEqual(nextRead(win, 0, 12, opts), { offset: 0, limit: 10 });
  ({ win } = settle(win, store, 0, 12));
  assert.equal(nextRead(win, 0, 12, opts), null, 'nothing missing');
  // A step down reads after the window's last key; a step up before its first.
  const down = nextRead(win, 10, 22, opts);
  assert.equal(down.afterSortKey, win.run.keys.at(-1));
  ({ win } = settle(win, store, 100, 12));
  const up = nextRead(win, 90, 102, opts);
  assert.equal(up.beforeSortKey, win.run.keys[0]);
  // Far away: the rows at the place, from a margin above it, not the rows between; nearer the end than
  // the top, counted from the end.
  assert.deepEqual(nextRead(win, 200, 212, opts), { offset: 194, limit: 10 });
  assert.deepEqual(nextRead(win, 400, 412, opts), { offset: 96, fromEnd: true, limit: 10 });
  assert.deepEqual(nextRead(win, 490, 500, opts), { offset: 6, fromEnd: true, limit: 10 });
  const end = takeRows(win, { offset: 0, fromEnd: true, limit: 10 }, answer(store, { offset: 0, fromEnd: true, limit: 10 }), { first: 490, end: 500, keep: 20 });
  assert.deepEqual([end.start, end.count, end.ended], [490, 500, true]);
  assert.equal(mailAt(end, 499).id, store[499].id);
  // An empty list that the store found empty reads nothing more.
  const none = takeRows(listWindow(0), { offset: 0, limit: 10 }, [], { first: 0, end: 12, keep: 20 });
  assert.equal(none.count, 0);
  assert.equal(nextRead(none, 0, 12, opts), null);
});

test('a mail gone or come above the window between two reads: scrolling up finds the top of the list', () => {
  const store = storeList(120, 13);
  const view = 12;
  const upTo = (win, list) => {
    let kinds = new Set();
    for (let first = win.start; first >= 0; first -= 4) {
      const settled = settle(win, list, first, view);
      win = settled.win;
      settled.reads.forEach((r) => kinds.add(Object.keys(r).find((k) => k !== 'limit')));
    }
    ({ win } = settle(win, list, 0, view));
    assertShows(win, list, 0, view, 'at the top');
    assert.deepEqual([...kinds], ['beforeSortKey'], 'read above the window, no jump');
    return win;
  };
  // Ten mails above the window went: the rows above its first are fewer than its place says.
  let { win } = settle(listWindow(120), store, 40, view);
  const fewer = store.filter((_, i) => i < 5 || i >= 15);
  win = upTo(win, fewer);
  assert.equal(win.start, 0);
  // Eight mails came above it: its rows go down.
  ({ win } = settle(win, fewer, 40, view));
  const more = [...storeList(8, 14).map((m) => ({ ...m, id: `new-${m.id}`, sort_key: `9${m.sort_key}` })), ...fewer];
  win = upTo(win, more);
  assert.equal(mailAt(win, 0).id, more[0].id);
});

test('a list taller than a scroll box may be: pages of the box, stepped through and jumped to', () => {
  const view = 800;
  // A list the box holds: one page, the place is the box's scroll.
  const small = scrollSpace(88 * 1000, view);
  assert.deepEqual([small.pages, small.height], [1, 88000]);
  assert.deepEqual(placeAfterScroll(small, placeAt(small, 0), 5000), { page: 0, offset: 0, scrollTop: 5000, y: 5000 });
  const space = scrollSpace(44 * 700000, view);
  assert.ok(space.height <= SCROLL_CAP && space.pages > 1);
  // A wheel's steps go pixel for pixel across every page to the list's end.
  let place = placeAt(space, 0);
  let y = 0;
  let pages = new Set();
  for (let steps = 0; place.y < space.full - view; steps++) {
    assert.ok(steps < 400000, 'the steps end');
    const next = placeAfterScroll(space, place, place.scrollTop + 100);
    assert.equal(next.y, Math.min(y + 100, space.full - view), `step ${steps}`);
    assert.ok(next.scrollTop >= 0 && next.scrollTop <= space.height - view, `step ${steps}: the box holds its place`);
    assert.equal(next.y, next.scrollTop + next.offset);
    y = next.y;
    place = next;
    pages.add(place.page);
  }
  assert.equal(pages.size, space.pages);
  // The bar dragged: a place in proportion, its ends the list's ends.
  const dragged = (top) => placeAfterScroll(space, placeAt(space, 0), top);
  assert.equal(dragged(space.height - view).y, space.full - view);
  const half = dragged((space.height - view) / 2).y / (space.full - view);
  assert.ok(Math.abs(half - 0.5) < 0.01, `half way: ${half}`);
  assert.equal(placeAt(space, space.full * 2).y, space.full - view);
  assert.equal(placeAt(space, -5).y, 0);
});
