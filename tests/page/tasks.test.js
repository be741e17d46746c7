// The task board and the calendar in the real window, in the Warsaw time zone: tasks per user database
// that survive a restart and go with a deleted database, the month grid for a month that starts on a
// Sunday and across both summer-time changes, and "Task AI" against a stand-in AI service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { VelmoraApp } from './harness.js';
import { FakeAi, openaiText, errorAnswer } from './peers/fake_ai.js';
import { answerDialog, click, pageReady, reloadPage, setField, texts, waitFor, waitForNotification, openAccountsSettings } from './page_support.js';

const ANNA = 'anna.kowalska@example.test';
const PIOTR = 'piotr.nowak@example.test';
const ANNA_ID = 'anna_kowalska_example_test';
const PIOTR_ID = 'piotr_nowak_example_test';
const API_KEY = 'sk-test-task-key';

let app;
let ai;

// A user database with one disabled account (no server is ever asked) and its inbox; as the account
// form does, the new user is made current first, so the account creates its own database.
async function makeUser(email, userId) {
  await app.invoke('set_current_user_id', { userId });
  const id = `account-${email.length}${Date.now()}`;
  let r = await app.invoke('save_account_to_db', { account: {
    id, email, password: 'x', auth_method: 'password', server: '', port: 993, ssl: true, smtp_server: null, smtp_port: null,
    smtp_ssl: false, enabled: false, created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
  r = await app.invoke('save_mailbox_to_db', { mailbox: { id: `${id}-inbox`, name: 'Inbox', mailbox_type: 'inbox', account_id: id, enabled: true, created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
}

function mailRecord(accountEmail, uid, fields) {
  return {
    id: `${accountEmail}-${fields.mailbox_type || 'inbox'}-${uid}`, subject: '', from_email: 'jan.wisniewski@example.test', to_email: accountEmail,
    date: 'Tue, 05 Mar 2024 14:07:00 +0000', content: '', preview: '', unread: false, mailbox_type: 'inbox', account_email: accountEmail,
    original_mailbox: null, sender_type: null, ai_sensitive: false, created_at: '', updated_at: '', ...fields,
  };
}

async function saveMail(mail) {
  const r = await app.invoke('save_mail_to_db', { mail });
  assert.equal(r.ok, true, r.error);
  return mail;
}

const mime = (subject, body) => [
  'From: Jan Wiśniewski <jan.wisniewski@example.test>', `To: ${ANNA}`, `Subject: ${subject}`, 'Date: Tue, 05 Mar 2024 14:07:00 +0000',
  'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', body, '',
].join('\r\n');

const LEASE = mailRecord(ANNA, 1, {
  subject: 'Umowa najmu', preview: 'Proszę podpisać umowę do piątku',
  content: mime('Umowa najmu', 'Dzień dobry,\r\nproszę podpisać umowę najmu do piątku 14 czerwca.\r\nPozdrawiam'),
});
const INVOICE = mailRecord(ANNA, 2, { subject: 'Faktura 06/2024', preview: 'Termin płatności 20.06', content: 'Faktura do zapłaty, termin 20.06.' });
const CODE = mailRecord(ANNA, 3, { subject: 'Logowanie', preview: 'Twój kod', content: mime('Logowanie', 'Twój kod weryfikacyjny to 482913. Nie podawaj go nikomu.') });
const FLAGGED = mailRecord(ANNA, 4, { subject: 'Oznaczony', preview: 'Zwykły tekst', content: 'Zwykły tekst', ai_sensitive: true });
// The code is only in the body: the list row, which holds no body, shows nothing of it.
const BANK = mailRecord(ANNA, 6, { subject: 'Bank', preview: 'Wiadomość z banku', content: mime('Bank', 'Twój kod weryfikacyjny to 771204. Nie podawaj go nikomu.') });
const ARCHIVED = mailRecord(ANNA, 5, { subject: 'Stara korespondencja', preview: 'Z archiwum', content: 'Z archiwum', mailbox_type: 'archive' });

const tasksOf = (userId) => app.script('return JSON.parse(localStorage.getItem(arguments[0]) || "null")', `velmora_taskboard_${userId}`);
const visible = (id) => app.script('const e = document.getElementById(arguments[0]); return Boolean(e) && !e.classList.contains("hidden")', id);
const dayCell = (key) => `#calendar-grid .calendar-day[data-calendar-date="${key}"]`;

// Moves the calendar to a month with its own buttons, as a person would.
async function showMonth(year, month) {
  const shown = await app.script('const d = window.app.calendarVisibleMonth; return [d.getFullYear(), d.getMonth()]');
  // The day column below the grid may have scrolled the month's buttons away: back up first.
  await app.script('document.querySelector(".calendar-toolbar").scrollIntoView({ block: "nearest" })');
  const steps = (year - shown[0]) * 12 + (month - shown[1]);
  for (let i = 0; i < Math.abs(steps); i++) await click(app, steps < 0 ? '#calendar-prev-month' : '#calendar-next-month');
}

// A notification in the corner can cover the form's button: close it first, as a person would.
const closeNotifications = () => app.script('document.querySelectorAll(".notification .notification-close").forEach((b) => b.click())');

async function addCalendarTask(key, title, note = '') {
  await closeNotifications();
  await click(app, dayCell(key));
  await setField(app, 'calendar-task-title', title);
  await setField(app, 'calendar-task-note', note);
  await click(app, '#calendar-add-task-form button[type=submit]');
}

async function switchTo(userId) {
  const item = `#sidebar-accounts-list .account-item-compact[data-user-id="${userId}"]`;
  await waitFor('the database in the sidebar', () => app.script('return Boolean(document.querySelector(arguments[0]))', item));
  await click(app, item);
  await waitForNotification(app, /^Database switched$/);
  assert.equal(await app.script('return window.app.currentUserId'), userId);
}

// The Task AI button of the preview when it has one; the same operation otherwise.
async function taskAI() {
  await app.script('const b = document.getElementById("task-ai-btn"); if (b) b.click(); else window.app.createTaskFromCurrentMailWithAI();');
}

async function openMail(mail) {
  await click(app, `.mail-item[data-mail-id="${mail.id}"]`);
  await waitFor('the mail in the preview', async () => (await app.text('.mail-preview-subject')) === mail.subject);
}

before(async () => {
  ai = await FakeAi.start();
  app = await VelmoraApp.start({ env: { TZ: 'Europe/Warsaw', no_proxy: '127.0.0.1,localhost' } });
  await pageReady(app);
  await makeUser(PIOTR, PIOTR_ID);
  await makeUser(ANNA, ANNA_ID);
  for (const m of [LEASE, INVOICE, CODE, FLAGGED, BANK, ARCHIVED]) await saveMail(m);
  const doc = {
    models: { 'fake-gpt': { name: 'GPT-4o Mini', provider: 'openai', endpoint: ai.url('/v1/chat/completions'), max_tokens: 4000, temperature: 0.7, enabled: true } },
    default_model: 'fake-gpt',
    api_keys: { openai: API_KEY },
    settings: { ai_provider: 'openai', ollama_base_url: 'http://127.0.0.1:11434', ollama_model: 'llama3.2' },
  };
  const r = await app.invoke('save_config_to_db', { config: { id: 'ai_models_config', key: 'ai_models_config', value: JSON.stringify(doc), created_at: '', updated_at: '' } });
  assert.equal(r.ok, true, r.error);
  await reloadPage(app);
  assert.equal(await app.script('return window.app.currentUserId'), ANNA_ID);
  assert.equal(await app.script('return Intl.DateTimeFormat().resolvedOptions().timeZone'), 'Europe/Warsaw');
});

after(async () => {
  if (app) await app.stop();
  if (ai) await ai.stop();
});

test('the month grid in Warsaw: a month that starts on a Sunday, and both summer-time changes', async () => {
  await click(app, '#calendar-btn');
  assert.equal(await visible('calendar-panel'), true);
  assert.equal(await app.script('return document.getElementById("calendar-btn").classList.contains("active")'), true);
  const today = await app.script('const d = new Date(); return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, "0"), String(d.getDate()).padStart(2, "0")].join("-")');
  assert.equal(await app.script('return document.querySelector("#calendar-grid .is-today").dataset.calendarDate'), today);
  assert.equal(await app.script('return document.querySelector("#calendar-grid .is-selected").dataset.calendarDate'), today);

  // September 2024 starts on a Sunday: the grid begins with that 1st.
  await showMonth(2024, 8);
  assert.equal(await app.text('#calendar-month-label'), 'September 2024');
  assert.deepEqual(await texts(app, '#calendar-grid .calendar-weekday'), ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);
  let keys = await app.script('return [...document.querySelectorAll("#calendar-grid .calendar-day")].map((d) => d.dataset.calendarDate)');
  assert.equal(keys.length, 42);
  assert.equal(keys[0], '2024-09-01');
  assert.equal(keys[41], '2024-10-12');
  assert.deepEqual(await app.script('return [...document.querySelectorAll("#calendar-grid .calendar-day.is-outside")].map((d) => d.dataset.calendarDate)'),
    keys.filter((k) => !k.startsWith('2024-09')));
  assert.equal(await app.text(`${dayCell('2024-09-01')} .calendar-day-number`), '1');

  // Summer time ends on 27 October and begins on 31 March: every day once, in calendar order.
  const consecutive = (list) => list.every((k, i) => i === 0 || (Date.UTC(...k.split('-').map((n, j) => Number(n) - (j === 1 ? 1 : 0)))
    - Date.UTC(...list[i - 1].split('-').map((n, j) => Number(n) - (j === 1 ? 1 : 0)))) === 86400000);
  await showMonth(2024, 9);
  assert.equal(await app.text('#calendar-month-label'), 'October 2024');
  keys = await app.script('return [...document.querySelectorAll("#calendar-grid .calendar-day")].map((d) => d.dataset.calendarDate)');
  assert.equal(new Set(keys).size, 42);
  assert.deepEqual([keys[0], keys[41]], ['2024-09-29', '2024-11-09']);
  assert.ok(consecutive(keys), keys.join(' '));
  // A task on the day the clocks go back sits at noon Warsaw time (UTC+1 by then), on that day.
  await addCalendarTask('2024-10-27', 'Przestaw zegary', 'Zmiana czasu');
  let stored = await tasksOf(ANNA_ID);
  assert.equal(stored.length, 1);
  assert.deepEqual({ ...stored[0], id: '' }, { id: '', title: 'Przestaw zegary', note: 'Zmiana czasu', done: false, closed: false, mailId: '',
    mailSubject: '', source: 'calendar', createdAt: '2024-10-27T11:00:00.000Z' });
  assert.match(stored[0].id, /^task-\d{13}$/);
  assert.equal(await app.script('return document.getElementById("calendar-task-title").value + document.getElementById("calendar-task-note").value'), '');
  assert.equal(await app.text(`${dayCell('2024-10-27')} .calendar-day-name`), 'October 27, 2024, Open: 1, Done: 0');
  assert.equal(await app.text(`${dayCell('2024-10-27')} .calendar-day-badge.is-open`), '1');
  assert.equal(await app.text('#calendar-selected-date-label'), 'Sunday, October 27, 2024');
  assert.deepEqual(await texts(app, '#calendar-task-list .taskboard-item-title'), ['Przestaw zegary']);

  await showMonth(2024, 2);
  keys = await app.script('return [...document.querySelectorAll("#calendar-grid .calendar-day")].map((d) => d.dataset.calendarDate)');
  assert.deepEqual([keys[0], keys[41]], ['2024-02-25', '2024-04-06']);
  assert.ok(consecutive(keys), keys.join(' '));
  // The selected day stays selected while another month is shown.
  assert.equal(await app.script('return document.querySelectorAll("#calendar-grid .is-selected").length'), 0);
  await addCalendarTask('2024-03-31', 'Zegary do przodu');
  stored = await tasksOf(ANNA_ID);
  assert.equal(stored[0].createdAt, '2024-03-31T10:00:00.000Z');
  // A day of the next month picked from this grid keeps the shown month.
  await click(app, dayCell('2024-04-01'));
  assert.equal(await app.text('#calendar-month-label'), 'March 2024');
  assert.match(await app.text('#calendar-task-list'), /No tasks for this day\./);
  await app.screenshot('calendar-march-2024.png');
});

test('the day column: done and delete update the badges at once; the column folds away and back', async () => {
  await showMonth(2024, 9);
  await click(app, dayCell('2024-10-27'));
  await click(app, '#calendar-task-list .calendar-task-done-checkbox');
  await waitFor('the done badge', async () => (await app.text(`${dayCell('2024-10-27')} .calendar-day-badge.is-done`)) === '1');
  assert.equal(await app.script('return document.querySelector(arguments[0] + " .calendar-day-badge.is-open")', dayCell('2024-10-27')), null);
  const task = (await tasksOf(ANNA_ID)).find((t) => t.title === 'Przestaw zegary');
  assert.equal(task.done, true);
  assert.match(task.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  // A calendar task has no mail: its open button cannot be used, and says why.
  assert.deepEqual(await app.script('const b = document.querySelector("#calendar-task-list .calendar-task-open-mail-btn"); return [b.disabled, b.title]'),
    [true, 'This task has no mail to open']);

  await click(app, '#calendar-task-column-close');
  assert.equal(await visible('calendar-task-column'), false);
  assert.equal(await visible('calendar-task-column-open'), true);
  // Closing and opening the panel keeps the month and the folded column.
  await click(app, '#close-calendar');
  assert.equal(await visible('calendar-panel'), false);
  assert.equal(await app.script('return document.getElementById("calendar-btn").classList.contains("active")'), false);
  await click(app, '#calendar-btn');
  assert.equal(await app.text('#calendar-month-label'), 'October 2024');
  assert.equal(await visible('calendar-task-column'), false);
  await click(app, '#calendar-task-column-open');
  assert.equal(await visible('calendar-task-column'), true);

  await click(app, '#calendar-task-list .taskboard-delete-btn');
  await waitFor('the empty day', async () => /No tasks for this day\./.test(await app.text('#calendar-task-list')));
  assert.equal(await app.script('return document.querySelector(arguments[0]).className', dayCell('2024-10-27')).then((c) => /has-tasks/.test(c)), false);
  assert.deepEqual((await tasksOf(ANNA_ID)).map((t) => t.title), ['Zegary do przodu']);

  // In Polish the calendar speaks Polish.
  await setField(app, 'language-select', 'pl');
  await waitFor('the Polish month', async () => /październik 2024/i.test(await app.text('#calendar-month-label')));
  assert.match(await app.text('#calendar-selected-date-label'), /niedziela, 27 października 2024/);
  await setField(app, 'language-select', 'en');
  await waitFor('the English month', async () => (await app.text('#calendar-month-label')) === 'October 2024');
});

test('Task AI: each form of answer the reader accepts becomes a task of the open mail', async () => {
  await openMail(LEASE);
  // With a mail open at the window's default width the whole calendar stays in view.
  await click(app, '#calendar-btn');
  assert.deepEqual(await app.script(`const r = document.getElementById('calendar-panel').getBoundingClientRect();
    const b = document.getElementById('close-calendar').getBoundingClientRect();
    return [r.right <= window.innerWidth, b.right <= window.innerWidth]`), [true, true]);
  await app.screenshot('calendar-beside-mail.png');
  await click(app, '#close-calendar');
  const readable = (await app.invoke('extract_readable_content_from_mime', { mimeContent: LEASE.content })).value;
  assert.match(readable, /proszę podpisać umowę najmu do piątku 14 czerwca\.<br>/);
  const prompt = [
    'Create one actionable task from this email.', 'Return JSON only in this format:', '{"title":"...","note":"..."}', 'Rules:',
    '- title max 80 characters', '- note max 300 characters', '- include concrete next step and deadline if present', '',
    `From: ${LEASE.from_email}`, `Subject: ${LEASE.subject}`, `Date: ${LEASE.date}`, `Content: ${readable}`,
  ].join('\n');

  const cases = [
    ['{"title":"Podpisz umowę najmu","note":"Odesłać do piątku 14 czerwca"}', 'Podpisz umowę najmu', 'Odesłać do piątku 14 czerwca'],
    ['{"task":"Sign the lease","description":"Before Friday"}', 'Sign the lease', 'Before Friday'],
    ['Oto zadanie:\n```json\n{"title": "Umowa: podpis", "note": "Termin: piątek"}\n```', 'Umowa: podpis', 'Termin: piątek'],
    ['Podpisz umowę {pilne}\nTermin {piątek}', 'Podpisz umowę {pilne}', 'Termin {piątek}'],
    ['Zadzwoń do Jana\nw sprawie umowy\nprzed piątkiem', 'Zadzwoń do Jana', 'w sprawie umowy przed piątkiem'],
    // The fallback note is the mail's preview, which the store builds from its subject.
    ['   ', 'Follow up: Umowa najmu', 'Umowa najmu'],
  ];
  for (const [answer, title, note] of cases) {
    const before = ai.requests().length;
    ai.push(openaiText(answer));
    await closeNotifications();
    await taskAI();
    const n = await waitForNotification(app, /^Task created$/);
    assert.equal(n.kind, 'success');
    assert.equal(n.message, 'Task has been added to the taskboard.');
    const [task] = await tasksOf(ANNA_ID);
    assert.deepEqual({ title: task.title, note: task.note, mailId: task.mailId, mailSubject: task.mailSubject, done: task.done, closed: task.closed },
      { title, note, mailId: LEASE.id, mailSubject: LEASE.subject, done: false, closed: false }, answer);
    assert.equal('source' in task, false);
    assert.match(task.id, /^task-\d{13}$/);
    assert.ok(Math.abs(Date.parse(task.createdAt) - Date.now()) < 60000);

    const requests = ai.requests();
    assert.equal(requests.length, before + 1);
    const req = requests.at(-1);
    assert.equal(req.path, '/v1/chat/completions');
    assert.equal(req.headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(req.json.model, 'gpt-4o-mini');
    assert.equal(req.json.messages[1].role, 'user');
    assert.equal(req.json.messages[1].content, prompt);
  }
  // Newest first, each carrying its mail.
  const stored = await tasksOf(ANNA_ID);
  assert.deepEqual(stored.slice(0, 3).map((t) => t.title), ['Follow up: Umowa najmu', 'Zadzwoń do Jana', 'Podpisz umowę {pilne}']);
  assert.equal(await app.script('const b = document.getElementById("task-ai-btn"); return b ? b.disabled : false'), false);
});

test('Task AI: a failed call stores nothing; mail with credentials never reaches the AI', async () => {
  const count = async () => (await tasksOf(ANNA_ID)).length;
  const tasksBefore = await count();
  const requestsBefore = ai.requests().length;

  ai.push(errorAnswer(401, 'Incorrect API key provided'));
  await taskAI();
  let n = await waitForNotification(app, /OpenAI API error/);
  assert.equal(n.kind, 'error');
  assert.equal(n.title, 'Error');
  assert.equal(n.message, 'OpenAI API error: 401 - Incorrect API key provided');
  assert.equal(await count(), tasksBefore);
  assert.equal(ai.requests().length, requestsBefore + 1);

  // A one-time code in the body, and a mail the store already flagged: the preview's button is locked,
  // and the operation itself refuses at once, sending nothing.
  for (const mail of [CODE, FLAGGED]) {
    await openMail(mail);
    assert.equal(await app.script('const b = document.getElementById("task-ai-btn"); return b ? b.disabled : true'), true, mail.subject);
    await closeNotifications();
    await app.script('window.app.createTaskFromCurrentMailWithAI()');
    n = await waitForNotification(app, /^AI blocked$/);
    assert.equal(n.kind, 'warning');
  }
  // Task AI pressed right after opening, before the preview brought the content: the content is read
  // and checked before anything is sent.
  await openMail(INVOICE);
  await closeNotifications();
  const listed = await app.script('return window.app.mails.map((m) => m.id)');
  assert.ok(listed.includes(BANK.id), listed.join(' '));
  // The store flags such a mail when it saves it (its list row then blocks already); without that flag the
  // content read here is what blocks it.
  assert.equal(typeof await app.script('return window.app.isAIAccessBlockedForMail(window.app.mails.find((m) => m.id === arguments[0]))', BANK.id), 'boolean');
  await app.script('window.app.selectMail(arguments[0]); window.app.createTaskFromCurrentMailWithAI();', BANK.id);
  n = await waitForNotification(app, /^AI blocked$/);
  assert.equal(await app.script('return window.app.mails.find((m) => m.id === arguments[0]).content', BANK.id), '', 'the list holds no content');
  assert.equal(ai.requests().length, requestsBefore + 1);
  assert.equal(await count(), tasksBefore);

  // Without an open mail there is nothing to make a task from.
  await app.script('window.app.currentMail = null; window.app.renderMailPreview();');
  await taskAI();
  n = await waitForNotification(app, /Select an email first/);
  assert.equal(n.kind, 'error');
});

test('the board: tabs, time filters, search, done, open the mail, delete', async () => {
  // A task of a mail outside the open mailbox, and one of a mail that no longer exists.
  await app.script(`
    const key = 'velmora_taskboard_' + window.app.currentUserId;
    const list = JSON.parse(localStorage.getItem(key));
    list.unshift({ id: 'task-1', title: 'Archiwum', note: '', done: false, closed: false, mailId: arguments[0], mailSubject: 'Stara korespondencja', createdAt: '2020-01-01T10:00:00.000Z' });
    list.unshift({ id: 'task-2', title: 'Zaginiony', note: '', done: false, closed: false, mailId: 'gone@example.test-inbox-99', mailSubject: '', createdAt: '2020-01-02T10:00:00.000Z' });
    localStorage.setItem(key, JSON.stringify(list));`, ARCHIVED.id);
  await click(app, '#taskboard-btn');
  assert.equal(await visible('taskboard-panel'), true);
  assert.equal(await visible('calendar-panel'), false, 'the board takes the calendar\'s place');
  assert.equal(await app.script('return document.getElementById("calendar-btn").classList.contains("active")'), false);
  const titles = () => texts(app, '#taskboard-list .taskboard-item-title');
  const all = await titles();
  assert.equal(all.length, (await tasksOf(ANNA_ID)).length);
  assert.deepEqual(all.slice(-3), ['Zegary do przodu', 'Zaginiony', 'Archiwum'], 'newest creation first');

  await setField(app, 'taskboard-search', 'STARA korespondencja');
  assert.deepEqual(await titles(), ['Archiwum'], 'the mail subject is searched too');
  await setField(app, 'taskboard-search', 'no such task');
  assert.equal(await app.text('#taskboard-list'), 'No tasks match your search.');
  await setField(app, 'taskboard-search', '');

  await click(app, '#taskboard-time-filters [data-taskboard-time="w"]');
  assert.equal((await titles()).includes('Archiwum'), false);
  assert.equal((await titles()).includes('Zegary do przodu'), false);
  assert.equal(await app.script('return document.querySelector("[data-taskboard-time=w]").getAttribute("aria-pressed")'), 'true');
  await click(app, '#taskboard-time-filters [data-taskboard-time="all"]');

  await click(app, '#taskboard-list .taskboard-item[data-task-id="task-1"] .taskboard-done-checkbox');
  await click(app, '#taskboard-tabs [data-taskboard-tab="done"]');
  assert.deepEqual(await titles(), ['Archiwum']);
  assert.equal(await app.script('return document.querySelector("[data-taskboard-tab=done]").getAttribute("aria-selected")'), 'true');
  assert.equal(await app.script('return document.querySelector("#taskboard-list .taskboard-item").classList.contains("is-done")'), true);
  await click(app, '#taskboard-tabs [data-taskboard-tab="open"]');
  assert.equal((await titles()).includes('Archiwum'), false);
  await click(app, '#taskboard-tabs [data-taskboard-tab="all"]');

  // The mail of a task outside the loaded list is read from the store.
  await click(app, '#taskboard-list .taskboard-item[data-task-id="task-1"] .taskboard-open-mail-btn');
  await waitFor('the archived mail', async () => (await app.text('.mail-preview-subject')) === ARCHIVED.subject);
  // A mail gone from the store, and a task made on the calendar, which has none, are a mail not found.
  const calendarTask = (await tasksOf(ANNA_ID)).find((t) => t.title === 'Zegary do przodu');
  for (const id of ['task-2', calendarTask.id]) {
    await closeNotifications();
    await click(app, `#taskboard-list .taskboard-item[data-task-id="${id}"] .taskboard-open-mail-btn`);
    const n = await waitForNotification(app, /Email not found/);
    assert.deepEqual([n.kind, n.title, n.message], ['error', 'Error', 'Email not found'], id);
  }
  await app.screenshot('taskboard.png');

  await click(app, '#taskboard-list .taskboard-item[data-task-id="task-2"] .taskboard-delete-btn');
  await waitFor('the deletion', async () => !(await app.script('return Boolean(document.querySelector("[data-task-id=task-2]"))')));
  assert.equal((await tasksOf(ANNA_ID)).some((t) => t.id === 'task-2'), false);
  await click(app, '#close-taskboard');
  assert.equal(await visible('taskboard-panel'), false);
});

test('tasks stay with their user database, survive a restart, and go when the database is deleted', async () => {
  const annaTasks = await tasksOf(ANNA_ID);
  assert.ok(annaTasks.length > 3);
  await click(app, '#taskboard-btn');
  await switchTo(PIOTR_ID);
  await waitFor('Piotr\'s empty board', async () => (await app.text('#taskboard-list')) === 'Taskboard is empty for now.');
  await click(app, '#calendar-btn');
  assert.equal(await visible('taskboard-panel'), false);
  const today = await app.script('const d = new Date(); return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, "0"), String(d.getDate()).padStart(2, "0")].join("-")');
  await showMonth(...today.split('-').slice(0, 2).map((v, i) => Number(v) - i));
  await addCalendarTask(today, 'Zadanie Piotra');
  assert.deepEqual((await tasksOf(PIOTR_ID)).map((t) => t.title), ['Zadanie Piotra']);
  assert.deepEqual(await tasksOf(ANNA_ID), annaTasks);

  await app.restart();
  await pageReady(app);
  const current = await app.script('return window.app.currentUserId');
  assert.ok([ANNA_ID, PIOTR_ID].includes(current), current);
  await click(app, '#taskboard-btn');
  const board = () => texts(app, '#taskboard-list .taskboard-item-title');
  const expect = async (userId) => {
    const want = (await tasksOf(userId)).length;
    await waitFor(`${userId}'s board`, async () => (await board()).length === want);
  };
  await expect(current);
  assert.equal((await board()).includes('Zadanie Piotra'), current === PIOTR_ID);
  const other = current === ANNA_ID ? PIOTR_ID : ANNA_ID;
  await switchTo(other);
  await expect(other);
  assert.equal((await board()).includes('Zadanie Piotra'), other === PIOTR_ID);
  assert.deepEqual(await tasksOf(ANNA_ID), annaTasks);

  // Deleting Piotr's database takes his tasks with it; Anna's stay.
  await openAccountsSettings(app);
  const remove = `#databases-list .account-item[data-user-id="${PIOTR_ID}"] [data-action="deleteDatabase"]`;
  await waitFor('the list of databases', () => app.script('return Boolean(document.querySelector(arguments[0]))', remove));
  await click(app, remove);
  await answerDialog(app, true);
  await waitForNotification(app, /^Database deleted$/);
  assert.equal(await tasksOf(PIOTR_ID), null);
  assert.deepEqual(await tasksOf(ANNA_ID), annaTasks);
  await click(app, '#close-accounts-settings');
  assert.equal(await app.script('return window.app.currentUserId'), ANNA_ID);
  await waitFor('Anna\'s board', async () => (await board()).length === annaTasks.length);
});
