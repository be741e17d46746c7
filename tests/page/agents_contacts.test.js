// Agents with their prompts and contacts, as a person keeps them, against the real store: the
// default agent and the sample contacts of a new store (and only of a new one), creating, editing
// and deleting, "New contact" stored only once it has an address, extraction from mail, and export
// through the native save dialog read back by the importer (CSV and JSON).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { answerDialog, click, pageReady, reloadPage, setField, sleep, waitFor, waitForNotification } from './page_support.js';
import { ok, seedAccount, storedMail } from './mail_support.js';

const USER = 'kasia@example.test';
let app;

before(async () => {
  app = await VelmoraApp.start();
  await pageReady(app);
  await seedAccount(app, { userId: 'kasia_example_test', email: USER });
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
});

// Native alerts are recorded (their Polish text, before the English rewriting) and answered.
async function watchAlerts() {
  await app.script(`window.__alerts = [];
    if (!window.__alertsWatched) {
      window.__alertsWatched = true;
      const shown = window.alert;
      window.alert = (m) => { window.__alerts.push(String(m)); return shown(m); };
    }`);
}
async function nextAlert() {
  const text = await waitFor('an alert', async () => (await app.script('return window.__alerts.shift() || null')), 10000);
  await answerDialog(app, true);
  return text;
}

const agents = () => ok(app, 'get_agents_from_db');
const prompts = (agentId) => ok(app, 'get_agent_prompts_from_db', { agentId });
const contacts = async () => (await ok(app, 'get_contacts_from_db')).map((c) => [c.name, c.email, c.phone, c.notes, c.default_agent_id]);
const texts = (selector) => app.script('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', selector);

test('a new store has the default agent with its prompt', async () => {
  await click(app, '#agents-btn');
  // Opening the area draws its list again: a row of the list drawn at start-up is gone by then.
  await waitFor('the agents', () => app.script('return !document.getElementById("agents-area").classList.contains("hidden")'));
  await waitFor('the list', async () => (await texts('#agents-list .agent-name')).includes('Asystent Email'));
  assert.deepEqual(await texts('#agents-list .agent-role'), ['Asystent Email']);
  assert.deepEqual((await prompts('agent-1')).map((p) => [p.id, p.title, p.order_index]), [['prompt-1', 'Główny prompt', 0]]);
  await click(app, '.agent-item[data-agent-id="agent-1"]');
  await waitFor('the view', async () => /Prompty \(1\)|Prompts \(1\)/.test(await app.text('#agent-details')));
  assert.match(await app.text('#agent-details .prompt-display'), /Główny prompt/);
});

test('an agent chosen while the list is read again shows its details', async () => {
  // A fresh window, its list drawn. The prompts of the chosen agent come only when the test lets them;
  // meanwhile the list is read again, as the page reads it once the store is up, and each agent becomes a
  // new row.
  await reloadPage(app);
  await click(app, '#agents-btn');
  // Opening the area draws its list again: a row of the list drawn at start-up is gone by then.
  await waitFor('the agents', () => app.script('return !document.getElementById("agents-area").classList.contains("hidden")'));
  await waitFor('the list', async () => (await texts('#agents-list .agent-name')).includes('Asystent Email'));
  await app.script(`const m = window.app.agentsManager;
    window.__fetchPrompts = m.fetchPrompts;
    m.fetchPrompts = (...args) => new Promise((resolve) => { window.__releasePrompts = () => resolve(window.__fetchPrompts.apply(m, args)); });`);
  try {
    await click(app, '.agent-item[data-agent-id="agent-1"]');
    await waitFor('the prompts asked for', () => app.script('return typeof window.__releasePrompts === "function"'));
    await app.script('return window.app.agentsManager.loadAgents()');
    assert.equal(await app.script('return Boolean(document.querySelector("#agent-details .agent-info"))'), false);
    await app.script('window.__releasePrompts()');
    await waitFor('the view', async () => /Prompty \(1\)|Prompts \(1\)/.test(await app.text('#agent-details')));
    assert.match(await app.text('#agent-details .prompt-display'), /Główny prompt/);
  } finally {
    await app.script('window.app.agentsManager.fetchPrompts = window.__fetchPrompts; window.__releasePrompts = undefined;');
  }
});

