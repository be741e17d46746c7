// The AI settings document and the page's provider requests: defaults and merge, model names and token
// keys, the system prompt, which addresses a request may go to, the three wire formats and their answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as cfg from '../../../frontend/js/ai/models_config.js';
import { areaRewritePairs, rewritePairs } from '../../../frontend/js/i18n/rewrites.js';
import { rewriteForEnglish } from '../../../frontend/js/i18n/english.js';

test('the first document: the defaults in order, Ollama keyed by its model name, the Anthropic entry off', () => {
  const doc = cfg.firstCreatedDocument();
  assert.deepEqual(Object.keys(doc), ['models', 'default_model', 'api_keys', 'settings']);
  assert.deepEqual(Object.keys(doc.models), ['gpt-4o-mini', 'gpt-4.1', 'gpt-4.1-mini', 'gpt-4.1-nano', 'gpt-4o', 'gpt-4',
    'gpt-3.5-turbo', 'gpt-5', 'gpt-5-mini', 'claude-3', 'llama3.2']);
  assert.deepEqual(Object.keys(doc.models['gpt-4o']), ['name', 'provider', 'endpoint', 'max_tokens', 'temperature', 'enabled']);
  assert.equal(doc.models['claude-3'].enabled, false);
  assert.equal(doc.models['claude-3'].endpoint, 'https://api.anthropic.com/v1/messages');
  assert.deepEqual(doc.models['llama3.2'], { name: 'llama3.2', provider: 'ollama', endpoint: 'http://127.0.0.1:11434/api/chat', max_tokens: 4000, temperature: 0.7, enabled: true });
  assert.equal(doc.default_model, 'gpt-3.5-turbo');
  assert.deepEqual(doc.api_keys, { openai: '', anthropic: '' });
  assert.deepEqual(doc.settings, { ai_provider: 'openai', ollama_base_url: 'http://127.0.0.1:11434', ollama_model: 'llama3.2', timeout: 30000, retry_attempts: 3, retry_delay: 1000 });
  assert.deepEqual(cfg.firstCreatedDocument({ withBridge: false }).api_keys, { openai: '' });
});

test('merge: adds what is missing once, keeps stored values, mends non-text settings', () => {
  const doc = { models: { 'gpt-4o': { name: 'GPT-4o', provider: 'openai', endpoint: 'https://x.test/v1', enabled: false } }, default_model: 'gpt-4o',
    api_keys: { openai: 5 }, settings: { ai_provider: 'ollama', ollama_base_url: null } };
  assert.equal(cfg.mergeMissingModels(doc), true);
  assert.equal(doc.models['gpt-4o'].enabled, false, 'a stored entry stays disabled');
  assert.equal(doc.models['gpt-4o'].endpoint, 'https://x.test/v1');
  assert.equal(Object.keys(doc.models).length, 11);
  assert.equal(doc.api_keys.openai, '');
  assert.deepEqual([doc.settings.ai_provider, doc.settings.ollama_base_url, doc.settings.ollama_model], ['ollama', 'http://127.0.0.1:11434', 'llama3.2']);
  assert.equal(cfg.mergeMissingModels(doc), false, 'nothing left to add');
  const bare = {};
  assert.equal(cfg.mergeMissingModels(bare), true);
  assert.equal(Object.keys(bare.models).length, 11);
});

test('merge: an Ollama entry stored under "ollama-" and its name moves to its name, the chosen model too', () => {
  const doc = cfg.firstCreatedDocument();
  delete doc.models['llama3.2'];
  doc.models['ollama-mistral'] = { name: 'mistral', provider: 'ollama', endpoint: 'http://localhost:9999/api/chat', max_tokens: 4000, temperature: 0.2, enabled: true };
  doc.models['ollama-llama3.2'] = { name: 'llama3.2', provider: 'ollama', endpoint: 'http://localhost:9999/api/chat', max_tokens: 4000, temperature: 0.7, enabled: true };
  doc.models['ollama-openai-like'] = { name: 'x', provider: 'openai', endpoint: 'https://x.test', enabled: true };
  doc.default_model = 'ollama-mistral';
  assert.equal(cfg.mergeMissingModels(doc), true);
  assert.equal(doc.default_model, 'mistral');
  assert.equal(doc.models.mistral.temperature, 0.2);
  assert.equal(doc.models['llama3.2'].endpoint, 'http://localhost:9999/api/chat', 'the stored entry wins over the default');
  assert.ok(!('ollama-mistral' in doc.models) && !('ollama-llama3.2' in doc.models));
  assert.ok('ollama-openai-like' in doc.models, 'only Ollama entries move');
});

