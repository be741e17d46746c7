// Writing mail in the real window against real servers: the signature loaded from a file, saved and
// placed in the composer; a mail with two attachments and the signature sent through aiosmtpd and filed in
// Dovecot's Sent folder; the signature deleted in the editor; a draft filed in Drafts; the address checks;
// a server that refuses the recipient; and the open folder fetched after a send, merged into what the user did
// meanwhile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import {
  click, pageReady, recordNotices, recordedNotices, reloadPage, setField, sleep, texts, waitFor, waitForNotification, waitForRecordedNotice,
  openAISettings, openComposeArea,
} from './page_support.js';
import {
  accountRecord, clickMail, folderMessages, ok, parseMessage, previewFrame, rawMessage, shownLines, startPeers, storeAccount, waitForFolder,
} from './mail_support.js';
import { rewriteForEnglish as en } from '../../frontend/js/i18n/english.js';

const ANNA = 'anna.kowalska@example.test';
// The stored signature's HTML as a plain-text mail carries it: its text, its picture left out.
const SIGNATURE_TEXT = 'Anna Kowalska\n\nDział sprzedaży';
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

let app;
let dir;
let peers;
let files;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-compose-'));
  peers = await startPeers(dir, ANNA, { refuseDomain: 'refused.test' });
  // The files a person would pick: a signature in HTML with an image beside it, two attachments.
  const picked = join(dir, 'picked files');
  mkdirSync(picked);
  files = {
    logo: join(picked, 'logo firma.png'),
    signature: join(picked, 'stopka.html'),
    wrongKind: join(picked, 'stopka.pdf'),
    report: join(picked, 'raport kwartalny.txt'),
    data: join(picked, 'dane.bin'),
  };
  writeFileSync(files.logo, PNG);
  writeFileSync(files.signature, `<p>Anna Kowalska</p>\n<p>Dział   sprzedaży</p>\n<img alt="logo" src="file://${encodeURI(files.logo)}">\n`);
  writeFileSync(files.wrongKind, '%PDF-1.4');
  writeFileSync(files.report, 'Q1: 120 000 zł\n'.repeat(96).slice(0, 1536));
  writeFileSync(files.data, randomBytes(200000));
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: peers.pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  await storeAccount(app, accountRecord('account-1', ANNA, peers.imap, peers.smtp));
  await reloadPage(app);
  assert.match(await app.script('return window.app.currentMailbox'), /^account-1-/);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [peers?.smtp, peers?.imap]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const composerOpen = () => app.script('return !document.getElementById("compose-area").classList.contains("hidden")');
const field = (id) => app.script('return document.getElementById(arguments[0]).value', id);

async function openComposer() {
  await openComposeArea(app);
  await waitFor('the composer', async () => (await composerOpen()) && (await app.script('return window.app.signatureMode')) === 'preview');
}

async function pick(inputId, paths) {
  await app.driver.findElement({ id: inputId }).sendKeys(paths.join('\n'));
}

// The page reads a signature's images only beside a file the user picked in this run. Its file input
// records the pick when the desktop's chooser answers; WebDriver fills the input without that chooser,
// so the pick is made once in the shell's own open dialog, as the user would in the chooser.
async function pickedInChooser(path) {
  await app.script(`window.__picked = undefined;
    window.velmora.dialog.open({ title: 'Stopka' }).then((p) => { window.__picked = p; }, (e) => { window.__picked = 'error: ' + e; });`);
  await waitFor('the open dialog', async () => (await app.invoke('plugin:test|respond_dialog', { accept: true, path })).value, 10000);
  assert.equal(await waitFor('the pick', () => app.script('return window.__picked')), path);
}

// Types into the body in "edit" mode, in front of the separator and signature already there.
async function typeBody(lines) {
  await click(app, '#signature-edit-mode-btn');
  const body = await app.driver.findElement({ id: 'body' });
  await body.click();
  let keys = app.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL);
  lines.forEach((line, i) => {
    if (i) keys = keys.sendKeys(Key.ENTER);
    if (line) keys = keys.sendKeys(line);
  });
  await keys.perform();
}

const received = () => peers.smtp.received();

// Clears the notification shown now, so that the next wait sees only what follows.
const clearNotice = () => app.script('for (const n of document.querySelectorAll(".notification")) n.remove()');

// The settings layer (AI settings and the signature) covers the toolbar while it is open.
const settingsOpen = () => app.script('return !document.getElementById("ai-settings-area").classList.contains("hidden")');
async function showSettings() {
  await openAISettings(app);
  await waitFor('the settings open', settingsOpen);
}
async function hideSettings() {
  await click(app, '#close-ai-settings');
  await waitFor('the settings closed', async () => !(await settingsOpen()));
}

// The lines a block of the page shows.
const shownText = async (selector) => shownLines(app, await app.script('return document.querySelector(arguments[0])?.innerHTML', selector));

// A port of this machine on which nothing listens.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Sends the open composer's mail and waits until it has arrived; resolves with the message received.
async function sendAndReceive() {
  const before = received().length;
  await clearNotice();
  await click(app, '#send-mail-btn');
  await waitFor('the mail at the server', () => received().length > before, 60000);
  await waitForNotification(app, /sent|wysłany/, 60000);
  assert.equal(received().length, before + 1);
  return received()[before];
}

