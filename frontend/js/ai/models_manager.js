// The page's own access to AI services: the `ai_models_config` document of the current user's store
// and one prompt sent straight to OpenAI, Anthropic or an Ollama server, answered with its text.
// This version reads the document and generates; it never writes the setting.
import { hostApi, invoke, waitForHostAPI } from '../core/bridge.js';

const OPENAI_CHAT = 'https://api.openai.com/v1/chat/completions';
const ANTHROPIC_MESSAGES = 'https://api.anthropic.com/v1/messages';
const OLLAMA_BASE_URL = 'http://127.0.0.1:11434';
const OLLAMA_MODEL = 'llama3.2';
const REQUEST_LIMIT_MS = 120000;

const DEFAULT_MODELS = [
  ['gpt-4o-mini', 'GPT-4o Mini', 'openai', OPENAI_CHAT, true],
  ['gpt-4.1', 'GPT-4.1', 'openai', OPENAI_CHAT, true],
  ['gpt-4.1-mini', 'GPT-4.1 Mini', 'openai', OPENAI_CHAT, true],
  ['gpt-4.1-nano', 'GPT-4.1 Nano', 'openai', OPENAI_CHAT, true],
  ['gpt-4o', 'GPT-4o', 'openai', OPENAI_CHAT, true],
  ['gpt-4', 'GPT-4', 'openai', OPENAI_CHAT, true],
  ['gpt-3.5-turbo', 'GPT-3.5 Turbo', 'openai', OPENAI_CHAT, true],
  ['gpt-5', 'GPT-5', 'openai', OPENAI_CHAT, true],
  ['gpt-5-mini', 'GPT-5 Mini', 'openai', OPENAI_CHAT, true],
  ['claude-3', 'Claude 3', 'anthropic', ANTHROPIC_MESSAGES, false],
  ['ollama-llama3.2', 'llama3.2', 'ollama', `${OLLAMA_BASE_URL}/api/chat`, true],
];

const isText = (v) => typeof v === 'string';

// A key travels only over HTTPS or to this machine.
function keyMayGoTo(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol === 'https:') return true;
  return u.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname);
}

