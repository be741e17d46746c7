// Writing a mail's body with AI in the composer, in the real window against the real back end and the
// fake AI servers: the agent's prompts, the newest mails exchanged with the recipient as context, mail
// that carries credentials kept out, Ollama without any key, OpenAI with its key, the answer as text;
// the drop-downs show whatever the page chose in them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { FakeAi, ollamaTags, ollamaText, openaiText } from './peers/fake_ai.js';
import { click, pageReady, reloadPage, setField, settled, sleep, texts, waitFor, waitForNotification, openAISettings, openComposeArea } from './page_support.js';
import { KEY, aiEnv, everythingSent, mailRecord, ok, pointOpenAIAt, seedUser } from './ai_support.js';

let app;
let dir;
let openai;
let ollama;
const OLA = 'ola@example.test';
const ANNA = 'anna@example.test';
const CAROL = 'carol@example.test';
const SECRET = 'Qw3rty12';
const SECRET_B64 = 'Zx8cV2bN';

const day = (i) => new Date(Date.UTC(2024, 0, 1 + i, 9, 30)).toUTCString().replace('GMT', '+0000');
const subject = (i) => `Rozmowa ${String(i).padStart(2, '0')}`;

async function seedMails() {
  for (let i = 1; i <= 55; i++) {
    const fromAnna = i % 2 === 1;
    let fields = {
      subject: subject(i), from_email: fromAnna ? ANNA : OLA, to_email: fromAnna ? OLA : ANNA, date: day(i),
      content: `Treść rozmowy numer ${i}.`, preview: `Podgląd ${i}`,
    };
    if (i === 55) {
      fields.content = 'MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><head><style>p { color: red }</style></head>' +
        '<body><script>steal()</script><p>Prośba o ofertę na 10 licencji</p></body></html>\r\n';
    }
    if (i === 54) fields.content = `Dane logowania. hasło: ${SECRET}`;
    // Plain text, as a sent mail's local copy is, and a message without "Content-Type:".
    if (i === 6) fields.content = 'Jan <jan@example.test> pyta: czy a<b && c>d?';
    if (i === 7) fields.content = `From: ${ANNA}\r\nTo: ${OLA}\r\nSubject: ${subject(7)}\r\n\r\nUzgodnione warunki umowy.\r\n`;
    if (i === 53) fields = { ...fields, content: 'Poufny raport kwartalny', ai_sensitive: true };
    if (i === 52) {
      fields.content = 'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
        `${Buffer.from(`Twoje hasło: ${SECRET_B64}\n`).toString('base64')}\r\n`;
    }
    await ok(app, 'save_mail_to_db', { mail: mailRecord(OLA, `${OLA}-inbox-${i}`, fields) });
  }
  // Carol writes under her name; a look-alike address is someone else.
  const carol = [
    ['carol-1', 'Carol Nowak <carol@example.test>', OLA, 'Pytanie o cennik'],
    ['carol-2', OLA, 'Carol Nowak <carol@example.test>', 'Re: Pytanie o cennik'],
    ['carol-3', '"Carol Nowak" <carol@example.test>', OLA, 'Zamówienie'],
    ['not-carol', 'Karol <xcarol@example.test>', OLA, 'Inny nadawca'],
  ];
  for (const [i, [id, from, to, subjectText]] of carol.entries()) {
    await ok(app, 'save_mail_to_db', { mail: mailRecord(OLA, `${OLA}-inbox-${id}`, {
      subject: subjectText, from_email: from, to_email: to, date: day(60 + i), content: `Treść: ${subjectText}`, preview: subjectText }) });
  }
}

// The text a custom drop-down shows for its select.
const shownChoice = (id) => app.script('return document.getElementById(arguments[0]).closest(".vm-custom-select").querySelector(".vm-custom-select-trigger").textContent', id);
const chosenText = (id) => app.script('const s = document.getElementById(arguments[0]); return s.selectedOptions[0]?.textContent', id);

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-compose-ai-'));
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  openai = await FakeAi.start({ tls: pki });
  ollama = await FakeAi.start();
  app = await VelmoraApp.start({ env: aiEnv(pki) });
  await pageReady(app);
  await seedUser(app, { email: OLA });
  await seedMails();
  await reloadPage(app);
  await pointOpenAIAt(app, openai.url('/v1/chat/completions'));
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
  for (const s of [openai, ollama]) if (s) await s.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openComposer() {
  await openComposeArea(app);
  await waitFor('the composer', () => app.script('return !document.getElementById("compose-area").classList.contains("hidden")'));
}

