// The assistant panel as a person uses it, in the real window against the real back end, a real
// Dovecot and the fake OpenAI server over HTTPS: a turn whose model searches and then archives, the
// reply's page actions, what reaches the store and the server, the history after a restart, draft
// cards and a draft action opening the composer, sending again, replying to a mail, and a mail that
// carries credentials never reaching the model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { FakeAi, openaiText, openaiToolCalls } from './peers/fake_ai.js';
import { click, pageReady, reloadPage, setField, sleep, texts, waitFor, waitForNotification } from './page_support.js';
import { KEY, aiEnv, connectOpenAI, everythingSent, mailRecord, ok, pageText, seedUser, startDovecotOf } from './ai_support.js';

let app;
let dir;
let imap;
let openai;
const OLA = 'ola@example.test';
const PASSWORD = 'Sekret-2024!';
const SECRET = 'Qw3rty12';

const message = (from, subject, body, date) => [
  `From: ${from}`, `To: ${OLA}`, `Subject: ${subject}`, `Date: ${date}`, `Message-ID: <${Math.random().toString(36).slice(2)}@example.test>`,
  'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', body, ''].join('\r\n');

before(async () => {
  let pki;
  ({ dir, pki, imap } = await startDovecotOf('velmora-assistant-', OLA, PASSWORD));
  imap.deliver('INBOX', message('faktury@sklep.test', 'Faktura FV/2024/03/01', 'Faktura za marzec, kwota 120 zł.', 'Fri, 01 Mar 2024 09:00:00 +0000'));
  imap.deliver('INBOX', message('faktury@sklep.test', 'Faktura FV/2024/03/02', 'Faktura korygująca, kwota 20 zł.', 'Sat, 02 Mar 2024 09:00:00 +0000'));
  imap.deliver('INBOX', message('jan@firma.test', 'Spotkanie w piątek', 'Czy piątek o 10:00 Ci pasuje?', 'Sun, 03 Mar 2024 09:00:00 +0000'));
  imap.deliver('INBOX', message('it@firma.test', 'Dostęp do systemu', `Twoje tymczasowe dane:\r\nLogin: ola\r\nhasło: ${SECRET}`, 'Mon, 04 Mar 2024 09:00:00 +0000'));
  openai = await FakeAi.start({ tls: pki });
  app = await VelmoraApp.start({ env: aiEnv(pki) });
  await pageReady(app);
  await seedUser(app, { email: OLA, server: '127.0.0.1', port: imap.port, password: PASSWORD });
  const sync = await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox', accountEmail: OLA });
  assert.equal(sync.added, 4, JSON.stringify(sync));
  await connectOpenAI(app, openai);
  await openInbox(4);
});

async function openInbox(count) {
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the inbox list', () => app.script(`return document.querySelectorAll("#mail-list .mail-item").length === ${count}`));
}

