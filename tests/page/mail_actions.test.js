// The preview's mail actions in the real window against Dovecot and aiosmtpd: reply and forward from an
// opened mail, a forward carrying the mail's text (an HTML mail's as text) to its recipient, and none
// filled for a mail whose text cannot be had; archive, spam
// and trash, each checked on the server and in the list and run once on a double click, a trashed mail
// kept under its id in the trash; restore, refused for a mail the server no longer holds and done for the
// trashed one; permanent deletion, declined and then confirmed, expunging exactly that message; after
// each, the tree's counters are the store's, and after a move the focus goes on in the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import {
  answerDialog, click, pageReady, recordNotices, recordedNotices, recordedProgressBoxes, reloadPage, texts, waitFor,
  waitForNotification, waitForRecordedNotice,
} from './page_support.js';
import { accountRecord, folderMessages, message, ok, parseMessage, rawMessage, startPeers, storeAccount, subjects, waitForFolder } from './mail_support.js';
import { rewriteForEnglish as en } from '../../frontend/js/i18n/english.js';

const ANNA = 'anna.kowalska@example.test';
const JAN = 'Jan Kowalski <jan@firma.test>';
const SIGNATURE = 'Anna Kowalska\nDzial sprzedazy';
const INBOX = ['Oferta wspolpracy', 'Raport miesieczny', 'Newsletter marzec', 'Faktura 03/2024'];
// An HTML mail, with what its reader never sees as text: a style, a picture.
const INVITATION = 'Zaproszenie na spotkanie';
const INVITATION_DATE = 'Wed, 06 Mar 2024 09:30:00 +0000';
const INVITATION_HTML = '<html><head><style>p { color: #333; }</style></head><body>\n<p>Dzień dobry,</p>\n'
  + '<p>zapraszamy na <b>spotkanie</b> w piątek o&nbsp;10:00.</p>\n'
  + '<ul><li>Sala 2</li><li>Agenda w <a href="https://firma.test/agenda">załączniku</a></li></ul>\n'
  + '<img src="cid:logo@firma.test" alt="logo"><div>Pozdrawiamy,<br>Zespół</div>\n</body></html>';
const TRASH = ['Stara faktura', 'Stare zaproszenie', 'Stary kosz'];
// The trash holds UIDs 1-3: the server gives the trashed mail 4, and the store keeps it under that id.
const TRASHED_ID = `${ANNA}-trash-4`;

let app;
let dir;
let peers;

const sync = (type) => ok(app, 'bidirectional_sync_mails', { mailboxId: `account-1-${type}`, accountEmail: ANNA });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-actions-'));
  peers = await startPeers(dir, ANNA);
  INBOX.forEach((subject, i) => peers.imap.deliver('INBOX', rawMessage({
    from: JAN, to: ANNA, subject, body: `Tresc: ${subject}`, id: `inbox-${i}`, date: `Tue, 0${i + 1} Mar 2024 10:00:00 +0000` })));
  peers.imap.deliver('INBOX', message({ from: JAN, to: ANNA, subject: INVITATION, date: INVITATION_DATE, html: INVITATION_HTML }));
  TRASH.forEach((subject, i) => peers.imap.deliver('Trash', rawMessage({ from: JAN, to: ANNA, subject, body: subject, id: `trash-${i}` }), true));
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: peers.pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  await storeAccount(app, accountRecord('account-1', ANNA, peers.imap, peers.smtp));
  await ok(app, 'save_config_to_db', { config: { id: 'signature_1', key: 'email_signature', value: SIGNATURE, created_at: '', updated_at: '' } });
  await sync('inbox');
  await sync('trash');
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [peers?.smtp, peers?.imap]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const listed = () => texts(app, '#mail-list .mail-subject-text');
const listedIds = (subject) => app.script(
  'return [...document.querySelectorAll("#mail-list .mail-item")].filter((e) => e.querySelector(".mail-subject-text").textContent === arguments[0]).map((e) => e.dataset.mailId)',
  subject);
const clearNotice = () => app.script('for (const n of document.querySelectorAll(".notification")) n.remove()');
const composerClosed = () => app.script('return document.getElementById("compose-area").classList.contains("hidden")');
const field = (id) => app.script('return document.getElementById(arguments[0]).value', id);

