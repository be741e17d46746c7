// The mailbox tree and the mail list against a real Dovecot with a folder tree: the two-way
// synchronisation from the sidebar with its progress panel, the tree from the server's own names
// (its "." separator, a modified UTF-7 name) with per-folder counters, opening a mail (its body
// fetched, marked read on the server, no reload of the whole store), the filters, the list of a big
// mailbox drawn in steps, and a partial mark-as-read when the server is gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { Dovecot } from './peers/dovecot.js';
import { click, notification, pageReady, reloadPage, setField, waitFor, waitForNotification } from './page_support.js';
import { listSubjects, message, ok, previewFrame, readTree, seedAccount, storedMail } from './mail_support.js';

const USER = 'ola@example.test';
const PASSWORD = 'Sekret-2024!';
const FOLDERS = ['INBOX.Sent', 'INBOX.Drafts', 'INBOX.Archive', 'Trash', 'Spam', 'INBOX.Work', 'INBOX.Work.Projects', 'Wys&AUI-ane'];

let app;
let dir;
let imap;

const mail = (subject, date, extra = {}) => message({ to: USER, subject, date, text: `Treść: ${subject}`, ...extra });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-mailview-'));
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  mkdirSync(join(dir, 'imap'));
  chmodSync(join(dir, 'imap'), 0o755);
  imap = await Dovecot.start(join(dir, 'imap'), pki, { user: USER, password: PASSWORD, folders: FOLDERS });
  imap.deliver('INBOX', mail('Raport kwartalny', 'Mon, 04 Mar 2024 09:00:00 +0000'));
  imap.deliver('INBOX', mail('Lunch w piątek', 'Tue, 05 Mar 2024 12:00:00 +0000'), true);
  imap.deliver('INBOX', message({ to: USER, subject: 'Newsletter marcowy', date: 'Wed, 06 Mar 2024 08:00:00 +0000',
    from: 'News <news@shop.example>', html: '<p>Nowości w <b>marcu</b></p>' }));
  imap.deliver('INBOX.Work', mail('Plan sprintu', 'Wed, 06 Mar 2024 10:00:00 +0000'));
  imap.deliver('INBOX.Work.Projects', mail('Projekt Alfa', 'Thu, 07 Mar 2024 10:00:00 +0000'), true);
  imap.deliver('INBOX.Archive', mail('Stara umowa', 'Fri, 01 Dec 2023 10:00:00 +0000'), true);
  imap.deliver('Wys&AUI-ane', mail('Wysłana dawno', 'Fri, 01 Dec 2023 11:00:00 +0000'), true);
  imap.deliver('Spam', mail('Wygrałeś', 'Sat, 02 Mar 2024 10:00:00 +0000'));
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  // The server's host name says nothing of IMAP: the folders are refreshed all the same.
  await seedAccount(app, { userId: 'ola_example_test', email: USER, server: '127.0.0.1', port: imap.port, password: PASSWORD });
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
  if (imap) await imap.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Presses the sync button and watches the progress panel until the final notice.
async function perfectSync(expectMessage) {
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, '#perfect-sync-btn');
  const seen = await waitFor('the progress panel', () => app.script(`const p = document.getElementById('perfect-sync-progress');
    return p.classList.contains('hidden') ? null : { count: document.getElementById('perfect-sync-count').textContent,
      line: document.getElementById('perfect-sync-mailbox').textContent };`), 10000, 20);
  assert.match(seen.count, /^\d+\/\d+$/);
  const n = await waitForNotification(app, expectMessage, 120000);
  assert.equal(await app.script('return document.getElementById("perfect-sync-progress").classList.contains("hidden")'), true);
  assert.equal(await app.script('return document.getElementById("perfect-sync-btn").disabled || document.getElementById("refresh-btn").disabled'), false);
  return n;
}

test('two-way synchronisation from the sidebar: the first run finds the server\'s folders, the second fills them', async () => {
  assert.deepEqual(await readTree(app), [['Inbox', 0, '0/0'], ['Sent', 0, '0/0'], ['Drafts', 0, '0/0'], ['Trash', 0, '0/0'],
    ['Spam', 0, '0/0'], ['Archive', 0, '0/0']]);
  // Of the six mailboxes an account starts with, this server has Inbox, Trash and Spam; the other three
  // have no folder there and are passed over without an error. The server's own folders are found by the
  // folder refresh at the end of the run.
  let n = await perfectSync(/^Synchronized 6 mailboxes/);
  assert.equal(n.kind, 'success');
  assert.equal(n.title, 'Perfect synchronization completed');
  n = await perfectSync(/^Synchronized 9 mailboxes: \+\d+ added/);
  const tree = await readTree(app);
  assert.deepEqual(tree, [
    ['INBOX', 0, '2/3'],
    // Below the top level a folder starts collapsed: Work hides Projects.
    ['Archive', 1, '0/1'], ['Drafts', 1, '0/0'], ['Sent', 1, '0/0'], ['Work', 1, '1/1'],
    ['Wysłane', 0, '0/1'],
    ['Trash', 0, '0/0'],
    ['Spam', 0, '1/1'],
  ]);
  // The store keeps the server's own names; only the tree shows them decoded.
  const names = (await ok(app, 'get_mailboxes_from_db')).map((m) => m.name);
  assert.ok(names.includes('Wys&AUI-ane') && names.includes('INBOX.Work.Projects'), names.join(', '));
  await app.screenshot('mail-tree-after-sync.png');
});

