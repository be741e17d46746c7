// The page's own access to AI services: the `ai_models_config` document of the current user's store,
// the choice of provider and model, and one prompt sent straight to OpenAI, Anthropic or Ollama.
import { errorText, hostApi, invoke, waitForHostAPI } from '../core/bridge.js';
import * as cfg from './models_config.js';

const NOT_LOADED = 'Ustawienia AI nie zostały wczytane z bazy danych; zapis wstrzymany, aby nie nadpisać zapisanych ustawień';

// Why nothing is saved: the document was never read, with the store's words when reading it failed.
export function notLoadedText(loadError = '') {
  return loadError ? `${NOT_LOADED} (${loadError})` : NOT_LOADED;
}

export class AIModelsManager {
  // `onLoadFailure(text)` tells the user that the stored document could not be read.
  constructor({ onLoadFailure } = {}) {
    this.config = undefined;
    this.currentModel = undefined;
    // 'unloaded' | 'loaded' | 'no-bridge' | 'failed'. Only a loaded document (or one the page created
    // because none was stored) is ever saved.
    this.loadState = 'unloaded';
    this.loadError = '';
    this.loadGeneration = 0;
    this.onLoadFailure = onLoadFailure;
    this.init();
  }

  waitForHostAPI(tries = 60, interval = 50) {
    return waitForHostAPI(tries, interval);
  }

  async init() {
    try {
      await this.loadConfig();
    } catch (e) {
      console.error('Błąd wczytywania ustawień AI:', errorText(e));
    }
    if (this.config) this.currentModel = this.config.default_model;
  }

  // The user changes: until the new user's document is read nothing may be saved.
  forget() {
    this.loadGeneration += 1;
    this.loadState = 'unloaded';
  }

  isLoaded() {
    return this.loadState === 'loaded';
  }

  async loadConfig() {
    const generation = ++this.loadGeneration;
    const apply = (doc, state, error = '') => {
      if (generation !== this.loadGeneration) return false;
      this.config = doc;
      this.loadState = state;
      this.loadError = error;
      return true;
    };
    if (!(await this.waitForHostAPI())) {
      apply(cfg.firstCreatedDocument({ withBridge: false }), 'no-bridge');
      return;
    }
    let doc;
    let created = false;
    try {
      const record = await invoke('get_config_from_db', { key: cfg.CONFIG_KEY });
      if (record) {
        doc = JSON.parse(record.value);
        if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('zapisany dokument nie jest obiektem JSON');
      } else {
        doc = cfg.firstCreatedDocument({ withBridge: true });
        created = true;
      }
    } catch (e) {
      const text = errorText(e);
      if (apply(cfg.firstCreatedDocument({ withBridge: false }), 'failed', text)) {
        console.error('Nie udało się wczytać ustawień AI:', text);
        this.onLoadFailure?.(text);
      }
      return;
    }
    const changed = created || cfg.mergeMissingModels(doc);
    if (!apply(doc, 'loaded')) return;
    if (changed) {
      try {
        await this.saveConfig();
      } catch (e) {
        console.error('Nie udało się zapisać ustawień AI:', errorText(e));
      }
    }
  }

  // Writes the whole document; a failure is the caller's to report.
  async saveConfig() {
    if (!hostApi()) throw new Error('Brak połączenia z aplikacją: ustawienia AI nie zostały zapisane');
    if (!this.isLoaded()) throw new Error(notLoadedText(this.loadError));
    const now = new Date().toISOString();
    await invoke('save_config_to_db', {
      config: { id: cfg.CONFIG_KEY, key: cfg.CONFIG_KEY, value: JSON.stringify(this.config), created_at: now, updated_at: now },
    });
  }

  mergeMissingModels() {
    return cfg.mergeMissingModels(this.config);
  }

  getDefaultModels() {
    return cfg.getDefaultModels();
  }

  // ---- keys, provider, Ollama, model ----

