// Accounts and user databases as a person uses them, against real Dovecot and aiosmtpd servers: the
// form and its connection tests, the first and a second database, switching, deleting; the
// synchronisation's buttons and the form by keyboard keep the focus where the user goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Key } from 'selenium-webdriver';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { Dovecot } from './peers/dovecot.js';
import { Smtp } from './peers/smtp.js';
import {
  answerConfirmation, answerDialog, click, countConfirmations, pageReady, recordNotices, recordedNotices, setField, texts,
  waitFor, waitForNotification, waitForRecordedNotice, openAccountsSettings,
} from './page_support.js';
import { rawMessage } from './mail_support.js';

let app;
let dir;
let pki;
let imap1;
let imap2;
let smtp;
let smtpTls;

const ANNA = 'anna.kowalska@example.test';
const PIOTR = 'piotr_nowak@example.test';
const PASSWORD = 'Sekret-2024!';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-accounts-'));
  chmodSync(dir, 0o755);
  pki = makeTestPki(dir);
  const d1 = join(dir, 'imap1');
  const d2 = join(dir, 'imap2');
  for (const d of [d1, d2]) {
    mkdirSync(d);
    chmodSync(d, 0o755);
  }
  imap1 = await Dovecot.start(d1, pki, { user: ANNA, password: PASSWORD });
  imap2 = await Dovecot.start(d2, pki, { user: PIOTR, password: PASSWORD });
  // Any port but 465 means STARTTLS, which the back end requires.
  smtp = await Smtp.start(dir, pki, { mode: 'starttls', user: ANNA, password: PASSWORD });
  // A server's port that speaks TLS from the first byte, which is not 465: the form sets STARTTLS for it.
  smtpTls = await Smtp.start(dir, pki, { mode: 'implicit', user: ANNA, password: PASSWORD });
  app = await VelmoraApp.start({ env: { SSL_CERT_FILE: pki.ca, no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
  for (const p of [smtp, smtpTls, imap1, imap2]) if (p) await p.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function fillAccountForm(email, imap, { password = PASSWORD, smtpPort = smtp.port } = {}) {
  await setField(app, 'account-email', email);
  await setField(app, 'account-password', password);
  await setField(app, 'account-server', '127.0.0.1');
  await setField(app, 'account-port', String(imap.port));
  await setField(app, 'account-ssl', 'true');
  await setField(app, 'account-smtp-server', '127.0.0.1');
  await setField(app, 'account-smtp-port', smtpPort === null ? '' : String(smtpPort));
}

const users = async () => (await app.invoke('get_available_users')).value.slice().sort();

// Submits the account form and waits until the save has run its course: "Account saved" is told before
// the page reloads that database, which ends with both lists showing it, the sidebar's as the current one.
async function saveAccountForm(userId) {
  await recordNotices(app);
  await app.driver.findElement({ css: '#account-form button[type=submit]' }).click();
  await waitFor(`${userId} listed and current`, () => app.script(`const id = arguments[0];
    return document.querySelector('#sidebar-accounts-list .account-item-compact.active')?.dataset.userId === id
      && [...document.querySelectorAll('#databases-list .account-item')].some((e) => e.dataset.userId === id)`, userId), 60000);
  return recordedNotices(app);
}

test('a new user adds an account: the connection tests, the saved account and its mailboxes', async () => {
  await openAccountsSettings(app);
  await waitFor('the empty list', async () => /No databases/.test(await app.text('#databases-list')));
  await click(app, '#add-account-btn');
  assert.equal(await app.script('return document.getElementById("account-form-container").classList.contains("hidden")'), false);
  assert.equal(await app.script('return document.getElementById("account-password").type'), 'password');

  // A wrong password fails with the server's own words.
  await fillAccountForm(ANNA, imap1, { password: 'wrong' });
  await click(app, '#test-imap-connection-btn');
  let n = await waitForNotification(app, /IMAP test error/);
  assert.equal(n.kind, 'error');
  assert.match(n.message, /^Failed to connect to IMAP server: .*IMAP.*(AUTHENTICATIONFAILED|Authentication failed)/);
  await click(app, '#test-smtp-connection-btn');
  n = await waitForNotification(app, /SMTP test error/);
  assert.match(n.message, /^Failed to connect to SMTP server: .*(535|uthentication)/);
  assert.equal(smtp.received().length, 0);

  await fillAccountForm(ANNA, imap1);
  await click(app, '#test-imap-connection-btn');
  n = await waitForNotification(app, /^Test IMAP$/);
  assert.equal(n.kind, 'success');
  assert.equal(n.message, `✅ IMAP connection to 127.0.0.1:${imap1.port} for ${ANNA} - OK (6 mailboxes found, SSL: true)`);
  await click(app, '#test-smtp-connection-btn');
  n = await waitForNotification(app, /^Test SMTP$/, 60000);
  assert.equal(n.kind, 'success');
  assert.equal(n.message, `✅ SMTP connection to 127.0.0.1:${smtp.port} for ${ANNA} - OK (test sent)`);
  assert.equal(smtp.received().length, 1);
  assert.equal(smtp.received()[0].envelope.authenticated, true);
  await app.screenshot('accounts-form.png');

  assert.ok((await saveAccountForm('anna_kowalska_example_test')).some((n) => n.title === 'Account saved'));
  assert.deepEqual(await users(), ['anna_kowalska_example_test']);
  assert.equal(await app.script('return window.app.currentUserId'), 'anna_kowalska_example_test');
  assert.deepEqual((await app.invoke('get_current_user_id')).value, 'anna_kowalska_example_test');

  const accounts = (await app.invoke('get_accounts_from_db')).value;
  assert.equal(accounts.length, 1);
  const [account] = accounts;
  assert.match(account.id, /^account-\d+$/);
  assert.deepEqual([account.email, account.password, account.server, account.port, account.ssl, account.smtp_server, account.smtp_port, account.smtp_ssl],
    [ANNA, PASSWORD, '127.0.0.1', imap1.port, true, '127.0.0.1', smtp.port, false]);
  const boxes = (await app.invoke('get_mailboxes_from_db')).value.map((m) => m.id);
  for (const t of ['inbox', 'sent', 'drafts', 'trash', 'archive', 'spam']) assert.ok(boxes.includes(`${account.id}-${t}`), t);

  // Both lists show the new database; the form is closed again.
  assert.match(await app.text('#databases-list'), new RegExp(ANNA.replace('.', '\\.')));
  assert.equal(await app.script('return document.getElementById("account-form-container").classList.contains("hidden")'), true);
  await waitFor('the sidebar', async () => (await texts(app, '#sidebar-accounts-list .account-email-compact')).includes(ANNA));
  assert.ok((await app.script('return document.querySelector("#sidebar-accounts-list .account-item-compact.active").dataset.userId')) === 'anna_kowalska_example_test');
  await app.screenshot('accounts-first-database.png');
});

// The synchronisation buttons are disabled while they run, which takes the focus from the one pressed.
test('refresh and perfect sync pressed by keyboard: each has the focus back once its synchronisation is done', async () => {
  await click(app, '#close-accounts-settings');
  await waitFor('the window without the settings', () => app.script('return !document.getElementById("sidebar").inert'));
  for (const button of ['#refresh-btn', '#perfect-sync-btn']) {
    await app.script('document.querySelector(arguments[0]).focus()', button);
    await recordNotices(app);
    await app.driver.actions().sendKeys(Key.ENTER).perform();
    await waitForRecordedNotice(app, /^Perfect synchronization completed$/, 90000);
    await waitFor(`${button} enabled again`, () => app.script('return !window.app.isRefreshing && !document.querySelector(arguments[0]).disabled', button));
    assert.equal(await app.script('const e = document.activeElement; return e && (e.id ? "#" + e.id : e.tagName)'), button, `${button}: the focus after its work`);
  }
  await openAccountsSettings(app);
});

test('the account form by keyboard: "+ Add Account" puts the focus on its first field, Cancel gives it back', async () => {
  const focused = () => app.script('const e = document.activeElement; return e && (e.id ? "#" + e.id : e.tagName)');
  await app.script('document.getElementById("add-account-btn").focus()');
  await app.driver.actions().sendKeys(Key.ENTER).perform();
  await waitFor('the form', () => app.script('return !document.getElementById("account-form-container").classList.contains("hidden")'));
  assert.equal(await focused(), '#account-email');
  await app.script('document.getElementById("cancel-account-btn").focus()');
  await app.driver.actions().sendKeys(Key.ENTER).perform();
  await waitFor('the form closed', () => app.script('return document.getElementById("account-form-container").classList.contains("hidden")'));
  assert.equal(await focused(), '#add-account-btn');
});

// The port of a server that speaks TLS from the first byte, given where STARTTLS is used: the test says so and
// which port to give, as soon as the server has answered a TLS hello (not after a minute of waiting).
test('an SMTP port that expects TLS from the first byte: the test names implicit TLS and the ports to use', async () => {
  await click(app, '#add-account-btn');
  await fillAccountForm(PIOTR, imap2, { smtpPort: smtpTls.port });
  await click(app, '#test-smtp-connection-btn');
  const n = await waitForNotification(app, /SMTP test error/, 60000);
  assert.equal(n.kind, 'error');
  assert.equal(n.message, `Failed to connect to SMTP server: ❌ SMTP connection error: Connection/sending error: the server on port ${smtpTls.port} `
    + 'expects TLS from the first byte (implicit TLS), while the connection waited for a plain-text greeting to switch to STARTTLS; '
    + 'the account form sets implicit TLS for port 465 and STARTTLS for every other port: set port 465, or the server\'s STARTTLS port (usually 587)');
  assert.equal(smtpTls.received().length, 0);
  await app.screenshot('accounts-smtp-port-speaks-tls.png');
  await click(app, '#cancel-account-btn');
});

test('the same address again is refused: each account has its own database', async () => {
  await click(app, '#add-account-btn');
  await fillAccountForm('anna_kowalska@example.test', imap1);
  await app.driver.findElement({ css: '#account-form button[type=submit]' }).click();
  const n = await waitForNotification(app, /already exists/);
  assert.equal(n.message, 'Account with email anna_kowalska@example.test already exists. Each account has its own database.');
  assert.deepEqual(await users(), ['anna_kowalska_example_test']);
  await click(app, '#cancel-account-btn');
});

// Stores one mail for a user behind the page's back, then gives the back end its current user back.
async function seedMail(userId, accountEmail, subject) {
  const current = (await app.invoke('get_current_user_id')).value;
  await app.invoke('set_current_user_id', { userId });
  const r = await app.invoke('save_mail_to_db', { mail: {
    id: `${accountEmail}-inbox-1`, subject, from_email: 'boss@example.test', to_email: accountEmail, date: 'Tue, 05 Mar 2024 14:07:00 +0000',
    content: '', preview: `${subject} preview`, unread: false, mailbox_type: 'inbox', account_email: accountEmail,
    original_mailbox: null, sender_type: null, ai_sensitive: false, created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
  await app.invoke('set_current_user_id', { userId: current });
}

test('a second account makes a second database; switching reloads every region', async () => {
  await click(app, '#add-account-btn');
  await fillAccountForm(PIOTR, imap2);
  assert.ok((await saveAccountForm('piotr_nowak_example_test')).some((n) => n.title === 'Account saved'));
  assert.deepEqual(await users(), ['anna_kowalska_example_test', 'piotr_nowak_example_test']);
  assert.equal(await app.script('return window.app.currentUserId'), 'piotr_nowak_example_test');
  assert.deepEqual((await app.script('return window.app.accounts.map((a) => a.email)')), [PIOTR]);
  await click(app, '#close-accounts-settings');

  await seedMail('anna_kowalska_example_test', ANNA, 'Raport kwartalny');
  await seedMail('piotr_nowak_example_test', PIOTR, 'Spotkanie zespołu');

  const region = () => app.script(`return {
    user: window.app.currentUserId,
    accounts: window.app.accounts.map((a) => a.email),
    config: window.app.configManager.getAccounts().map((a) => a.email),
    mailboxAccounts: [...new Set(window.app.mailboxes.map((m) => m.account && m.account.email))],
    counted: window.app.mailboxes.filter((m) => m.totalCount > 0).map((m) => m.type + ' ' + m.unreadCount + '/' + m.totalCount),
    list: [...document.querySelectorAll('#mail-list .mail-subject-text')].map((e) => e.textContent),
    active: document.querySelector('#sidebar-accounts-list .account-item-compact.active')?.dataset.userId,
    inboxCount: document.querySelector('#mailbox-list .mailbox-item .mailbox-count')?.textContent,
  }`);

  // The switch is done, its mailbox open, once its own notice names the user (an earlier switch's may
  // still be in view).
  const switchTo = async (userId) => {
    await click(app, `#sidebar-accounts-list .account-item-compact[data-user-id="${userId}"]`);
    await waitForNotification(app, new RegExp(`^Switched to database: ${userId}$`), 60000);
    await waitFor('the open mailbox', () => app.script('return window.app.currentMailbox !== null'));
  };

  await switchTo('anna_kowalska_example_test');
  let r = await region();
  assert.deepEqual([r.user, r.accounts, r.config, r.mailboxAccounts, r.counted, r.active],
    ['anna_kowalska_example_test', [ANNA], [ANNA], [ANNA], ['inbox 0/1'], 'anna_kowalska_example_test']);
  assert.deepEqual((await app.invoke('get_current_user_id')).value, 'anna_kowalska_example_test');
  await app.script(`window.app.selectMailbox(window.app.mailboxes.find((m) => m.type === 'inbox').id)`);
  await waitFor('Anna\'s list', async () => (await region()).list.includes('Raport kwartalny'));
  await app.screenshot('accounts-switched-anna.png');

  await switchTo('piotr_nowak_example_test');
  r = await region();
  assert.deepEqual([r.user, r.accounts, r.config, r.mailboxAccounts, r.counted, r.active],
    ['piotr_nowak_example_test', [PIOTR], [PIOTR], [PIOTR], ['inbox 0/1'], 'piotr_nowak_example_test']);
  assert.ok(!r.list.includes('Raport kwartalny'), 'nothing of the other user stays on the page');
  assert.equal(await app.script('return window.app.currentMail'), null);
});

test('deleting a database asks first; on consent it goes and the page switches to the one left', async () => {
  await openAccountsSettings(app);
  await waitFor('the list', async () => (await app.script('return document.querySelectorAll("#databases-list .account-item").length')) === 2);
  const deleteButton = '#databases-list .account-item[data-user-id="piotr_nowak_example_test"] [data-action="deleteDatabase"]';

  await countConfirmations(app);
  await click(app, deleteButton);
  await answerConfirmation(app, false);
  assert.deepEqual(await users(), ['anna_kowalska_example_test', 'piotr_nowak_example_test']);
  assert.equal(await app.script('return window.app.currentUserId'), 'piotr_nowak_example_test');

  await click(app, deleteButton);
  await answerDialog(app, true);
  const n = await waitForNotification(app, /^Database deleted$/, 60000);
  assert.equal(n.message, 'Database "piotr_nowak_example_test" has been deleted');
  assert.deepEqual(await users(), ['anna_kowalska_example_test']);
  assert.equal(await app.script('return window.app.currentUserId'), 'anna_kowalska_example_test');
  assert.deepEqual((await app.invoke('get_current_user_id')).value, 'anna_kowalska_example_test');
  assert.deepEqual(await app.script('return window.app.accounts.map((a) => a.email)'), [ANNA]);
  await waitFor('one database in the sidebar', async () =>
    JSON.stringify(await texts(app, '#sidebar-accounts-list .account-email-compact')) === JSON.stringify([ANNA]));
  await app.screenshot('accounts-after-delete.png');
});

test('managing a database opens its account, the password masked; oauth needs no password', async () => {
  await click(app, '#databases-list .account-item [data-action="selectDatabaseInSettings"]');
  await waitForNotification(app, /^Database selected$/, 30000);
  const form = await app.script(`return { email: document.getElementById('account-email').value,
    type: document.getElementById('account-password').type, filled: document.getElementById('account-password').value.length > 0,
    db: document.getElementById('account-database-name').value,
    dbShown: !document.getElementById('account-database-group').classList.contains('hidden') }`);
  assert.deepEqual(form, { email: ANNA, type: 'password', filled: true, db: 'anna_kowalska_example_test', dbShown: true });

  await setField(app, 'account-auth-method', 'oauth');
  const oauth = await app.script(`return { hidden: document.getElementById('account-password-group').classList.contains('hidden'),
    required: document.getElementById('account-password').required, value: document.getElementById('account-password').value }`);
  assert.deepEqual(oauth, { hidden: true, required: false, value: '' });
  await click(app, '#test-imap-connection-btn');
  const n = await waitForNotification(app, /Fill in all required fields/);
  assert.equal(n.message, 'Fill in all required fields (IMAP)');
  await setField(app, 'account-auth-method', 'password');
  await click(app, '#cancel-account-btn');
  await click(app, '#close-accounts-settings');
});

test('an account whose server refuses the login is saved; the failed connection is the notice left in view', async () => {
  await openAccountsSettings(app);
  await click(app, '#add-account-btn');
  await fillAccountForm(PIOTR, imap2, { password: 'wrong' });
  const shown = await saveAccountForm('piotr_nowak_example_test');
  assert.deepEqual(shown.map((n) => n.title), ['Creating database', 'Account saved', 'Connection error'], JSON.stringify(shown));
  assert.equal(shown[2].kind, 'error');
  assert.match(shown[2].message, /^Failed to connect to the mailbox: .*(AUTHENTICATIONFAILED|Authentication failed)/);
  // The server's sentence and the hint after it are joined by one full stop.
  assert.match(shown[2].message, /Authentication failed\. Make sure the IMAP configuration is correct/);
  assert.doesNotMatch(shown[2].message, /\.\./);
  assert.deepEqual(await users(), ['anna_kowalska_example_test', 'piotr_nowak_example_test']);
  await app.screenshot('accounts-saved-login-refused.png');
});

test('an address with letters beyond ASCII gets the database the back end names for it, its letters kept', async () => {
  const ZANETA = 'żaneta.źdźbło@example.test';
  // The back end's own rule: dots and the at sign become underscores, letters stay as they are (a page
  // with a rule of its own, ASCII only, would make "_aneta___d_b_o_example_test").
  const name = (await app.invoke('get_user_id_for_email', { email: ZANETA })).value;
  assert.equal(name, 'żaneta_źdźbło_example_test');
  // The accounts stay open after the save before.
  if (await app.script('return document.getElementById("accounts-settings-area").classList.contains("hidden")')) await openAccountsSettings(app);
  await click(app, '#add-account-btn');
  // The field takes the address as it is written; what is no address at all it refuses.
  const validity = (value) => app.script('const f = document.getElementById("account-email"); f.value = arguments[0]; return f.checkValidity()', value);
  assert.deepEqual([await validity(ZANETA), await validity('bez-malpy.example.test'), await validity('a@b@example.test'), await validity('')],
    [true, false, false, false]);
  // The server knows no such user: the login test fails, the account is saved all the same.
  await fillAccountForm(ZANETA, imap1);
  const shown = await saveAccountForm(name);
  assert.ok(shown.some((n) => n.title === 'Account saved'), JSON.stringify(shown));
  assert.deepEqual(shown.find((n) => n.title === 'Creating database')?.message, `Creating new database: ${name}`);
  assert.deepEqual(await users(), ['anna_kowalska_example_test', 'piotr_nowak_example_test', name].sort());
  assert.equal((await app.invoke('get_current_user_id')).value, name);
  assert.deepEqual((await app.invoke('get_accounts_from_db')).value.map((a) => a.email), [ZANETA]);
  // On disk under that name, and under no other new one.
  const stores = readdirSync(join(app.home.XDG_CONFIG_HOME, 'velmora')).filter((f) => f.endsWith('.db')).sort();
  assert.deepEqual(stores, ['velmora_anna_kowalska_example_test.db', 'velmora_piotr_nowak_example_test.db', `velmora_${name}.db`].sort());
  await app.screenshot('accounts-non-ascii-address.png');
});

// "Account saved" is told before the page reads the new user's mailboxes again (with the server's folder
// lists); a refresh pressed in that moment waits for them and synchronises every one. The reload is held
// before its mailboxes, so that the press surely falls inside it; what it then does is the page's own.
test('refresh pressed at once after "Account saved" waits for the new mailboxes and synchronises them all', async () => {
  const MARTA = 'marta.wisniewska@example.test';
  const d3 = join(dir, 'imap3');
  mkdirSync(d3);
  chmodSync(d3, 0o755);
  const imap3 = await Dovecot.start(d3, pki, { user: MARTA, password: PASSWORD });
  try {
    const mail = (subject, n) => rawMessage({ from: 'Jan Kowalski <jan@firma.test>', to: MARTA, subject, body: `Treść: ${subject}`, id: `refresh-${n}` });
    imap3.deliver('INBOX', mail('Plan wdrożenia', 1));
    imap3.deliver('INBOX', mail('Umowa serwisowa', 2));
    imap3.deliver('INBOX.Sent', mail('Odpowiedź w sprawie umowy', 3), true);
    if (await app.script('return document.getElementById("accounts-settings-area").classList.contains("hidden")')) await openAccountsSettings(app);
    await click(app, '#add-account-btn');
    await fillAccountForm(MARTA, imap3);
    await app.script(`const page = window.app;
      const load = window.__loadMailboxes = page.loadMailboxes;
      window.__heldMailboxes = new Promise((resolve) => { window.__releaseMailboxes = resolve; });
      page.loadMailboxes = async function (...args) {
        await window.__heldMailboxes;
        return load.apply(this, args);
      };`);
    await recordNotices(app);
    await app.driver.findElement({ css: '#account-form button[type=submit]' }).click();
    await waitForRecordedNotice(app, /^Account saved$/);
    const loading = () => app.script(`const e = document.getElementById('mailbox-list-loading');
      return !e.classList.contains('hidden') && document.getElementById('mailbox-list').getAttribute('aria-busy') === 'true' && e.textContent.trim()`);
    assert.equal(await waitFor('the sidebar loading the mailboxes', loading), 'Loading mailboxes...');
    await click(app, '#close-accounts-settings');
    await app.screenshot('accounts-mailboxes-loading.png');
    await click(app, '#refresh-btn');
    await waitFor('the refresh under way', () => app.script('return document.getElementById("refresh-btn").disabled'));
    await app.script('window.app.loadMailboxes = window.__loadMailboxes; window.__releaseMailboxes()');

    const done = await waitForRecordedNotice(app, /^Perfect synchronization completed$|^No mailboxes$/, 90000);
    assert.match(done.message, /^Synchronized 6 mailboxes: /);
    assert.equal(await loading(), false, 'the sidebar shows the mailboxes again');
    // The tree as the server names the folders, each with the server's counts.
    const counts = () => app.script(`return Object.fromEntries([...document.querySelectorAll('#mailbox-list .mailbox-item')]
      .map((e) => [e.querySelector('.mailbox-name').textContent, e.querySelector('.mailbox-count').textContent]))`);
    await waitFor('the counters', async () => { const c = await counts(); return c.INBOX === '2/2' && c.Sent === '0/1'; });
    // The new user's inbox is open, at the top of the tree.
    await waitFor('the inbox open', async () => (await app.script('return window.app.mailboxes.find((m) => m.id === window.app.currentMailbox)?.type')) === 'inbox');
    await waitFor('the inbox listed', async () => JSON.stringify((await texts(app, '#mail-list .mail-subject-text')).sort()) === JSON.stringify(['Plan wdrożenia', 'Umowa serwisowa']));
    assert.ok(!(await recordedNotices(app)).some((n) => n.title === 'No mailboxes'), JSON.stringify(await recordedNotices(app)));
    await app.screenshot('accounts-refreshed-after-save.png');
  } finally {
    await app.script('if (window.__loadMailboxes) window.app.loadMailboxes = window.__loadMailboxes; window.__releaseMailboxes?.()');
    await imap3.stop();
  }
});