test('a folder opened or closed by the user keeps its state when the tree is drawn again', async () => {
  const toggle = '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox_work"] .mailbox-tree-toggle';
  assert.equal(await app.text(toggle), '▶');
  await click(app, toggle);
  await waitFor('Projects shown', async () => JSON.stringify((await readTree(app))[5]) === JSON.stringify(['Projects', 2, '0/1']));
  await app.script('window.app.renderMailboxes()');
  assert.equal(await app.text(toggle), '▼');
  assert.ok((await readTree(app)).some(([l]) => l === 'Projects'));
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"] .mailbox-tree-toggle');
  await waitFor('INBOX closed', async () => (await readTree(app)).length === 4);
  await app.script('window.app.renderMailboxes()');
  assert.deepEqual((await readTree(app)).map(([l]) => l), ['INBOX', 'Wysłane', 'Trash', 'Spam']);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"] .mailbox-tree-toggle');
  await waitFor('INBOX open', async () => (await readTree(app)).length === 9);
  await app.screenshot('mail-tree-expanded.png');
});

// The maildir flags of the message with that subject in that folder ('' for none yet).
function flagsOnServer(folder, subject) {
  const base = folder === 'INBOX' ? imap.maildir : join(imap.maildir, `.${folder}`);
  for (const sub of ['new', 'cur']) {
    for (const f of readdirSync(join(base, sub))) {
      if (readFileSync(join(base, sub, f), 'utf8').includes(`Subject: ${subject}`)) return f.includes(':2,') ? f.split(':2,')[1] : '';
    }
  }
  return null;
}

test('each folder lists its own mails; opening an unread mail shows its body and marks it read on the server', async () => {
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox_work"]');
  await waitFor('the Work list', async () => JSON.stringify(await listSubjects(app)) === JSON.stringify(['Plan sprintu']));
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the INBOX list', async () => JSON.stringify(await listSubjects(app)) === JSON.stringify(['Newsletter marcowy', 'Lunch w piątek', 'Raport kwartalny']));
  assert.equal(await app.script('return document.querySelector(".mailbox-item.active").dataset.mailboxId'), 'account-1-inbox');
  assert.equal(flagsOnServer('INBOX', 'Raport kwartalny'), '');

  // Opening an unread mail changes counters from what the page holds; the store is not read whole.
  await app.script(`window.__loads = 0; const agent = window.app.mailAgent; const load = agent.loadSavedMails.bind(agent);
    agent.loadSavedMails = (...a) => { window.__loads += 1; return load(...a); };`);
  const id = await app.script('return [...document.querySelectorAll(".mail-item")].find((e) => e.textContent.includes("Raport kwartalny")).dataset.mailId');
  assert.equal(id, `${USER}-inbox-1`);
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the body', async () => (await previewFrame(app))?.srcdoc.includes('Treść: Raport kwartalny'));
  await waitFor('the flag on the server', () => flagsOnServer('INBOX', 'Raport kwartalny') === 'S', 20000);
  await waitFor('the counter', async () => (await readTree(app))[0][2] === '1/3');
  assert.equal(await app.script('return document.querySelector(`.mail-item[data-mail-id="${arguments[0]}"]`).classList.contains("unread")', id), false);
  assert.equal(await app.text('.mail-status-badge'), 'Read');
  assert.equal((await ok(app, 'get_mail_by_id_from_db', { mailId: id })).unread, false);
  assert.equal(await app.script('return window.__loads'), 0);
  await app.screenshot('mail-opened.png');
});

test('filters: a text with blanks and capitals, and the sender type on its own', async () => {
  await setField(app, 'mail-filter-input', '  RAPORT ');
  await waitFor('one match', async () => JSON.stringify(await listSubjects(app)) === JSON.stringify(['Raport kwartalny']));
  await setField(app, 'mail-filter-input', 'nic takiego');
  await waitFor('no match', async () => (await app.text('#mail-list .mail-list-empty')) === 'No messages match the filter');
  await setField(app, 'mail-filter-input', '');
  await click(app, '#filter-automated-btn');
  await waitFor('nothing automated', async () => (await listSubjects(app)).length === 0);
  assert.equal(await app.script('return document.querySelector("#mail-list .mail-list-empty")'), null);
  await click(app, '#filter-automated-btn');
  await waitFor('all again', async () => (await listSubjects(app)).length === 3);
  assert.equal(await app.script('return document.getElementById("filter-all-btn").classList.contains("active")'), true);
});

