// The encrypted files panel in the real window against the real store: files chosen in the page's file
// input (a 5 MB one among them) are stored, listed and searched, saved byte for byte to the downloads
// folder without ever overwriting, deleted only on consent, and ticked ones handed to the composer as
// attachments; with the composer built, they arrive at aiosmtpd as attachments of the sent mail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { VelmoraApp, makeHome } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { Smtp } from './peers/smtp.js';
import { answerDialog, click, pageReady, reloadPage, setField, sleep, texts, waitFor, waitForNotification } from './page_support.js';
import { rewriteForEnglish as en } from '../../frontend/js/i18n/english.js';

const ANNA = 'anna.kowalska@example.test';
const ANNA_ID = 'anna_kowalska_example_test';
const PASSWORD = 'Sekret-2024!';
const ACCOUNT_ID = 'account-1718000000000';

let app;
let dir;
let pki;
let smtp;
let home;
const files = {};

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const closeNotifications = () => app.script('document.querySelectorAll(".notification .notification-close").forEach((b) => b.click())');
const names = () => texts(app, '#encrypted-files-list .encrypted-file-name');
const item = (name) => `#encrypted-files-list .encrypted-file-item[data-file-id="${files[name].id}"]`;
const stored = async () => (await app.invoke('get_encrypted_files_from_db')).value;