test('agents: create, edit with prompts, cancel, refuse a blank name, delete after the confirmation', async () => {
  await watchAlerts();
  await click(app, '#add-agent-btn');
  await waitFor('the new agent stored', async () => (await agents()).some((a) => a.name === 'Nowy Agent'));
  const id = (await agents()).find((a) => a.name === 'Nowy Agent').id;
  assert.match(id, /^agent-\d+$/);
  await waitFor('the form', () => app.script('return Boolean(document.getElementById("agent-form"))'));
  await setField(app, 'agent-name', 'Pisarz <b>&amp;</b>');
  await setField(app, 'agent-role', 'Piszesz krótko.');
  for (let i = 0; i < 3; i++) await click(app, '#add-agent-prompt-btn');
  await app.script(`const items = document.querySelectorAll('#prompts-container .prompt-item');
    const fill = (i, t, c) => { items[i].querySelector('.prompt-title').value = t; items[i].querySelector('.prompt-content').value = c; };
    fill(0, 'Odpowiedź', 'Odpisz uprzejmie.'); fill(1, 'Bez treści', '  '); fill(2, '<i>Oferta</i>', 'Zaproponuj termin.');`);
  await app.screenshot('agents-edit-form.png');
  await click(app, '#agent-form button[type=submit]');
  await waitFor('the view', () => app.script('return !document.getElementById("agent-form") && Boolean(document.getElementById("edit-agent-btn"))'));
  const saved = await prompts(id);
  assert.deepEqual(saved.map((p) => [p.title, p.content, p.order_index]), [['Odpowiedź', 'Odpisz uprzejmie.', 0], ['<i>Oferta</i>', 'Zaproponuj termin.', 2]]);
  assert.ok((await texts('#agents-list .agent-name')).includes('Pisarz <b>&amp;</b>'), 'names are shown as text');
  assert.equal(await app.script('return document.querySelector("#agent-details h3").textContent'), 'Pisarz <b>&amp;</b>');
  await app.screenshot('agents-view.png');

  // Removing a field and cancelling keeps both prompts; saving again gives each kept prompt a new id.
  await click(app, '#edit-agent-btn');
  await waitFor('the prompts in the form', () => app.script('return document.querySelectorAll("#prompts-container .prompt-item").length === 2'));
  await click(app, '#prompts-container .prompt-item .remove-prompt');
  await click(app, '#cancel-edit-btn');
  assert.equal((await prompts(id)).length, 2);
  await click(app, '#edit-agent-btn');
  await waitFor('the prompts in the form', () => app.script('return document.querySelectorAll("#prompts-container .prompt-item").length === 2'));
  await click(app, '#agent-form button[type=submit]');
  await waitFor('saved again', async () => (await prompts(id)).every((p) => !saved.some((s) => s.id === p.id)));
  assert.deepEqual((await prompts(id)).map((p) => p.title), ['Odpowiedź', '<i>Oferta</i>']);

  await click(app, '#edit-agent-btn');
  await waitFor('the form', () => app.script('return Boolean(document.getElementById("agent-form"))'));
  await setField(app, 'agent-name', '   ');
  await click(app, '#agent-form button[type=submit]');
  assert.equal(await nextAlert(), 'Nazwa i rola agenta są wymagane!');
  assert.equal((await agents()).find((a) => a.id === id).name, 'Pisarz <b>&amp;</b>');
  await click(app, '#cancel-edit-btn');

  await click(app, '#delete-agent-btn');
  await answerDialog(app, false);
  await sleep(300);
  assert.ok((await agents()).some((a) => a.id === id));
  await click(app, '#delete-agent-btn');
  await answerDialog(app, true);
  await waitFor('deleted', async () => !(await agents()).some((a) => a.id === id));
  assert.deepEqual(await prompts(id), []);
  assert.ok(!(await texts('#agents-list .agent-name')).includes('Pisarz <b>&amp;</b>'));
  await app.screenshot('agents-area.png');
});

test('a save that fails half-way through the prompts keeps the prompts the agent had', async () => {
  await watchAlerts();
  await click(app, '#add-agent-btn');
  await waitFor('the form', () => app.script('return Boolean(document.getElementById("agent-form"))'));
  const id = (await agents()).find((a) => a.name === 'Nowy Agent').id;
  await setField(app, 'agent-name', 'Korektor');
  for (let i = 0; i < 3; i++) await click(app, '#add-agent-prompt-btn');
  await app.script(`document.querySelectorAll('#prompts-container .prompt-item').forEach((item, i) => {
    item.querySelector('.prompt-title').value = 'Prompt ' + i; item.querySelector('.prompt-content').value = 'Treść ' + i; });`);
  await click(app, '#agent-form button[type=submit]');
  await waitFor('the view', () => app.script('return Boolean(document.getElementById("edit-agent-btn"))'));
  const stored = await prompts(id);
  assert.deepEqual(stored.map((p) => p.title), ['Prompt 0', 'Prompt 1', 'Prompt 2']);

  // The second prompt cannot be sent (a lone surrogate is no text the back end accepts): the first
  // was already stored anew when it fails.
  await click(app, '#edit-agent-btn');
  await waitFor('the prompts in the form', () => app.script('return document.querySelectorAll("#prompts-container .prompt-item").length === 3'));
  await app.script(`const items = document.querySelectorAll('#prompts-container .prompt-item');
    items[0].querySelector('.prompt-content').value = 'Nowa treść 0';
    items[1].querySelector('.prompt-content').value = 'Zły znak \\uD800';`);
  await click(app, '#agent-form button[type=submit]');
  assert.equal(await nextAlert(), 'Błąd podczas zapisywania agenta');
  assert.equal(await app.script('return Boolean(document.getElementById("agent-form"))'), true, 'the form stays open');
  assert.deepEqual((await prompts(id)).map((p) => [p.id, p.title, p.content]), stored.map((p) => [p.id, p.title, p.content]));
  await click(app, '#cancel-edit-btn');
  await waitFor('the view', async () => /Prompty \(3\)|Prompts \(3\)/.test(await app.text('#agent-details')));
  await ok(app, 'delete_agent_from_db', { agentId: id });
  await app.script('return window.app.agentsManager.loadAgents()');
});