test('the signature: a file of the wrong kind is refused, an HTML file fills the editor, saving stores it', async () => {
  await showSettings();
  await waitFor('the empty preview', async () => (await app.text('#signature-preview')) === en('Podgląd stopki pojawi się tutaj...'));

  await pick('signature-file-input', [files.wrongKind]);
  let n = await waitForNotification(app, /\.txt/);
  assert.deepEqual([n.kind, n.title, n.message], ['error', en('Błąd'), en('Wybierz plik .txt lub .html')]);
  assert.equal(await field('signature-text'), '');

  await pickedInChooser(files.signature);
  await pick('signature-file-input', [files.signature]);
  await waitFor('the loaded text', async () => (await field('signature-text')).includes('Anna Kowalska'));
  await waitFor('the preview', async () => /Anna Kowalska/.test(await app.text('#signature-preview')));
  assert.equal(await app.text('#signature-preview .signature-preview-header'), en('Podgląd stopki:'));
  assert.equal((await ok(app, 'get_config_from_db', { key: 'email_signature' })), null, 'nothing saved before the user saves');

  await click(app, '#save-signature-btn');
  n = await waitForNotification(app, /Signature saved/);
  assert.deepEqual([n.kind, n.message], ['success', en('Stopka została zapisana pomyślnie!')]);
  // The picture beside the picked file is in the text as data: it needs no pick after a restart.
  const stored = await ok(app, 'get_config_from_db', { key: 'email_signature' });
  assert.equal(stored.value, `<p>Anna Kowalska</p>\n<p>Dział   sprzedaży</p>\n<img alt="logo" src="data:image/png;base64,${PNG.toString('base64')}">`);
  assert.match(stored.id, /^signature_\d+$/);
  await app.screenshot('signature-settings.png');

  // Saving again keeps the row's id.
  await click(app, '#save-signature-btn');
  await waitForNotification(app, /Signature saved/);
  assert.equal((await ok(app, 'get_config_from_db', { key: 'email_signature' })).id, stored.id);
  await hideSettings();
});

test('the signature\'s picture survives a restart: the composer shows the image, not the placeholder', async () => {
  await app.restart();
  await pageReady(app);
  await openComposer();
  const logoUri = `data:image/png;base64,${PNG.toString('base64')}`;
  assert.equal(await app.script('return window.app.composeSignatureText'), `<p>Anna Kowalska</p>\n<p>Dział   sprzedaży</p>\n<img alt="logo" src="${logoUri}">`);
  assert.equal(await app.script('return document.querySelector("#compose-signature-preview .compose-signature-preview-signature img")?.getAttribute("src")'), logoUri);
  await app.screenshot('signature-after-restart.png');
  await click(app, '#close-compose');
  await waitFor('the composer closed', async () => !(await composerOpen()));
});

test('a signature that cannot be read is passed over, and never overwritten by the empty field the failure leaves', async () => {
  const stored = await ok(app, 'get_config_from_db', { key: 'email_signature' });
  // The store cannot be opened: the back end's current user is a database that is a folder.
  const user = await ok(app, 'get_current_user_id', {});
  mkdirSync(join(app.home.XDG_CONFIG_HOME, 'velmora', 'velmora_unreadable_store.db'));
  await ok(app, 'set_current_user_id', { userId: 'unreadable_store' });
  try {
    // The panel as it opens fresh, its field empty.
    await app.script('document.getElementById("signature-text").value = ""');
    await recordNotices(app);
    await showSettings();
    // Passed over as the panel loads (it has, once it is shown): no notice of its own.
    assert.deepEqual(await recordedNotices(app), []);
    assert.equal(await field('signature-text'), '');
  } finally {
    await ok(app, 'set_current_user_id', { userId: user });
    rmSync(join(app.home.XDG_CONFIG_HOME, 'velmora', 'velmora_unreadable_store.db'), { recursive: true });
  }
  // The store is back; saving the empty field now would replace the signature with nothing.
  await clearNotice();
  await click(app, '#save-signature-btn');
  const n = await waitForNotification(app, /signature/);
  assert.equal(n.kind, 'error');
  assert.equal(n.message, en('Nie udało się zapisać stopki: zapisana stopka nie została wczytana, więc nie zostanie nadpisana. Wczytaj ją ponownie albo wpisz nową.'));
  assert.deepEqual(await ok(app, 'get_config_from_db', { key: 'email_signature' }), stored);
  // Once it loads again (the settings closed and opened again), saving works as before.
  await hideSettings();
  await showSettings();
  await waitFor('the signature back in the field', async () => (await field('signature-text')) === stored.value);
  await hideSettings();
});

