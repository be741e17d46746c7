// Server folder names and the folder each stored mail belongs to.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { countByFolder, decodeModifiedUtf7, folderIndex, folderSegments, folderSeparator } from '../../../frontend/js/mail/folders.js';

test('modified UTF-7 names decode; ill-formed ones stay as they are', () => {
  const cases = [
    ['INBOX', 'INBOX'], ['Wys&AUI-ane', 'Wysłane'], ['Kosz &- Archiwum', 'Kosz & Archiwum'],
    ['&ZeVnLIqe-', '日本語'], ['&2D3eAA-', '😀'], ['Gel&APY-scht', 'Gelöscht'],
    ['Broken&AUI', 'Broken&AUI'], ['Bad&!!-', 'Bad&!!-'], ['', ''],
  ];
  for (const [raw, shown] of cases) assert.equal(decodeModifiedUtf7(raw), shown, raw);
});

test('the separator is read from the names; segments are decoded', () => {
  assert.equal(folderSeparator(['INBOX', 'INBOX.Sent', 'Trash']), '.');
  assert.equal(folderSeparator(['INBOX', 'INBOX/Work', 'INBOX/Work/Projects']), '/');
  assert.equal(folderSeparator(['INBOX', 'john.doe', 'Archive/2024']), '/');
  assert.equal(folderSeparator(['Projects', 'Projects/2024', 'Projects.old', 'Projects']), '/');
  assert.deepEqual(folderSegments('INBOX.Wys&AUI-ane', '.'), ['INBOX', 'Wysłane']);
  assert.deepEqual(folderSegments('INBOX.Sent', '/'), ['INBOX.Sent']);
});

test('a mail belongs to the folder its id names, else to the main folder of its type', () => {
  const box = (id, name, type) => ({ id, name, type, accountId: 'a' });
  const mailboxes = [box('a-inbox', 'INBOX', 'inbox'), box('a-inbox_work', 'INBOX.Work', 'inbox'), box('a-inbox_sent', 'INBOX.Sent', 'sent'),
    box('a-sent', 'Sent', 'sent'), box('a-x', 'Reports', 'archive'), box('a-y', 'Old', 'archive')];
  const index = folderIndex(mailboxes, [{ id: 'a', email: 'u@e.pl' }]);
  const owner = (id, type) => index.ownerOf({ id, mailbox_type: type, account_email: 'u@e.pl' });
  assert.equal(owner('u@e.pl-inbox-5', 'inbox'), 'a-inbox');
  assert.equal(owner('u@e.pl-inbox-INBOX.Work-5', 'inbox'), 'a-inbox_work');
  // Only digits after the folder's own prefix: a longer folder name is not this folder.
  assert.equal(owner('u@e.pl-inbox-INBOX.Work-x-5', 'inbox'), 'a-inbox');
  assert.equal(owner('u@e.pl-sent-local-17', 'sent'), 'a-inbox_sent');
  assert.equal(owner('u@e.pl-sent-Sent-2', 'sent'), 'a-sent');
  // Two archive folders, neither the main one: only scoped ids have a home.
  assert.equal(owner('u@e.pl-archive-Old-2', 'archive'), 'a-y');
  assert.equal(owner('u@e.pl-archive-4', 'archive'), null);
  assert.equal(index.ownerOf({ id: 'other@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'other@e.pl' }), null);
  const { folders, kinds } = countByFolder([
    { id: 'u@e.pl-inbox-1', mailbox_type: 'inbox', account_email: 'u@e.pl', unread: true },
    { id: 'u@e.pl-inbox-INBOX.Work-2', mailbox_type: 'inbox', account_email: 'u@e.pl', unread: 'true' },
    { id: 'u@e.pl-archive-9', mailbox_type: 'archive', account_email: 'u@e.pl', unread: false },
  ], index);
  assert.deepEqual(Object.fromEntries(folders), { 'a-inbox': { total: 1, unread: 1 }, 'a-inbox_work': { total: 1, unread: 1 } });
  assert.deepEqual(Object.fromEntries(kinds), { 'inbox::u@e.pl': 2, 'archive::u@e.pl': 1 });
});