async function openMailbox(type) {
  await click(app, `.mailbox-item[data-mailbox-id="account-1-${type}"]`);
  // The list drawn holds this mailbox's mails only (the previous one stays until they are read); every
  // mailbox these tests open holds some, so an empty list is one not read yet.
  await waitFor(`the ${type} list`, () => app.script(`
    const ids = [...document.querySelectorAll('#mail-list .mail-item')].map((e) => e.dataset.mailId);
    return window.app.currentMailbox === arguments[0] && window.app.mails.every((m) => m.mailbox_type === arguments[1])
      && ids.length > 0 && ids.length === window.app.mails.length && ids.every((id) => window.app.mails.some((m) => m.id === id))`,
  `account-1-${type}`, type));
}

// Opens the listed mail of that subject (or that id), and waits until its whole content is drawn.
async function openMail(subject, wantedId = null) {
  // A mail saved just before may be drawn by a later redraw of the list than the one the mailbox opened with.
  const id = await waitFor(`"${subject}" in the list`, () => app.script(
    'return [...document.querySelectorAll("#mail-list .mail-item")].find((e) => (arguments[1] ? e.dataset.mailId === arguments[1] : e.querySelector(".mail-subject-text").textContent === arguments[0]))?.dataset.mailId',
    subject, wantedId));
  await click(app, `#mail-list .mail-item[data-mail-id="${id}"]`);
  await waitFor(`"${subject}" open`, async () => (await app.script('return window.app.currentMail && window.app.currentMail.subject')) === subject
    && (await app.script('return Boolean(document.getElementById("reply-mail-btn"))')));
  // Opening marks it read and fetches its content, each redrawing the preview: wait for both to end
  // (the mark's own notice included) and for the whole body to be drawn.
  await waitFor('the mail read, with its content drawn', () => app.script(
    `return window.app.currentMail?.unread === false && Boolean(window.app.currentMail.content) && !window.app.readMarks?.has(arguments[0])
      && !window.app.mailContentPendingFor && Boolean(document.querySelector('#mail-preview-body iframe'))
      && !document.querySelector('#mail-preview-body .mail-body-pending')`, id));
  return id;
}

async function doubleClick(selector) {
  await app.driver.actions().doubleClick(await app.driver.findElement({ css: selector })).perform();
}

const previewEmpty = () => app.script('return window.app.currentMail === null && Boolean(document.querySelector("#mail-preview .preview-empty"))');

