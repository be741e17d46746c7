// A mail whose text cannot be fetched when it is opened, in the real window against a real Dovecot behind
// a fault proxy: the preview says that the text could not be fetched and why, in the page's language,
// instead of showing an empty mail, and a second try brings the text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { Dovecot } from './peers/dovecot.js';
import { ImapFaultProxy } from './peers/imap_fault_proxy.js';
import { click, pageReady, reloadPage, setField, waitFor, waitForNotification, windowSize } from './page_support.js';
import { clickMail, message, seedAccount } from './mail_support.js';
import { translations } from '../../frontend/js/i18n/dictionaries.js';

const USER = 'ewa@example.test';
const PASSWORD = 'Sekret-2024!';
const SUBJECT = 'Raport kwartalny';
const TEXT = 'Wyniki za pierwszy kwartał są gotowe.';
// The body fetch of a mail opened unread, and of one opened again once read.
const BODY_FETCH = /^UID FETCH \d+ (RFC822|BODY\.PEEK\[\])$/;

let app;
let dir;
let imap;
let proxy;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-body-fetch-'));
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  mkdirSync(join(dir, 'imap'));
  chmodSync(join(dir, 'imap'), 0o755);
  imap = await Dovecot.start(join(dir, 'imap'), pki, { user: USER, password: PASSWORD });
  proxy = await ImapFaultProxy.start(pki, imap.port);
  imap.deliver('INBOX', message({ to: USER, subject: SUBJECT, text: TEXT }));

  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await windowSize(app, 1280, 800);
  await pageReady(app);
  await seedAccount(app, { userId: 'ewa_example_test', email: USER, server: '127.0.0.1', port: proxy.port, password: PASSWORD });
  await reloadPage(app);
  await click(app, '#perfect-sync-btn');
  await waitForNotification(app, /^Synchronized \d+ mailbox/, 120000);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the synchronised inbox', async () => (await app.script('return window.app.mails.length')) === 1);
});

after(async () => {
  if (app) await app.stop();
  if (proxy) await proxy.stop();
  if (imap) await imap.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// What the preview's body shows: the failure's title, its reason and its button, or the mail's frame.
const shownBody = () => app.script(`const b = document.getElementById('mail-preview-body');
  const f = b && b.querySelector('.mail-body-failed');
  const frame = b && b.querySelector('iframe');
  return {
    title: f ? f.querySelector('.mail-body-failed-title').textContent : null,
    reason: f ? f.querySelector('.mail-body-failed-reason').textContent : null,
    button: f ? f.querySelector('#mail-content-retry-btn').textContent : null,
    frame: frame ? frame.srcdoc : null,
  };`);

test('a cut body fetch is said with its reason in both languages, and a second try shows the text', async () => {
  const id = await app.script('return window.app.mails[0].id');
  proxy.arm('kill', BODY_FETCH);
  await clickMail(app, id);
  await waitFor('the failure in the preview', async () => (await shownBody()).title !== null, 60000);
  assert.match(proxy.struck(), BODY_FETCH);
  let shown = await shownBody();
  assert.equal(shown.title, translations.en.mailContentFailed);
  // The back end's reason, its fixed phrase in English and what the connection said after it.
  assert.match(shown.reason, /^Error fetching the mail's content: .+/);
  assert.equal(shown.button, translations.en.retryMailContent);
  assert.equal(shown.frame, null, 'no empty mail is drawn');
  await app.screenshot('mail-body-fetch-failed-en.png');

  // In Polish the same, with the back end's own text.
  await setField(app, 'language-select', 'pl');
  await waitFor('the Polish failure', async () => (await shownBody()).title === translations.pl.mailContentFailed);
  shown = await shownBody();
  assert.match(shown.reason, /^Błąd pobierania treści maila: .+/);
  assert.equal(shown.button, translations.pl.retryMailContent);
  await app.screenshot('mail-body-fetch-failed-pl.png');

  // The fault has struck; the second try reaches the server and the text is shown.
  await click(app, '#mail-content-retry-btn');
  await waitFor('the text after the second try', async () => ((await shownBody()).frame || '').includes(TEXT), 60000);
  shown = await shownBody();
  assert.equal(shown.title, null);
  assert.equal(proxy.commands().filter((l) => BODY_FETCH.test(l.replace(/^\S+\s+/, ''))).length, 2);
  await app.screenshot('mail-body-fetch-second-try-pl.png');
  await setField(app, 'language-select', 'en');
});