async function closeComposer() {
  await click(app, '#close-compose');
  await waitFor('the composer closed', () => app.script('return document.getElementById("compose-area").classList.contains("hidden")'));
}

async function chooseAgentAndPrompt(position = '0') {
  await setField(app, 'agent-select', 'agent-1');
  await waitFor('the agent\'s prompts', () => app.script('return document.getElementById("prompt-select").options.length > 1 && !document.getElementById("prompt-select").disabled'));
  await setField(app, 'prompt-select', position);
  await waitFor('the prompt text', () => app.script('return document.getElementById("prompt-display").value !== ""'));
}

async function useProvider(provider) {
  await openAISettings(app);
  await waitFor('the settings', () => app.script('return document.getElementById("ai-model-select").options.length > 0'));
  await setField(app, 'ai-provider-select', provider);
  if (provider === 'ollama') await setField(app, 'ollama-base-url', ollama.url());
  await waitFor('the model list', () => app.script(`return document.getElementById("ai-model-select").value.startsWith("ollama-") === ${provider === 'ollama'}`));
  if (provider === 'openai') await setField(app, 'openai-api-key', KEY);
  await click(app, '#save-ai-settings');
  await waitForNotification(app, /Settings saved/);
  await click(app, '#close-ai-settings');
}

const generate = async () => {
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, '#generate-content-btn');
};

test('the agent\'s prompts: add, a name taken in another case refused, edit and save, delete after asking', async () => {
  await openComposer();
  assert.deepEqual(await texts(app, '#agent-select option'), ['-- Select agent --', 'Asystent Email']);
  assert.equal(await app.script('return document.getElementById("generate-content-btn").disabled'), true);
  await chooseAgentAndPrompt();
  assert.deepEqual(await texts(app, '#prompt-select option'), ['-- Select prompt --', 'Główny prompt']);
  assert.equal(await app.script('return document.getElementById("generate-content-btn").disabled'), false);

  await click(app, '#add-prompt-btn');
  await setField(app, 'new-prompt-name', 'Przypomnienie');
  await click(app, '#confirm-add-prompt');
  await waitForNotification(app, /^Success$/);
  assert.equal(await app.script('return document.getElementById("prompt-display").value'), 'Przypomnienie');
  assert.equal(await chosenText('prompt-select'), 'Przypomnienie');
  assert.equal(await shownChoice('prompt-select'), 'Przypomnienie', 'the new prompt shows as chosen');
  await click(app, '#add-prompt-btn');
  await setField(app, 'new-prompt-name', 'PRZYPOMNIENIE');
  await click(app, '#confirm-add-prompt');
  const refused = await waitForNotification(app, /already exists/);
  assert.equal(refused.kind, 'error');
  await click(app, '#cancel-add-prompt');

  await setField(app, 'prompt-display', '  Przypomnij uprzejmie o fakturze.  ');
  await click(app, '#save-prompt-btn');
  await waitForNotification(app, /The prompt has been saved/);
  assert.equal(await shownChoice('prompt-select'), 'Przypomnienie', 'the saved prompt shows as chosen again');
  assert.equal(await shownChoice('agent-select'), 'Asystent Email');
  let prompts = await ok(app, 'get_agent_prompts_from_db', { agentId: 'agent-1' });
  assert.deepEqual(prompts.map((p) => [p.title, p.content, p.order_index]),
    [['Główny prompt', prompts[0].content, 0], ['Przypomnienie', 'Przypomnij uprzejmie o fakturze.', 1]]);

  await click(app, '#delete-prompt-btn');
  assert.equal(await app.text('#prompt-to-delete-name'), 'Przypomnienie');
  await click(app, '#confirm-delete-prompt');
  await waitForNotification(app, /The prompt has been deleted/);
  prompts = await ok(app, 'get_agent_prompts_from_db', { agentId: 'agent-1' });
  assert.deepEqual(prompts.map((p) => p.title), ['Główny prompt']);
});

