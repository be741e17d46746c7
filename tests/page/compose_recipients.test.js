// Whom a mail goes to and from, in the real window against Dovecot and aiosmtpd: contact suggestions in To
// that put the chosen address in place of the entry being typed and keep the others; the account a mail
// goes out from when no mailbox is open; and nothing of one user's signature going out for another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import { click, pageReady, reloadPage, setField, sleep, texts, waitFor, waitForNotification, openComposeArea } from './page_support.js';
import { accountRecord, ok, parseMessage, startPeers, storeAccount } from './mail_support.js';
import { rewriteForEnglish as en } from '../../frontend/js/i18n/english.js';

const ANNA = 'anna.kowalska@example.test';
const BIURO = 'biuro@example.test';
const CONTACTS = [
  ['contact-1', 'Piotr Nowak', 'piotr.nowak@example.test', '+48 600 100 200'],
  ['contact-2', 'Ewa Nowakowska', 'ewa@example.test', ''],
  ['contact-3', 'Jan Kowalski', 'jan@firma.test', '+48 601 222 333'],
];

let app;
let dir;
let peers;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-recipients-'));
  peers = await startPeers(dir, ANNA);
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: peers.pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  await storeAccount(app, accountRecord('account-1', ANNA, peers.imap, peers.smtp));
  await ok(app, 'save_config_to_db', { config: { id: 'signature_1', key: 'email_signature', value: 'Anna Kowalska', created_at: '', updated_at: '' } });
  const now = new Date().toISOString();
  for (const [id, name, email, phone] of CONTACTS) {
    await ok(app, 'save_contact_to_db', { contact: { id, name, email, phone, notes: '', default_agent_id: null, created_at: now, updated_at: now } });
  }
  await reloadPage(app);
  // The contacts as the page's contacts manager holds them; until that area is there, the stored list itself.
  await app.script(`
    const a = window.app;
    if (a.contactsManager && typeof a.contactsManager.loadContacts === 'function') return a.contactsManager.loadContacts();
    return window.velmora.invoke('get_contacts_from_db', {}).then((contacts) => { a.contactsManager = { contacts }; });`);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [peers?.smtp, peers?.imap]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const field = (id) => app.script('return document.getElementById(arguments[0]).value', id);
const suggestions = () => texts(app, '#contact-suggestions .suggestion-email');
const active = () => app.script('return document.querySelector("#contact-suggestions .suggestion-item.active .suggestion-email")?.textContent ?? null');
const clearNotice = () => app.script('for (const n of document.querySelectorAll(".notification")) n.remove()');

async function openComposer() {
  await openComposeArea(app);
  await waitFor('the composer', () => app.script('return !document.getElementById("compose-area").classList.contains("hidden") && window.app.signatureMode === "preview"'));
}

async function keys(...sequence) {
  await app.driver.actions().sendKeys(...sequence).perform();
}

test('suggestions in To: every contact matching the entry being typed; the chosen one takes that entry\'s place only', async () => {
  await openComposer();
  const to = await app.driver.findElement({ id: 'to' });
  await to.sendKeys('anna@x.test, now');
  await waitFor('suggestions', async () => (await suggestions()).length === 2);
  // The store's order (by name), every match of name, address or phone.
  assert.deepEqual(await suggestions(), ['ewa@example.test', 'piotr.nowak@example.test']);
  assert.deepEqual(await texts(app, '#contact-suggestions .suggestion-name'), ['Ewa Nowakowska', 'Piotr Nowak']);
  await app.screenshot('compose-suggestions.png');

  // Enter with nothing active neither chooses nor submits.
  const sent = peers.smtp.received().length;
  await keys(Key.ENTER);
  await sleep(300);
  assert.equal(await field('to'), 'anna@x.test, now');
  assert.deepEqual((await suggestions()).length, 2);

  await keys(Key.ARROW_DOWN);
  assert.equal(await active(), 'ewa@example.test');
  await keys(Key.ARROW_DOWN, Key.ARROW_DOWN);
  assert.equal(await active(), 'ewa@example.test', 'wraps to the first');
  await keys(Key.ARROW_UP);
  assert.equal(await active(), 'piotr.nowak@example.test', 'wraps to the last');
  await keys(Key.ENTER);
  assert.equal(await field('to'), 'anna@x.test, piotr.nowak@example.test');
  assert.deepEqual(await suggestions(), []);
  assert.equal(await app.script('return document.activeElement.id'), 'to');
  assert.equal(await app.script('return document.getElementById("to").selectionStart'), 'anna@x.test, piotr.nowak@example.test'.length);

  // A phone number matches too; Escape closes the list.
  await keys(', 601');
  await waitFor('the phone match', async () => JSON.stringify(await suggestions()) === JSON.stringify(['jan@firma.test']));
  await keys(Key.ESCAPE);
  assert.deepEqual(await suggestions(), []);

  // In the first entry of a field that holds more: chosen by click, the others stay.
  await setField(app, 'to', ', jan@firma.test; piotr.nowak@example.test');
  await to.click();
  await keys(Key.HOME, 'ew');
  await waitFor('Ewa', async () => JSON.stringify(await suggestions()) === JSON.stringify(['ewa@example.test']));
  await click(app, '#contact-suggestions .suggestion-item');
  assert.equal(await field('to'), 'ewa@example.test, jan@firma.test; piotr.nowak@example.test');
  assert.deepEqual(await suggestions(), []);

  // Leaving the field closes the list.
  await keys(Key.END, ', kow');
  await waitFor('suggestions', async () => (await suggestions()).length > 0);
  await click(app, '#subject');
  await waitFor('the list closed', async () => (await suggestions()).length === 0, 3000);
  assert.equal(peers.smtp.received().length, sent, 'nothing was sent');
  assert.equal(await app.script('return !document.getElementById("compose-area").classList.contains("hidden")'), true);
  await click(app, '#close-compose');
});

