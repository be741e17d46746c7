// The composer's rules: address checks, attachment names and records, recipients under the caret, contact
// matching, the account a mail goes out from, and the fields of a reply or a forward.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  addressOf, attachmentData, base64OfDataUrl, chooseAccount, forwardFields, getInvalidEmailTokens, insertRecipient,
  isListedAttachment, mailAccount, matchContacts, recipientEntryAt, replyFields, truncateAttachmentName,
} from '../../../frontend/js/compose/compose_rules.js';

test('address checks: each entry between "," and ";" that is not an address', () => {
  const cases = [
    ['anna@example.com', []],
    ['anna@example.com; piotr@example', ['piotr@example']],
    ['Anna Kowalska <anna@example.com>', ['Anna Kowalska <anna@example.com>']],
    [' , ;  , ', []],
    ['', []],
    ['a@b.c,x@y.z ;bad, @x.pl, a@.pl, a@b.', ['bad', '@x.pl', 'a@.pl', 'a@b.']],
    ['a@b@c.pl', ['a@b@c.pl']],
  ];
  for (const [text, invalid] of cases) assert.deepEqual(getInvalidEmailTokens(text), invalid, text);
});

test('attachment names: 64 characters at most, a longer one cut to 63 and "…"', () => {
  const long = 'x'.repeat(96) + '.pdf';
  assert.equal(truncateAttachmentName(long), `${'x'.repeat(63)}…`);
  assert.equal(truncateAttachmentName('y'.repeat(64)), 'y'.repeat(64));
  assert.equal(truncateAttachmentName('raport.pdf'), 'raport.pdf');
});

test('attachment entries are the same when name and size are; the record sent names a type always', () => {
  const list = [{ name: 'a.txt', size: 3 }];
  assert.equal(isListedAttachment(list, { name: 'a.txt', size: 3 }), true);
  assert.equal(isListedAttachment(list, { name: 'a.txt', size: 4 }), false);
  assert.deepEqual(attachmentData({ name: 'a.bin', type: '' }, 'AAE='), { filename: 'a.bin', content_type: 'application/octet-stream', content: 'AAE=' });
  assert.deepEqual(attachmentData({ name: 'a.pdf', type: 'application/pdf' }, ''), { filename: 'a.pdf', content_type: 'application/pdf', content: '' });
  assert.equal(base64OfDataUrl('data:text/plain;base64,aGk='), 'aGk=');
  assert.equal(base64OfDataUrl('data:application/octet-stream;base64,'), '');
});

test('the recipient under the caret and the contact put in its place, the other recipients kept', () => {
  assert.deepEqual(recipientEntryAt('anna@x.pl, pio', 14), { start: 10, end: 14, typed: 'pio' });
  assert.equal(recipientEntryAt('anna@x.pl,  ', 12).typed, '');
  const cases = [
    // [field, caret, address, result, caret after]
    ['pio', 3, 'piotr@x.pl', 'piotr@x.pl', 10],
    ['anna@x.pl, pio', 14, 'piotr@x.pl', 'anna@x.pl, piotr@x.pl', 21],
    ['anna@x.pl,pio', 13, 'piotr@x.pl', 'anna@x.pl, piotr@x.pl', 21],
    // The first entry of a field with more: only that entry is replaced.
    ['pio, ewa@x.pl; jan@x.pl', 3, 'piotr@x.pl', 'piotr@x.pl, ewa@x.pl; jan@x.pl', 10],
    // The caret inside a word: the whole entry goes.
    ['anna@x.pl; piotrek, jan@x.pl', 14, 'piotr@x.pl', 'anna@x.pl; piotr@x.pl, jan@x.pl', 21],
  ];
  for (const [value, caret, address, result, after] of cases) {
    assert.deepEqual(insertRecipient(value, caret, address), { value: result, caret: after }, value);
  }
});

test('contacts match by name, address or phone, ignoring case, in list order and without a limit', () => {
  const contacts = [
    { id: '1', name: 'Anna Nowak', email: 'anna@firma.pl', phone: '+48 600 100 200' },
    { id: '2', name: 'Piotr', email: 'p.nowak@example.com', phone: null },
    { id: '3', name: 'Ewa', email: 'ewa@example.com' },
  ];
  assert.deepEqual(matchContacts(contacts, 'NOWAK').map((c) => c.id), ['1', '2']);
  assert.deepEqual(matchContacts(contacts, '600 1').map((c) => c.id), ['1']);
  assert.deepEqual(matchContacts(contacts, 'example').map((c) => c.id), ['2', '3']);
  assert.deepEqual(matchContacts(contacts, '  '), []);
  assert.deepEqual(matchContacts(null, 'a'), []);
});