  getApiKey(provider) {
    const key = this.config?.api_keys?.[provider];
    return typeof key === 'string' ? key : '';
  }

  // The document that setters change; none before a load has ended.
  doc() {
    if (!this.config) throw new Error(NOT_LOADED);
    return this.config;
  }

  async setApiKey(provider, key) {
    this.doc().api_keys[provider] = key;
    await this.saveConfig();
  }

  getCurrentProvider() {
    return this.config?.settings?.ai_provider || 'openai';
  }

  async setCurrentProvider(provider) {
    const next = provider === 'ollama' ? 'ollama' : 'openai';
    this.doc().settings.ai_provider = next;
    const current = this.config.models[this.currentModel];
    if (!current || current.provider !== next) {
      const wanted = this.getOllamaModel();
      const found = Object.entries(this.config.models).find(([id, e]) =>
        e && e.enabled && e.provider === next && (next !== 'ollama' || e.name === wanted || id === wanted));
      if (found) this.chooseModel(found[0]);
    }
    await this.saveConfig();
    return true;
  }

  getOllamaBaseUrl() {
    return this.config?.settings?.ollama_base_url || cfg.DEFAULT_OLLAMA_BASE_URL;
  }

  getOllamaModel() {
    return this.config?.settings?.ollama_model || cfg.DEFAULT_OLLAMA_MODEL;
  }

  async setOllamaBaseUrl(url) {
    const base = cfg.stripOneTrailingSlash(url || cfg.DEFAULT_OLLAMA_BASE_URL);
    cfg.checkProviderUrl(base);
    this.doc().settings.ollama_base_url = base;
    for (const e of Object.values(this.config.models)) if (e && e.provider === 'ollama') e.endpoint = `${base}/api/chat`;
    await this.saveConfig();
  }

  // The entry of an Ollama model is keyed by its name; gives that id.
  async setOllamaModel(name) {
    const model = String(name || cfg.DEFAULT_OLLAMA_MODEL).trim() || cfg.DEFAULT_OLLAMA_MODEL;
    const existing = this.doc().models[model];
    if (existing && existing.provider !== 'ollama') throw new Error(`Model ${model} należy do dostawcy ${existing.provider}`);
    this.config.settings.ollama_model = model;
    const endpoint = `${cfg.stripOneTrailingSlash(this.getOllamaBaseUrl())}/api/chat`;
    if (existing) Object.assign(existing, { name: model, provider: 'ollama', endpoint, enabled: true });
    else this.config.models[model] = { name: model, provider: 'ollama', endpoint, enabled: true, max_tokens: 4000, temperature: 0.7 };
    if (this.getCurrentProvider() === 'ollama') this.chooseModel(model);
    await this.saveConfig();
    return model;
  }

  async getOllamaInstalledModels(baseUrl) {
    const base = cfg.stripOneTrailingSlash(baseUrl || this.config?.settings?.ollama_base_url || cfg.DEFAULT_OLLAMA_BASE_URL);
    const response = await this.request({ url: `${base}/api/tags`, method: 'GET', headers: { 'Content-Type': 'application/json' } });
    if (!response.ok) throw new Error(`Ollama tags error: ${response.status}`);
    return cfg.installedModelNames(await response.text().catch(() => ''));
  }

  chooseModel(id) {
    this.currentModel = id;
    this.config.default_model = id;
  }

  async setCurrentModel(id) {
    const e = this.config?.models?.[id];
    if (!e || !e.enabled) return false;
    this.chooseModel(id);
    await this.saveConfig();
    return true;
  }

  getCurrentModel() {
    return this.currentModel;
  }

  normalizeOpenAIModelName(name) {
    return cfg.normalizeOpenAIModelName(name);
  }

  getOpenAIMaxTokensKey(name) {
    return cfg.getOpenAIMaxTokensKey(name);
  }

  supportsCustomOpenAITemperature(name) {
    return cfg.supportsCustomOpenAITemperature(name);
  }

