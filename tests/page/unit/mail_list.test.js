// The mail list's pure parts: the filters, a list put together from parts, the reading of a list in
// parts to its end, and the rows a scrolled list shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  emptyMailList, filterMails, mailListPart, mailSearchText, mergeMailListPart, readListInParts, visibleRows,
} from '../../../frontend/js/mail/mail_list.js';

const mail = (id, fields = {}) => ({ id, subject: `Mail ${id}`, from_email: 'boss@example.test', preview: `Podgląd ${id}`, sender_type: null, ...fields });

test('the text filter: subject, sender or preview, in any case; a missing preview is not searched', () => {
  const mails = [
    mail('a', { subject: 'FAKTURA nr 7' }),
    mail('b', { from_email: 'Faktury@Shop.example' }),
    mail('c', { preview: 'w załączniku faktura' }),
    mail('d', { subject: null, from_email: undefined, preview: null }),
    mail('e', { subject: 'ŻÓŁW', preview: '' }),
  ];
  const ids = (needle, sender = '') => filterMails(mails, needle, sender).map((m) => m.id);
  assert.deepEqual(ids('faktur'), ['a', 'b', 'c']);
  assert.deepEqual(ids('żółw'), ['e']);
  assert.deepEqual(ids('podgląd'), ['a', 'b', 'd'].filter((id) => mails.find((m) => m.id === id).preview));
  assert.deepEqual(ids('null'), []);
  // The looked-up texts give the same answers as reading the fields.
  const texts = mails.map(mailSearchText);
  for (const needle of ['faktur', 'żółw', 'shop', 'mail', 'x']) {
    assert.deepEqual(filterMails(mails, needle, '', texts), filterMails(mails, needle, ''), needle);
  }
  // Lower-casing the joined fields is lower-casing each: letters whose lower case depends on what
  // follows (a final sigma) or that grow longer keep their field's form.
  for (const [subject, from, preview] of [['ΟΔΟΣ', 'ΣΑ@x.gr', 'ΟΔΟΣ ΣΤΟ'], ['İstanbul', 'AB@X.TR', null], ['STRAẞE', 'a@b', 'Ǆ']]) {
    const m = mail('g', { subject, from_email: from, preview });
    const each = [subject.toLowerCase(), from.toLowerCase(), preview ? preview.toLowerCase() : ''].join('\u0000');
    assert.equal(mailSearchText(m), each, subject);
  }
  // A needle cannot match across two fields of the joined text.
  assert.deepEqual(filterMails([mail('f', { subject: 'ab', from_email: 'cd' })], 'b\u0000c', '', [mailSearchText(mail('f', { subject: 'ab', from_email: 'cd' }))]), []);
  // Texts that do not belong to the list (another length) are not used.
  assert.deepEqual(filterMails(mails, 'faktur', '', ['faktur']).map((m) => m.id), ['a', 'b', 'c']);
});

test('the sender-type filter alone and with a text; no filter gives a copy of the list', () => {
  const mails = [mail('a', { sender_type: 'human' }), mail('b', { sender_type: 'automated', subject: 'Raport' }), mail('c', { subject: 'Raport' })];
  assert.deepEqual(filterMails(mails, '', 'automated').map((m) => m.id), ['b']);
  assert.deepEqual(filterMails(mails, 'raport', 'human').map((m) => m.id), []);
  const all = filterMails(mails, '', '');
  assert.deepEqual(all, mails);
  assert.notEqual(all, mails);
});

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

const keep = (list, merged) => ({ mails: merged.mails, keys: merged.keys, texts: merged.texts, ids: merged.ids });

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
    assert.deepEqual(list.texts, list.mails.map(mailSearchText));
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