test('a mail with two attachments and the signature: what aiosmtpd receives and the copy in Sent', async () => {
  await clearNotice();
  await openComposer();
  const signature = await app.script('return window.app.composeSignatureText');
  const logoUri = `data:image/png;base64,${PNG.toString('base64')}`;
  assert.equal(signature, `<p>Anna Kowalska</p>\n<p>Dział   sprzedaży</p>\n<img alt="logo" src="${logoUri}">`);
  assert.equal(await field('body'), '', 'in "preview" mode the field holds only the body');
  assert.equal(await app.script('return document.querySelectorAll("#compose-signature-preview .compose-signature-preview-divider").length'), 1);
  assert.match(await app.text('#compose-signature-preview .compose-signature-preview-signature'), /Anna Kowalska/);
  // The signature shows as sanitised markup, its image inlined.
  assert.equal(await app.script('return document.querySelector("#compose-signature-preview .compose-signature-preview-signature img")?.getAttribute("src")'), logoUri);

  await setField(app, 'to', 'piotr.nowak@example.test');
  await setField(app, 'cc', 'ewa@example.test');
  await setField(app, 'subject', 'Raport kwartalny – wyniki');
  await typeBody(['Dzień dobry,', 'w załączeniu raport.', '']);
  assert.equal(await field('body'), `Dzień dobry,\nw załączeniu raport.\n\n\n--\n${signature}`);
  await click(app, '#signature-preview-mode-btn');
  assert.equal(await field('body'), 'Dzień dobry,\nw załączeniu raport.\n');
  assert.match(await app.text('#compose-signature-preview .compose-signature-preview-body'), /Dzień dobry,w załączeniu raport\./);

  // Two files at once, then one of them again: it is listed once.
  await pick('attachment-input', [files.report, files.data]);
  await waitFor('two attachments', async () => (await texts(app, '#attachments-list .attachment-name')).length === 2);
  await pick('attachment-input', [files.report]);
  await sleep(300);
  assert.deepEqual(await texts(app, '#attachments-list .attachment-name'), ['raport kwartalny.txt', 'dane.bin']);
  assert.deepEqual(await texts(app, '#attachments-list .attachment-size'), ['1.5 KB', '195.3 KB']);
  // Removed and chosen again, it comes back at the end.
  await click(app, '#attachments-list .attachment-item:first-child .attachment-remove');
  assert.deepEqual(await texts(app, '#attachments-list .attachment-name'), ['dane.bin']);
  await pick('attachment-input', [files.report]);
  await waitFor('the attachment back', async () => (await texts(app, '#attachments-list .attachment-name')).length === 2);
  assert.deepEqual(await texts(app, '#attachments-list .attachment-name'), ['dane.bin', 'raport kwartalny.txt']);
  await app.screenshot('compose-with-attachments.png');

  const { envelope, bytes } = await sendAndReceive();
  const n = await waitForNotification(app, /sent|wysłany/);
  assert.deepEqual([n.kind, n.title, n.message], ['success', en('Mail wysłany'), en('Mail został wysłany pomyślnie!')]);
  assert.equal(envelope.mail_from, ANNA);
  assert.deepEqual(envelope.rcpt_tos, ['piotr.nowak@example.test', 'ewa@example.test']);
  assert.equal(envelope.authenticated, true);

  const mail = parseMessage(bytes);
  assert.match(mail.header('from'), new RegExp(ANNA.replace(/\./g, '\\.')));
  assert.match(mail.header('to'), /piotr\.nowak@example\.test/);
  assert.match(mail.header('cc'), /ewa@example\.test/);
  const { decodeHeader } = await import('./mail_support.js');
  assert.equal(decodeHeader(mail.header('subject')), 'Raport kwartalny – wyniki');
  assert.equal(mail.type, 'multipart/mixed');
  assert.equal(mail.parts.length, 3);
  const [text, ...attached] = mail.parts;
  // The HTML signature goes out as its text: no markup, no picture data.
  assert.equal(text.type, 'text/plain');
  assert.equal(text.text().replace(/\r\n/g, '\n'), `Dzień dobry,\nw załączeniu raport.\n\n\n--\n${SIGNATURE_TEXT}`);
  assert.deepEqual(attached.map((p) => p.filename()), ['dane.bin', 'raport kwartalny.txt']);
  const { readFileSync } = await import('node:fs');
  assert.ok(attached[0].bytes().equals(readFileSync(files.data)), 'dane.bin arrives byte for byte');
  assert.ok(attached[1].bytes().equals(readFileSync(files.report)), 'the report arrives byte for byte');
  assert.equal(attached[1].type, 'text/plain');

  // The composer closed and was reset.
  assert.equal(await composerOpen(), false);
  assert.deepEqual([await field('to'), await field('cc'), await field('subject'), await field('body')], ['', '', '', '']);
  assert.equal(await app.script('return window.app.attachments.length'), 0);

  // The server's Sent folder gets the copy, with the body and the signature.
  const sent = await waitForFolder(waitFor, peers.imap, 'INBOX.Sent', (l) => l.some((m) => m.subject === 'Raport kwartalny – wyniki'));
  const copy = parseMessage(sent.find((m) => m.subject === 'Raport kwartalny – wyniki').text);
  assert.match(copy.header('to'), /piotr\.nowak@example\.test/);
  assert.equal(copy.text().replace(/\r\n/g, '\n').trimEnd(), `Dzień dobry,\nw załączeniu raport.\n\n\n--\n${SIGNATURE_TEXT}`);
});