// The action told its success once and nothing else went wrong: a second request would have added its
// failure. The notices are recorded as shown (one replaces another at once), and every request the
// double click started has ended once no action runs any more.
async function onlySuccess(title) {
  const n = await waitForRecordedNotice(app, new RegExp(title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(n.kind, 'success', `${n.title}: ${n.message}`);
  await waitFor('the action ended', () => app.script('return !window.app._archivingInProgress && !window.app.mailActionsRunning?.size'));
  const shown = await recordedNotices(app);
  assert.deepEqual([shown.filter((s) => s.title === title).length, shown.filter((s) => s.kind !== 'success')], [1, []],
    JSON.stringify(shown));
  return n;
}

const progressBoxes = () => app.script(`return [...document.querySelectorAll('#mail-action-queue .mail-action-progress-box')].map((b) => ({
  state: ['is-pending', 'is-success', 'is-error'].find((c) => b.classList.contains(c)),
  status: b.querySelector('.mail-action-progress-status')?.textContent ?? '', text: b.querySelector('.mail-action-progress-text').textContent }))`);

test('a reply from an opened mail goes to its sender from the mail\'s account, with the signature', async () => {
  await openMailbox('inbox');
  assert.deepEqual((await listed()).slice().sort(), [...INBOX, INVITATION].sort());
  const id = await openMail('Oferta wspolpracy');
  assert.equal(id, `${ANNA}-inbox-1`);
  // Read on the server too.
  await waitFor('\\Seen on the server', () => folderMessages(peers.imap, 'INBOX').find((m) => m.subject === 'Oferta wspolpracy')?.flags.includes('S'));

  await clearNotice();
  await click(app, '#reply-mail-btn');
  const n = await waitForNotification(app, /reply form|Odpowied/);
  assert.deepEqual([n.kind, n.message], ['success', en('Formularz odpowiedzi został wypełniony')]);
  await waitFor('the signature placed', async () => (await app.script('return window.app.composeSignatureText')) === SIGNATURE);
  const date = await app.script('return new Date(arguments[0]).toLocaleString("pl-PL")', 'Fri, 01 Mar 2024 10:00:00 +0000');
  const quoted = `\n\n--- Oryginalna wiadomość ---\nOd: ${JAN}\nData: ${date}\nTemat: Oferta wspolpracy\n\n`;
  assert.deepEqual([await field('to'), await field('subject')], ['jan@firma.test', 'Re: Oferta wspolpracy']);
  const body = await field('body');
  assert.ok(body.startsWith(quoted), JSON.stringify(body));
  assert.match(await app.text('#compose-signature-preview .compose-signature-preview-body'), /--- Oryginalna wiadomość ---/);
  await app.screenshot('reply-composer.png');

  const before = peers.smtp.received().length;
  await clearNotice();
  await click(app, '#send-mail-btn');
  await waitFor('the reply at the server', () => peers.smtp.received().length > before, 60000);
  const { envelope, bytes } = peers.smtp.received()[before];
  assert.equal(envelope.mail_from, ANNA);
  assert.deepEqual(envelope.rcpt_tos, ['jan@firma.test']);
  const sent = parseMessage(bytes);
  assert.equal(sent.header('subject'), 'Re: Oferta wspolpracy');
  assert.equal(sent.text().replace(/\r\n/g, '\n').trimEnd(), `${body}\n\n--\n${SIGNATURE}`);
  // It answers that mail: a receiver threads it under the original's Message-ID.
  assert.match(sent.header('message-id'), /^<[0-9a-f]{32}@example\.test>$/);
  assert.deepEqual([sent.header('in-reply-to'), sent.header('references')], ['<inbox-0@example.test>', '<inbox-0@example.test>']);
  await waitForNotification(app, /sent|wysłany/, 60000);
  await waitFor('the composer closed', composerClosed);
});

test('a forward asks for its recipient, then fills the composer', async () => {
  await openMail('Raport miesieczny');
  await click(app, '#forward-mail-btn');
  assert.equal(await app.script('return document.getElementById("forward-popover").classList.contains("hidden")'), false);
  await clearNotice();
  await app.driver.findElement({ id: 'forward-to-input' }).sendKeys(Key.ENTER);
  let n = await waitForNotification(app, /Recipient/);
  assert.deepEqual([n.kind, n.title, n.message], ['error', 'Error', 'Recipient is required']);
  // Escape closes it; the button opens it again, emptied.
  await app.driver.findElement({ id: 'forward-to-input' }).sendKeys('x', Key.ESCAPE);
  assert.equal(await app.script('return document.getElementById("forward-popover").classList.contains("hidden")'), true);
  await click(app, '#forward-mail-btn');
  assert.equal(await field('forward-to-input'), '');
  await app.driver.findElement({ id: 'forward-to-input' }).sendKeys(' ewa@firma.test ', Key.ENTER);
  n = await waitForNotification(app, /[Ff]orward form/);
  assert.equal(n.message, 'Forward form has been filled');
  assert.equal(n.kind, 'success');
  assert.deepEqual([await field('to'), await field('cc'), await field('subject')], ['ewa@firma.test', '', 'Fwd: Raport miesieczny']);
  assert.equal(await app.script('return document.getElementById("forward-popover")?.classList.contains("hidden") ?? true'), true);
  await app.screenshot('forward-composer.png');
  await click(app, '#close-compose');
  await waitFor('the composer closed', composerClosed);
});

test('a forward carries the mail\'s own text under the original\'s headers: a plain mail, and an HTML one as text', async () => {
  const cases = [
    // [subject, its Date header, the text the recipient reads under the headers]
    ['Raport miesieczny', 'Sat, 02 Mar 2024 10:00:00 +0000', 'Tresc: Raport miesieczny'],
    [INVITATION, INVITATION_DATE,
      'Dzień dobry,\n\nzapraszamy na spotkanie w piątek o 10:00.\n\n- Sala 2\n- Agenda w załączniku <https://firma.test/agenda>\n\nPozdrawiamy,\nZespół'],
  ];
  for (const [subject, sent, text] of cases) {
    await openMailbox('inbox');
    await openMail(subject);
    await click(app, '#forward-mail-btn');
    await clearNotice();
    await app.driver.findElement({ id: 'forward-to-input' }).sendKeys('ewa@firma.test', Key.ENTER);
    await waitForNotification(app, /[Ff]orward form/);
    const date = await app.script('return new Date(arguments[0]).toLocaleString("pl-PL")', sent);
    const body = `\n\n---------- Forwarded message ----------\nFrom: ${JAN}\nDate: ${date}\nSubject: ${subject}\nTo: ${ANNA}\n\n${text}`;
    assert.equal(await field('body'), body, subject);
    assert.equal(await app.text('#compose-signature-preview .compose-signature-preview-body'), body.replace(/\n/g, ''), subject);
    if (subject === INVITATION) await app.screenshot('forward-html-composer.png');

    const before = peers.smtp.received().length;
    await click(app, '#send-mail-btn');
    await waitFor('the forward at the server', () => peers.smtp.received().length > before, 60000);
    assert.deepEqual(peers.smtp.received()[before].envelope.rcpt_tos, ['ewa@firma.test']);
    const received = parseMessage(peers.smtp.received()[before].bytes);
    assert.deepEqual([received.header('subject'), received.type], [`Fwd: ${subject}`, 'text/plain']);
    // A forward answers nothing, though a reply went out of the same composer before it.
    assert.deepEqual([received.header('in-reply-to'), received.header('references')], [undefined, undefined], subject);
    assert.match(received.header('message-id'), /^<[0-9a-f]{32}@example\.test>$/);
    assert.equal(received.text().replace(/\r\n/g, '\n').trimEnd(), `${body}\n\n--\n${SIGNATURE}`, subject);
    await waitFor('the composer closed', composerClosed);
  }
});

test('a forward without the mail\'s text fills no form and says why; content that is no message is its own text', async () => {
  // Stored beside the server's mails: one without content whose UID names no message on the server (its
  // content cannot be fetched), one whose content names its type but opens with no header block (the
  // back end's MIME reader rejects it), and a local copy's plain text.
  const DAMAGED = 'Uszkodzony początek wiadomości\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTreść nie do odczytania';
  const NOTE = 'Notatka: spotkanie w piątek\n\nProszę potwierdzić obecność.';
  assert.match((await app.invoke('extract_readable_content_from_mime', { mimeContent: DAMAGED })).error ?? '', /no message headers found/);
  const cases = [
    // [n, subject, content, the failure told (null: the form is filled with the content itself)]
    [90, 'Bez tresci', '', 'The mail\'s text could not be read: it could not be fetched from the server'],
    [91, 'Uszkodzona', DAMAGED, 'The mail\'s text could not be read: MIME parsing error: no message headers found'],
    [92, 'Notatka', NOTE, null],
  ];
  const ids = cases.map(([n]) => `${ANNA}-inbox-${n}`);
  try {
    for (const [n, subject, content] of cases) {
      await ok(app, 'save_mail_to_db', { mail: { id: `${ANNA}-inbox-${n}`, subject, from_email: 'boss@example.test', to_email: ANNA,
        date: 'Tue, 05 Mar 2024 14:07:00 +0000', content, preview: subject, unread: false, mailbox_type: 'inbox', account_email: ANNA,
        original_mailbox: null, sender_type: null, ai_sensitive: false, created_at: '', updated_at: '' } });
    }
    await openMailbox('inbox');
    for (const [n, subject, , failure] of cases) {
      const id = `${ANNA}-inbox-${n}`;
      // The inbox may still show the list read before these were stored.
      await waitFor(`"${subject}" in the list`, () => app.script('return Boolean(document.querySelector(arguments[0]))',
        `#mail-list .mail-item[data-mail-id="${id}"]`));
      await click(app, `#mail-list .mail-item[data-mail-id="${id}"]`);
      await waitFor(`"${subject}" open, its content asked for`, () => app.script(
        'return window.app.currentMail?.id === arguments[0] && !window.app.mailContentPendingFor && Boolean(document.getElementById("forward-mail-btn"))', id));
      await click(app, '#forward-mail-btn');
      await clearNotice();
      await recordNotices(app);
      await app.driver.findElement({ id: 'forward-to-input' }).sendKeys('ewa@firma.test', Key.ENTER);
      const told = await waitForRecordedNotice(app, /[Ff]orward form/);
      if (failure === null) {
        assert.deepEqual([told.kind, told.message], ['success', 'Forward form has been filled'], subject);
        const date = await app.script('return new Date(arguments[0]).toLocaleString("pl-PL")', 'Tue, 05 Mar 2024 14:07:00 +0000');
        assert.equal(await field('body'),
          `\n\n---------- Forwarded message ----------\nFrom: boss@example.test\nDate: ${date}\nSubject: ${subject}\nTo: ${ANNA}\n\n${NOTE}`);
        await click(app, '#close-compose');
        await waitFor('the composer closed', composerClosed);
        continue;
      }
      assert.deepEqual([told.kind, told.title, told.message], ['error', 'Failed to open forward form', failure], subject);
      // Nothing pretends to carry the mail: no form, and the box keeps its recipient for another try.
      assert.equal(await composerClosed(), true, `${subject}: the composer stays closed`);
      assert.deepEqual([await app.script('return document.getElementById("forward-popover").classList.contains("hidden")'), await field('forward-to-input')],
        [false, 'ewa@firma.test'], subject);
      assert.deepEqual((await recordedNotices(app)).map((x) => x.kind), ['error'], subject);
      if (n === 90) await app.screenshot('forward-without-text.png');
      await click(app, '#forward-cancel-btn');
    }
  } finally {
    for (const mailId of ids) await app.invoke('delete_mail_from_db', { mailId });
  }
});

test('a mail whose message has no text: the forward carries its header block and no text, the reply quotes no placeholder', async () => {
  // Only an attachment: the preview reads the back end's placeholder, which is no text of the mail.
  const SUBJECT = 'Skan umowy';
  const content = message({ from: JAN, to: ANNA, subject: SUBJECT, parts: [{ type: 'application/pdf',
    headers: { 'Content-Disposition': 'attachment; filename="umowa.pdf"', 'Content-Transfer-Encoding': 'base64' }, body: 'JVBERi0xLjQK' }] });
  const id = `${ANNA}-inbox-93`;
  await ok(app, 'save_mail_to_db', { mail: { id, subject: SUBJECT, from_email: JAN, to_email: ANNA, date: 'Tue, 05 Mar 2024 14:07:00 +0000',
    content, preview: SUBJECT, unread: false, mailbox_type: 'inbox', account_email: ANNA, original_mailbox: null, sender_type: null,
    ai_sensitive: false, created_at: '', updated_at: '' } });
  const PLACEHOLDERS = /Brak treści|No content/;
  const date = await app.script('return new Date(arguments[0]).toLocaleString("pl-PL")', 'Tue, 05 Mar 2024 14:07:00 +0000');
  const send = async (what) => {
    const before = peers.smtp.received().length;
    await click(app, '#send-mail-btn');
    await waitFor(`the ${what} at the server`, () => peers.smtp.received().length > before, 60000);
    await waitFor('the composer closed', composerClosed);
    return parseMessage(peers.smtp.received()[before].bytes).text().replace(/\r\n/g, '\n').trimEnd();
  };
  try {
    await openMailbox('inbox');
    await openMail(SUBJECT, id);
    assert.match(await app.script('return document.querySelector("#mail-preview-body iframe").srcdoc'), /No content/);

    await click(app, '#forward-mail-btn');
    await clearNotice();
    await app.driver.findElement({ id: 'forward-to-input' }).sendKeys('ewa@firma.test', Key.ENTER);
    await waitForNotification(app, /[Ff]orward form/);
    const forward = `\n\n---------- Forwarded message ----------\nFrom: ${JAN}\nDate: ${date}\nSubject: ${SUBJECT}\nTo: ${ANNA}\n\n`;
    assert.equal(await field('body'), forward);
    const forwarded = await send('forward');
    assert.doesNotMatch(forwarded, PLACEHOLDERS);
    // The body as it was filled, then the signature.
    assert.equal(forwarded, `${forward}\n\n--\n${SIGNATURE}`);

    await openMail(SUBJECT, id);
    await clearNotice();
    await click(app, '#reply-mail-btn');
    await waitForNotification(app, /reply form/);
    const reply = await field('body');
    assert.equal(reply, `\n\n--- Oryginalna wiadomość ---\nOd: ${JAN}\nData: ${date}\nTemat: ${SUBJECT}\n\n${SUBJECT}`);
    const replied = await send('reply');
    assert.doesNotMatch(replied, PLACEHOLDERS);
    assert.equal(replied, `${reply.trimEnd()}\n\n--\n${SIGNATURE}`);
  } finally {
    // A failure here leaves no composer over the mails of the tests after it.
    await app.script('if (!document.getElementById("compose-area").classList.contains("hidden")) window.app.hideComposeArea()');
    await app.invoke('delete_mail_from_db', { mailId: id });
  }
});

// The tree's counters of these mailbox types, and what the store holds of each ("unread/total"): a mail
// moved or deleted leaves one counter for the other at once.
async function countersFollowTheStore(types) {
  const shown = () => app.script('return arguments[0].map((t) => document.querySelector(`.mailbox-item[data-mailbox-id="account-1-${t}"] .mailbox-count`)?.textContent)', types);
  const stored = async () => {
    const mails = await ok(app, 'get_all_mails_from_db', { includeContent: false });
    return types.map((t) => { const of = mails.filter((m) => m.mailbox_type === t); return `${of.filter((m) => m.unread).length}/${of.length}`; });
  };
  await waitFor(`the counters of ${types}`, async () => JSON.stringify(await shown()) === JSON.stringify(await stored()), 10000).catch(async (e) => {
    e.message += `: shown ${JSON.stringify(await shown())}, stored ${JSON.stringify(await stored())}`;
    throw e;
  });
}

test('archive, spam and trash move exactly the open message on the server, once for a double click', async () => {
  const cases = [
    // [subject, button, folder, its mailbox type, notice title, stays in the stored list]
    ['Oferta wspolpracy', '#archive-mail-btn', 'INBOX.Archive', 'archive', 'Mail archived', false],
    ['Raport miesieczny', '#spam-mail-btn', 'Spam', 'spam', 'Mail marked as spam', false],
    ['Newsletter marzec', '#trash-mail-btn', 'Trash', 'trash', 'Mail moved', false],
  ];
  for (const [subject, button, folder, type, title, stays] of cases) {
    await openMailbox('inbox');
    await openMail(subject);
    const inboxBefore = subjects(peers.imap, 'INBOX');
    const targetBefore = subjects(peers.imap, folder);
    await clearNotice();
    await recordNotices(app);
    await doubleClick(button);
    await onlySuccess(title);
    assert.deepEqual(subjects(peers.imap, 'INBOX'), inboxBefore.filter((s) => s !== subject), `${subject}: INBOX`);
    assert.deepEqual(subjects(peers.imap, folder), [...targetBefore, subject].sort(), `${subject}: ${folder}`);
    const moved = folderMessages(peers.imap, folder).find((m) => m.subject === subject);
    assert.match(moved.text, /^X-Original-Mailbox: inbox\r?\n/, `${subject}: the source is recorded`);
    assert.equal(await previewEmpty(), true);
    await countersFollowTheStore(['inbox', type]);
    // The focus went with the closed mail's button: it goes on in the list, on a mail still listed.
    assert.deepEqual(await app.script(`const e = document.activeElement;
      const row = document.getElementById(e.getAttribute('aria-activedescendant') || '');
      return [e.classList.contains('mail-list-rows'), Boolean(row && row.dataset.mailId) && row.querySelector('.mail-subject-text').textContent !== arguments[0]]`, subject),
    [true, true], `${subject}: the focus after the move`);
    // Each move takes the stored mail out of the inbox list; the trash keeps it under the id of the
    // server's copy.
    assert.equal((await listed()).includes(subject), stays, `${subject} in the list`);
    if (type === 'trash') {
      assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: `${ANNA}-inbox-3` }), null);
      const trashed = await ok(app, 'get_mail_by_id_from_db', { mailId: TRASHED_ID });
      assert.deepEqual([trashed?.subject, trashed?.mailbox_type], [subject, 'trash']);
    }
    await app.screenshot(`after-${button.slice(1, -9)}.png`);
    // Where it went: once that folder is synchronised, the mail is listed and opens there.
    await sync(type);
    await openMailbox(type);
    const there = await waitFor(`"${subject}" listed in ${type}`, async () => (await listedIds(subject)).find((i) => i.startsWith(`${ANNA}-${type}-`)));
    // The trash's synchronisation finds the stored row for its copy: the mail is listed once.
    if (type === 'trash') assert.deepEqual(await listedIds(subject), [TRASHED_ID]);
    await openMail(subject, there);
    await app.screenshot(`mail-in-${type}.png`);
  }
});

