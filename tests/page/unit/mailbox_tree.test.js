// The mailbox tree: priorities, nesting, order of siblings, and the counters.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { buildMailboxTree, countMails, getMailboxPriority, pageMailboxes } from '../../../frontend/js/mail/mailbox_tree.js';

const box = (id, name) => ({ id, name, type: 'inbox', accountId: 'a', enabled: true });

// The drawn tree as nested [label, kind, children] in drawing order.
function shape(level) {
  return [...level.values()].map((n) => [n.name, n.mailbox ? n.mailbox.id : 'folder', n.isExpanded, shape(n.children)]);
}

test('priorities: the first list entry found anywhere in the name', () => {
  const cases = [['INBOX', 0], ['Odebrane', 1], ['Presentations', 2], ['Sent Items', 2], ['Szkice', 6], ['Spam/Junk', 11],
    ['Archived', 14], ['Kosz', 9], ['Projekty', 999]];
  for (const [name, p] of cases) assert.equal(getMailboxPriority(name), p, name);
});

test('nested folders: folder nodes, the top one expanded, deeper ones collapsed', () => {
  const tree = buildMailboxTree([box('p', 'INBOX/Work/Projects'), box('i', 'INBOX')]);
  assert.deepEqual(shape(tree), [['INBOX', 'i', true, [['Work', 'folder', false, [['Projects', 'p', false, []]]]]]]);
});

test('siblings: by priority, digit-only names largest first, then by name', () => {
  const tree = buildMailboxTree([box('a23', 'Archive/2023'), box('a24', 'Archive/2024'), box('old', 'Archive/Old'),
    box('arc', 'Archive'), box('x', 'Zeta'), box('y', 'alpha'), box('in', 'INBOX'), box('s', 'Sent')]);
  assert.deepEqual(shape(tree).map(([n]) => n), ['INBOX', 'Sent', 'Archive', 'alpha', 'Zeta']);
  assert.deepEqual(shape(tree)[2][3].map(([n]) => n), ['2024', '2023', 'Old']);
});

test('one node per name: the first mailbox in sorted order wins; a folder made first stays a folder', () => {
  const two = buildMailboxTree([{ ...box('b-inbox', 'INBOX'), accountId: 'b' }, box('a-inbox', 'INBOX')]);
  assert.equal(two.size, 1);
  assert.equal(two.get('INBOX').mailbox.id, 'b-inbox');
  const foo = buildMailboxTree([box('foo', 'Foo'), box('foo-sent', 'Foo/Sent')]);
  assert.deepEqual(shape(foo), [['Foo', 'folder', true, [['Sent', 'foo-sent', false, []]]]]);
});

test('a state the user chose wins over the default', () => {
  const tree = buildMailboxTree([box('p', 'INBOX/Work/Projects')], new Map([['INBOX', false], ['INBOX/Work', true]]));
  assert.deepEqual(shape(tree), [['INBOX', 'folder', false, [['Work', 'folder', true, [['Projects', 'p', false, []]]]]]]);
});

test('counters per account and mailbox type; mailboxes without mail show 0 of 0', () => {
  const counts = countMails([
    { mailbox_type: 'inbox', account_email: 'a@e.pl', unread: true },
    { mailbox_type: 'inbox', account_email: 'a@e.pl', unread: false },
    { mailbox_type: 'inbox', account_email: 'a@e.pl', unread: '1' },
    { mailbox_type: 'inbox', account_email: 'b@e.pl', unread: true },
    { mailbox_type: 'sent', account_email: 'a@e.pl', unread: 0 },
  ]);
  const config = {
    accounts: [{ id: 'a', email: 'a@e.pl' }],
    mailboxes: [box('a-inbox', 'Inbox'), { ...box('a-sent', 'Sent'), type: 'sent' }, { ...box('a-spam', 'Spam'), type: 'spam' }, { ...box('z', 'Orphan'), accountId: 'gone' }],
  };
  const list = pageMailboxes(config, counts);
  assert.deepEqual(list.map((m) => [m.id, m.unreadCount, m.totalCount, m.account && m.account.id]),
    [['a-inbox', 2, 3, 'a'], ['a-sent', 0, 1, 'a'], ['a-spam', 0, 0, 'a'], ['z', 0, 0, null]]);
});