test('model names, token keys and temperature', () => {
  assert.equal(cfg.normalizeOpenAIModelName('GPT-4.1 Nano'), 'gpt-4.1-nano');
  assert.equal(cfg.normalizeOpenAIModelName('GPT  5\tMini'), 'gpt-5-mini');
  const cases = [
    ['gpt-5-mini', 'max_completion_tokens', false], ['GPT-5', 'max_completion_tokens', false], ['o1-preview', 'max_completion_tokens', false],
    ['o3', 'max_completion_tokens', false], ['o3-mini', 'max_completion_tokens', false], ['o4-mini', 'max_completion_tokens', false],
    ['o4', 'max_tokens', true], ['o4-large', 'max_tokens', true], ['gpt-4o', 'max_tokens', true], ['gpt-4.1-nano', 'max_tokens', true],
  ];
  for (const [name, key, temperature] of cases) {
    assert.equal(cfg.getOpenAIMaxTokensKey(name), key, name);
    assert.equal(cfg.supportsCustomOpenAITemperature(name), temperature, name);
  }
});

test('the system prompt: with and without agent, recipient and subject', () => {
  assert.equal(cfg.buildSystemPrompt({}), 'Jesteś asystentem AI do generowania treści maili. \n\nOdpowiedz w języku polskim, bądź profesjonalny i uprzejmy.');
  assert.equal(cfg.buildSystemPrompt({ agent: { name: 'Ala', role: 'Sekretarka' }, to: 'a@b.pl', subject: 'Oferta' }),
    'Jesteś asystentem AI do generowania treści maili. Jesteś agentem o nazwie "Ala" z rolą: "Sekretarka". \nAdresat maila: a@b.pl\nTemat maila: Oferta\n\nOdpowiedz w języku polskim, bądź profesjonalny i uprzejmy.');
});

test('a request goes only over HTTPS or to this machine over HTTP', () => {
  for (const url of ['https://api.openai.com/v1/chat/completions', 'https://10.0.0.5:8443/x', 'http://127.0.0.1:11434/api/chat',
    'http://localhost:11434/api/tags', 'http://[::1]:11434/api/chat', 'HTTP://LOCALHOST:1/x']) {
    assert.doesNotThrow(() => cfg.checkProviderUrl(url), url);
  }
  for (const url of ['http://api.openai.com/v1/chat/completions', 'http://192.168.1.10:11434/api/chat', 'http://127.0.0.2:11434',
    'http://localhost.evil.test/x', 'ftp://127.0.0.1/x', 'file:///etc/passwd', 'javascript:alert(1)', 'not a url', '',
    'https://user:secret@api.openai.com/v1']) {
    assert.throws(() => cfg.checkProviderUrl(url), /Adres serwera AI|Nieprawidłowy adres/, url);
  }
});