test('the signature deleted in the editor is not sent; one left in place is, after the body as typed', async () => {
  const cases = [
    // [what, the field as the user leaves it in "edit" mode, sent]
    ['signature text deleted, separator kept', 'Krótka wiadomość\n\n--\n', 'Krótka wiadomość'],
    ['separator and signature deleted', 'Tylko treść', 'Tylko treść'],
    ['signature edited', 'Cześć\n\n--\nAnna (urlop do 10.03)', 'Cześć\n\n--\nAnna (urlop do 10.03)'],
  ];
  for (const [what, typed, sent] of cases) {
    await openComposer();
    await setField(app, 'to', 'piotr.nowak@example.test');
    await setField(app, 'subject', what);
    await click(app, '#signature-edit-mode-btn');
    // The user's own edit of the field.
    await setField(app, 'body', typed);
    const text = parseMessage((await sendAndReceive()).bytes).text().replace(/\r\n/g, '\n');
    assert.equal(text.trimEnd(), sent, what);
  }
  // Removed for that mail only: the next one carries the stored signature again.
  await openComposer();
  assert.match(await app.script('return window.app.composeSignatureText'), /Anna Kowalska/);
  await click(app, '#close-compose');
});

test('an HTML signature goes out as its text: its line breaks and link kept, no markup and no picture', async () => {
  const stored = await ok(app, 'get_config_from_db', { key: 'email_signature' });
  const picture = `data:image/png;base64,${PNG.toString('base64')}`;
  const html = `Anna Kowalska<br><b>Dział sprzedaży</b><br><a href="https://firma.test">firma.test</a><br><img src="${picture}" alt="logo">`;
  await ok(app, 'save_config_to_db', { config: { ...stored, value: html } });
  try {
    await openComposer();
    assert.equal(await app.script('return document.querySelector("#compose-signature-preview .compose-signature-preview-signature img")?.getAttribute("src")'), picture);
    await setField(app, 'to', 'piotr.nowak@example.test');
    await setField(app, 'subject', 'Stopka HTML');
    await typeBody(['Dzień dobry!']);
    await click(app, '#signature-preview-mode-btn');
    const mail = parseMessage((await sendAndReceive()).bytes);
    assert.equal(mail.type, 'text/plain');
    assert.equal(mail.text().replace(/\r\n/g, '\n').trimEnd(),
      'Dzień dobry!\n\n--\nAnna Kowalska\nDział sprzedaży\nfirma.test <https://firma.test>');
  } finally {
    await ok(app, 'save_config_to_db', { config: stored });
  }
});

test('a plain-text signature is text: its address in angle brackets shown in the settings and the composer, and sent', async () => {
  const stored = await ok(app, 'get_config_from_db', { key: 'email_signature' });
  const PLAIN = 'Anna Nowak <anna@example.pl>';
  const file = join(dir, 'picked files', 'stopka.txt');
  writeFileSync(file, `${PLAIN}\nDział <sprzedaż> & marketing\n`);
  try {
    await showSettings();
    await pick('signature-file-input', [file]);
    await waitFor('the text file\'s preview', async () => (await shownText('#signature-preview .signature-preview-content')) === `${PLAIN}\nDział <sprzedaż> & marketing`);
    await setField(app, 'signature-text', PLAIN);
    await waitFor('the typed signature\'s preview', async () => (await shownText('#signature-preview .signature-preview-content')) === PLAIN);
    await app.screenshot('signature-plain-settings.png');
    await clearNotice();
    await click(app, '#save-signature-btn');
    await waitForNotification(app, /Signature saved/);
    await hideSettings();

    await openComposer();
    assert.equal(await shownText('#compose-signature-preview .compose-signature-preview-signature'), PLAIN);
    await setField(app, 'to', 'piotr.nowak@example.test');
    await setField(app, 'subject', 'Stopka tekstowa');
    await typeBody(['Dzień dobry!']);
    await click(app, '#signature-preview-mode-btn');
    await app.screenshot('signature-plain-compose.png');
    const mail = parseMessage((await sendAndReceive()).bytes);
    assert.equal(mail.type, 'text/plain');
    assert.equal(mail.text().replace(/\r\n/g, '\n').trimEnd(), `Dzień dobry!\n\n--\n${PLAIN}`);
  } finally {
    await ok(app, 'save_config_to_db', { config: stored });
  }
});

