// An archived mail in the real window against Dovecot: it leaves the inbox list at once and stays out of
// it after a restart, the archive lists it once its folder is synchronised, and an action on it there
// reaches the server's copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { click, pageReady, recordNotices, waitFor, waitForRecordedNotice } from './page_support.js';
import { accountRecord, folderMessages, ok, rawMessage, startPeers, storeAccount, subjects } from './mail_support.js';

const ANNA = 'anna.nowak@example.test';
const FROM = 'Jan Kowalski <jan@firma.test>';
const KEPT = 'Zostaje w odebranych';
const ARCHIVED = 'Do archiwum';

let app;
let dir;
let peers;

const sync = (type) => ok(app, 'bidirectional_sync_mails', { mailboxId: `account-1-${type}`, accountEmail: ANNA });
const listedIds = (subject) => app.script(
  'return [...document.querySelectorAll("#mail-list .mail-item")].filter((e) => e.querySelector(".mail-subject-text").textContent === arguments[0]).map((e) => e.dataset.mailId)',
  subject);

async function openMailbox(type, subject) {
  await click(app, `.mailbox-item[data-mailbox-id="account-1-${type}"]`);
  await waitFor(`the ${type} list`, () => app.script(
    'return window.app.currentMailbox === arguments[0] && window.app.mails.every((m) => m.mailbox_type === arguments[1])',
    `account-1-${type}`, type));
  // The list shows the mailbox's mails once the one it names is drawn.
  await waitFor(`"${subject}" in the ${type} list`, async () => (await listedIds(subject)).length > 0);
}

async function openMail(subject) {
  const [id] = await listedIds(subject);
  await click(app, `#mail-list .mail-item[data-mail-id="${id}"]`);
  await waitFor(`"${subject}" open with its content`, () => app.script(
    'return window.app.currentMail?.subject === arguments[0] && Boolean(window.app.currentMail.content) && Boolean(document.getElementById("reply-mail-btn"))',
    subject));
  return id;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-moves-'));
  peers = await startPeers(dir, ANNA);
  [KEPT, ARCHIVED].forEach((subject, i) => peers.imap.deliver('INBOX', rawMessage({
    from: FROM, to: ANNA, subject, body: `Tresc: ${subject}`, id: `moves-${i}`, date: `Tue, 0${i + 1} Mar 2024 10:00:00 +0000` })));
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: peers.pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  await storeAccount(app, accountRecord('account-1', ANNA, peers.imap, peers.smtp));
  await sync('inbox');
  await sync('archive');
  await app.restart();
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [peers?.smtp, peers?.imap]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('an archived mail leaves the inbox list, also after a restart, and is acted on in the archive', async () => {
  await openMailbox('inbox', ARCHIVED);
  const inboxId = await openMail(ARCHIVED);
  // The notices are recorded as shown: one that another replaces at once is still seen.
  await recordNotices(app);
  await click(app, '#archive-mail-btn');
  const n = await waitForRecordedNotice(app, /^Mail archived$/);
  assert.equal(n.kind, 'success', `${n.title}: ${n.message}`);
  assert.deepEqual(subjects(peers.imap, 'INBOX'), [KEPT]);
  assert.deepEqual(subjects(peers.imap, 'INBOX.Archive'), [ARCHIVED]);
  await waitFor('the archived mail gone from the inbox list', async () => (await listedIds(ARCHIVED)).length === 0);
  assert.equal((await listedIds(KEPT)).length, 1);

  // The store no longer has it in the inbox: a restart reads the same list.
  await app.restart();
  await pageReady(app);
  await openMailbox('inbox', KEPT);
  assert.deepEqual(await listedIds(ARCHIVED), []);
  assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: inboxId }), null);
  await app.screenshot('moves-inbox-after-restart.png');

  // The archive's sync finds the row under the id of the server's copy: listed once, and the trash
  // button moves exactly that copy.
  await sync('archive');
  await openMailbox('archive', ARCHIVED);
  const copy = folderMessages(peers.imap, 'INBOX.Archive').find((m) => m.subject === ARCHIVED);
  assert.ok(copy, 'the copy in the archive');
  const archivedIds = await listedIds(ARCHIVED);
  assert.equal(archivedIds.length, 1, JSON.stringify(archivedIds));
  assert.match(archivedIds[0], new RegExp(`^${ANNA.replace(/\./g, '\\.')}-archive-\\d+$`));
  await openMail(ARCHIVED);
  await app.screenshot('moves-archived-mail.png');
  await recordNotices(app);
  await click(app, '#trash-mail-btn');
  const trashed = await waitForRecordedNotice(app, /^Mail moved$/);
  assert.equal(trashed.kind, 'success', `${trashed.title}: ${trashed.message}`);
  assert.deepEqual(subjects(peers.imap, 'INBOX.Archive'), []);
  assert.deepEqual(subjects(peers.imap, 'Trash'), [ARCHIVED]);
});