test('restore: refused for a mail the server no longer holds; done for the trashed mail, under its trash id', async () => {
  // Another client removed a mail from the trash after it was synchronised here.
  peers.imap.deliver('Trash', rawMessage({ from: JAN, to: ANNA, subject: 'Usuniety gdzie indziej', body: 'x', id: 'trash-lost' }), true);
  await sync('trash');
  await openMailbox('trash');
  const lostId = await waitFor('the mail listed', async () => (await listedIds('Usuniety gdzie indziej'))[0]);
  await openMail('Usuniety gdzie indziej', lostId);
  const lost = folderMessages(peers.imap, 'Trash').find((m) => m.subject === 'Usuniety gdzie indziej');
  rmSync(join(peers.imap.folderDir('Trash'), lost.flags ? 'cur' : 'new', lost.name));
  const trashBefore = subjects(peers.imap, 'Trash');
  const inboxBefore = subjects(peers.imap, 'INBOX');
  assert.deepEqual(trashBefore, [...TRASH, 'Newsletter marzec'].sort());
  await clearNotice();
  await recordNotices(app);
  await click(app, '#restore-mail-btn');
  let n = await waitForRecordedNotice(app, /Restore error/);
  assert.equal(n.kind, 'error');
  assert.equal(n.message, 'Failed to restore the mail from the trash: Error restoring the mail: Cannot fetch the message');
  await waitFor('the box finished', async () => (await recordedProgressBoxes(app)).length === 2);
  assert.deepEqual(await recordedProgressBoxes(app), ['Restoring the message...', 'ERROR Restore failed']);
  await app.screenshot('restore-refused.png');
  assert.deepEqual([subjects(peers.imap, 'Trash'), subjects(peers.imap, 'INBOX')], [trashBefore, inboxBefore]);
  assert.equal(await app.script('return window.app.currentMail?.id'), lostId, 'a failure keeps the mail open');
  await waitFor('the failure box gone', async () => (await progressBoxes()).length === 0);
  // The trash's next synchronisation lets it go.
  await sync('trash');
  assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: lostId }), null);

  await openMailbox('trash');
  await openMail('Newsletter marzec', TRASHED_ID);
  await clearNotice();
  await recordNotices(app);
  await doubleClick('#restore-mail-btn');
  n = await onlySuccess('Mail restored');
  assert.deepEqual(await recordedProgressBoxes(app), ['Restoring the message...', 'OK Restore completed']);
  assert.equal(n.message, 'The mail has been restored to its original folder!');
  assert.deepEqual(subjects(peers.imap, 'Trash'), TRASH.slice().sort());
  assert.deepEqual(subjects(peers.imap, 'INBOX'), [...inboxBefore, 'Newsletter marzec'].sort());
  const back = folderMessages(peers.imap, 'INBOX').find((m) => m.subject === 'Newsletter marzec');
  assert.match(back.text, /^X-Original-Mailbox: inbox\r?\n/);
  assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: TRASHED_ID }), null);
  assert.equal((await app.script('return window.app.mails.map((m) => m.id)')).includes(TRASHED_ID), false);
  assert.equal(await previewEmpty(), true);
  await countersFollowTheStore(['trash', 'inbox']);
  await app.screenshot('after-restore.png');
  await sync('inbox');
  await openMailbox('inbox');
  const restored = await waitFor('the restored mail listed in inbox', async () => (await listedIds('Newsletter marzec')).find((i) => i.startsWith(`${ANNA}-inbox-`)));
  await openMail('Newsletter marzec', restored);
  await app.screenshot('mail-restored-in-inbox.png');
});

