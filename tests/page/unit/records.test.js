// The page's reading of the store's records: flags, times, the fetched-mail record, the configuration.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { formatMailDate, getMailTimestamp, normalizeFlag, pageConfigFrom, storedRecordForFetchedMail } from '../../../frontend/js/data/mail_records.js';

test('a flag is set only by true, 1, "1" and "true"', () => {
  for (const v of [true, 1, '1', 'true']) assert.equal(normalizeFlag(v), true, JSON.stringify(v));
  for (const v of ['yes', 't', '0', 0, null, undefined, false, 'false', 'TRUE']) assert.equal(normalizeFlag(v), false, JSON.stringify(v));
});

test('the time of a mail: the first field that parses, else 0', () => {
  assert.equal(getMailTimestamp({ date: 'Tue, 05 Mar 2024 14:07:00 +0000' }), Date.UTC(2024, 2, 5, 14, 7));
  assert.equal(getMailTimestamp({ date: 'nonsense', updated_at: '2024-01-02T03:04:05Z' }), Date.UTC(2024, 0, 2, 3, 4, 5));
  assert.equal(getMailTimestamp({ date: 7, created_at: '2024-01-01T00:00:00.000Z' }), Date.UTC(2024, 0, 1));
  assert.equal(getMailTimestamp({}), 0);
});

test('a fetched mail the store does not hold is stored unflagged, without a verdict, read as the server says', () => {
  const fetched = { id: 'x-inbox-7', subject: 'S', from: 'f@e.pl', to: 't@e.pl', date: 'D', preview: 'P', content: '', unread: '1' };
  const box = { id: 'acc-inbox', name: 'Inbox', type: 'inbox' };
  const account = { email: 't@e.pl' };
  const now = new Date(Date.UTC(2024, 4, 1));
  const fresh = storedRecordForFetchedMail(fetched, box, account, now);
  assert.equal(fresh.ai_sensitive, false);
  assert.equal('sender_type' in fresh, false);
  assert.equal(fresh.unread, true);
  assert.deepEqual([fresh.from_email, fresh.to_email, fresh.mailbox_type, fresh.account_email, fresh.original_mailbox],
    ['f@e.pl', 't@e.pl', 'inbox', 't@e.pl', 'Inbox']);
  assert.equal(fresh.created_at, '2024-05-01T00:00:00.000Z');
});

test('a mail\'s shown date: its header, else the store\'s time in front of the sort key\'s tab, else the header as written', () => {
  const iso = (d) => d.toISOString();
  const cases = [
    [{ date: 'Tue, 05 Mar 2024 14:07:00 +0100', sort_key: '2020-01-01 00:00:00\tA1' }, '2024-03-05T13:07:00.000Z'],
    [{ date: 'nie data', sort_key: '2024-03-05 14:07:00\tA1f' }, '2024-03-05T14:07:00.000Z'],
    [{ date: '', sort_key: '2024-03-05 14:07:00\tB10' }, '2024-03-05T14:07:00.000Z'],
    [{ date: 'nie data' }, 'nie data'],
    [{ date: 'nie data', sort_key: 'bez tabulatora' }, 'nie data'],
    [{ date: 'nie data', sort_key: 'zły czas\tA1' }, 'nie data'],
    [{ date: null }, '—'],
    [{}, '—'],
  ];
  assert.deepEqual(cases.map(([mail]) => formatMailDate(mail, iso, '—')), cases.map(([, shown]) => shown));
});

test('the configuration: SMTP only with a server, its port 465 when missing', () => {
  const cfg = pageConfigFrom([
    { id: 'a', email: 'a@e.pl', password: 'p', server: 'imap.e.pl', port: 993, ssl: true, enabled: true, smtp_server: 'smtp.e.pl', smtp_port: null, smtp_ssl: true },
    { id: 'b', email: 'b@e.pl', password: 'p', server: 'imap.e.pl', port: 993, ssl: true, enabled: true, smtp_server: '', smtp_port: 587, smtp_ssl: false },
  ], [{ id: 'a-inbox', name: 'Inbox', mailbox_type: 'inbox', account_id: 'a', enabled: true }]);
  assert.deepEqual(cfg.accounts[0].smtp, { server: 'smtp.e.pl', port: 465, ssl: true });
  assert.equal(cfg.accounts[1].smtp, null);
  assert.deepEqual(cfg.mailboxes, [{ id: 'a-inbox', name: 'Inbox', type: 'inbox', accountId: 'a', enabled: true }]);
});
