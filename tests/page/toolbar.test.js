// The toolbar's operations on the whole store, in the real window against the real back end: the
// synchronisation without mailboxes, the folder names' refresh, AI classification against the fake
// AI service with its progress panel fed by the back end's events, the open mail's AI classification,
// the rule classification, and clearing the database after the native confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { FakeAi, ollamaText } from './peers/fake_ai.js';
import { answerDialog, click, pageReady, reloadPage, sleep, waitFor, waitForNotification } from './page_support.js';
import { clickMail, listedMails, message, ok, rowsWithWrongBadge, seedAccount, storedMail } from './mail_support.js';

const USER = 'tomek@example.test';
let app;
let ai;

// The model's verdicts: a newsletter is automated, anything else human.
function verdicts(request) {
  const prompt = request.json.messages.find((m) => m.role === 'user').content;
  const ids = [...prompt.matchAll(/\d+\. ID: (\S+)/g)].map((m) => m[1]);
  if (!ids.length) return /Newsletter/.test(prompt) ? 'automated' : 'human';
  return JSON.stringify(ids.map((id) => ({ id, type: /-(1|2|3|4|5|6|7|8)$/.test(id) ? 'automated' : 'human' })));
}

before(async () => {
  ai = await FakeAi.start();
  // Each answer takes a while, so that the progress panel can be watched.
  ai.handle((request) => ({ ...ollamaText(verdicts(request)), delayMs: 700 }));
  app = await VelmoraApp.start({ env: { no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
});

after(async () => {
  if (app) await app.stop();
  if (ai) await ai.stop();
});

const hidden = (id) => app.script('return document.getElementById(arguments[0]).classList.contains("hidden")', id);

test('without any enabled account the synchronisation says so and shows no progress', async () => {
  for (const id of ['refresh-btn', 'perfect-sync-btn']) {
    await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
    await click(app, `#${id}`);
    const n = await waitForNotification(app, /No mailboxes|Brak skrzynek/);
    assert.equal(n.kind, 'info');
    assert.equal(await hidden('perfect-sync-progress'), true);
  }
});

test('AI classification of the whole store: the progress panel follows the back end, credential mail stays out', async () => {
  await seedAccount(app, { userId: 'tomek_example_test', email: USER });
  await ok(app, 'save_config_to_db', { config: { id: 'config-ai', key: 'ai_models_config', created_at: '', updated_at: '', value: JSON.stringify({
    settings: { ai_provider: 'ollama' }, default_model: 'llama3.2',
    models: { 'llama3.2': { provider: 'ollama', endpoint: ai.url('/api/chat') } } }) } });
  for (let n = 1; n <= 25; n++) {
    const sensitive = n > 22;
    const subject = n <= 8 ? `Newsletter ${n}` : sensitive ? `Dostęp ${n}` : `Spotkanie ${n}`;
    const text = sensitive ? `Twoje dane:\nLogin: tomek\nhasło: Qw3rty1${n}` : `Treść ${n}`;
    await ok(app, 'save_mail_to_db', { mail: storedMail(USER, n, { subject, preview: subject, date: new Date(Date.UTC(2024, 2, n)).toUTCString(),
      content: message({ to: USER, subject, text }) }) });
  }
  await reloadPage(app);
  await click(app, '#mailbox-list .mailbox-item[data-mailbox-id="account-1-inbox"]');
  await waitFor('the list', async () => (await listedMails(app)).length === 25);

  await click(app, '#classify-ai-btn');
  const seen = [];
  const done = waitForNotification(app, /AI classification completed/, 60000);
  let finished = false;
  done.then(() => { finished = true; }, () => { finished = true; });
  while (!finished) {
    const state = await app.script(`const p = document.getElementById('ai-classify-progress');
      const label = document.querySelector('#classify-ai-btn .btn-label');
      return p.classList.contains('hidden') ? null : [document.getElementById('ai-classify-title').textContent, document.getElementById('ai-classify-count').textContent,
        document.getElementById('ai-classify-detail').textContent, document.getElementById('classify-ai-btn').disabled,
        label.getBoundingClientRect().width > 0 ? label.textContent : ''];`);
    if (state && !seen.some((s) => s.join() === state.join())) seen.push(state);
    await sleep(30);
  }
  const n = await done;
  assert.equal(n.kind, 'success');
  assert.equal(n.message, 'AI successfully classified 22 mails. Skipped 3 (sensitive).');
  // The first total is what the page holds; the back end's own events follow, group by group.
  assert.ok(seen.some(([, count]) => count === '0/25'), JSON.stringify(seen));
  assert.ok(seen.some(([title, count]) => /^(Klasyfikuję|Classifying)/.test(title) && count === '10/25'), JSON.stringify(seen));
  assert.ok(seen.every(([, , , disabled]) => disabled), 'the button is disabled while it runs');
  // The window is narrower than 1280 px, where the button shows its icon alone: its busy label shows all the same.
  assert.equal(await app.script('return window.innerWidth < 1280'), true);
  assert.ok(seen.some(([, , , , shown]) => shown === 'Analyzing...'), JSON.stringify(seen));
  assert.equal(await app.script('return document.querySelector("#classify-ai-btn .btn-label").getBoundingClientRect().width'), 0, 'idle again, the icon alone');
  // The panel goes once the open mailbox's list has been reloaded after the notice.
  await waitFor('the panel hidden', () => hidden('ai-classify-progress'));
  assert.equal(await app.script('return document.getElementById("classify-ai-btn").disabled'), false);
  assert.equal(await app.text('#classify-ai-btn .btn-label'), 'AI Classify');

  // Three requests of at most ten mails; none names a mail that carries credentials.
  assert.equal(ai.requests().length, 3);
  for (const r of ai.requests()) {
    assert.equal(r.json.model, 'llama3.2');
    assert.ok(!/Qw3rty1|Dostęp/.test(r.body), 'credential mail never reaches the AI');
  }
  const stored = await ok(app, 'get_all_mails_from_db', { includeContent: false });
  const type = (k) => stored.find((m) => m.id === `${USER}-inbox-${k}`).sender_type;
  assert.deepEqual([type(1), type(8), type(9), type(22), type(23)], ['automated', 'automated', 'human', 'human', '']);
  assert.equal(stored.find((m) => m.id === `${USER}-inbox-23`).ai_sensitive, true);
  await waitFor('badges in the list', async () => (await listedMails(app)).filter((m) => m.type === 'automated').length === 8);
  assert.deepEqual(await rowsWithWrongBadge(app), []);
  // The newest rows are on screen: human mail, with its badge.
  assert.ok(await app.script('return document.querySelectorAll("#mail-list .sender-badge-human").length') > 0);
  await click(app, '#filter-human-btn');
  await waitFor('human mail only', async () => {
    const listed = await listedMails(app);
    return listed.length === 14 && listed.every((m) => m.type === 'human');
  });
  assert.deepEqual(await rowsWithWrongBadge(app), []);
  await app.screenshot('toolbar-ai-classified.png');
  await click(app, '#filter-all-btn');
});

test('the open mail\'s AI classification, and none for a mail that carries credentials', async () => {
  await ok(app, 'save_mail_to_db', { mail: storedMail(USER, 30, { subject: 'Newsletter specjalny', preview: 'x', date: 'Sat, 30 Mar 2024 10:00:00 +0000',
    content: message({ to: USER, subject: 'Newsletter specjalny', text: 'Oferta' }) }) });
  await app.script('return window.app.loadMails()');
  await click(app, `.mail-item[data-mail-id="${USER}-inbox-30"]`);
  await waitFor('the preview', async () => (await app.text('.mail-preview-subject')) === 'Newsletter specjalny');
  const requests = ai.requests().length;
  await click(app, '#classify-current-mail-ai-btn');
  const n = await waitForNotification(app, /The mail was classified as/, 30000);
  assert.equal(n.message, 'The mail was classified as: automated');
  assert.equal(ai.requests().length, requests + 1);
  await waitFor('the stored verdict', async () => (await ok(app, 'get_mail_by_id_from_db', { mailId: `${USER}-inbox-30` })).sender_type === 'automated');
  await waitFor('the button back', () => app.script('const b = document.getElementById("classify-current-mail-ai-btn"); return b && !b.disabled && /Classify AI/.test(b.textContent)'));

  await clickMail(app, `${USER}-inbox-24`);
  await waitFor('the blocked preview', () => app.script('const b = document.getElementById("classify-current-mail-ai-btn"); return b && b.disabled && b.classList.contains("is-ai-blocked")'));
  await app.screenshot('toolbar-blocked-mail.png');
});

test('rule classification, the read test and the folder names\' refresh report their answers', async () => {
  await app.script('document.getElementById("classify-emails-btn").style.display = ""; document.getElementById("test-read-btn").style.display = "";');
  await click(app, '#classify-emails-btn');
  let n = await waitForNotification(app, /Classification completed/);
  assert.equal(n.kind, 'success');
  // The label comes back once the open mailbox's list has been reloaded after the notice.
  await waitFor('the label back', async () => (await app.text('#classify-emails-btn .btn-label')) === 'Classify');
  await click(app, '#test-read-btn');
  n = await waitForNotification(app, /File Read Test/);
  assert.match(n.message, /Working directory/);
  await click(app, '#refresh-mailbox-names-btn');
  n = await waitForNotification(app, /^Success$/);
  assert.equal(n.message, 'Successfully updated 0 mailboxes');
});

test('clearing the database asks first; then the store is empty and the default agent and sample contacts return', async () => {
  await app.script('document.getElementById("clear-db-btn").style.display = ""');
  await click(app, '#clear-db-btn');
  await answerDialog(app, false);
  await sleep(500);
  assert.ok((await ok(app, 'get_all_mails_from_db', { includeContent: false })).length > 0);

  await click(app, '#clear-db-btn');
  await answerDialog(app, true);
  const n = await waitForNotification(app, /wyczyszczona|cleared/i, 30000);
  assert.equal(n.kind, 'success');
  assert.match(n.message, /^Database cleared:\n✅ mails\n✅ contacts/);
  assert.deepEqual(await ok(app, 'get_all_mails_from_db', { includeContent: false }), []);
  await waitFor('the empty list', async () => /No mails/.test(await app.text('#mail-list .mail-list-empty') || ''));
  // The mail that was open is gone with the rest.
  assert.equal(await app.script('return window.app.currentMail'), null);
  assert.equal(await app.script('return document.querySelector("#mail-preview .mail-preview-subject")'), null);
  await waitFor('the default agent', async () => (await ok(app, 'get_agents_from_db')).map((a) => a.id).join() === 'agent-1');
  await waitFor('the sample contacts', async () => (await ok(app, 'get_contacts_from_db')).length === 2);
  // The sidebar keeps the mailboxes it listed until the list is next loaded.
  assert.ok((await app.script('return document.querySelectorAll("#mailbox-list .mailbox-item").length')) > 0);
  await app.screenshot('toolbar-cleared.png');
});
