// The AI settings panel: provider, OpenAI key, Ollama server and model, the model choice and the
// connection test. The key is written through the back end's key commands and into the AI settings
// document; the field never shows a stored key, and left empty it leaves the stored key as it is.
import { byId, el } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import { DEFAULT_OLLAMA_BASE_URL, DEFAULT_OLLAMA_MODEL } from './models_config.js';

const OLLAMA_PREFIX = 'ollama-';
const KEY_SET_PLACEHOLDER = '•••••••• (klucz zapisany)';
const KEY_PLACEHOLDER = 'sk-...';

const groupOf = (id) => byId(id)?.closest('.form-group') || null;

function showGroup(id, visible) {
  groupOf(id)?.classList.toggle('hidden', !visible);
}

export const methods = {
  // aria-busy stays on the panel until its fields hold the stored settings.
  async showAISettings() {
    const area = byId('ai-settings-area');
    area?.classList.remove('hidden');
    area?.setAttribute('aria-busy', 'true');
    try {
      // A document that could not be read at start-up is tried again before the panel shows it.
      const manager = this.aiModelsManager;
      if (manager && !manager.isLoaded() && manager.loadState !== 'no-bridge') await manager.init();
      await this.loadAISettings();
    } finally {
      area?.removeAttribute('aria-busy');
    }
  },

  hideAISettings() {
    byId('ai-settings-area')?.classList.add('hidden');
    // A typed key that was not saved does not stay in the page.
    const field = byId('openai-api-key');
    if (field) field.value = '';
  },

  // Whether the back end holds a key; the field only says so.
  showStoredKeyState(isSet) {
    const field = byId('openai-api-key');
    if (!field) return;
    field.value = '';
    field.dataset.keySet = isSet ? 'true' : 'false';
    field.setAttribute('placeholder', isSet ? KEY_SET_PLACEHOLDER : KEY_PLACEHOLDER);
  },

  async loadAISettings() {
    const manager = this.aiModelsManager;
    if (!manager) return;
    try {
      const stored = await invoke('get_openai_api_key');
      this.showStoredKeyState(typeof stored === 'string' && stored !== '');
      this.updateAIStatus('success', 'Klucz API załadowany z bazy danych');
    } catch (e) {
      const own = manager.getApiKey('openai');
      this.showStoredKeyState(false);
      if (own) {
        try {
          await invoke('set_openai_api_key', { apiKey: own });
          this.showStoredKeyState(true);
          this.updateAIStatus('success', 'Klucz API zmigrowany do bazy danych');
        } catch (copyError) {
          console.error('Nie udało się przenieść klucza API do bazy:', errorText(copyError));
        }
      }
    }
    const provider = manager.getCurrentProvider();
    const select = byId('ai-provider-select');
    if (select) select.value = provider;
    this.toggleAIProviderFields(provider);
    const url = byId('ollama-base-url');
    if (url) url.value = manager.getOllamaBaseUrl();
    const model = byId('ollama-model-name');
    if (model) model.value = manager.getOllamaModel();
    await this.refreshAIModelOptionsForProvider(provider, manager.getCurrentModel());
    if (typeof this.loadSignature === 'function') await this.loadSignature();
  },

  toggleAIProviderFields(provider) {
    const ollama = provider === 'ollama';
    showGroup('openai-api-key', !ollama);
    showGroup('ollama-base-url', ollama);
    showGroup('ollama-model-name', ollama);
  },

  // The OpenAI choices are the shipped list's non-Ollama entries, taken once.
  openAIModelChoices() {
    if (!this.aiOpenAIModelChoices) {
      const select = byId('ai-model-select');
      this.aiOpenAIModelChoices = select
        ? [...select.options].filter((o) => !o.value.startsWith(OLLAMA_PREFIX)).map((o) => ({ value: o.value, label: o.textContent }))
        : [];
    }
    return this.aiOpenAIModelChoices;
  },

  async refreshAIModelOptionsForProvider(provider, preferred) {
    const select = byId('ai-model-select');
    if (!select) return;
    const openAI = this.openAIModelChoices();
    const token = (this.aiModelOptionsToken = (this.aiModelOptionsToken || 0) + 1);
    const manager = this.aiModelsManager;
    if (provider === 'ollama') {
      const field = byId('ollama-model-name');
      const wanted = field?.value.trim() || manager?.getOllamaModel() || DEFAULT_OLLAMA_MODEL;
      const base = byId('ollama-base-url')?.value.trim() || manager?.getOllamaBaseUrl() || DEFAULT_OLLAMA_BASE_URL;
      let names = [];
      try {
        names = manager ? await manager.getOllamaInstalledModels(base) : [];
      } catch (e) {
        console.warn('Nie udało się pobrać listy modeli Ollama:', errorText(e));
      }
      if (token !== this.aiModelOptionsToken) return;
      if (!names.length) names = [wanted];
      const entry = preferred ? manager?.config?.models?.[preferred] : null;
      let chosen = wanted;
      if (preferred && preferred.startsWith(OLLAMA_PREFIX)) chosen = preferred.slice(OLLAMA_PREFIX.length);
      else if (entry && entry.provider === 'ollama') chosen = entry.name;
      if (!names.includes(chosen)) chosen = names[0];
      select.replaceChildren(...names.map((n) => el('option', { attrs: { value: `${OLLAMA_PREFIX}${n}` }, text: `Ollama ${n}` })));
      select.value = `${OLLAMA_PREFIX}${chosen}`;
      if (field) field.value = chosen;
      return;
    }
    select.replaceChildren(...openAI.map((o) => el('option', { attrs: { value: o.value }, text: o.label })));
    const keep = preferred && !preferred.startsWith(OLLAMA_PREFIX) && openAI.some((o) => o.value === preferred);
    select.value = keep ? preferred : 'gpt-4o-mini';
  },

  refreshOllamaModelsInSettings() {
    if (byId('ai-provider-select')?.value !== 'ollama') return undefined;
    return this.refreshAIModelOptionsForProvider('ollama', byId('ai-model-select')?.value);
  },

  onOllamaModelInputChange() {
    const name = byId('ollama-model-name')?.value.trim();
    const select = byId('ai-model-select');
    if (byId('ai-provider-select')?.value !== 'ollama' || !name || !select) return;
    const value = `${OLLAMA_PREFIX}${name}`;
    if (![...select.options].some((o) => o.value === value)) select.append(el('option', { attrs: { value }, text: `Ollama ${name}` }));
    select.value = value;
  },

  onAIModelSelectChange(value) {
    const v = String(value ?? '');
    if (!v.startsWith(OLLAMA_PREFIX)) return;
    const field = byId('ollama-model-name');
    if (field) field.value = v.slice(OLLAMA_PREFIX.length);
  },

  // The provider is stored at once; a failed save is told, never passed over.
  onAIProviderChange(value) {
    const provider = value === 'ollama' ? 'ollama' : 'openai';
    this.toggleAIProviderFields(provider);
    const manager = this.aiModelsManager;
    if (manager) {
      manager.setCurrentProvider(provider).catch((e) => {
        this.updateAIStatus('error', ['Nie udało się zapisać dostawcy: ', reported(errorText(e))]);
        this.showNotification('error', 'Błąd zapisu', ['Nie udało się zapisać ustawień AI: ', reported(errorText(e))]);
      });
    }
    this.refreshAIModelOptionsForProvider(provider, manager?.getCurrentModel()).catch((e) => console.warn('Lista modeli:', errorText(e)));
  },

  async saveAISettings() {
    const select = byId('ai-model-select');
    if (!select) {
      this.showNotification('error', 'Błąd', 'Nie można załadować ustawień AI');
      return;
    }
    const manager = this.aiModelsManager;
    const keyField = byId('openai-api-key');
    const provider = byId('ai-provider-select')?.value || 'openai';
    const key = keyField?.value.trim() || '';
    const model = select.value;
    const base = byId('ollama-base-url')?.value.trim() || DEFAULT_OLLAMA_BASE_URL;
    const ollamaModel = byId('ollama-model-name')?.value.trim() || DEFAULT_OLLAMA_MODEL;
    const keyStored = keyField?.dataset.keySet === 'true';
    if (provider === 'openai' && !key && !keyStored) {
      this.showNotification('error', 'Błąd', 'Wprowadź klucz API OpenAI');
      return;
    }
    try {
      if (!manager) throw new Error('AIModelsManager nie jest dostępny');
      if (!manager.isLoaded()) await manager.saveConfig();  // refuses, telling why
      if (provider === 'openai' && key) {
        await invoke('set_openai_api_key', { apiKey: key });
        const back = await invoke('get_openai_api_key');
        console.log(`Klucz API zapisany (długość ${key.length}); odczyt z bazy ${back === key ? 'zgodny' : 'NIEZGODNY'}`);
      }
      await manager.setCurrentProvider(provider);
      if (provider === 'openai' && key) await manager.setApiKey('openai', key);
      await manager.setOllamaBaseUrl(base);
      const ollamaId = await manager.setOllamaModel(ollamaModel);
      const wanted = provider === 'ollama' ? ollamaId : (model.startsWith(OLLAMA_PREFIX) ? 'gpt-4o-mini' : model);
      if (!(await manager.setCurrentModel(wanted))) {
        if (provider !== 'ollama') select.value = 'gpt-4o-mini';
        await manager.setCurrentModel('gpt-4o-mini');
      }
      if (provider === 'openai' && key) this.showStoredKeyState(true);
      const ollama = provider === 'ollama';
      this.showNotification('success', 'Ustawienia zapisane',
        ollama ? 'Ustawienia Ollama zostały zapisane.' : 'Klucz API OpenAI został zapisany pomyślnie w bazie danych!');
      this.updateAIStatus('info', ollama ? 'Ollama zapisane. Możesz teraz używać AI Assistant lokalnie.' : 'Klucz API zapisany. Możesz teraz używać AI Assistant.');
    } catch (e) {
      this.showNotification('error', 'Błąd zapisywania', ['Nie udało się zapisać klucza API: ', reported(errorText(e))]);
    }
  },

  async testAIConnection() {
    const manager = this.aiModelsManager;
    if (!manager) {
      this.updateAIStatus('error', 'AIModelsManager nie jest dostępny');
      return;
    }
    const button = byId('test-ai-connection');
    const label = button ? button.textContent : '';
    if (button) {
      button.textContent = '⏳ Testuję...';
      button.disabled = true;
    }
    try {
      const result = await manager.testConnection();
      if (result.success) {
        this.updateAIStatus('success', ['✅ ', reported(result.message)]);
        this.showNotification('success', 'Test połączenia', 'Połączenie z AI działa poprawnie!');
      } else {
        this.updateAIStatus('error', ['❌ ', reported(result.message)]);
        this.showNotification('error', 'Błąd połączenia', ['Błąd połączenia: ', reported(result.error)]);
      }
    } catch (e) {
      this.updateAIStatus('error', ['❌ Błąd: ', reported(errorText(e))]);
      this.showNotification('error', 'Błąd testu', ['Błąd podczas testowania połączenia: ', reported(errorText(e))]);
    } finally {
      if (button) {
        button.textContent = label;
        button.disabled = false;
      }
    }
  },

  // `message` as a notification's: phrases, and reported texts and data kept apart from them.
  updateAIStatus(kind, message) {
    const status = byId('ai-status');
    if (!status) return;
    status.className = `ai-status ${kind}`;
    this.showLastingMessage(status, message);
  },
};