test('with several accounts and no mailbox open a mail is not sent from a guess: the message names the accounts', async () => {
  // A second user database with two accounts and no mailboxes.
  const now = new Date().toISOString();
  await ok(app, 'set_current_user_id', { userId: 'zespol_example_test' });
  for (const [id, email] of [['account-a', ANNA], ['account-b', BIURO]]) {
    await ok(app, 'save_account_to_db', { account: { ...accountRecord(id, email, peers.imap, peers.smtp), created_at: now } });
  }
  await reloadPage(app);
  assert.equal(await app.script('return window.app.currentUserId'), 'zespol_example_test');
  assert.equal(await app.script('return window.app.currentMailbox'), null);

  await openComposer();
  assert.equal(await app.script('return window.app.composeSignatureText'), '', 'this user has no signature');
  await setField(app, 'to', 'piotr.nowak@example.test');
  await setField(app, 'subject', 'Z którego konta?');
  const before = peers.smtp.received().length;
  await clearNotice();
  await click(app, '#send-mail-btn');
  const n = await waitForNotification(app, /several accounts/);
  assert.deepEqual([n.kind, n.title], ['error', en('Błąd wysyłania')]);
  assert.equal(n.message, `${en('Błąd wysyłania maila: ')}You have several accounts (${ANNA}, ${BIURO}). Open the mailbox of the account you want to send the mail from.`);
  await sleep(500);
  assert.equal(peers.smtp.received().length, before);
  assert.deepEqual([await field('to'), await field('subject')], ['piotr.nowak@example.test', 'Z którego konta?']);
  await app.screenshot('compose-which-account.png');
  await click(app, '#close-compose');
});

// Sends what the open composer holds with the body `body` typed in "edit" mode; the message received.
async function sendBody(to, subject, body) {
  await setField(app, 'to', to);
  await setField(app, 'subject', subject);
  await click(app, '#signature-edit-mode-btn');
  await setField(app, 'body', body);
  const before = peers.smtp.received().length;
  await clearNotice();
  await click(app, '#send-mail-btn');
  await waitFor('the mail at the server', () => peers.smtp.received().length > before, 60000);
  await waitForNotification(app, /sent|wysłany/, 60000);
  return peers.smtp.received()[before];
}

async function switchTo(userId) {
  await waitFor('the database in the sidebar', () => app.script('return Boolean(document.querySelector(`#sidebar-accounts-list [data-user-id="${arguments[0]}"]`))', userId));
  await clearNotice();
  await click(app, `#sidebar-accounts-list .account-item-compact[data-user-id="${userId}"]`);
  await waitForNotification(app, /^Database switched$/, 60000);
  await waitFor('the switch done', () => app.script('return window.app.currentUserId === arguments[0] && window.app.currentMailbox !== null', userId));
}

test('the only account sends when no mailbox is open; another user\'s signature never goes with it', async () => {
  const now = new Date().toISOString();
  await ok(app, 'set_current_user_id', { userId: 'solo_example_test' });
  await ok(app, 'save_account_to_db', { account: { ...accountRecord('account-s', ANNA, peers.imap, peers.smtp), created_at: now } });
  await reloadPage(app);
  assert.equal(await app.script('return window.app.currentMailbox'), null);
  await openComposer();
  let mail = await sendBody('jan@firma.test', 'Jedno konto', 'Z jedynego konta.');
  assert.equal(mail.envelope.mail_from, ANNA);
  assert.deepEqual(mail.envelope.rcpt_tos, ['jan@firma.test']);

  // The first user's composer carries her signature...
  await switchTo('anna_kowalska_example_test');
  await openComposer();
  assert.equal(await app.script('return window.app.composeSignatureText'), 'Anna Kowalska');
  await click(app, '#close-compose');
  // ...and nothing of it stays once the page is another user's.
  await switchTo('solo_example_test');
  assert.equal(await app.script('return window.app.composeSignatureText'), '');
  await openComposer();
  assert.equal(await app.script('return window.app.composeSignatureText'), '');
  mail = await sendBody('jan@firma.test', 'Bez podpisu', 'Bez podpisu.');
  assert.equal(parseMessage(mail.bytes).text().replace(/\r\n/g, '\n').trimEnd(), 'Bez podpisu.');
});