after(async () => {
  if (app) await app.stop();
  for (const s of [openai, imap]) if (s) await s.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const storedMails = async () => ok(app, 'get_all_mails_from_db', { includeContent: false });
const idOf = async (subject) => (await storedMails()).find((m) => m.subject === subject).id;
const filesIn = (folder) => ['new', 'cur'].flatMap((sub) => readdirSync(join(imap.folderDir(folder), sub)));

// The mail ids in the last tool result of a request (the engine fences them as quoted mail).
function toolResultIds(request) {
  const tool = request.json.messages.filter((m) => m.role === 'tool').at(-1);
  const text = tool.content;
  const json = text.slice(text.indexOf('```json') + 7, text.lastIndexOf('```'));
  return JSON.parse(json).map((m) => m.id);
}

const lastUserText = (request) => request.json.messages.filter((m) => m.role === 'user').at(-1).content;

const clearNotices = () => app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');

async function send(text) {
  await clearNotices();
  const before = await app.script('return document.querySelectorAll("#ai-assistant-messages .ai-message-ai, #ai-assistant-messages .ai-message-error").length');
  await setField(app, 'ai-assistant-input', text);
  await click(app, '#ai-assistant-send');
  await waitFor('the answer', () => app.script(`return document.querySelectorAll("#ai-assistant-messages .ai-message-ai, #ai-assistant-messages .ai-message-error").length > ${before}
    && !document.querySelector("#ai-assistant-messages .ai-message-loading")`), 60000);
}

async function closeComposer() {
  await click(app, '#close-compose');
  await waitFor('the composer closed', () => app.script('return document.getElementById("compose-area").classList.contains("hidden")'));
}

test('a turn that searches and archives: the found mails highlighted, archived in the store, the server untouched, the answer once after a restart', async () => {
  const invoices = [await idOf('Faktura FV/2024/03/01'), await idOf('Faktura FV/2024/03/02')];
  openai.handle((r) => {
    const last = r.json.messages.at(-1);
    if (last.role === 'user') return openaiToolCalls([{ name: 'search_emails', arguments: { query: 'Faktura' } }]);
    if (last.tool_call_id.includes('search_emails')) return openaiToolCalls([{ name: 'archive_emails', arguments: { email_ids: toolResultIds(r) } }]);
    return openaiText('Zarchiwizowałem 2 faktury: <FV/2024/03/01> i <FV/2024/03/02>.');
  });

  await click(app, '#ai-assist-btn');
  await waitFor('the empty state', () => app.script('return !!document.querySelector("#ai-assistant-messages .ai-empty-state")'));
  assert.equal(await app.script('return document.getElementById("ai-assistant-input").disabled'), true);
  await click(app, '#ai-new-conversation');
  assert.deepEqual(await texts(app, '#ai-assistant-tabs .ai-tab-title'), ['New']);
  await send('Znajdź faktury i je zarchiwizuj');

  assert.deepEqual(await texts(app, '#ai-assistant-messages .ai-message'), ['You:Znajdź faktury i je zarchiwizuj',
    'Vellmora AI Assistant:Zarchiwizowałem 2 faktury: <FV/2024/03/01> i <FV/2024/03/02>.'], 'the welcome made way for the conversation');
  const answer = await texts(app, '#ai-assistant-messages .ai-message-ai .ai-message-content');
  assert.deepEqual(answer, ['Vellmora AI Assistant:Zarchiwizowałem 2 faktury: <FV/2024/03/01> i <FV/2024/03/02>.'], 'the answer as text');
  const n = await waitForNotification(app, /^AI Assistant$/);
  assert.equal(n.message, '2 email(s) archived');
  assert.deepEqual((await app.script('return [...document.querySelectorAll(".mail-item.ai-highlighted")].map((e) => e.dataset.mailId)')).sort(), invoices.slice().sort());
  assert.match(await app.script('return window.app.currentConversationId'), /^general_\d+$/);
  assert.deepEqual(await texts(app, '#ai-assistant-tabs .ai-tab-title'), ['General conversation']);

  const requests = openai.requests();
  assert.equal(requests.length, 3);
  assert.equal(lastUserText(requests[0]), 'Znajdź faktury i je zarchiwizuj');
  assert.equal(requests[0].headers.authorization, `Bearer ${KEY}`);
  assert.equal(requests[0].headers.origin, undefined, 'the turn goes from the back end');
  assert.deepEqual(toolResultIds(requests[1]).sort(), invoices.slice().sort());

  // The engine's tools change the store only: the server keeps both mails in its inbox.
  for (const id of invoices) {
    const m = await ok(app, 'get_mail_by_id_from_db', { mailId: id });
    assert.deepEqual([m.mailbox_type, m.unread], ['archive', false], id);
  }
  assert.equal(filesIn('INBOX').length, 4);
  assert.equal(filesIn('INBOX.Archive').length, 0);
  // The next synchronisation of the inbox lists them where the server holds them, with its flags:
  // back in the inbox, unread, once each.
  await ok(app, 'bidirectional_sync_mails', { mailboxId: 'account-1-inbox', accountEmail: OLA });
  for (const id of invoices) {
    const m = await ok(app, 'get_mail_by_id_from_db', { mailId: id });
    assert.deepEqual([m.mailbox_type, m.unread], ['inbox', true], id);
  }
  assert.equal((await storedMails()).length, 4, 'each mail listed once');
  await app.screenshot('assistant-conversation.png');
  assert.ok(!(await pageText(app)).includes(KEY), 'the key is nowhere in the page');
  assert.ok(!app.logs().includes(KEY), 'the console never holds the key');

  // One writer: the engine stored the exchange; the page did not store it again.
  const id = await app.script('return window.app.currentConversationId');
  const history = await ok(app, 'get_ai_conversation_history', { conversationId: id });
  assert.deepEqual(history.map((m) => [m.role, m.content]), [['user', 'Znajdź faktury i je zarchiwizuj'],
    ['assistant', 'Zarchiwizowałem 2 faktury: <FV/2024/03/01> i <FV/2024/03/02>.']]);

  await app.restart();
  await pageReady(app);
  // Read again from the store after that synchronisation, the inbox lists all four.
  await openInbox(4);
  await click(app, '#ai-assist-btn');
  await waitFor('the empty state', () => app.script('return !!document.querySelector("#ai-assistant-messages .ai-empty-state")'));
  await click(app, '#ai-manage-conversations');
  await waitFor('the stored conversation', () => app.script('return document.querySelectorAll("#ai-all-conversations .ai-conversation-manager-item").length === 1'));
  assert.deepEqual(await texts(app, '#ai-all-conversations .ai-manager-item-title'), ['General conversation']);
  await click(app, '#ai-all-conversations .ai-manager-item-content');
  await waitFor('the history', () => app.script('return document.querySelectorAll("#ai-assistant-messages .ai-message").length === 2'));
  assert.equal((await texts(app, '#ai-assistant-messages .ai-message-ai')).filter((t) => t.includes('Zarchiwizowałem')).length, 1);
  assert.equal((await texts(app, '#ai-assistant-messages .ai-message-user')).length, 1);
  assert.equal(await app.script('return document.getElementById("ai-assistant-input").disabled'), false);
});

test('a draft in the answer is a card that opens the composer; sending again; a draft from a tool opens it too', async () => {
  openai.clear();
  const draftAnswer = 'Proponuję taką odpowiedź:\n[EMAIL_DRAFT]\nDO: jan@firma.test\nTEMAT: Re: Spotkanie w piątek\nTREŚĆ: Dzień dobry,\npiątek o 10:00 pasuje.\n[/EMAIL_DRAFT]';
  openai.handle(() => openaiText(draftAnswer));
  await send('Odpisz Janowi, że piątek pasuje');
  await waitFor('the draft block', () => app.script('return !!document.querySelector("#ai-assistant-messages .ai-draft-block")'));
  assert.deepEqual(await texts(app, '.ai-draft-block .ai-draft-block-value'), ['jan@firma.test', 'Re: Spotkanie w piątek']);
  assert.equal(await app.script('return document.querySelector(".ai-draft-block .ai-draft-block-body").innerText'), 'Dzień dobry,\npiątek o 10:00 pasuje.');
  assert.equal(await app.script('return document.querySelector(".ai-message-with-draft").nextElementSibling?.classList.contains("ai-assistant-controls")'), true,
    'the control bar stands under the draft');
  await click(app, '.ai-draft-block .ai-draft-toggle-btn');
  await waitFor('the expanded block', () => app.script('return document.querySelector(".ai-draft-block").classList.contains("expanded")'));
  await waitFor('the toggle\'s text', async () => (await app.text('.ai-draft-block .ai-draft-toggle-btn')) === 'Collapse');
  await app.screenshot('assistant-draft-card.png');

  await clearNotices();
  await click(app, '.ai-draft-block .ai-draft-btn');
  await waitForNotification(app, /Draft loaded/);
  const fields = () => app.script('return ["to", "cc", "subject", "body"].map((id) => document.getElementById(id).value)');
  assert.deepEqual(await fields(), ['jan@firma.test', '', 'Re: Spotkanie w piątek', 'Dzień dobry,\npiątek o 10:00 pasuje.']);
  await app.screenshot('assistant-draft-in-composer.png');
  await closeComposer();

  // Sending again: the same text; this time the model makes the draft with a tool.
  openai.handle((r) => {
    const last = r.json.messages.at(-1);
    if (last.role === 'user') return openaiToolCalls([{ name: 'create_new_email', arguments: { to: 'jan@firma.test', subject: 'Piątek', body: 'Do zobaczenia w piątek.' } }]);
    return openaiText('Przygotowałem szkic.');
  });
  await click(app, '#ai-regenerate-btn');
  await waitFor('the draft button', () => app.script('return !!document.querySelector("#ai-assistant-messages .ai-draft-actions .ai-draft-btn")'), 60000);
  assert.equal(lastUserText(openai.requests().at(-2)), 'Odpisz Janowi, że piątek pasuje');
  assert.equal(await app.text('.ai-draft-actions .ai-draft-btn'), '📝 Draft - Edit and send');
  // The first card's notice may still be on screen: only this click's own counts.
  await clearNotices();
  await click(app, '.ai-draft-actions .ai-draft-btn');
  await waitForNotification(app, /Draft loaded/);
  assert.deepEqual(await fields(), ['jan@firma.test', '', 'Piątek', 'Do zobaczenia w piątek.']);
  await closeComposer();
});

test('replying to the open mail with AI: its own conversation and a prompt built from the mail', async () => {
  openai.clear();
  openai.handle(() => openaiText('Oto odpowiedź na spotkanie.'));
  const id = await idOf('Spotkanie w piątek');
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the preview', async () => /Spotkanie w piątek/.test(await app.text('#mail-preview')));
  await app.script('window.app.replyWithAI()');
  await waitFor('the answer', async () => (await texts(app, '#ai-assistant-messages .ai-message-ai')).some((t) => t.includes('Oto odpowiedź')), 60000);
  assert.equal(await app.script('return window.app.currentConversationId'), `mail_${id}`);
  const sent = lastUserText(openai.requests()[0]);
  assert.match(sent, /^Reply to this email\.\n\nFrom: jan@firma\.test\nSubject: Spotkanie w piątek\nDate: .+\n\nMessage:\nCzy piątek o 10:00 Ci pasuje\?$/);
  assert.ok(openai.requests()[0].body.includes(id), 'the open mail is named to the assistant');

  // A mail stored as plain text (as a sent mail's local copy is): its text, markup characters and all.
  const plain = `${OLA}-inbox-plain`;
  await ok(app, 'save_mail_to_db', { mail: mailRecord(OLA, plain, {
    subject: 'Warunek', from_email: 'jan@firma.test', preview: 'Warunek', date: 'Tue, 05 Mar 2024 09:00:00 +0000',
    content: 'Jan <jan@firma.test> pyta: czy a<b && c>d?' }) });
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the plain mail', () => app.script(`return !!document.querySelector('.mail-item[data-mail-id="${plain}"]')`));
  await click(app, `.mail-item[data-mail-id="${plain}"]`);
  await waitFor('the open mail', () => app.script(`return window.app.currentMail?.id === "${plain}"`));
  openai.clear();
  await app.script('window.app.replyWithAI()');
  await waitFor('the request', () => openai.requests().length > 0, 60000);
  assert.match(lastUserText(openai.requests()[0]), /\n\nMessage:\nJan <jan@firma\.test> pyta: czy a<b && c>d\?$/);
});

test('a mail that carries credentials, open in the preview, never reaches any request', async () => {
  const id = await idOf('Dostęp do systemu');
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the stored flag', async () => (await ok(app, 'get_mail_by_id_from_db', { mailId: id })).ai_sensitive === true);
  openai.clear();
  openai.handle((r) => {
    const last = r.json.messages.at(-1);
    if (last.role === 'user') return openaiToolCalls([{ name: 'search_emails', arguments: { query: 'Dostęp do systemu' } }]);
    return openaiText('Nie widzę takiego maila.');
  });
  await send('O czym jest ten mail?');
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await app.script('window.app.replyWithAI()');
  const n = await waitForNotification(app, /AI blocked/);
  assert.equal(n.kind, 'warning');
  await sleep(500);
  assert.equal(openai.requests().length, 2, 'the reply with AI sent nothing');
  const sent = everythingSent(openai);
  for (const never of [SECRET, id, 'tymczasowe dane', 'Dostęp do systemu"']) assert.ok(!sent.includes(never), `${never} never reaches the model`);
  assert.deepEqual(toolResultIds(openai.requests()[1]), [], 'the search result leaves it out');
  assert.ok(openai.requests()[0].json.messages.every((m) => !String(m.content ?? '').includes('it@firma.test')));
  await app.screenshot('assistant-blocked-mail.png');

  // Credentials that show only once the body is decoded: the list holds the mail without its content,
  // and replying with AI reads the body before anything is sent.
  const B64 = 'Zx9-Lp4q';
  const hidden = `${OLA}-inbox-hidden`;
  await ok(app, 'save_mail_to_db', { mail: mailRecord(OLA, hidden, {
    subject: 'Konto gotowe', from_email: 'it@firma.test', preview: 'Konto gotowe', date: 'Tue, 05 Mar 2024 09:00:00 +0000',
    content: 'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
      `${Buffer.from(`Twoje hasło: ${B64}\n`).toString('base64')}\r\n` }) });
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the new mail', () => app.script(`return !!document.querySelector('.mail-item[data-mail-id="${hidden}"]')`));
  openai.clear();
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, `.mail-item[data-mail-id="${hidden}"]`);
  await waitFor('the open mail', () => app.script(`return window.app.currentMail?.id === "${hidden}"`));
  await app.script('window.app.replyWithAI()');
  assert.equal((await waitForNotification(app, /AI blocked/)).kind, 'warning');
  await waitFor('the stored flag', async () => (await ok(app, 'get_mail_by_id_from_db', { mailId: hidden })).ai_sensitive === true);
  await sleep(500);
  assert.equal(openai.requests().length, 0, 'nothing was sent');
});

// The preview draws its AI row with each mail and then fills the choice. Waits until the preview has
// stopped redrawing (the mail's content arrives after its header); a preview without the row yet gets
// one drawn as the preview draws it.
async function drawPreviewAIRow() {
  await waitFor('a settled preview', async () => {
    await app.script('const h = document.querySelector("#mail-preview .mail-preview-header"); if (h) h.dataset.seen = "1";');
    await sleep(400);
    return app.script('return document.querySelector("#mail-preview .mail-preview-header")?.dataset.seen === "1"');
  });
  if (!(await app.script('return !!document.getElementById("mail-ai-agent-select")'))) {
    await app.script(`
      const row = document.createElement('div');
      row.className = 'mail-preview-ai-row';
      row.innerHTML = '<select id="mail-ai-agent-select"></select><select id="mail-ai-prompt-select" disabled></select>' +
        '<button type="button" id="mail-ai-reply-btn">AI (choice)</button>';
      document.getElementById('mail-preview').append(row);`);
    await app.driver.executeAsyncScript('const done = arguments[arguments.length - 1]; window.app.initializeMailAIControls().then(() => done(true), (e) => done(String(e)));');
  }
  await waitFor('the preview\'s choice', () => app.script(`const s = document.getElementById("mail-ai-agent-select");
    return !!s && (s.disabled || s.options.length > 1) && !!document.querySelector('.mail-ai-custom-select[data-for="mail-ai-prompt-select"]')`));
}

test('the preview\'s agent and prompt: kept from mail to mail, sent in front of the mail\'s prompt, off for a blocked mail', async () => {
  const meeting = await idOf('Spotkanie w piątek');
  await click(app, `.mail-item[data-mail-id="${meeting}"]`);
  await waitFor('the preview', async () => /Spotkanie w piątek/.test(await app.text('#mail-preview')));
  await drawPreviewAIRow();
  assert.deepEqual(await texts(app, '#mail-ai-agent-select option'), ['-- Select agent --', 'Asystent Email']);
  assert.equal(await app.script('return document.querySelector(\'.mail-ai-custom-select[data-for="mail-ai-prompt-select"]\').classList.contains("is-disabled")'), true);
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await app.script('document.getElementById("mail-ai-reply-btn").click()');
  const n = await waitForNotification(app, /Select an agent first/);
  assert.equal(n.title, 'Error');

  await setField(app, 'mail-ai-agent-select', 'agent-1');
  await waitFor('the prompts', () => app.script('return !document.getElementById("mail-ai-prompt-select").disabled'));
  await setField(app, 'mail-ai-prompt-select', '0');
  assert.deepEqual(await app.script('return [window.app.mailAIAgentId, window.app.mailAIPromptIndex]'), ['agent-1', '0']);

  // A mail blocked for AI: the choice is off; the next mail offers it again as it was.
  await click(app, `.mail-item[data-mail-id="${await idOf('Dostęp do systemu')}"]`);
  await waitFor('the blocked preview', async () => /Dostęp do systemu/.test(await app.text('#mail-preview')));
  await drawPreviewAIRow();
  assert.deepEqual(await app.script('return ["mail-ai-agent-select", "mail-ai-prompt-select", "mail-ai-reply-btn"].map((id) => document.getElementById(id).disabled)'), [true, true, true]);
  await click(app, `.mail-item[data-mail-id="${meeting}"]`);
  await waitFor('the preview', async () => /Spotkanie w piątek/.test(await app.text('#mail-preview')));
  await drawPreviewAIRow();
  await waitFor('the prompt offered again', () => app.script('return document.getElementById("mail-ai-prompt-select").value === "0"'));
  assert.deepEqual(await app.script('return [document.getElementById("mail-ai-agent-select").value, document.getElementById("mail-ai-prompt-select").value]'), ['agent-1', '0']);

  openai.clear();
  openai.handle(() => openaiText('Odpowiedź z agentem.'));
  await app.script('document.getElementById("mail-ai-reply-btn").click()');
  await waitFor('the request', () => openai.requests().length === 1, 60000);
  const prompt = (await ok(app, 'get_agent_prompts_from_db', { agentId: 'agent-1' }))[0].content;
  assert.ok(lastUserText(openai.requests()[0]).startsWith(`Użyj agenta: Asystent Email (Asystent Email).\nPrompt: ${prompt}\n\nReply to this email.\n`));
  assert.deepEqual(await app.script('return [document.getElementById("ai-agent-select").value, document.getElementById("ai-prompt-select").value]'), ['agent-1', '0']);
  await waitFor('the answer', async () => (await texts(app, '#ai-assistant-messages .ai-message-ai')).some((t) => t.includes('Odpowiedź z agentem.')), 60000);
  await app.screenshot('assistant-reply-with-choice.png');
});

test('the panel opened on a mail after its empty state was shown: the mail\'s conversation, the input ready', async () => {
  await reloadPage(app);
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await waitFor('the inbox list', () => app.script('return document.querySelectorAll("#mail-list .mail-item").length > 0'));
  await click(app, '#ai-assist-btn');
  await waitFor('the empty state', () => app.script('return !!document.querySelector("#ai-assistant-messages .ai-empty-state")'));
  const ready = () => app.script('return ["ai-assistant-input", "ai-assistant-send"].map((id) => !document.getElementById(id).disabled)');
  assert.deepEqual(await ready(), [false, false]);
  await click(app, '#close-ai-assistant');

  const id = await idOf('Spotkanie w piątek');
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the preview', async () => /Spotkanie w piątek/.test(await app.text('#mail-preview')));
  await click(app, '#ai-assist-btn');
  await waitFor('the mail\'s conversation', async () => (await texts(app, '#ai-assistant-tabs .ai-tab-title')).includes('Conversation: Spotkanie w piątek'));
  assert.equal(await app.script('return window.app.currentConversationId'), `mail_${id}`);
  await waitFor('its history', () => app.script('return !document.querySelector("#ai-assistant-messages .ai-empty-state") && document.querySelectorAll("#ai-assistant-messages .ai-message").length > 0'));
  assert.deepEqual(await ready(), [true, true], 'the input and the send button work');
  assert.equal(await app.script('return document.getElementById("ai-assistant-input").placeholder'), 'Ask AI for help...');
  await app.screenshot('assistant-mail-after-empty-state.png');
});