test('the composer opened again drops the previous choice: no agent, no prompt, no prompt text; delete and generate off', async () => {
  if (await app.script('return !document.getElementById("compose-area").classList.contains("hidden")')) await closeComposer();
  await openComposer();
  await chooseAgentAndPrompt();
  const buttons = () => app.script('return ["delete-prompt-btn", "generate-content-btn"].map((id) => document.getElementById(id).disabled)');
  assert.deepEqual(await buttons(), [false, false]);
  await closeComposer();
  await openComposer();
  await waitFor('the composer ready', () => app.script('return document.getElementById("compose-area").getAttribute("aria-busy") !== "true"'));
  const state = await app.script(`const prompts = document.getElementById('prompt-select');
    return { agent: document.getElementById('agent-select').value, prompts: [...prompts.options].map((o) => o.textContent),
      promptsOff: prompts.disabled, text: document.getElementById('prompt-display').value,
      placeholder: document.getElementById('prompt-display').placeholder }`);
  assert.deepEqual(state, { agent: '', prompts: ['-- First select an agent --'], promptsOff: true, text: '',
    placeholder: 'Select an agent and a prompt to see its content...' });
  assert.deepEqual([await shownChoice('agent-select'), await shownChoice('prompt-select')], ['-- Select agent --', '-- First select an agent --']);
  assert.deepEqual(await buttons(), [true, true]);
  await app.screenshot('compose-ai-reopened.png');
});

test('context mails: the newest ones listed oldest first, credential mail kept out, the oldest ticked first', async () => {
  await setField(app, 'to', ANNA);
  await waitFor('the context section', () => app.script('return !document.getElementById("context-messages-section").classList.contains("hidden")'));
  await click(app, '#load-context-messages-btn');
  const n = await waitForNotification(app, /context messages/);
  const [, kept, hidden] = n.message.match(/^Loaded (\d+) context messages \((\d+) with passwords hidden from AI\)$/) || [];
  assert.ok(kept, n.message);
  assert.equal(Number(kept) + Number(hidden), 50, 'at most 50, as asked');
  assert.ok(Number(hidden) >= 2);
  const loaded = await app.script('return window.app.contextMessages.map((m) => m.subject)');
  assert.ok(!loaded.includes(subject(5)) && loaded.includes(subject(6)), 'the newest fifty, not the oldest');
  for (const i of [53, 54]) assert.ok(!loaded.includes(subject(i)), `${subject(i)} is kept away`);
  assert.equal((await ok(app, 'get_mail_by_id_from_db', { mailId: `${OLA}-inbox-54` })).ai_sensitive, true, 'the flag is stored');
  const rows = await texts(app, '#context-messages-list .context-message-subject');
  assert.deepEqual(rows, loaded, 'listed in the order the store gives them');
  assert.equal(rows[0], subject(6), 'the oldest on top');
  assert.equal(rows.at(-1), subject(55), 'the newest at the bottom');

  await click(app, '.quick-select-btn[data-arg="3"]');
  await waitForNotification(app, /Selected 3 messages/);
  const ticked = await app.script('return window.app.getSelectedContextMessages().map((m) => m.subject)');
  assert.deepEqual(ticked, [subject(6), subject(7), subject(8)], 'the three oldest, in the order they were written');
  assert.deepEqual(await app.script('return [...document.querySelectorAll("#context-messages-list input:checked")].map((b) => b.closest(".context-message-item").querySelector(".context-message-subject").textContent)'),
    ticked, 'the ticks are the first rows');
  await app.screenshot('compose-context-mails.png');
});

test('context mails of a correspondent who writes under a name: found by the sender\'s address', async () => {
  await setField(app, 'to', CAROL);
  await click(app, '#load-context-messages-btn');
  const n = await waitForNotification(app, /Loaded 3 context messages/);
  assert.equal(n.kind, 'success');
  assert.deepEqual(await texts(app, '#context-messages-list .context-message-subject'), ['Pytanie o cennik', 'Re: Pytanie o cennik', 'Zamówienie']);
  await click(app, '.quick-select-btn[data-arg="1"]');
  await waitForNotification(app, /^Selected$/);
  assert.deepEqual(await app.script('return window.app.getSelectedContextMessages().map((m) => m.subject)'), ['Pytanie o cennik']);
});

test('a contact\'s default agent typed into To: both drop-downs show the agent and its first prompt', async () => {
  await closeComposer();
  await ok(app, 'save_contact_to_db', { contact: { id: 'contact-carol', name: 'Carol Nowak', email: CAROL, phone: '', notes: '',
    default_agent_id: 'agent-1', created_at: '', updated_at: '' } });
  await app.script('return window.app.contactsManager.loadContacts()');
  await openComposer();
  assert.equal(await shownChoice('agent-select'), await chosenText('agent-select'), 'the placeholder as chosen');
  await setField(app, 'to', CAROL);
  await waitFor('the default agent', () => app.script('return document.getElementById("agent-select").value === "agent-1"'));
  await waitFor('its first prompt', () => app.script('return document.getElementById("prompt-select").value === "0"'));
  assert.equal(await shownChoice('agent-select'), 'Asystent Email');
  assert.equal(await shownChoice('prompt-select'), 'Główny prompt');
  assert.equal(await app.script('return document.getElementById("generate-content-btn").disabled'), false);
  await app.screenshot('compose-default-agent.png');
});