test('with every agent deleted, the next start seeds no default agent again', async () => {
  await click(app, '.agent-item[data-agent-id="agent-1"]');
  await waitFor('the view', () => app.script('return Boolean(document.getElementById("delete-agent-btn"))'));
  await click(app, '#delete-agent-btn');
  await answerDialog(app, true);
  await waitFor('no agents', async () => (await agents()).length === 0);
  await reloadPage(app);
  await sleep(500);
  assert.deepEqual(await agents(), []);
  assert.deepEqual(await app.script('return window.app.agentsManager.getAllAgents()'), []);
});

test('contacts: the samples of a new store; deleting them all does not bring them back', async () => {
  assert.deepEqual((await ok(app, 'get_contacts_from_db')).map((c) => c.id).sort(), ['contact-1', 'contact-2']);
  await click(app, '#contacts-btn');
  await waitFor('the list', async () => (await texts('#contacts-list .contact-item')).length === 2);
  for (const id of ['contact-1', 'contact-2']) {
    await click(app, `.contact-item[data-contact-id="${id}"]`);
    await waitFor('the details', () => app.script('return Boolean(document.getElementById("delete-contact-btn"))'));
    await click(app, '#delete-contact-btn');
    if (id === 'contact-1') {
      await answerDialog(app, false);
      await sleep(300);
      assert.equal((await contacts()).length, 2);
      await click(app, '#delete-contact-btn');
    }
    await answerDialog(app, true);
    await waitFor('deleted', async () => !(await ok(app, 'get_contacts_from_db')).some((c) => c.id === id));
  }
  await reloadPage(app);
  await sleep(800);
  assert.deepEqual(await contacts(), []);
});

test('"New contact" is stored only once it has an address; an address held by another contact is refused', async () => {
  await watchAlerts();
  await click(app, '#contacts-btn');
  await click(app, '#add-contact-btn');
  await waitFor('the form', () => app.script('return document.getElementById("contact-name")?.value === "Nowy Kontakt"'));
  assert.deepEqual(await contacts(), []);
  await click(app, '#cancel-edit-contact');
  assert.deepEqual(await contacts(), []);
  assert.deepEqual(await texts('#contacts-list .contact-item'), []);

  await click(app, '#add-contact-btn');
  await waitFor('the form', () => app.script('return Boolean(document.getElementById("contact-form"))'));
  await setField(app, 'contact-name', 'Marek Zieliński');
  await setField(app, 'contact-email', 'marek@example.test');
  await setField(app, 'contact-phone', '+48 500 600 700');
  await setField(app, 'contact-notes', 'Uwaga: "VIP", dzwonić\nrano; =SUM(1,2)');
  await click(app, '#contact-form button[type=submit]');
  await waitFor('stored', async () => (await contacts()).length === 1);
  await app.screenshot('contacts-details.png');
  assert.deepEqual(await contacts(), [['Marek Zieliński', 'marek@example.test', '+48 500 600 700', 'Uwaga: "VIP", dzwonić\nrano; =SUM(1,2)', null]]);

  await click(app, '#add-contact-btn');
  await setField(app, 'contact-email', 'marek@example.test');
  await click(app, '#contact-form button[type=submit]');
  assert.equal(await nextAlert(), 'Kontakt z tym emailem już istnieje');
  await setField(app, 'contact-email', 'Marek@example.test');
  await setField(app, 'contact-name', 'Marek (prywatny)');
  await click(app, '#contact-form button[type=submit]');
  await waitFor('the second contact', async () => (await contacts()).length === 2);
});