test('HTML as the text of a plain-text mail', async () => {
  const cases = [
    // [HTML, text]
    ['Line one<br>line two<br><br>after a blank line', 'Line one\nline two\n\nafter a blank line'],
    ['<p>First</p>\n<p>Second   paragraph</p>', 'First\n\nSecond paragraph'],
    ['<div>a</div><br><div>b</div><div>c<br></div><div>d</div>', 'a\n\nb\nc\nd'],
    ['<b>Bold</b> and <i>italic</i>,\n  on one line', 'Bold and italic, on one line'],
    ['<ul><li>x</li><li>y</li></ul><ol><li>one</li><li>two</li></ol>', '- x\n- y\n\n1. one\n2. two'],
    ['<a href="https://a.test/x">site</a>, <a href="mailto:j@a.test">j@a.test</a>, <a href="https://a.test">https://a.test/</a>, <a href="#top">top</a>',
      'site <https://a.test/x>, j@a.test, https://a.test/, top'],
    ['<img src="data:image/png;base64,iVBORw0KGgo=" alt="logo">Text<svg><text>no</text></svg>', 'Text'],
    ['<style>p { color: red }</style><script>alert(1)</script><p>Visible</p>', 'Visible'],
    ['<pre>  keep\n    indent</pre>', '  keep\n    indent'],
    ['a&nbsp;&nbsp;b &amp; &lt;c&gt; &quot;q&quot;', 'a  b & <c> "q"'],
    ['<table><tr><td>key</td><td>value</td></tr><tr><th>k2</th><th>v2</th></tr></table>', 'key value\nk2 v2'],
    ['above<hr>below', 'above\n----------\nbelow'],
    ['', ''],
  ];
  const got = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    import('/js/compose/plain_text.js').then((m) => done(arguments[0].map((html) => m.htmlToPlainText(html))), (e) => done(String(e)));`,
  cases.map(([html]) => html));
  assert.deepEqual(got.map((text, i) => [cases[i][0], text]), cases);
});

// The body reached as a person reaches it, by keyboard (from To, Tab to Edit, Enter, Shift+Tab back into
// the body) or by the mouse (Edit, then a click on the body's first line): what is typed there goes out
// first, every line break kept, above the quote of a reply or a forward and above the signature.
test('what is typed where the body is entered goes out there with its line breaks: a new mail, a reply, a forward, by keyboard and by mouse', async () => {
  peers.imap.deliver('INBOX', rawMessage({ from: 'Jan Kowalski <jan@firma.test>', to: ANNA, subject: 'Termin spotkania', body: 'Czy czwartek pasuje?', id: 'caret-1' }));
  await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox', accountEmail: ANNA });
  const [original] = (await ok(app, 'get_mails_from_db', { mailboxType: 'inbox', accountEmail: ANNA, limit: 500 }))
    .filter((m) => m.subject === 'Termin spotkania');
  assert.ok(original, 'the mail to answer is stored');
  await click(app, '.mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the mail listed', () => app.script('return Boolean(document.querySelector(arguments[0]))', `#mail-list .mail-item[data-mail-id="${original.id}"]`));

  const typed = ['Dziękuję, przyjęte.', '', 'Marta'];
  const composerReady = () => app.script(`const a = document.getElementById('compose-area');
    return !a.classList.contains('hidden') && a.getAttribute('aria-busy') !== 'true' && window.app.signatureMode === 'preview'`);
  const open = {
    async new() {
      await openComposer();
      await setField(app, 'to', 'piotr.nowak@example.test');
      await setField(app, 'subject', 'Nowa wiadomość');
      return '--\n';
    },
    async reply() {
      await clickMail(app, original.id);
      await click(app, '#reply-mail-btn');
      await waitFor('the reply', async () => (await composerReady()) && (await field('to')) === 'jan@firma.test');
      return '--- Oryginalna wiadomość ---\n';
    },
    async forward() {
      await clickMail(app, original.id);
      await click(app, '#forward-mail-btn');
      await setField(app, 'forward-to-input', 'ewa@example.test');
      await click(app, '#forward-confirm-btn');
      await waitFor('the forward', async () => (await composerReady()) && (await field('to')) === 'ewa@example.test');
      return '---------- Forwarded message ----------\n';
    },
  };
  const focusedId = () => app.script('return document.activeElement?.id || ""');
  const reach = {
    async keyboard() {
      await waitFor('the focus in To', async () => (await focusedId()) === 'to');
      for (let i = 0; i < 6 && (await focusedId()) !== 'signature-edit-mode-btn'; i++) await app.driver.actions().sendKeys(Key.TAB).perform();
      assert.equal(await focusedId(), 'signature-edit-mode-btn');
      await app.driver.actions().sendKeys(Key.ENTER).perform();
      await waitFor('"edit" mode', async () => (await app.script('return window.app.signatureMode')) === 'edit');
      await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      await waitFor('the focus in the body', async () => (await focusedId()) === 'body');
    },
    async mouse() {
      await click(app, '#signature-edit-mode-btn');
      const body = await app.driver.findElement({ id: 'body' });
      const { width, height } = await body.getRect();
      await app.driver.actions().move({ origin: body, x: Math.round(24 - width / 2), y: Math.round(14 - height / 2) }).click().perform();
      await waitFor('the focus in the body', async () => (await focusedId()) === 'body');
    },
  };
  for (const kind of ['new', 'reply', 'forward']) {
    for (const by of ['keyboard', 'mouse']) {
      const next = await open[kind]();
      await reach[by]();
      let keys = app.driver.actions();
      typed.forEach((line, i) => {
        if (i) keys = keys.sendKeys(Key.ENTER);
        if (line) keys = keys.sendKeys(line);
      });
      await keys.perform();
      await app.screenshot(`compose-typed-${kind}-${by}.png`);
      const text = parseMessage((await sendAndReceive()).bytes).text().replace(/\r\n/g, '\n').trimEnd();
      assert.ok(text.startsWith(`${typed.join('\n')}\n\n${next}`), `${kind} by ${by}: ${JSON.stringify(text)}`);
      assert.ok(text.endsWith(`\n\n--\n${SIGNATURE_TEXT}`), `${kind} by ${by}: ${JSON.stringify(text)}`);
    }
  }
});

