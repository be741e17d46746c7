// A question to the assistant about the open mail, and its AI classification, while the preview is
// still fetching its text, in the real window against a real Dovecot behind a fault proxy and the fake
// OpenAI server: the list gives the mail without its text, so a code in the body alone is found only
// once the text is read. The page reads it before it names or sends the mail, and nothing of a
// credential mail reaches the model; an ordinary mail is still named.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';

import { VelmoraApp } from './harness.js';
import { ImapFaultProxy } from './peers/imap_fault_proxy.js';
import { FakeAi, openaiText } from './peers/fake_ai.js';
import { click, pageReady, setField, waitFor, waitForNotification } from './page_support.js';
import { message } from './mail_support.js';
import { aiEnv, connectOpenAI, everythingSent, ok, seedUser, startDovecotOf } from './ai_support.js';

const OLA = 'ola@example.test';
const PASSWORD = 'Sekret-2024!';
const BODY_FETCH = /^UID FETCH \d+ (RFC822|BODY\.PEEK\[\])$/;
// A blocked row of the shared table whose code is in its body alone.
const CASE = JSON.parse(readFileSync(new URL('../fixtures/credentials/cases.json', import.meta.url), 'utf8'))
  .cases.find((c) => c.name === 'en_verification_code_is');
const SECRET = '592637';
const SENDER = 'vault@secrets.example';
// The same body once more, for the second question.
const SECOND = { subject: 'Your Acme sign-in', sender: 'vault2@secrets.example' };

let app;
let dir;
let imap;
let proxy;
let openai;

before(async () => {
  assert.ok(CASE && CASE.blocked);
  let pki;
  ({ dir, pki, imap } = await startDovecotOf('velmora-assistant-listed-', OLA, PASSWORD));
  proxy = await ImapFaultProxy.start(pki, imap.port);
  // The row's body under headers of a sender of its own; then an ordinary mail.
  const body = CASE.mail.content.slice(CASE.mail.content.indexOf('') + 1).join('\r\n');
  imap.deliver('INBOX', message({ from: SENDER, to: OLA, subject: CASE.mail.subject, text: body, date: 'Mon, 04 Mar 2024 09:00:00 +0000' }));
  imap.deliver('INBOX', message({ from: SECOND.sender, to: OLA, subject: SECOND.subject, text: body, date: 'Tue, 05 Mar 2024 09:00:00 +0000' }));
  imap.deliver('INBOX', message({ from: 'jan@firma.test', to: OLA, subject: 'Spotkanie w piątek', text: 'Czy piątek o 10:00 Ci pasuje?', date: 'Sun, 03 Mar 2024 09:00:00 +0000' }));
  openai = await FakeAi.start({ tls: pki });
  app = await VelmoraApp.start({ env: aiEnv(pki) });
  await pageReady(app);
  await seedUser(app, { email: OLA, server: '127.0.0.1', port: proxy.port, password: PASSWORD });
  const sync = await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox', accountEmail: OLA });
  assert.equal(sync.added, 3, JSON.stringify(sync));
  await connectOpenAI(app, openai);
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the inbox list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length === 3'));
});

after(async () => {
  if (app) await app.stop();
  for (const s of [openai, proxy, imap]) if (s) await s.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const idOf = async (subject) => (await ok(app, 'get_all_mails_from_db', { includeContent: false })).find((m) => m.subject === subject).id;

async function ask(text) {
  const before = await app.script('return document.querySelectorAll("#ai-assistant-messages .ai-message-ai, #ai-assistant-messages .ai-message-error").length');
  await setField(app, 'ai-assistant-input', text);
  // A notice (bottom right, where the panel's send button is) can come up at any moment on a busy
  // machine, as the mail opened or the mailboxes refreshed: it is closed, as a person would, and the
  // button pressed again.
  for (let attempt = 0; ; attempt++) {
    await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
    try {
      await click(app, '#ai-assistant-send');
      break;
    } catch (e) {
      if (e.name !== 'ElementClickInterceptedError' || attempt >= 5) throw e;
    }
  }
  await waitFor('the answer', () => app.script(`return document.querySelectorAll("#ai-assistant-messages .ai-message-ai, #ai-assistant-messages .ai-message-error").length > ${before}
    && !document.querySelector("#ai-assistant-messages .ai-message-loading")`), 90000);
}

test('asked about while its text is still being fetched, a mail whose body carries a code is not named', async () => {
  const id = await idOf(CASE.mail.subject);
  const ordinary = await idOf('Spotkanie w piątek');
  openai.handle(() => openaiText('Rozumiem.'));
  await click(app, '#ai-assist-btn');
  await waitFor('the panel', () => app.script('return !!document.getElementById("ai-new-conversation")'));
  await click(app, '#ai-new-conversation');

  // The preview's fetch of the body goes unanswered: the open mail is the list's, without its text.
  proxy.arm('silent', BODY_FETCH);
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the preview\'s fetch held', () => BODY_FETCH.test(proxy.struck() ?? ''), 60000);
  assert.equal(await app.script('return window.app.currentMail?.id === arguments[0] && !window.app.currentMail.content', id), true);
  await ask('O czym jest ten mail?');
  await waitFor('the stored flag', async () => (await ok(app, 'get_mail_by_id_from_db', { mailId: id })).ai_sensitive === true);
  const sent = everythingSent(openai);
  for (const never of [id, SENDER, SECRET, CASE.mail.subject]) assert.ok(!sent.includes(never), `${never} reached the model`);
  assert.ok(openai.requests().length >= 1, 'the question itself was sent');

  // An ordinary mail, its text read, is named.
  openai.clear();
  openai.handle(() => openaiText('To zaproszenie na spotkanie.'));
  await click(app, `.mail-item[data-mail-id="${ordinary}"]`);
  await waitFor('the ordinary mail open', () => app.script('return window.app.currentMail?.id === arguments[0]', ordinary));
  await ask('O czym jest ten mail?');
  assert.ok(everythingSent(openai).includes(ordinary), 'the open ordinary mail is named');
  await app.screenshot('assistant-listed-credential-mail.png');
});

test('classified with AI while its text is still being fetched, a mail whose body carries a code is not sent', async () => {
  const id = await idOf(SECOND.subject);
  openai.clear();
  openai.handle(() => openaiText('automated'));
  proxy.arm('silent', BODY_FETCH);
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  // The fault is spent once it has struck the preview's fetch.
  await waitFor('the preview\'s fetch held', () => proxy.fault === null, 60000);
  assert.equal(await app.script('return window.app.currentMail?.id === arguments[0] && !window.app.currentMail.content', id), true);
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, '#classify-current-mail-ai-btn');
  const n = await waitForNotification(app, /AI blocked|AI is blocked|AI cannot access/);
  assert.equal(n.kind, 'warning');
  assert.equal((await ok(app, 'get_mail_by_id_from_db', { mailId: id })).ai_sensitive, true);
  const sent = everythingSent(openai);
  for (const never of [id, SECOND.sender, SECOND.subject, SECRET]) assert.ok(!sent.includes(never), `${never} reached the model`);
  assert.equal(openai.requests().length, 0);
});
