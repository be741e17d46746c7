// The account form's rules: user ids, the record sent to the store, the default mailboxes, the tests' arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { accountRecordFromForm, defaultMailboxRecords, deleteDatabaseQuestion, imapTestArgs, smtpSslForPort, smtpTestArgs } from '../../../frontend/js/accounts/account_rules.js';
import { rewriteForEnglish } from '../../../frontend/js/i18n/english.js';

const form = {
  id: '', email: 'anna@example.com', auth_method: 'password', password: 'sekret', server: 'imap.example.com',
  port: '993', ssl: 'true', smtp_server: 'smtp.example.com', smtp_port: '587',
};

test('the record of a new account, and how SMTP security follows the port', () => {
  const now = new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 6));
  const r = accountRecordFromForm(form, now);
  assert.deepEqual(r, {
    id: `account-${now.getTime()}`, email: 'anna@example.com', password: 'sekret', auth_method: 'password',
    server: 'imap.example.com', port: 993, ssl: true, smtp_server: 'smtp.example.com', smtp_port: 587, smtp_ssl: false,
    enabled: true, created_at: '2024-01-02T03:04:05.006Z', updated_at: '2024-01-02T03:04:05.006Z',
  });
  assert.equal(accountRecordFromForm({ ...form, smtp_port: '465' }, now).smtp_ssl, true);
  const bare = accountRecordFromForm({ ...form, smtp_server: '', smtp_port: '' }, now);
  assert.deepEqual([bare.smtp_server, bare.smtp_port, bare.smtp_ssl], [null, null, true]);
  assert.equal(accountRecordFromForm({ ...form, id: 'account-1' }, now).id, 'account-1');
  assert.equal(accountRecordFromForm({ ...form, auth_method: 'oauth' }, now).password, '');
  assert.equal(accountRecordFromForm({ ...form, ssl: 'false' }, now).ssl, false);
  for (const [port, ssl] of [[465, true], ['465', true], [587, false], [25, false]]) assert.equal(smtpSslForPort(port), ssl);
});

test('six default mailboxes with the account id in theirs', () => {
  assert.deepEqual(defaultMailboxRecords('account-9').map((m) => [m.id, m.name, m.mailbox_type, m.account_id, m.enabled]), [
    ['account-9-inbox', 'Inbox', 'inbox', 'account-9', true], ['account-9-sent', 'Sent', 'sent', 'account-9', true],
    ['account-9-drafts', 'Drafts', 'drafts', 'account-9', true], ['account-9-trash', 'Trash', 'trash', 'account-9', true],
    ['account-9-archive', 'Archive', 'archive', 'account-9', true], ['account-9-spam', 'Spam', 'spam', 'account-9', true]]);
});

test('the connection tests run only with what they need', () => {
  assert.deepEqual(imapTestArgs(form), { email: 'anna@example.com', password: 'sekret', server: 'imap.example.com', port: 993, ssl: true });
  for (const missing of [{ password: '' }, { server: '' }, { port: '' }, { port: '0' }, { port: 'x' }, { email: '' }]) {
    assert.equal(imapTestArgs({ ...form, ...missing }), null, JSON.stringify(missing));
  }
  assert.deepEqual(smtpTestArgs(form).args, { email: 'anna@example.com', password: 'sekret', server: 'smtp.example.com', port: 587, ssl: false });
  assert.equal(smtpTestArgs({ ...form, smtp_port: '465' }).args.ssl, true);
  assert.equal(smtpTestArgs({ ...form, password: '' }).missing, 'credentials');
  assert.equal(smtpTestArgs({ ...form, smtp_server: '' }).missing, 'server');
  assert.equal(smtpTestArgs({ ...form, smtp_port: '' }).missing, 'server');
});

test('deleting a database asks with the whole warning, in Polish and as English mode shows it', () => {
  const q = deleteDatabaseQuestion('anna_example_com');
  assert.equal(q.split('\n')[0], 'Czy na pewno chcesz usunąć bazę danych "anna_example_com"?');
  assert.deepEqual(rewriteForEnglish(q).split('\n'), [
    'Are you sure you want to delete database "anna_example_com"?',
    '',
    'WARNING: This operation is irreversible and will remove:',
    '- All accounts in this database',
    '- All emails',
    '- All contacts',
    '- All agents',
    '- All data related to this database',
    '',
    'Click "OK" to continue or "Cancel" to abort.',
  ]);
});