test('a draft is filed in the server\'s Drafts with the signature; the composer keeps it', async () => {
  await openComposer();
  await setField(app, 'to', 'piotr.nowak@example.test');
  await clearNotice();
  await click(app, '#save-draft');
  let n = await waitForNotification(app, /Subject:/);
  assert.deepEqual([n.kind, n.message], ['error', 'The "Subject:" field is required to save a draft']);

  await setField(app, 'subject', 'Szkic oferty');
  await typeBody(['Wstępna oferta w załączeniu.']);
  await click(app, '#signature-preview-mode-btn');
  await clearNotice();
  await click(app, '#save-draft');
  n = await waitForNotification(app, /Draft saved/, 60000);
  assert.deepEqual([n.kind, n.message], ['success', en('Szkic został zapisany pomyślnie do skrzynki Szkice!')]);
  const drafts = folderMessages(peers.imap, 'INBOX.Drafts');
  assert.equal(drafts.length, 1);
  const draft = parseMessage(drafts[0].text);
  assert.equal(drafts[0].subject, 'Szkic oferty');
  assert.match(draft.header('to'), /piotr\.nowak@example\.test/);
  assert.match(draft.header('from'), /anna\.kowalska@example\.test/);
  assert.equal(draft.text().replace(/\r\n/g, '\n').trimEnd(), `Wstępna oferta w załączeniu.\n\n--\n${SIGNATURE_TEXT}`);
  assert.equal(await composerOpen(), true);
  assert.equal(await field('subject'), 'Szkic oferty');
  await app.screenshot('compose-draft-saved.png');
  await click(app, '#close-compose');
});