test('the OpenAI request: its body in order, the bearer key, the limit key by model', () => {
  const model = { name: 'GPT-4.1 Nano', endpoint: 'https://x.test/v1/chat/completions', max_tokens: 4000, temperature: 0.7 };
  const r = cfg.openAIRequest('Napisz', { to: 'a@b.pl' }, model, 'sk-test');
  assert.equal(r.url, model.endpoint);
  assert.deepEqual(r.headers, { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' });
  const body = JSON.parse(r.body);
  assert.deepEqual(Object.keys(body), ['model', 'messages', 'temperature', 'max_tokens']);
  assert.equal(body.model, 'gpt-4.1-nano');
  assert.deepEqual(body.messages.map((m) => m.role), ['system', 'user']);
  assert.equal(body.messages[1].content, 'Napisz');
  const five = JSON.parse(cfg.openAIRequest('x', {}, { ...model, name: 'GPT-5 Mini' }, 'k').body);
  assert.deepEqual(Object.keys(five), ['model', 'messages', 'max_completion_tokens']);
  assert.equal(five.max_completion_tokens, 4000);
});

test('the Anthropic and Ollama requests', () => {
  const a = cfg.anthropicRequest('P', {}, { name: 'Claude 3', endpoint: 'https://a.test/v1/messages', max_tokens: 4000, temperature: 0.7 }, 'ak');
  assert.deepEqual(a.headers, { 'Content-Type': 'application/json', 'x-api-key': 'ak', 'anthropic-version': '2023-06-01' });
  const ab = JSON.parse(a.body);
  assert.deepEqual(Object.keys(ab), ['model', 'max_tokens', 'temperature', 'system', 'messages']);
  assert.equal(ab.model, 'claude-3');
  assert.deepEqual(ab.messages, [{ role: 'user', content: 'P' }]);
  const o = cfg.ollamaRequest('P', {}, { name: 'Llama3.2:Latest', endpoint: 'http://127.0.0.1:5/api/chat', temperature: 0.3 });
  assert.deepEqual(o.headers, { 'Content-Type': 'application/json' });
  const ob = JSON.parse(o.body);
  assert.equal(ob.model, 'Llama3.2:Latest', 'an Ollama name goes as it stands');
  assert.equal(ob.stream, false);
  assert.deepEqual(ob.options, { temperature: 0.3 });
  const fallback = cfg.ollamaRequest('P', {}, null, { baseUrl: 'http://localhost:7/', ollamaModel: 'mistral' });
  assert.equal(fallback.url, 'http://localhost:7/api/chat');
  assert.equal(JSON.parse(fallback.body).model, 'mistral');
});

test('answers and errors of the three providers', () => {
  assert.equal(cfg.openAIAnswer('{"choices":[{"message":{"content":"Dzień dobry"}}]}'), 'Dzień dobry');
  assert.throws(() => cfg.openAIAnswer('{"choices":[{"message":{"tool_calls":[]}}]}'), /Brak odpowiedzi/);
  assert.throws(() => cfg.openAIAnswer('<html>'), /Brak odpowiedzi/);
  assert.equal(cfg.anthropicAnswer('{"content":[{"type":"text","text":"Hej"}]}'), 'Hej');
  assert.equal(cfg.ollamaAnswer('{"message":{"role":"assistant","content":"OK"}}'), 'OK');
  assert.equal(cfg.ollamaAnswer('{}'), '');
  assert.equal(cfg.providerErrorMessage('{"error":{"message":"Incorrect API key"}}', 'Unauthorized'), 'Incorrect API key');
  assert.equal(cfg.providerErrorMessage('not json', 'Too Many Requests'), 'Too Many Requests');
  assert.equal(cfg.providerErrorMessage('null', 'Bad Gateway'), 'Bad Gateway');
});

test('installed Ollama models: names trimmed, each once, in the server\'s order', () => {
  const body = JSON.stringify({ models: [{ name: ' llama3.2 ' }, { name: 'mistral' }, { model: 'x' }, { name: 7 }, { name: 'llama3.2' }, { name: '  ' }, null] });
  assert.deepEqual(cfg.installedModelNames(body), ['llama3.2', 'mistral']);
  assert.deepEqual(cfg.installedModelNames('{}'), []);
  assert.deepEqual(cfg.installedModelNames('garbage'), []);
  assert.equal(cfg.stripOneTrailingSlash('http://h:1//'), 'http://h:1/');
});

test('the areas\' English texts: each Polish text once over both lists, no English text holding a Polish one', () => {
  const all = [...rewritePairs, ...areaRewritePairs];
  assert.equal(new Set(all.map(([pl]) => pl)).size, all.length);
  for (const [, en] of areaRewritePairs) for (const [pl] of all) assert.ok(!en.includes(pl), `"${en}" contains "${pl}"`);
  assert.equal(rewriteForEnglish('Załadowano 3 wiadomości kontekstowych (1 z hasłami ukryto przed AI)'), 'Loaded 3 context messages (1 with passwords hidden from AI)');
  assert.equal(rewriteForEnglish('Brak wiadomości dla tego adresu email'), 'No messages for this email address');
  assert.equal(rewriteForEnglish('Zaznaczono 1 wiadomość'), 'Selected 1 message');
});