  buildSystemPrompt(context) {
    return cfg.buildSystemPrompt(context);
  }

  // ---- calls ----

  keyFor(id, model) {
    if (model.provider === 'ollama') return '';
    if (model.provider !== 'openai' && model.provider !== 'anthropic') throw new Error(`Nieobsługiwany dostawca: ${model.provider}`);
    const key = this.getApiKey(model.provider);
    if (!key) throw new Error(`Brak klucza API dla dostawcy ${model.provider}`);
    return key;
  }

  async generateWith(id, prompt, context) {
    const model = this.config?.models?.[id];
    if (!model) throw new Error(`Model ${id} nie jest dostępny`);
    if (!model.enabled) throw new Error(`Model ${id} jest wyłączony`);
    const key = this.keyFor(id, model);
    if (model.provider === 'openai') return this.callOpenAI(prompt, context, model, key);
    if (model.provider === 'anthropic') return this.callAnthropic(prompt, context, model, key);
    return this.callOllama(prompt, context, model);
  }

  generateContent(prompt, context = {}) {
    return this.generateWith(this.currentModel, prompt, context);
  }

  // One request within the page's limits: HTTPS or this machine only, no redirect, a time limit.
  async request({ url, method, headers, body }) {
    cfg.checkProviderUrl(url);
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), cfg.REQUEST_TIMEOUT_MS);
    try {
      return await fetch(url, {
        method, headers, body, signal: controller.signal,
        redirect: 'error', credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer',
      });
    } catch (e) {
      if (controller.signal.aborted) throw new Error(`Przekroczono limit czasu zapytania do AI (${cfg.REQUEST_TIMEOUT_MS / 1000} s)`);
      throw new Error(`Błąd połączenia z serwerem AI: ${errorText(e)}`);
    } finally {
      clearTimeout(timer);
    }
  }

  async callOpenAI(prompt, context, model, key) {
    const response = await this.request(cfg.openAIRequest(prompt, context, model, key));
    const text = await response.text().catch(() => '');
    if (!response.ok) throw new Error(`OpenAI API error: ${response.status} - ${cfg.providerErrorMessage(text, response.statusText)}`);
    return cfg.openAIAnswer(text);
  }

  async callAnthropic(prompt, context, model, key) {
    const response = await this.request(cfg.anthropicRequest(prompt, context, model, key));
    const text = await response.text().catch(() => '');
    if (!response.ok) throw new Error(`Anthropic API error: ${response.status} - ${cfg.providerErrorMessage(text, response.statusText)}`);
    return cfg.anthropicAnswer(text);
  }

  async callOllama(prompt, context, model) {
    const response = await this.request(cfg.ollamaRequest(prompt, context, model,
      { baseUrl: this.getOllamaBaseUrl(), ollamaModel: this.getOllamaModel() }));
    const text = await response.text().catch(() => '');
    if (!response.ok) throw new Error(`Ollama API error: ${response.status} - ${text || response.statusText}`);
    return cfg.ollamaAnswer(text);
  }

  async testConnection() {
    const provider = this.getCurrentProvider();
    let id = this.currentModel;
    const current = this.config?.models?.[id];
    if (!current || current.provider !== provider) {
      const first = Object.entries(this.config?.models || {}).find(([, e]) => e && e.enabled && e.provider === provider);
      if (first) id = first[0];
    }
    const model = this.config?.models?.[id];
    if (!model) throw new Error(`Model ${id} nie jest dostępny`);
    if (model.provider !== 'ollama' && !this.getApiKey(model.provider)) throw new Error(`Brak klucza API dla dostawcy ${model.provider}`);
    try {
      const response = await this.generateWith(id, 'Odpowiedz krótko: "Test połączenia zakończony pomyślnie"', {});
      return { success: true, message: 'Połączenie z modelem działa poprawnie', response };
    } catch (e) {
      const error = errorText(e);
      return { success: false, message: `Błąd połączenia: ${error}`, error };
    }
  }
}