async function postJson(url, body, headers, { carriesKey }) {
  if (carriesKey && !keyMayGoTo(url)) throw new Error(`Klucz API wysyłany jest tylko przez HTTPS lub do adresu lokalnego: ${url}`);
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_LIMIT_MS);
  try {
    return await fetch(url, { method: 'POST', headers, body: JSON.stringify(body), signal: abort.signal });
  } catch (e) {
    if (e?.name === 'AbortError') throw new Error(`Przekroczono czas oczekiwania na odpowiedź (${REQUEST_LIMIT_MS / 1000} s)`);
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

async function jsonOrEmpty(response) {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

export class AIModelsManager {
  constructor() {
    this.config = null;
    this.currentModel = null;
    this.init();
  }

  waitForHostAPI() {
    return waitForHostAPI(60, 50);
  }

  getDefaultModels() {
    const models = {};
    for (const [id, name, provider, endpoint, enabled] of DEFAULT_MODELS) {
      models[id] = { name, provider, endpoint, max_tokens: 4000, temperature: 0.7, enabled };
    }
    return models;
  }

  firstCreatedDocument(withAnthropic) {
    return {
      models: this.getDefaultModels(),
      default_model: 'gpt-3.5-turbo',
      api_keys: withAnthropic ? { openai: '', anthropic: '' } : { openai: '' },
      settings: { ai_provider: 'openai', ollama_base_url: OLLAMA_BASE_URL, ollama_model: OLLAMA_MODEL, timeout: 30000, retry_attempts: 3, retry_delay: 1000 },
    };
  }

  async init() {
    try {
      await this.loadConfig();
    } catch (e) {
      console.warn('Nie udało się wczytać ustawień AI:', e);
      this.config = this.firstCreatedDocument(false);
    }
    this.currentModel = this.config?.default_model ?? null;
  }

  async loadConfig() {
    await this.waitForHostAPI();
    if (!hostApi()) {
      this.config = this.firstCreatedDocument(false);
      return;
    }
    try {
      const record = await invoke('get_config_from_db', { key: 'ai_models_config' });
      if (!record) {
        this.config = this.firstCreatedDocument(true);
        return;
      }
      const doc = JSON.parse(record.value);
      if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('ai_models_config nie jest obiektem JSON');
      this.mergeMissingModels(doc);
      this.config = doc;
    } catch (e) {
      console.warn('Ustawienia AI nieczytelne, używam domyślnych:', e);
      this.config = this.firstCreatedDocument(false);
    }
  }

  // Adds what is missing; a stored entry keeps its own values.
  mergeMissingModels(doc) {
    let added = false;
    if (!doc.models || typeof doc.models !== 'object') { doc.models = {}; added = true; }
    for (const [id, entry] of Object.entries(this.getDefaultModels())) {
      if (!doc.models[id]) { doc.models[id] = entry; added = true; }
    }
    if (!doc.api_keys || typeof doc.api_keys !== 'object') { doc.api_keys = {}; added = true; }
    if (!isText(doc.api_keys.openai)) { doc.api_keys.openai = ''; added = true; }
    if (!doc.settings || typeof doc.settings !== 'object') { doc.settings = {}; added = true; }
    const defaults = { ai_provider: 'openai', ollama_base_url: OLLAMA_BASE_URL, ollama_model: OLLAMA_MODEL };
    for (const [k, v] of Object.entries(defaults)) if (!isText(doc.settings[k])) { doc.settings[k] = v; added = true; }
    return added;
  }

  getApiKey(provider) {
    const key = this.config?.api_keys?.[provider];
    return isText(key) ? key : '';
  }

  getCurrentProvider() {
    return this.config?.settings?.ai_provider || 'openai';
  }

  getOllamaBaseUrl() {
    return this.config?.settings?.ollama_base_url || OLLAMA_BASE_URL;
  }

  getOllamaModel() {
    return this.config?.settings?.ollama_model || OLLAMA_MODEL;
  }

  getCurrentModel() {
    return this.currentModel;
  }

  normalizeOpenAIModelName(name) {
    return String(name ?? '').toLowerCase().replace(/\s+/g, '-');
  }

  getOpenAIMaxTokensKey(name) {
    return this.supportsCustomOpenAITemperature(name) ? 'max_tokens' : 'max_completion_tokens';
  }

  supportsCustomOpenAITemperature(name) {
    const n = this.normalizeOpenAIModelName(name);
    return !['gpt-5', 'o1', 'o3', 'o4-mini'].some((p) => n.startsWith(p));
  }

  buildSystemPrompt(context = {}) {
    let text = 'Jesteś asystentem AI do generowania treści maili. ';
    if (context.agent) text += `Jesteś agentem o nazwie "${context.agent.name}" z rolą: "${context.agent.role}". `;
    if (context.to) text += `\nAdresat maila: ${context.to}`;
    if (context.subject) text += `\nTemat maila: ${context.subject}`;
    return `${text}\n\nOdpowiedz w języku polskim, bądź profesjonalny i uprzejmy.`;
  }

  async generateContent(prompt, context = {}) {
    const id = this.currentModel;
    const entry = this.config?.models?.[id];
    if (!entry) throw new Error(`Model ${id} nie jest dostępny`);
    if (!entry.enabled) throw new Error(`Model ${id} jest wyłączony`);
    const provider = entry.provider;
    if (provider === 'ollama') return this.callOllama(prompt, context, entry);
    if (provider !== 'openai' && provider !== 'anthropic') throw new Error(`Nieobsługiwany dostawca: ${provider}`);
    const key = this.getApiKey(provider);
    if (!key) throw new Error(`Brak klucza API dla dostawcy ${provider}`);
    return provider === 'openai' ? this.callOpenAI(prompt, context, entry, key) : this.callAnthropic(prompt, context, entry, key);
  }

  async callOpenAI(prompt, context, entry, key) {
    const model = this.normalizeOpenAIModelName(entry.name);
    const body = { model, messages: [{ role: 'system', content: this.buildSystemPrompt(context) }, { role: 'user', content: prompt }] };
    if (this.supportsCustomOpenAITemperature(model)) body.temperature = entry.temperature;
    body[this.getOpenAIMaxTokensKey(model)] = entry.max_tokens;
    const response = await postJson(entry.endpoint, body, { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` }, { carriesKey: true });
    const data = await jsonOrEmpty(response);
    if (!response.ok) throw new Error(`OpenAI API error: ${response.status} - ${data?.error?.message || response.statusText}`);
    return data.choices[0].message.content;
  }

  async callAnthropic(prompt, context, entry, key) {
    const body = {
      model: this.normalizeOpenAIModelName(entry.name),
      max_tokens: entry.max_tokens,
      temperature: entry.temperature,
      system: this.buildSystemPrompt(context),
      messages: [{ role: 'user', content: prompt }],
    };
    const headers = { 'Content-Type': 'application/json', 'x-api-key': key, 'anthropic-version': '2023-06-01' };
    const response = await postJson(entry.endpoint, body, headers, { carriesKey: true });
    const data = await jsonOrEmpty(response);
    if (!response.ok) throw new Error(`Anthropic API error: ${response.status} - ${data?.error?.message || response.statusText}`);
    return data.content[0].text;
  }

  async callOllama(prompt, context, entry) {
    const url = entry.endpoint || `${this.getOllamaBaseUrl().replace(/\/$/, '')}/api/chat`;
    const body = {
      model: entry.name || this.getOllamaModel() || OLLAMA_MODEL,
      stream: false,
      messages: [{ role: 'system', content: this.buildSystemPrompt(context) }, { role: 'user', content: prompt }],
      options: { temperature: entry.temperature },
    };
    const response = await postJson(url, body, { 'Content-Type': 'application/json' }, { carriesKey: false });
    if (!response.ok) {
      let text = '';
      try {
        text = await response.text();
      } catch {
        text = '';
      }
      throw new Error(`Ollama API error: ${response.status} - ${text || response.statusText}`);
    }
    const data = await jsonOrEmpty(response);
    return data?.message?.content ?? '';
  }
}