test('permanent deletion: declined does nothing; confirmed once for a double click, it expunges exactly that message', async () => {
  await openMailbox('trash');
  const id = await openMail('Stary kosz');
  await clearNotice();
  await recordNotices(app);
  await click(app, '#delete-perm-btn');
  await answerDialog(app, false);
  await waitFor('the declined deletion ended', () => app.script('return !window.app.mailActionsRunning?.size'));
  assert.deepEqual([await recordedNotices(app), await recordedProgressBoxes(app)], [[], []]);
  assert.deepEqual(subjects(peers.imap, 'Trash'), TRASH.slice().sort());
  assert.equal(await app.script('return window.app.currentMail?.id'), id);

  await recordNotices(app);
  await doubleClick('#delete-perm-btn');
  await answerDialog(app, true);
  const n = await onlySuccess('Mail deleted');
  assert.equal(n.message, 'The mail has been permanently deleted!');
  // One question only: nothing else is waiting for an answer.
  assert.equal((await app.invoke('plugin:test|respond_dialog', { accept: false })).value, false);
  assert.deepEqual(await recordedProgressBoxes(app), ['Deleting the message...', 'OK Delete completed']);
  await app.screenshot('after-delete.png');
  await waitForFolder(waitFor, peers.imap, 'Trash', (l) => l.length === 2);
  assert.deepEqual(subjects(peers.imap, 'Trash'), ['Stara faktura', 'Stare zaproszenie']);
  assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: id }), null);
  assert.equal((await listed()).includes('Stary kosz'), false);
  assert.equal(await previewEmpty(), true);
  await countersFollowTheStore(['trash']);
});