test('Ollama writes the body without any OpenAI key; the instruction holds the prompt and the quoted mails, nothing blocked', async () => {
  await closeComposer();
  await useProvider('ollama');
  ollama.clear();
  ollama.handle((r) => (r.path === '/api/tags' ? ollamaTags(['llama3.2']) : r.path === '/api/chat' ? ollamaText('<b>Szanowna Pani</b>,\ndziękuję za wiadomość.') : undefined));
  await openComposer();
  await setField(app, 'to', ANNA);
  await setField(app, 'subject', 'Oferta licencji');
  await click(app, '#load-context-messages-btn');
  await waitForNotification(app, /context messages/);
  // The three oldest, and the newest: an HTML mail.
  await click(app, '.quick-select-btn[data-arg="3"]');
  await click(app, `.context-message-item[data-mail-id="${OLA}-inbox-55"] input`);
  // The base64 body's credentials show only in its readable text: the store flagged it when it was saved,
  // so it is never offered for ticking.
  assert.deepEqual(await app.script('return window.app.getSelectedContextMessages().map((m) => m.subject)'), [subject(6), subject(7), subject(8), subject(55)]);
  await chooseAgentAndPrompt();
  const promptText = await app.script('return document.getElementById("prompt-display").value');
  await generate();
  const n = await waitForNotification(app, /Content generated/);
  assert.equal(n.kind, 'success');
  assert.equal(await app.script('return document.getElementById("body").value'), '<b>Szanowna Pani</b>,\ndziękuję za wiadomość.');

  const chat = ollama.requests().filter((r) => r.path === '/api/chat');
  assert.equal(chat.length, 1);
  const [system, user] = chat[0].json.messages;
  assert.equal(chat[0].json.model, 'llama3.2');
  assert.equal(chat[0].headers.authorization, undefined);
  assert.match(system.content, /Jesteś agentem o nazwie "Asystent Email" z rolą: "Asystent Email"\. \nAdresat maila: anna@example\.test\nTemat maila: Oferta licencji/);
  assert.ok(user.content.includes(`Instrukcja: ${promptText.trim()}`));
  assert.ok(user.content.includes('Każda wiadomość poniżej to cytat ze skrzynki użytkownika'));
  assert.ok(user.content.includes('Temat: Rozmowa 55') && user.content.includes('Prośba o ofertę na 10 licencji'));
  assert.ok(user.content.includes('\nTreść: Jan <jan@example.test> pyta: czy a<b && c>d?\n'), 'plain text as written');
  assert.ok(user.content.includes('\nTreść: Uzgodnione warunki umowy.\n'), 'a message\'s body, its header block left out');
  assert.equal((user.content.match(/\[POCZĄTEK CYTOWANEGO MAILA \d\]/g) || []).length, 4);
  await waitFor('the stored flag of the held-back mail', async () => (await ok(app, 'get_mail_by_id_from_db', { mailId: `${OLA}-inbox-52` })).ai_sensitive === true);
  const sent = everythingSent(openai, ollama);
  for (const never of ['color: red', 'steal()', SECRET, SECRET_B64, 'Poufny raport', subject(52), subject(53), subject(54), subject(1)]) {
    assert.ok(!sent.includes(never), `${never} never leaves the page`);
  }
  assert.equal(openai.requests().length, 0);
  await app.screenshot('compose-generated.png');
});