test('the account a mail goes out from: the answered mail\'s, the open mailbox\'s, the only one; never a guess', () => {
  const a = { id: 'account-1', email: 'anna@x.pl' };
  const b = { id: 'account-2', email: 'biuro@x.pl' };
  const box = (accountId) => ({ id: `${accountId}-inbox`, accountId });
  const cases = [
    ['answered mail first', { accounts: [a, b], answeredAccountEmail: 'biuro@x.pl', openMailbox: box('account-1') }, b],
    ['answered mail of an account that is gone', { accounts: [a, b], answeredAccountEmail: 'old@x.pl', openMailbox: box('account-1') },
      'Nie znaleziono konta dla tego maila (old@x.pl)'],
    ['open mailbox', { accounts: [a, b], openMailbox: box('account-2') }, b],
    ['open mailbox of no account', { accounts: [a, b], openMailbox: box('account-9') }, 'Konto nie znalezione'],
    ['the only account', { accounts: [a] }, a],
    ['no account', { accounts: [] }, 'Brak skonfigurowanych kont pocztowych'],
    ['several, no mailbox open', { accounts: [a, b] },
      'Masz kilka kont (anna@x.pl, biuro@x.pl). Otwórz skrzynkę konta, z którego chcesz wysłać maila.'],
    // A draft keeps to the first account where no mailbox names one.
    ['draft, several, no mailbox open', { accounts: [a, b], forDraft: true }, a],
    ['draft, open mailbox of no account', { accounts: [a, b], openMailbox: box('account-9'), forDraft: true }, a],
    ['draft, answered mail', { accounts: [a, b], answeredAccountEmail: 'biuro@x.pl', forDraft: true }, b],
  ];
  for (const [what, args, want] of cases) {
    const got = chooseAccount(args);
    assert.deepEqual(typeof want === 'string' ? got.error : got.account, want, what);
  }
});

test('an action on a stored mail uses its own account or none at all', () => {
  const a = { id: 'account-1', email: 'anna@x.pl' };
  const b = { id: 'account-2', email: 'biuro@x.pl' };
  assert.deepEqual(mailAccount([a, b], { account_email: 'biuro@x.pl' }), { account: b });
  assert.deepEqual(mailAccount([a, b], { account_email: 'old@x.pl' }), { error: 'Nie znaleziono konta dla tego maila (old@x.pl)' });
  assert.deepEqual(mailAccount([], { account_email: 'anna@x.pl' }), { error: 'Brak skonfigurowanych kont pocztowych' });
});

test('reply: the sender\'s address, "Re: " unless there, the original quoted by its preview', () => {
  const date = () => '5.03.2024, 15:07:00';
  const mail = { from_email: 'Jan Kowalski <jan@firma.pl>', subject: 'Offer', date: 'x', preview: 'Short text', content: 'MIME' };
  assert.deepEqual(replyFields(mail, date), {
    to: 'jan@firma.pl',
    subject: 'Re: Offer',
    body: '\n\n--- Oryginalna wiadomość ---\nOd: Jan Kowalski <jan@firma.pl>\nData: 5.03.2024, 15:07:00\nTemat: Offer\n\nShort text',
  });
  assert.equal(replyFields({ ...mail, subject: 'RE: Offer' }, date).subject, 'RE: Offer');
  assert.equal(replyFields({ ...mail, from_email: 'jan@firma.pl' }, date).to, 'jan@firma.pl');
  assert.equal(addressOf('  "Kowalski, Jan" <jan@firma.pl> '), 'jan@firma.pl');
});

test('forward: the typed recipient, "Fwd: " unless "fwd:" or "fw:", the original\'s headers over its text', () => {
  const date = () => 'D';
  const mail = { from_email: 'jan@firma.pl', to_email: 'anna@x.pl', subject: 'Offer', date: 'x', preview: 'Offer', content: 'MIME' };
  assert.deepEqual(forwardFields(mail, 'ewa@x.pl', '  Dear Anna,\n\nthe offer.  \n', date), {
    to: 'ewa@x.pl',
    subject: 'Fwd: Offer',
    body: '\n\n---------- Forwarded message ----------\nFrom: jan@firma.pl\nDate: D\nSubject: Offer\nTo: anna@x.pl\n\nDear Anna,\n\nthe offer.',
  });
  assert.equal(forwardFields({ ...mail, subject: 'FW: Offer' }, 'e', '', date).subject, 'FW: Offer');
  assert.equal(forwardFields({ ...mail, subject: 'fwd: Offer' }, 'e', '', date).subject, 'fwd: Offer');
  assert.equal(forwardFields({ ...mail, subject: undefined }, 'e', '', date).subject, 'Fwd: ');
});

test('reply and forward: a control character in the answered mail\'s headers reads as U+FFFD, never as a line', () => {
  const date = () => 'D';
  const mail = {
    from_email: 'Jan\nBcc: boss@x.pl <jan@firma.pl>', to_email: 'anna@x.pl\r\nCc: c@x.pl', subject: 'Offer\r\nX: 1\t2\u0000',
    preview: 'Offer', content: 'MIME',
  };
  const reply = replyFields(mail, date);
  assert.equal(reply.to, 'jan@firma.pl');
  assert.equal(reply.subject, 'Re: Offer\ufffd\ufffdX: 1\t2\ufffd');
  assert.deepEqual(reply.body.split('\n').slice(3, 6), ['Od: Jan\ufffdBcc: boss@x.pl <jan@firma.pl>', 'Data: D',
    'Temat: Offer\ufffd\ufffdX: 1\t2\ufffd']);
  assert.equal(replyFields({ ...mail, from_email: 'jan@firma.pl\nBcc: boss@x.pl' }, date).to, 'jan@firma.pl\ufffdBcc: boss@x.pl');
  const forward = forwardFields(mail, 'ewa@x.pl', 'text', date);
  assert.equal(forward.subject, 'Fwd: Offer\ufffd\ufffdX: 1\t2\ufffd');
  assert.deepEqual(forward.body.split('\n').slice(3, 7), ['From: Jan\ufffdBcc: boss@x.pl <jan@firma.pl>', 'Date: D',
    'Subject: Offer\ufffd\ufffdX: 1\t2\ufffd', 'To: anna@x.pl\ufffd\ufffdCc: c@x.pl']);
});