// With the Sent mailbox open: the mail sent is listed there once, read, and the server's copy is read too.
test('a sent mail is one read row in Sent, and read on the server', async () => {
  await click(app, '.mailbox-item[data-mailbox-id="account-1-sent"]');
  await waitFor('the Sent mailbox open', async () => (await app.script('return window.app.currentMailbox')) === 'account-1-sent');
  await openComposer();
  await setField(app, 'to', 'piotr.nowak@example.test');
  await setField(app, 'subject', 'Wysłany raz');
  await typeBody(['Jedna kopia.']);
  await click(app, '#signature-preview-mode-btn');
  await sendAndReceive();

  // The copy on the server is read, and the store's one row for the mail is the copy's.
  const copy = await waitForFolder(waitFor, peers.imap, 'INBOX.Sent', (l) => l.some((m) => m.subject === 'Wysłany raz'));
  assert.match(copy.find((m) => m.subject === 'Wysłany raz').flags, /S/);
  const rows = () => ok(app, 'get_mails_from_db', { mailboxType: 'sent', accountEmail: ANNA, limit: 500 })
    .then((l) => l.filter((m) => m.subject === 'Wysłany raz'));
  await waitFor('the copy\'s row in place of the local one', async () => {
    const now = await rows();
    return now.length === 1 && !now[0].id.includes('-sent-local-');
  }, 40000);

  // What the user sees of Sent, opened again: one row, not unread, and no unread mail counted.
  await click(app, '.mailbox-item[data-mailbox-id="account-1-inbox"]');
  await click(app, '.mailbox-item[data-mailbox-id="account-1-sent"]');
  const id = (await rows())[0].id;
  await waitFor('the list of Sent', () => app.script('return window.app.currentMailbox === "account-1-sent" && Boolean(document.querySelector(arguments[0]))',
    `#mail-list .mail-item[data-mail-id="${id}"]`));
  const shown = await app.script(`return [...document.querySelectorAll('#mail-list .mail-item')]
    .filter((e) => e.querySelector('.mail-subject-text').textContent === arguments[0]).map((e) => [e.dataset.mailId, e.classList.contains('unread')])`,
  'Wysłany raz');
  assert.deepEqual(shown, [[id, false]]);
  const counter = await app.text('#mailbox-list .mailbox-item[data-mailbox-id="account-1-sent"] .mailbox-count');
  assert.match(counter, /^0\//);
  await app.screenshot('compose-sent-once.png');
});

test('a sent mail\'s local copy shows what was typed, its lines and markup characters, in the preview and in a forward', async () => {
  // With the IMAP server out of reach the mail still goes out, but no copy is filed: Sent keeps the
  // local copy, which holds the text typed and nothing else.
  const account = accountRecord('account-1', ANNA, peers.imap, peers.smtp);
  await storeAccount(app, { ...account, port: await closedPort() }, { mailboxes: false });
  const typed = ['Jan <jan@example.test> napisał:', '> if a<b then', '> print "a & b"'].join('\n');
  try {
    await click(app, '.mailbox-item[data-mailbox-id="account-1-sent"]');
    await openComposer();
    await setField(app, 'to', 'jan@example.test');
    await setField(app, 'subject', 'Warunek w kodzie');
    await typeBody(typed.split('\n'));
    await click(app, '#signature-preview-mode-btn');
    await sendAndReceive();
    const [local] = (await ok(app, 'get_mails_from_db', { mailboxType: 'sent', accountEmail: ANNA, limit: 500 }))
      .filter((m) => m.subject === 'Warunek w kodzie');
    assert.match(local.id, /-sent-local-\d+$/);
    await waitFor('the local copy listed', () => app.script('return Boolean(document.querySelector(arguments[0]))', `#mail-list .mail-item[data-mail-id="${local.id}"]`));
    await clickMail(app, local.id);
    const frame = await waitFor('its body', async () => {
      const f = await previewFrame(app);
      return f && f.mailId === local.id && f.srcdoc.includes('napisał') ? f : null;
    });
    assert.equal(await shownLines(app, frame.srcdoc), `${typed}\n\n--\n${SIGNATURE_TEXT}`);
    await app.screenshot('compose-local-copy.png');

    await click(app, '#forward-mail-btn');
    await setField(app, 'forward-to-input', 'ewa@example.test');
    await clearNotice();
    await click(app, '#forward-confirm-btn');
    await waitForNotification(app, /Forward form has been filled/);
    assert.ok((await field('body')).endsWith(`\n\n${typed}\n\n--\n${SIGNATURE_TEXT}`), await field('body'));
    await click(app, '#close-compose');
  } finally {
    await storeAccount(app, account, { mailboxes: false });
  }
});

test('addresses are checked before anything is sent; an empty Cc of commas is no error', async () => {
  await openComposer();
  await setField(app, 'subject', 'Adresy');
  const before = received().length;
  await setField(app, 'to', 'piotr.nowak@example.test; ewa@example');
  await clearNotice();
  await click(app, '#send-mail-btn');
  let n = await waitForNotification(app, /"To" field/);
  assert.deepEqual([n.kind, n.title, n.message], ['error', en('Błąd wysyłania'), 'Invalid address in the "To" field: ewa@example']);
  await setField(app, 'to', 'piotr.nowak@example.test');
  await setField(app, 'cc', 'Ewa Nowak <ewa@example.test>');
  await click(app, '#send-mail-btn');
  n = await waitForNotification(app, /"Cc" field/);
  assert.equal(n.message, 'Invalid address in the "Cc" field: Ewa Nowak <ewa@example.test>');
  assert.equal(received().length, before);
  assert.equal(await app.script('return document.getElementById("send-mail-btn").disabled'), false);

  await setField(app, 'cc', ', ; ');
  assert.deepEqual((await sendAndReceive()).envelope.rcpt_tos, ['piotr.nowak@example.test']);
});

test('a server that refuses the recipient: its words are shown and the form keeps everything', async () => {
  await openComposer();
  await setField(app, 'to', 'nikt@refused.test');
  await setField(app, 'cc', 'ewa@example.test');
  await setField(app, 'subject', 'Do odrzucenia');
  await typeBody(['Treść, która zostaje.']);
  await pick('attachment-input', [files.report]);
  await waitFor('the attachment', async () => (await texts(app, '#attachments-list .attachment-name')).length === 1);
  const before = received().length;
  await clearNotice();
  await click(app, '#send-mail-btn');
  const n = await waitForNotification(app, /sending the mail/, 60000);
  assert.equal(n.kind, 'error');
  assert.equal(n.title, en('Błąd wysyłania'));
  assert.ok(n.message.startsWith(en('Błąd wysyłania maila: ')), n.message);
  assert.match(n.message, /; server: 550 5\.1\.1 <nikt@refused\.test>: Recipient address rejected: User unknown$/);
  assert.equal(received().length, before);
  assert.equal(await composerOpen(), true);
  assert.deepEqual([await field('to'), await field('cc'), await field('subject')], ['nikt@refused.test', 'ewa@example.test', 'Do odrzucenia']);
  assert.match(await field('body'), /^Treść, która zostaje\./);
  assert.match(await app.script('return window.app.composeSignatureText'), /Anna Kowalska/, 'the signature stays with it');
  assert.deepEqual(await texts(app, '#attachments-list .attachment-name'), ['raport kwartalny.txt']);
  assert.equal(await app.script('return document.getElementById("send-mail-btn").disabled'), false);
  await app.screenshot('compose-refused.png');
  await click(app, '#close-compose');
});

// The fetch of the open mailbox after a send merges into the store; meanwhile the user goes on. The
// server's answer is held (the real command has run) until the user has read one mail and trashed
// another. The folder is one no background watcher watches (disabled), so that only the merge stores
// the mail that arrived on the server.
test('after a send, the folder fetched from the server keeps what the user did meanwhile; a new mail is stored', async () => {
  const folder = 'INBOX.Zlecenia';
  const box = 'account-1-zlecenia';
  peers.imap.createFolder(folder);
  const now = new Date().toISOString();
  await ok(app, 'save_mailbox_to_db', { mailbox: { id: box, name: folder, mailbox_type: 'inbox', account_id: 'account-1', enabled: false, created_at: now, updated_at: now } });
  const storedOf = async (subject) => (await ok(app, 'get_mails_from_db', { mailboxType: 'inbox', accountEmail: ANNA, limit: 500 }))
    .filter((m) => m.subject === subject).map((m) => ({ id: m.id, unread: m.unread }));
  const mail = (subject, i) => rawMessage({ from: 'Jan Kowalski <jan@firma.test>', to: ANNA, subject, body: `Treść: ${subject}`, id: `merge-${i}`,
    date: `Mon, 0${i + 1} Apr 2024 10:00:00 +0000` });
  peers.imap.deliver(folder, mail('Do przeczytania', 0));
  peers.imap.deliver(folder, mail('Do kosza', 1));
  await ok(app, 'bidirectional_sync_mails', { mailboxId: box, accountEmail: ANNA });
  const [[{ id: readId }], [{ id: trashedId }]] = [await storedOf('Do przeczytania'), await storedOf('Do kosza')];
  // Arrived since: the server has it, the store not yet.
  peers.imap.deliver(folder, mail('Nowa na serwerze', 2));

  await reloadPage(app);
  await click(app, `.mailbox-item[data-mailbox-id="${box}"]`);
  const row = (id) => `#mail-list .mail-item[data-mail-id="${id}"]`;
  const drawn = (id) => app.script('return Boolean(document.querySelector(arguments[0]))', row(id));
  await waitFor('the folder\'s list', async () => (await drawn(readId)) && (await drawn(trashedId)));
  await app.script(`const agent = window.app.mailAgent;
    window.__agent = { fetchImapMails: agent.fetchImapMails, fetchMailsFromServer: agent.fetchMailsFromServer };
    window.__merged = false;
    agent.fetchImapMails = async (mailbox, ...rest) => {
      const got = await window.__agent.fetchImapMails.call(agent, mailbox, ...rest);
      if (mailbox.id !== arguments[0]) return got;
      window.__fetched = got.map((m) => [m.subject, m.unread]);
      await new Promise((resolve) => { window.__releaseFetch = resolve; });
      return got;
    };
    agent.fetchMailsFromServer = async (mailbox, ...rest) => {
      const done = await window.__agent.fetchMailsFromServer.call(agent, mailbox, ...rest);
      if (mailbox.id === arguments[0]) window.__merged = true;
      return done;
    };`, box);
  try {
    await openComposer();
    await setField(app, 'to', 'piotr.nowak@example.test');
    await setField(app, 'subject', 'W trakcie pobierania');
    await typeBody(['Krótko.']);
    await click(app, '#signature-preview-mode-btn');
    await sendAndReceive();
    const fetched = await waitFor('the folder fetched, its merge held', () => app.script('return typeof window.__releaseFetch === "function" && window.__fetched'), 60000);
    assert.deepEqual(fetched.sort(), [['Do kosza', true], ['Do przeczytania', true], ['Nowa na serwerze', true]]);

    // Meanwhile: one mail read, another moved to the trash.
    await clickMail(app, readId);
    await waitFor('read in the store', async () => (await storedOf('Do przeczytania'))[0]?.unread === false);
    await clickMail(app, trashedId);
    await waitFor('the mail to trash open', () => app.script('return window.app.currentMail?.id === arguments[0] && Boolean(document.getElementById("trash-mail-btn"))', trashedId));
    await recordNotices(app);
    await click(app, '#trash-mail-btn');
    await waitForRecordedNotice(app, /^Mail moved$/);
    assert.deepEqual(await storedOf('Do kosza'), []);
    assert.deepEqual(await storedOf('Nowa na serwerze'), [], 'not stored before the merge');

    await app.script('window.__releaseFetch()');
    await waitFor('the merge', () => app.script('return window.__merged'), 60000);
    assert.deepEqual(await storedOf('Do przeczytania'), [{ id: readId, unread: false }], 'read stays read');
    assert.deepEqual(await storedOf('Do kosza'), [], 'the trashed mail does not come back');
    assert.equal(await ok(app, 'get_mail_by_id_from_db', { mailId: trashedId }), null);
    assert.ok((await ok(app, 'get_mails_from_db', { mailboxType: 'trash', accountEmail: ANNA, limit: 500 })).some((m) => m.subject === 'Do kosza'));
    const [fresh] = await storedOf('Nowa na serwerze');
    assert.equal(fresh?.unread, true, 'the new mail is stored, unread as on the server');

    // The list, read again after the merge, shows the same.
    await waitFor('the new mail listed', () => drawn(fresh.id));
    assert.equal(await drawn(trashedId), false);
    assert.equal(await app.script('return document.querySelector(arguments[0]).classList.contains("unread")', row(readId)), false);
    await app.screenshot('compose-merge-after-send.png');
  } finally {
    await app.script('Object.assign(window.app.mailAgent, window.__agent); window.__releaseFetch?.();');
  }
});