test('an action on a mail still being marked read waits for the mark: the action\'s outcome is the notice left', async () => {
  await openMailbox('inbox');
  // The server takes its time with the mark as read: it is asked only when the test lets it go. The
  // move to the trash is noted when the page asks for it.
  await app.script(`const agent = window.app.mailAgent;
    window.__agent = { markAsRead: agent.markAsRead, moveToTrash: agent.moveToTrash };
    window.__trashAsked = false;
    agent.markAsRead = (...args) => new Promise((resolve) => { window.__releaseMark = () => resolve(window.__agent.markAsRead.apply(agent, args)); });
    agent.moveToTrash = (...args) => { window.__trashAsked = true; return window.__agent.moveToTrash.apply(agent, args); };`);
  try {
    const id = await waitFor('"Faktura 03/2024" listed', async () => (await listedIds('Faktura 03/2024'))[0]);
    await click(app, `#mail-list .mail-item[data-mail-id="${id}"]`);
    await waitFor('the mark as read on its way', () => app.script('return typeof window.__releaseMark === "function" && Boolean(document.getElementById("trash-mail-btn"))'));
    await clearNotice();
    await recordNotices(app);
    await click(app, '#trash-mail-btn');
    // The click has run its course: the move waits for the mark.
    assert.deepEqual(await app.script('return [window.__trashAsked, window.app.mailActionsRunning?.size]'), [false, 1]);
    await app.script('window.__releaseMark()');
    await waitForRecordedNotice(app, /^Mail moved$/);
    await waitFor('the move ended', () => app.script('return !window.app.mailActionsRunning?.size'));
    const shown = await recordedNotices(app);
    assert.deepEqual(shown.map((n) => n.title), ['Mail connection', 'Mail moved'], JSON.stringify(shown));
    assert.equal(subjects(peers.imap, 'INBOX').includes('Faktura 03/2024'), false);
    assert.ok(subjects(peers.imap, 'Trash').includes('Faktura 03/2024'));
  } finally {
    await app.script('Object.assign(window.app.mailAgent, window.__agent); window.__releaseMark = undefined;');
  }
});