test('extraction from the loaded mail adds each new address once, named from the address', async () => {
  await watchAlerts();
  for (const [n, from, to] of [[1, 'Jan Kowalski <jan.kowalski@firma.test>', `${USER}, marek@example.test`], [2, 'jan.kowalski@firma.test', 'ANNA_MARIA@firma.test']]) {
    await ok(app, 'save_mail_to_db', { mail: storedMail(USER, n, { from_email: from, to_email: to }) });
  }
  await click(app, '#close-contacts');
  await app.script('return window.app.selectMailbox("account-1-inbox")');
  await click(app, '#contacts-btn');
  await click(app, '#extract-contacts-btn');
  assert.equal(await nextAlert(), 'Dodano 3 nowych kontaktów z wiadomości.');
  const found = (await ok(app, 'get_contacts_from_db')).filter((c) => c.notes === 'Dodany automatycznie z wiadomości');
  assert.deepEqual(found.map((c) => [c.name, c.email]).sort(), [['Anna Maria', 'ANNA_MARIA@firma.test'], ['Jan Kowalski', 'jan.kowalski@firma.test'], ['Kasia', USER]]);
  await click(app, '#extract-contacts-btn');
  assert.equal(await nextAlert(), 'Nie znaleziono nowych adresów email w wiadomościach.');
});

// Exports through the menu and the native save dialog, answered with `path`; resolves when done.
async function exportTo(format, path) {
  await click(app, '#export-contacts-btn');
  await click(app, `#export-contacts-${format}`);
  await waitFor('the save dialog', async () => (await app.invoke('plugin:test|respond_dialog', { accept: path !== null, path: path ?? '' })).value, 10000);
}

async function importFrom(path) {
  await app.driver.findElement({ id: 'contacts-import-file' }).sendKeys(path);
}

test('export to CSV and JSON through the save dialog, read back by the importer', async () => {
  // The importer knows an address in any letter case once: the second spelling goes first.
  const second = (await ok(app, 'get_contacts_from_db')).find((c) => c.email === 'Marek@example.test').id;
  await click(app, `.contact-item[data-contact-id="${second}"]`);
  await click(app, '#delete-contact-btn');
  await answerDialog(app, true);
  await waitFor('deleted', async () => (await contacts()).length === 4);
  const before = await contacts();
  const dir = app.home.dir;

  await exportTo('csv', join(dir, 'kontakty'));
  let n = await waitForNotification(app, /^Exported 4 contacts to CSV\.$/);
  assert.equal(n.kind, 'success');
  const csv = readFileSync(join(dir, 'kontakty.csv'), 'utf8');
  const lines = csv.split('\n');
  assert.equal(lines[0], 'name,email,phone,notes,default_agent_id,created_at,updated_at');
  assert.ok(!csv.endsWith('\n') && !csv.startsWith('\ufeff'));
  assert.ok(csv.includes(`Marek Zieliński,marek@example.test,'+48 500 600 700,"Uwaga: ""VIP"", dzwonić\nrano; =SUM(1,2)",,`), csv);
  assert.equal(await app.script('return document.getElementById("import-menu")'), null);

  await exportTo('json', join(dir, 'kontakty.JSON'));
  await waitForNotification(app, /^Exported 4 contacts to JSON\.$/);
  const json = JSON.parse(readFileSync(join(dir, 'kontakty.JSON'), 'utf8'));
  assert.deepEqual(json.map((c) => c.name), ['Anna Maria', 'Jan Kowalski', 'Kasia', 'Marek Zieliński']);
  assert.deepEqual(Object.keys(json[0]), ['id', 'name', 'email', 'phone', 'notes', 'default_agent_id', 'created_at', 'updated_at']);

  await exportTo('csv', null);
  n = await waitForNotification(app, /Anulowano|cancel/i);
  assert.equal(n.kind, 'info');

  // Back from the CSV file into an empty store, then from the JSON file: nothing new the second time.
  for (const c of await ok(app, 'get_contacts_from_db')) await ok(app, 'delete_contact_from_db', { contactId: c.id });
  await reloadPage(app);
  await click(app, '#contacts-btn');
  await importFrom(join(dir, 'kontakty.csv'));
  n = await waitForNotification(app, /^Added 4 new contacts\.$/);
  assert.equal(n.kind, 'success');
  const sort = (list) => list.slice().sort((a, b) => a[1].localeCompare(b[1]));
  assert.deepEqual(sort(await contacts()), sort(before));
  await importFrom(join(dir, 'kontakty.JSON'));
  n = await waitForNotification(app, /^No new contacts \(all of them already exist\)\.$/);
  assert.equal(n.kind, 'info');
  await app.screenshot('contacts-area.png');
});
