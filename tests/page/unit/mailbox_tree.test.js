// The mailbox tree: priorities, nesting, order of siblings, and the counters.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { buildMailboxTree, countMails, getMailboxPriority, pageMailboxes, recountMailboxes } from '../../../frontend/js/mail/mailbox_tree.js';
import { mailCountsFrom } from '../../../frontend/js/data/mail_records.js';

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

test('counters per folder; one type of one account shares a folder only through its main one', () => {
  const mails = [
    { id: 'a@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'a@e.pl', unread: true },
    { id: 'a@e.pl-inbox-2', mailbox_type: 'inbox', account_email: 'a@e.pl', unread: false },
    { id: 'a@e.pl-inbox-3', mailbox_type: 'inbox', account_email: 'a@e.pl', unread: '1' },
    { id: 'b@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'b@e.pl', unread: true },
    { id: 'a@e.pl-sent-1', mailbox_type: 'sent', account_email: 'a@e.pl', unread: 0 },
  ];
  const config = {
    accounts: [{ id: 'a', email: 'a@e.pl' }],
    mailboxes: [box('a-inbox', 'Inbox'), { ...box('a-sent', 'Sent'), type: 'sent' }, { ...box('a-spam', 'Spam'), type: 'spam' }, { ...box('z', 'Orphan'), accountId: 'gone' }],
  };
  const list = pageMailboxes(config, mails);
  assert.deepEqual(list.map((m) => [m.id, m.unreadCount, m.totalCount, m.kindTotal, m.account && m.account.id]),
    [['a-inbox', 2, 3, 3, 'a'], ['a-sent', 0, 1, 1, 'a'], ['a-spam', 0, 0, 0, 'a'], ['z', 0, 0, 0, null]]);
});

test('the store\'s counters stand in for the mails: the same list, and a recount takes new numbers', () => {
  const config = { accounts: [{ id: 'a', email: 'a@e.pl' }], mailboxes: [box('a-inbox', 'Inbox'), { ...box('a-sent', 'Sent'), type: 'sent' }] };
  const mails = [
    { id: 'a@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'a@e.pl', unread: true },
    { id: 'a@e.pl-inbox-2', mailbox_type: 'inbox', account_email: 'a@e.pl', unread: false },
    { id: 'x@e.pl-inbox-2', mailbox_type: 'inbox', account_email: 'x@e.pl', unread: false },
  ];
  const reply = {
    folders: [{ mailbox_id: 'a-inbox', total: 2, unread: 1 }, { mailbox_id: 'a-sent', total: 0, unread: 0 }],
    kinds: [{ mailbox_type: 'inbox', account_email: 'a@e.pl', total: 2, unread: 1 }, { mailbox_type: 'inbox', account_email: 'x@e.pl', total: 1, unread: 0 }],
  };
  const counted = pageMailboxes(config, mails);
  assert.deepEqual(pageMailboxes(config, mailCountsFrom(reply)), counted);
  reply.folders[0].unread = 0;
  recountMailboxes(counted, config, mailCountsFrom(reply));
  assert.deepEqual(counted.map((m) => [m.id, m.unreadCount, m.totalCount, m.kindTotal]), [['a-inbox', 0, 2, 2], ['a-sent', 0, 0, 0]]);
  // No answer (no bridge, a failed count): every counter 0.
  assert.deepEqual(pageMailboxes(config, mailCountsFrom(null)).map((m) => [m.unreadCount, m.totalCount, m.kindTotal]), [[0, 0, 0], [0, 0, 0]]);
});

test('a server with "." as separator: INBOX.Archive and INBOX.Work.Projects nest under INBOX; placeholders go', () => {
  const inbox = (id, name, type = 'inbox') => ({ id, name, type, accountId: 'acc', enabled: true });
  const config = {
    accounts: [{ id: 'acc', email: 'o@e.pl' }],
    mailboxes: [
      inbox('acc-archive', 'Archive', 'archive'), inbox('acc-drafts', 'Drafts', 'drafts'), inbox('acc-inbox', 'INBOX'),
      inbox('acc-sent', 'Sent', 'sent'), inbox('acc-spam', 'Spam', 'spam'), inbox('acc-trash', 'Trash', 'trash'),
      inbox('acc-inbox_archive', 'INBOX.Archive', 'archive'), inbox('acc-inbox_drafts', 'INBOX.Drafts', 'drafts'),
      inbox('acc-inbox_sent', 'INBOX.Sent', 'sent'), inbox('acc-inbox_work', 'INBOX.Work'),
      inbox('acc-inbox_work_projects', 'INBOX.Work.Projects'), inbox('acc-wys_aui_ane', 'Wys&AUI-ane'),
    ],
  };
  const mails = [
    { id: 'o@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'o@e.pl', unread: true },
    { id: 'o@e.pl-inbox-INBOX.Work-7', mailbox_type: 'inbox', account_email: 'o@e.pl', unread: true },
    { id: 'o@e.pl-inbox-INBOX.Work.Projects-3', mailbox_type: 'inbox', account_email: 'o@e.pl', unread: false },
    { id: 'o@e.pl-archive-2', mailbox_type: 'archive', account_email: 'o@e.pl', unread: false },
  ];
  const list = pageMailboxes(config, mails);
  // The six defaults that stand for INBOX.Sent, INBOX.Drafts and INBOX.Archive are left out.
  assert.deepEqual(list.map((m) => m.id).sort(), ['acc-inbox', 'acc-inbox_archive', 'acc-inbox_drafts', 'acc-inbox_sent',
    'acc-inbox_work', 'acc-inbox_work_projects', 'acc-spam', 'acc-trash', 'acc-wys_aui_ane']);
  const counts = Object.fromEntries(list.map((m) => [m.id, `${m.unreadCount}/${m.totalCount}`]));
  assert.deepEqual([counts['acc-inbox'], counts['acc-inbox_work'], counts['acc-inbox_work_projects'], counts['acc-inbox_archive']],
    ['1/1', '1/1', '0/1', '0/1']);
  assert.equal(list.find((m) => m.id === 'acc-inbox_work').kindTotal, 3);
  const tree = buildMailboxTree(list);
  assert.deepEqual(shape(tree).map(([n]) => n), ['INBOX', 'Wysłane', 'Trash', 'Spam']);
  const [, , , children] = shape(tree)[0];
  assert.deepEqual(children.map(([n, id]) => [n, id]), [['Archive', 'acc-inbox_archive'], ['Drafts', 'acc-inbox_drafts'],
    ['Sent', 'acc-inbox_sent'], ['Work', 'acc-inbox_work']]);
  assert.deepEqual(children[3][3].map(([n, id]) => [n, id]), [['Projects', 'acc-inbox_work_projects']]);
});

test('a placeholder stays while it is the only folder of its type, holds mail, or the server listed it', () => {
  const b = (id, name, type) => ({ id, name, type, accountId: 'acc', enabled: true });
  const config = { accounts: [{ id: 'acc', email: 'o@e.pl' }], mailboxes: [b('acc-sent', 'Sent', 'sent'), b('acc-inbox_sent', 'INBOX/Sent', 'sent'), b('acc-drafts', 'Drafts', 'drafts')] };
  const ids = (mails, listed) => pageMailboxes(config, mails, listed).map((m) => m.id);
  assert.deepEqual(ids([]), ['acc-inbox_sent', 'acc-drafts']);
  // "INBOX/Sent" is not the name the back end files sent mail under, so "Sent" is the main folder of
  // the type and owns the local copies of sent mail.
  assert.deepEqual(ids([{ id: 'o@e.pl-sent-local-1', mailbox_type: 'sent', account_email: 'o@e.pl', unread: false }]), ['acc-sent', 'acc-inbox_sent', 'acc-drafts']);
  assert.deepEqual(ids([], new Map([['acc', ['INBOX/Sent', 'Sent']]])), ['acc-sent', 'acc-inbox_sent', 'acc-drafts']);
});
