// The AI settings as a person uses them, in the real window against the real back end and the fake AI
// servers (OpenAI over HTTPS with the test CA, Ollama over loopback HTTP): the document and its merge,
// the key (stored twice, never shown), a restart, the provider switch, refused addresses, a document
// that cannot be read, and a change of user.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { VelmoraApp } from './harness.js';
import { makeTestPki } from './peers/pki.js';
import { FakeAi, ollamaTags, ollamaText, openaiText } from './peers/fake_ai.js';
import { click, notification, pageReady, reloadPage, setField, waitFor, waitForNotification, openAISettings } from './page_support.js';
import { KEY, aiEnv, everythingSent, ok, pageText, pointOpenAIAt, readConfig, seedUser, storeConfigText } from './ai_support.js';
import { DEFAULT_OLLAMA_BASE_URL } from '../../frontend/js/ai/models_config.js';

let app;
let dir;
let openai;
let ollama;
const OLA = 'ola@example.test';
const PIOTR = 'piotr@example.test';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-ai-settings-'));
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  openai = await FakeAi.start({ tls: pki });
  ollama = await FakeAi.start();
  ollama.handle((r) => (r.path === '/api/tags' ? ollamaTags(['llama3.2', 'mistral:7b', 'llama3.2']) : undefined));
  app = await VelmoraApp.start({ env: aiEnv(pki) });
  await pageReady(app);
  await seedUser(app, { email: OLA });
  await reloadPage(app);
});