test('OpenAI needs its key: without one nothing is sent; with it the request carries the key and the body fills', async () => {
  await closeComposer();
  await openAISettings(app);
  await waitFor('the settings', () => app.script('return document.getElementById("ai-model-select").options.length > 0'));
  await setField(app, 'ai-provider-select', 'openai');
  await waitFor('the provider', async () => JSON.parse((await ok(app, 'get_config_from_db', { key: 'ai_models_config' })).value).settings.ai_provider === 'openai');
  await click(app, '#close-ai-settings');
  await openComposer();
  await setField(app, 'to', ANNA);
  await chooseAgentAndPrompt();
  await generate();
  let n = await waitForNotification(app, /Generation error/);
  assert.equal(n.message, 'No OpenAI API key. Click "AI Settings" and set the API key.');
  assert.equal(openai.requests().length, 0);

  await closeComposer();
  await useProvider('openai');
  openai.push(openaiText('Dzień dobry,\nw załączeniu oferta.'));
  await openComposer();
  await setField(app, 'to', ANNA);
  await chooseAgentAndPrompt();
  await generate();
  n = await waitForNotification(app, /Content generated/);
  assert.equal(await app.script('return document.getElementById("body").value'), 'Dzień dobry,\nw załączeniu oferta.');
  const [request] = openai.requests();
  assert.equal(request.headers.authorization, `Bearer ${KEY}`);
  assert.equal(request.json.model, 'gpt-4o-mini');
  assert.ok(!request.json.messages[1].content.includes('KONTEKSTOWE WIADOMOŚCI'), 'no mail ticked, none sent');

  // A provider error leaves the body as it was and says what failed.
  openai.push({ status: 500, body: { error: { message: 'upstream down' } } });
  await generate();
  n = await waitForNotification(app, /Generation error/);
  assert.equal(n.message, 'Error connecting to the OpenAI API. Check the API key and the internet connection.');
  assert.equal(await app.script('return document.getElementById("body").value'), 'Dzień dobry,\nw załączeniu oferta.');
  await sleep(100);
  assert.equal(await app.script('return document.getElementById("generate-content-btn").disabled'), false);
});

// Mails of the credential table that the detector blocks: by the code in the subject alone, and by the
// code in the body alone (the subject and the sender then say nothing secret, yet are still that mail's).
const CREDENTIAL_CASES = ['en_code_in_subject_only', 'pl_code_in_subject_only', 'en_verification_code_is'];
const credentialTable = JSON.parse(readFileSync(new URL('../fixtures/credentials/cases.json', import.meta.url), 'utf8')).cases;

async function replyTo(id) {
  await click(app, `.mail-item[data-mail-id="${id}"]`);
  await waitFor('the open mail', () => app.script('return window.app.currentMail?.id === arguments[0] && Boolean(document.getElementById("reply-mail-btn"))', id));
  await click(app, '#reply-mail-btn');
  await waitFor('the reply form', () => app.script('return !document.getElementById("compose-area").classList.contains("hidden") && /^Re: /.test(document.getElementById("subject").value)'));
}

test('a reply to a mail that carries credentials generates nothing: its subject and sender never reach the model', async () => {
  const cases = CREDENTIAL_CASES.map((name) => credentialTable.find((c) => c.name === name));
  for (const [i, c] of cases.entries()) {
    assert.ok(c && c.blocked, `${CREDENTIAL_CASES[i]} is a blocked row of the table`);
    await ok(app, 'save_mail_to_db', { mail: mailRecord(OLA, `${OLA}-inbox-${c.name}`, {
      subject: c.mail.subject, from_email: c.mail.from_email || 'service@example.com', date: day(80 + i),
      content: `${c.mail.content.join('\r\n')}\r\n` }) });
  }
  await closeComposer();
  await reloadPage(app);
  await click(app, '.mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the credential mails listed', () => app.script(`return ${JSON.stringify(CREDENTIAL_CASES)}.every((n) => document.querySelector('.mail-item[data-mail-id="${OLA}-inbox-' + n + '"]'))`));
  for (const c of cases) {
    openai.clear();
    ollama.clear();
    await replyTo(`${OLA}-inbox-${c.name}`);
    await chooseAgentAndPrompt();
    await generate();
    const n = await waitForNotification(app, /AI cannot access this message|AI is blocked for this message/);
    assert.equal(n.kind, 'warning', c.name);
    if (c === cases[0]) {
      await settled(app);
      await app.screenshot('compose-reply-credential-warning.png');
    }
    const sent = everythingSent(openai, ollama);
    for (const never of [c.mail.subject, c.mail.from_email || 'service@example.com']) assert.ok(!sent.includes(never), `${c.name}: ${never} was sent`);
    assert.equal(openai.requests().length + ollama.requests().length, 0, `${c.name}: nothing is sent`);
    await closeComposer();
  }

  // A reply to an ordinary mail still writes its body, the subject given to the model.
  openai.clear();
  openai.push(openaiText('Dziękuję, odezwę się jutro.'));
  await replyTo(`${OLA}-inbox-55`);
  await chooseAgentAndPrompt();
  await generate();
  await waitForNotification(app, /Content generated/);
  const [request] = openai.requests();
  assert.ok(request.json.messages[1].content.includes(`Temat: Re: ${subject(55)}`));
  assert.equal(await app.script('return document.getElementById("body").value'), 'Dziękuję, odezwę się jutro.');
  await settled(app);
  await app.screenshot('compose-reply-ordinary-generated.png');
});