// The ticked files in the composer's list, with the SHA-256 of the bytes each file object holds.
const composeAttachments = () => app.driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  Promise.all((window.app.attachments || []).map(async (a) => {
    const digest = await crypto.subtle.digest('SHA-256', await a.file.arrayBuffer());
    const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    return { name: a.name, size: a.size, type: a.type, fileName: a.file.name, fileType: a.file.type, sha256: hex };
  })).then(done, (e) => done(String(e)));`);

async function choose(...paths) {
  // The chooser's own input: WebDriver puts the files into it as the native dialog would.
  await app.driver.findElement({ id: 'encrypted-file-input' }).sendKeys(paths.join('\n'));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-files-'));
  chmodSync(dir, 0o755);
  pki = makeTestPki(dir);
  smtp = await Smtp.start(dir, pki, { mode: 'starttls', user: ANNA, password: PASSWORD });
  const write = (name, bytes) => {
    const path = join(dir, name);
    writeFileSync(path, bytes);
    files[name] = { path, bytes, sha256: sha256(bytes) };
  };
  write('raport kwartalny.bin', randomBytes(5 * 1024 * 1024));
  write('umowa-najmu.pdf', Buffer.concat([Buffer.from('%PDF-1.4\n'), randomBytes(1500)]));
  write('notatka.zzq', Buffer.from('Notatka bez znanego typu.\n'));

  // The desktop's download folder, named in user-dirs.dirs as a Polish desktop names it.
  home = makeHome();
  mkdirSync(join(home.HOME, 'Pobrane'), { mode: 0o700 });
  writeFileSync(join(home.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Pulpit"\nXDG_DOWNLOAD_DIR="$HOME/Pobrane"\n');
  app = await VelmoraApp.start({ home, env: { SSL_CERT_FILE: pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
  if (smtp) await smtp.stop();
  for (const d of [dir, home?.dir]) if (d) rmSync(d, { recursive: true, force: true });
});

test('without a user database the list says why', async () => {
  await click(app, '#files-btn');
  await waitFor('the error line', async () => /^Error loading files: /.test(await app.text('#encrypted-files-list')));
  assert.equal(await app.text('#encrypted-files-list'),
    'Error loading files: No user_id - there is no default database any more. Choose a database from the list of available ones.');
  await click(app, '#close-files-panel');

  await app.invoke('set_current_user_id', { userId: ANNA_ID });
  let r = await app.invoke('save_account_to_db', { account: {
    id: ACCOUNT_ID, email: ANNA, password: PASSWORD, auth_method: 'password', server: '', port: 993, ssl: true,
    smtp_server: '127.0.0.1', smtp_port: smtp.port, smtp_ssl: false, enabled: false, created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
  r = await app.invoke('save_mailbox_to_db', { mailbox: { id: `${ACCOUNT_ID}-inbox`, name: 'Inbox', mailbox_type: 'inbox', account_id: ACCOUNT_ID, enabled: true, created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
  await reloadPage(app);
  assert.equal(await app.script('return window.app.currentUserId'), ANNA_ID);
});

test('upload: three files at once, a 5 MB one among them, stored and listed newest first', async () => {
  await click(app, '#files-btn');
  await waitFor('the empty list', async () => (await app.text('#encrypted-files-list')) === 'No files in the encrypted container.');
  assert.equal(await app.script('return document.getElementById("files-btn").classList.contains("active")'), true);

  await choose(files['raport kwartalny.bin'].path, files['umowa-najmu.pdf'].path, files['notatka.zzq'].path);
  const n = await waitForNotification(app, /^Files saved$/, 60000);
  assert.deepEqual([n.kind, n.message], ['success', 'The files have been saved in the encrypted container.']);
  await waitFor('three files in the list', async () => (await names()).length === 3);
  // The chooser is emptied, so the same file chosen again is a new choice.
  assert.equal(await app.script('return document.getElementById("encrypted-file-input").files.length'), 0);

  const records = await stored();
  for (const r of records) files[r.file_name].id = r.id;
  assert.deepEqual(await names(), records.map((r) => r.file_name), 'the store\'s order, newest first');
  assert.deepEqual(new Set(records.map((r) => r.file_name)), new Set(Object.keys(files)));
  const byName = Object.fromEntries(records.map((r) => [r.file_name, r]));
  assert.equal(byName['raport kwartalny.bin'].size, 5 * 1024 * 1024);
  assert.equal(byName['umowa-najmu.pdf'].mime_type, 'application/pdf');
  assert.equal(byName['notatka.zzq'].mime_type, 'application/octet-stream', 'no type from the web view');
  for (const r of records) assert.match(r.id, /^encf_\d{13}_\d+$/);

  // Every byte arrived.
  for (const name of Object.keys(files)) {
    const content = (await app.invoke('get_encrypted_file_content_from_db', { fileId: files[name].id })).value;
    assert.equal(sha256(Buffer.from(content.content_base64, 'base64')), files[name].sha256, name);
  }

  const meta = await app.text(`${item('raport kwartalny.bin')} .encrypted-file-meta`);
  const created = new Date(byName['raport kwartalny.bin'].created_at).toLocaleString('pl-PL');
  assert.equal(meta.split(' • ').length, 3);
  assert.deepEqual(meta.split(' • ').slice(0, 2), ['application/octet-stream', '5.0 MB']);
  assert.match(meta.split(' • ')[2], /^\d{1,2}\.\d{2}\.\d{4}, \d{1,2}:\d{2}:\d{2}$/, `${meta} (node: ${created})`);
  assert.equal((await app.text(`${item('umowa-najmu.pdf')} .encrypted-file-meta`)).split(' • ')[1], '1.5 KB');
  await app.screenshot('files-panel.png');
});

test('search by name and type', async () => {
  await setField(app, 'encrypted-files-search', '  OCTET ');
  assert.deepEqual(new Set(await names()), new Set(['raport kwartalny.bin', 'notatka.zzq']));
  await setField(app, 'encrypted-files-search', 'application/pdf');
  assert.deepEqual(await names(), ['umowa-najmu.pdf']);
  await setField(app, 'encrypted-files-search', 'nic takiego');
  assert.equal(await app.text('#encrypted-files-list'), 'No files in the encrypted container.');
  await setField(app, 'encrypted-files-search', '');
  assert.equal((await names()).length, 3);
});

test('download: byte for byte into the downloads folder, a second copy beside the first', async () => {
  const downloads = join(home.HOME, 'Pobrane');
  const paths = [];
  for (let i = 0; i < 2; i++) {
    await closeNotifications();
    await click(app, `${item('raport kwartalny.bin')} [data-encrypted-download-id]`);
    const n = await waitForNotification(app, /^File downloaded$/, 60000);
    assert.equal(n.kind, 'success');
    const [, path] = n.message.match(/^File saved: (.+)$/);
    paths.push(path);
    assert.equal(dirname(path), downloads);
    assert.equal(sha256(readFileSync(path)), files['raport kwartalny.bin'].sha256);
  }
  assert.equal(paths[0], join(downloads, 'raport_kwartalny.bin'));
  assert.notEqual(paths[1], paths[0]);
  assert.match(paths[1], /\/\d{13}_raport_kwartalny\.bin$/);
  assert.equal(sha256(readFileSync(paths[0])), files['raport kwartalny.bin'].sha256, 'the first copy is untouched');
});

test('ticked files go to the composer as attachments, each once, in ticking order', async () => {
  await closeNotifications();
  await click(app, '#send-encrypted-files-btn');
  let n = await waitForNotification(app, /^Nothing selected$/);
  assert.deepEqual([n.kind, n.message], ['info', 'Select at least one file.']);

  await click(app, `${item('umowa-najmu.pdf')} .encrypted-file-checkbox`);
  await click(app, `${item('raport kwartalny.bin')} .encrypted-file-checkbox`);
  // The second send comes while the composer is open over the panel (the toolbar is out of reach then).
  for (let i = 0; i < 2; i++) {
    await closeNotifications();
    if (i === 0) await click(app, '#send-encrypted-files-btn');
    else await app.script('window.app.sendSelectedEncryptedFilesToCompose()');
    n = await waitForNotification(app, /^Attachments added$/, 60000);
    assert.deepEqual([n.kind, n.message], ['success', en('Zaznaczone pliki dodano do nowej wiadomości.')]);
  }
  const attachments = await composeAttachments();
  assert.deepEqual(attachments, [
    { name: 'umowa-najmu.pdf', size: files['umowa-najmu.pdf'].bytes.length, type: 'application/pdf', fileName: 'umowa-najmu.pdf', fileType: 'application/pdf', sha256: files['umowa-najmu.pdf'].sha256 },
    { name: 'raport kwartalny.bin', size: 5 * 1024 * 1024, type: 'application/octet-stream', fileName: 'raport kwartalny.bin', fileType: 'application/octet-stream', sha256: files['raport kwartalny.bin'].sha256 },
  ]);
  // The composer opened over the panel; closing it empties its list.
  assert.equal(await app.script('return document.getElementById("compose-area").classList.contains("hidden")'), false);
  await click(app, '#close-compose');
  // The ticks stay, also across a reload of the list.
  await click(app, '#close-files-panel');
  assert.equal(await app.script('return document.getElementById("files-panel").classList.contains("hidden")'), true);
  await click(app, '#files-btn');
  await waitFor('the list again', async () => (await names()).length === 3);
  assert.deepEqual(await app.script('return [...document.querySelectorAll(".encrypted-file-checkbox:checked")].map((b) => b.dataset.encryptedSelectId).sort()'),
    [files['raport kwartalny.bin'].id, files['umowa-najmu.pdf'].id].sort());
});

test('delete: nothing on Cancel; on consent the file goes, from the selection as well', async () => {
  const target = `${item('raport kwartalny.bin')} [data-encrypted-delete-id]`;
  await closeNotifications();
  await click(app, target);
  await answerDialog(app, false);
  await sleep(500);
  assert.equal((await stored()).length, 3);
  assert.equal((await names()).length, 3);

  await click(app, target);
  await answerDialog(app, true);
  const n = await waitForNotification(app, /^File deleted$/);
  assert.deepEqual([n.kind, n.message], ['success', 'The file has been deleted from the container.']);
  assert.deepEqual((await stored()).map((r) => r.file_name).sort(), ['notatka.zzq', 'umowa-najmu.pdf']);
  assert.deepEqual((await names()).sort(), ['notatka.zzq', 'umowa-najmu.pdf']);
  assert.deepEqual(await app.script('return [...window.app.selectedEncryptedFileIds]'), [files['umowa-najmu.pdf'].id]);

  // A following send asks only for what is left, and adds nothing the composer already holds.
  await app.script('window.app.attachments = []');
  await closeNotifications();
  await click(app, '#send-encrypted-files-btn');
  await waitForNotification(app, /^Attachments added$/);
  assert.deepEqual((await composeAttachments()).map((a) => a.name), ['umowa-najmu.pdf']);
  await click(app, '#close-compose');
});

test('two ticked files sent from the composer arrive at aiosmtpd as attachments', async () => {
  await click(app, `${item('notatka.zzq')} .encrypted-file-checkbox`);
  await app.script('window.app.attachments = []');
  await closeNotifications();
  await click(app, '#send-encrypted-files-btn');
  await waitForNotification(app, /^Attachments added$/);
  assert.equal(await app.script('return document.getElementById("compose-area").classList.contains("hidden")'), false);
  await setField(app, 'to', 'jan.wisniewski@example.test');
  await setField(app, 'subject', 'Dokumenty z kontenera');
  await setField(app, 'body', 'W załączniku dwa pliki.');
  const before = smtp.received().length;
  await click(app, '#send-mail-btn');
  await waitFor('the mail at the SMTP server', () => smtp.received().length > before, 60000);
  const { bytes } = smtp.received().at(-1);
  for (const name of ['umowa-najmu.pdf', 'notatka.zzq']) {
    const part = bytes.split(/\r?\n--/).find((p) => p.includes(name) && /Content-Disposition:\s*attachment/i.test(p));
    assert.ok(part, `${name} is an attachment`);
    const [head, ...rest] = part.split(/\r?\n\r?\n/);
    // Every attachment goes base64, so even a short text file with LF line ends arrives byte for byte.
    assert.match(head, /Content-Transfer-Encoding:\s*base64/i, name);
    const decoded = Buffer.from(rest.join('').replace(/\s+/g, ''), 'base64');
    assert.equal(sha256(decoded), files[name].sha256, `${name}: ${head}`);
  }
});
