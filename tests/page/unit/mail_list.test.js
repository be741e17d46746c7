// The mail list's pure parts: the filters, a list put together from parts, and the rows a scrolled
// list shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { filterMails, mailSearchText, mergeNewestFirst, sortPartNewestFirst, visibleRows } from '../../../frontend/js/mail/mail_list.js';
import { sortNewestFirst } from '../../../frontend/js/data/mail_records.js';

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

// A seeded pseudo-random order of dates with many equal ones and some that do not parse.
function shuffledMails(n, seed) {
  let s = seed;
  const next = () => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
  const dates = ['Tue, 05 Mar 2024 14:07:00 +0000', '2024-03-05T14:07:00Z', 'not a date', 'Mon, 04 Mar 2024 09:00:00 +0100'];
  return Array.from({ length: n }, (_, i) => mail(`m${i}`, {
    date: next() < 0.3 ? dates[Math.floor(next() * dates.length)] : new Date(Date.UTC(2024, 0, 1) + Math.floor(next() * 50) * 3600e3).toUTCString(),
    updated_at: next() < 0.5 ? '2024-02-01T00:00:00Z' : undefined,
  }));
}

test('a list put together from parts is ordered as the whole list sorted at once', () => {
  for (const [n, size, seed] of [[0, 5, 1], [1, 5, 2], [40, 7, 3], [300, 64, 4], [300, 1, 5]]) {
    const store = shuffledMails(n, seed);
    let list = { mails: [], times: [], texts: [] };
    for (let at = 0; at < store.length; at += size) {
      const merged = mergeNewestFirst(list, sortPartNewestFirst(store.slice(at, at + size)));
      // Whatever came before the first changed position is as it was.
      assert.ok(merged.from >= 0 && merged.from <= list.mails.length + size);
      list = { mails: merged.mails, times: merged.times, texts: merged.texts };
    }
    assert.deepEqual(list.mails.map((m) => m.id), sortNewestFirst(store).map((m) => m.id), `${n} mails in parts of ${size}`);
    assert.deepEqual(list.texts, list.mails.map(mailSearchText));
  }
});

test('a part that goes after the list is appended in place; one that goes before makes new arrays', () => {
  const newer = sortPartNewestFirst([mail('a', { date: '2024-03-02T00:00:00Z' }), mail('b', { date: '2024-03-01T00:00:00Z' })]);
  const list = { mails: newer.mails, times: newer.times, texts: newer.texts };
  const older = mergeNewestFirst(list, sortPartNewestFirst([mail('c', { date: '2024-03-01T00:00:00Z' })]));
  assert.equal(older.mails, list.mails);
  assert.equal(older.from, 2);
  assert.deepEqual(older.mails.map((m) => m.id), ['a', 'b', 'c']);
  const between = mergeNewestFirst(older, sortPartNewestFirst([mail('d', { date: '2024-03-01T12:00:00Z' })]));
  assert.notEqual(between.mails, older.mails);
  assert.equal(between.from, 1);
  assert.deepEqual(between.mails.map((m) => m.id), ['a', 'd', 'b', 'c']);
  assert.deepEqual(mergeNewestFirst(between, sortPartNewestFirst([])).from, 4);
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