after(async () => {
  if (app) await app.stop();
  for (const s of [openai, ollama]) if (s) await s.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const config = async () => JSON.parse(await readConfig(app));
const settingsOpen = () => app.script('return !document.getElementById("ai-settings-area").classList.contains("hidden")');

async function openSettings() {
  await openAISettings(app);
  await waitFor('the settings panel', settingsOpen);
  await waitFor('the filled panel', async () => (await app.text('#ai-status')) !== '' || (await app.script('return document.getElementById("ai-model-select").options.length > 0')));
}

async function closeSettings() {
  await click(app, '#close-ai-settings');
}

async function save(match) {
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await click(app, '#save-ai-settings');
  return waitForNotification(app, match);
}

test('a new user gets the first document; a stored one gets what it lacks, once, and keeps its own values', async () => {
  await waitFor('the stored document', async () => (await readConfig(app)) !== null);
  const doc = await config();
  assert.deepEqual(Object.keys(doc), ['models', 'default_model', 'api_keys', 'settings']);
  assert.equal(Object.keys(doc.models).length, 11);
  assert.equal(doc.default_model, 'gpt-3.5-turbo');
  assert.deepEqual(doc.api_keys, { openai: '', anthropic: '' });
  assert.equal(doc.models['llama3.2'].provider, 'ollama');

  await storeConfigText(app, JSON.stringify({ models: { 'gpt-4o': { name: 'GPT-4o', provider: 'openai', endpoint: 'https://api.openai.com/v1/chat/completions', max_tokens: 4000, temperature: 0.7, enabled: false } },
    default_model: 'gpt-4o', api_keys: { openai: '' }, settings: { ai_provider: 'openai' } }));
  await reloadPage(app);
  const merged = await config();
  assert.equal(Object.keys(merged.models).length, 11);
  assert.equal(merged.models['gpt-4o'].enabled, false, 'a stored entry keeps its own values');
  assert.equal(merged.default_model, 'gpt-4o');
  assert.equal(merged.settings.ollama_model, 'llama3.2');
  await storeConfigText(app, JSON.stringify({ ...merged, models: { ...merged.models, 'gpt-4o': { ...merged.models['gpt-4o'], enabled: true } } }));
  await pointOpenAIAt(app, openai.url('/v1/chat/completions'));
  await reloadPage(app);
});

test('the key: stored in both places, never shown, read back after a restart; an untouched field keeps it', async () => {
  await openSettings();
  assert.equal(await app.script('return document.getElementById("openai-api-key").placeholder'), 'sk-...');
  assert.equal(await app.script('return document.getElementById("ai-model-select").options.length'), 9);
  let n = await save(/Error/);
  assert.equal(n.message, 'Enter the OpenAI API key');

  await setField(app, 'openai-api-key', KEY);
  await setField(app, 'ai-model-select', 'gpt-4.1-mini');
  n = await save(/Settings saved/);
  assert.equal(n.kind, 'success');
  assert.equal(n.message, 'The OpenAI API key has been saved to the database!');
  assert.equal(await ok(app, 'get_openai_api_key'), KEY);
  let doc = await config();
  assert.equal(doc.api_keys.openai, KEY);
  assert.equal(doc.default_model, 'gpt-4.1-mini');
  assert.equal(await app.script('return document.getElementById("openai-api-key").value'), '');
  assert.equal(await app.script('return document.getElementById("openai-api-key").placeholder'), '•••••••• (key saved)');
  assert.ok(!(await pageText(app)).includes(KEY), 'the key is nowhere in the page');
  await app.screenshot('ai-settings-saved.png');

  await app.restart();
  await pageReady(app);
  await openSettings();
  await waitFor('the key state', async () => /API key loaded from the database/.test(await app.text('#ai-status')));
  assert.equal(await app.script('return document.getElementById("ai-provider-select").value'), 'openai');
  assert.equal(await app.script('return document.getElementById("ai-model-select").value'), 'gpt-4.1-mini');
  assert.equal(await app.script('return document.getElementById("openai-api-key").placeholder'), '•••••••• (key saved)');
  assert.ok(!(await pageText(app)).includes(KEY));

  // Saving with the field left empty keeps the stored key.
  await setField(app, 'ai-model-select', 'gpt-4o');
  await save(/Settings saved/);
  assert.equal(await ok(app, 'get_openai_api_key'), KEY);
  doc = await config();
  assert.deepEqual([doc.api_keys.openai, doc.default_model], [KEY, 'gpt-4o']);

  // The connection test sends the saved configuration to the provider, in its own format.
  openai.clear();
  openai.push(openaiText('Test połączenia zakończony pomyślnie'));
  await click(app, '#test-ai-connection');
  n = await waitForNotification(app, /^Test connection$/);
  assert.equal(n.message, 'The AI connection works!');
  assert.match(await app.text('#ai-status'), /✅/);
  const [request] = openai.requests();
  assert.equal(request.headers.authorization, `Bearer ${KEY}`);
  assert.equal(request.headers['content-type'], 'application/json');
  assert.equal(request.headers.origin, 'velmora://app');
  assert.deepEqual(Object.keys(request.json), ['model', 'messages', 'temperature', 'max_tokens']);
  assert.deepEqual([request.json.model, request.json.temperature, request.json.max_tokens], ['gpt-4o', 0.7, 4000]);
  assert.equal(request.json.messages[1].content, 'Odpowiedz krótko: "Test połączenia zakończony pomyślnie"');
  assert.ok(!app.logs().includes(KEY), 'the console never holds the key');

  // A failing provider: the status and the notification say so with the provider's own message.
  openai.push({ status: 401, body: { error: { message: 'Incorrect API key provided' } } });
  await click(app, '#test-ai-connection');
  n = await waitForNotification(app, /^Connection error$/);
  assert.equal(n.kind, 'error');
  assert.match(n.message, /OpenAI API error: 401 - Incorrect API key provided/);
  await closeSettings();
});

test('switching to Ollama is stored at once; its models come from the server; the chosen model is its name', async () => {
  await openSettings();
  await setField(app, 'ai-provider-select', 'ollama');
  await waitFor('the stored provider', async () => (await config()).settings.ai_provider === 'ollama');
  assert.equal(await app.script('return document.getElementById("openai-api-key").closest(".form-group").classList.contains("hidden")'), true);
  assert.equal(await app.script('return document.getElementById("ollama-base-url").closest(".form-group").classList.contains("hidden")'), false);
  // The hints of the provider and of the address, and the address the page falls back to as placeholder.
  const hint = (id) => app.script(`const h = document.getElementById(arguments[0]).closest('.form-group').querySelector('.form-hint');
    return h && h.getClientRects().length ? h.textContent : null;`, id);
  assert.equal(await hint('ai-provider-select'), 'Select provider used by AI Assistant');
  assert.equal(await hint('ollama-base-url'), 'Local Ollama host URL');
  assert.equal(await hint('ollama-model-name'), 'Example: llama3.2, mistral, qwen2.5');
  assert.equal(await app.script('return document.getElementById("ollama-base-url").placeholder'), DEFAULT_OLLAMA_BASE_URL);
  assert.equal(DEFAULT_OLLAMA_BASE_URL, 'http://127.0.0.1:11434');

  await app.screenshot('ai-settings-ollama.png');
  await setField(app, 'ollama-base-url', `${ollama.url()}/`);
  await waitFor('the installed models', async () => (await app.script('return [...document.getElementById("ai-model-select").options].map((o) => o.value).join()')) === 'ollama-llama3.2,ollama-mistral:7b');
  assert.deepEqual(await app.script('return [...document.getElementById("ai-model-select").options].map((o) => o.textContent)'), ['Ollama llama3.2', 'Ollama mistral:7b']);
  const tags = ollama.requests().find((r) => r.path === '/api/tags');
  assert.equal(tags.method, 'GET');
  assert.equal(tags.headers['content-type'], 'application/json');
  await setField(app, 'ai-model-select', 'ollama-mistral:7b');
  assert.equal(await app.script('return document.getElementById("ollama-model-name").value'), 'mistral:7b');

  const n = await save(/Settings saved/);
  assert.equal(n.message, 'Ollama settings have been saved.');
  const doc = await config();
  assert.equal(doc.settings.ollama_base_url, ollama.url());
  assert.equal(doc.settings.ollama_model, 'mistral:7b');
  assert.equal(doc.default_model, 'mistral:7b', 'the name the server knows');
  assert.deepEqual(doc.models['mistral:7b'], { name: 'mistral:7b', provider: 'ollama', endpoint: ollama.url('/api/chat'), enabled: true, max_tokens: 4000, temperature: 0.7 });
  assert.equal(doc.models['llama3.2'].endpoint, ollama.url('/api/chat'));
  assert.equal(doc.api_keys.openai, KEY, 'the key is neither read nor stored for Ollama');

  // The page's own call and the assistant's both reach that server with that model and no key.
  ollama.clear();
  ollama.handle((r) => (r.path === '/api/chat' ? ollamaText('Działa.') : r.path === '/api/tags' ? ollamaTags(['llama3.2', 'mistral:7b']) : undefined));
  await click(app, '#test-ai-connection');
  await waitForNotification(app, /^Test connection$/);
  const page = ollama.requests().find((r) => r.path === '/api/chat');
  assert.deepEqual([page.json.model, page.json.stream, page.json.options], ['mistral:7b', false, { temperature: 0.7 }]);
  assert.equal(page.headers.authorization, undefined);
  const reply = await ok(app, 'ask_ai_assistant', { conversationId: 'general_1', userMessage: 'Ile mam maili?', currentMailId: null });
  assert.equal(reply.message, 'Działa.');
  const turn = ollama.requests().filter((r) => r.path === '/api/chat').at(-1);
  assert.equal(turn.json.model, 'mistral:7b');
  assert.equal(turn.headers.origin, undefined, 'the back end\'s own request');

  // Back to OpenAI: stored at once, with an OpenAI model.
  await setField(app, 'ai-provider-select', 'openai');
  await waitFor('the stored provider', async () => (await config()).settings.ai_provider === 'openai');
  const stored = await config();
  const firstOpenAI = Object.keys(stored.models).find((id) => stored.models[id].provider === 'openai' && stored.models[id].enabled);
  assert.equal(stored.default_model, firstOpenAI, 'the first enabled OpenAI model in the document\'s order');
  await closeSettings();
});

test('an address that is neither HTTPS nor this machine is refused and nothing is stored', async () => {
  await openSettings();
  const before = await config();
  await setField(app, 'ollama-base-url', 'http://192.168.1.10:11434');
  const n = await save(/Save error/);
  assert.match(n.message, /HTTPS/);
  assert.equal((await config()).settings.ollama_base_url, before.settings.ollama_base_url);
  assert.ok(!everythingSent(openai, ollama).includes('192.168.1.10'));
  await setField(app, 'ollama-base-url', ollama.url());
  await closeSettings();
});

test('a document that cannot be read is told and left alone; saving over it fails and says so', async () => {
  const good = await readConfig(app);
  const broken = '{"models": {"gpt-4o": ';
  await storeConfigText(app, broken);
  await reloadPage(app);
  let n = await waitForNotification(app, /AI settings error/);
  assert.match(n.message, /^Failed to load the AI settings: .*The stored settings stay unchanged\.$/);
  assert.equal(await readConfig(app), broken);

  // Why nothing is saved reads as English as a whole, the engine's own words on the JSON kept as they are.
  const held = 'The AI settings were not loaded from the database; saving is held back so as not to overwrite the stored settings';
  await openSettings();
  await setField(app, 'ai-provider-select', 'ollama');
  n = await waitForNotification(app, /Save error/);
  assert.ok(n.message.startsWith(`Failed to save the AI settings: ${held} (`), n.message);
  await setField(app, 'ai-provider-select', 'openai');
  n = await save(/Save error/);
  assert.ok(n.message.startsWith(`Failed to save the API key: ${held} (`), n.message);
  assert.notEqual((await notification(app)).title, 'Settings saved');
  assert.equal(await readConfig(app), broken, 'the stored text is untouched');

  await storeConfigText(app, good);
  await closeSettings();
  await reloadPage(app);
});

test('switching the user reads that user\'s document and writes only into it', async () => {
  // Piotr's database with a document of its own, made behind the page's back.
  await seedUser(app, { email: PIOTR });
  await storeConfigText(app, JSON.stringify({ models: {}, default_model: 'gpt-4.1', api_keys: { openai: '' }, settings: { ai_provider: 'openai' } }));
  const piotrDoc = JSON.parse(await readConfig(app));
  assert.equal(piotrDoc.default_model, 'gpt-4.1');
  await ok(app, 'set_current_user_id', { userId: 'ola_example_test' });
  const olaBefore = await readConfig(app);

  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await app.script('window.app.switchToDatabase("piotr_example_test")');
  await waitForNotification(app, /^Database switched$/, 60000);
  assert.equal(await app.script('return window.app.aiModelsManager.getCurrentModel()'), 'gpt-4.1');
  assert.equal(await app.script('return window.app.aiModelsManager.getApiKey("openai")'), '');
  await openSettings();
  await setField(app, 'ai-provider-select', 'ollama');
  await waitFor('Piotr\'s stored provider', async () => (await config()).settings.ai_provider === 'ollama');
  await closeSettings();

  await ok(app, 'set_current_user_id', { userId: 'ola_example_test' });
  assert.equal(await readConfig(app), olaBefore, 'nothing of Piotr\'s reached Ola\'s store');
  await ok(app, 'set_current_user_id', { userId: 'piotr_example_test' });
  // The first switch's notification may still be on screen.
  await app.script('document.querySelectorAll(".notification").forEach((n) => n.remove())');
  await app.script('window.app.switchToDatabase("ola_example_test")');
  await waitForNotification(app, /^Database switched$/, 60000);
  assert.equal(await app.script('return window.app.aiModelsManager.getApiKey("openai")'), KEY);
});