test('a mailbox of many mails draws only the rows near the view; scrolled, it shows its end, and its top again', async () => {
  const count = 300;
  // In small batches: each save is a whole store write, and a script has a time limit.
  for (let from = 0; from < count; from += 25) {
    await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => {
      for (let i = ${from}; i < ${from + 25}; i++) {
        const d = new Date(Date.UTC(2023, 0, 1, 0, i)).toUTCString();
        await window.velmora.invoke('save_mail_to_db', { mail: { id: '${USER}-archive-' + (1000 + i), subject: 'Archiwalny ' + i,
          from_email: 'arch@example.test', to_email: '${USER}', date: d, content: '', preview: 'p', unread: false, mailbox_type: 'archive',
          account_email: '${USER}', original_mailbox: null, sender_type: null, ai_sensitive: false, created_at: '', updated_at: '' } });
      }
    })().then(() => done(true), (e) => done(String(e)));`);
  }
  await reloadPage(app);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox_archive"]');
  await waitFor('the first rows', async () => (await app.script('return document.querySelectorAll("#mail-list .mail-item").length')) > 0);
  const first = await app.script('return document.querySelectorAll("#mail-list .mail-item").length');
  assert.ok(first < count + 1, `drawn at once: ${first}`);
  // The list is counted whole, and the page holds only the rows near its view, read from the store.
  await waitFor('the list counted', async () => (await app.script('return window.app.mailListWindow.count')) === count + 1);
  assert.ok(await app.script('return window.app.mails.length') < count + 1);
  const ends = () => app.script('const rows = document.querySelectorAll("#mail-list .mail-item .mail-subject-text"); return [rows[0].textContent, rows[rows.length - 1].textContent];');
  assert.equal((await ends())[0], 'Stara umowa');
  await app.script('const l = document.getElementById("mail-list"); l.scrollTop = l.scrollHeight;');
  await waitFor('the end of the list', async () => (await ends())[1] === 'Archiwalny 0');
  assert.ok(await app.script('return document.querySelectorAll("#mail-list .mail-item").length') < count + 1);
  await app.script('document.getElementById("mail-list").scrollTop = 0');
  await waitFor('its top again', async () => (await ends())[0] === 'Stara umowa');
});

test('a Date header that does not parse: the list and the preview show when the store got the mail, in both languages', async () => {
  const subject = 'Data z kosmosu';
  const since = Date.now() - 1000;
  imap.deliver('INBOX.Work', mail(subject, 'jutro rano, jak zwykle'));
  await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox_work', accountEmail: USER });
  const row = (await ok(app, 'get_mails_from_db', { mailboxType: 'inbox', accountEmail: USER, limit: 50 })).find((m) => m.subject === subject);
  assert.equal(row.date, 'jutro rano, jak zwykle', 'the header stays as it came');
  // The store's time of the mail: the time it was stored, the sort key's time (UTC) before its tab.
  const stored = Date.parse(`${row.sort_key.split('\t')[0].replace(' ', 'T')}Z`);
  assert.ok(stored >= since - 1000 && stored <= Date.now() + 1000, row.sort_key);
  const shown = (locale, options = {}) => app.script('return new Date(arguments[0]).toLocaleString(arguments[1], arguments[2])', stored, locale, options);
  const listDate = await shown('pl-PL', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' });
  const rowDate = () => app.script('return [...document.querySelectorAll("#mail-list .mail-item")].find((e) => e.textContent.includes(arguments[0]))?.querySelector(".mail-date").textContent', subject);
  const previewDate = () => app.script('return document.querySelector("#mail-preview .mail-preview-meta > span:nth-child(2) > span")?.textContent');

  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox_work"]');
  await waitFor('the mail listed', async () => (await rowDate()) !== undefined);
  assert.equal(await rowDate(), listDate);
  await click(app, `.mail-item[data-mail-id="${row.id}"]`);
  await waitFor('its body', async () => (await previewFrame(app))?.srcdoc.includes(`Treść: ${subject}`));
  assert.equal(await previewDate(), await shown('en-US'));
  await app.screenshot('mail-unparsed-date-en.png');

  await setField(app, 'language-select', 'pl');
  try {
    const polish = await shown('pl-PL');
    await waitFor('the preview in Polish', async () => (await previewDate()) === polish);
    assert.equal(await rowDate(), listDate);
    await app.screenshot('mail-unparsed-date-pl.png');
  } finally {
    await setField(app, 'language-select', 'en');
  }
});

test('with the server gone, opening an unread mail keeps it read in the store and says the sync was partial', async () => {
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the INBOX list', async () => (await listSubjects(app)).includes('Newsletter marcowy'));
  await imap.stop();
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-3"]`);
  const n = await waitForNotification(app, /^Partial synchronization$/, 60000);
  assert.equal(n.kind, 'info');
  assert.equal((await ok(app, 'get_all_mails_from_db', { includeContent: false })).find((m) => m.id === `${USER}-inbox-3`).unread, false);
  assert.equal(await app.script(`return document.querySelector('.mail-item[data-mail-id="${USER}-inbox-3"]').classList.contains('unread')`), false);
  assert.ok(await notification(app));

  // A synchronisation that reaches no server reports no success.
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, '#perfect-sync-btn');
  const failed = await waitForNotification(app, /Błąd podczas doskonałej synchronizacji|Error during perfect synchronization/, 120000);
  assert.equal(failed.kind, 'error');
  assert.equal(await app.script('return document.getElementById("perfect-sync-btn").disabled'), false);
});
