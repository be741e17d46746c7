// The page's AI settings document and the three providers' wire formats. Pure: no DOM, no bridge, no
// network; the AI models manager does the I/O.

export const OPENAI_CHAT_URL = 'https://api.openai.com/v1/chat/completions';
export const ANTHROPIC_MESSAGES_URL = 'https://api.anthropic.com/v1/messages';
export const DEFAULT_OLLAMA_BASE_URL = 'http://127.0.0.1:11434';
export const DEFAULT_OLLAMA_MODEL = 'llama3.2';
export const CONFIG_KEY = 'ai_models_config';
export const ANTHROPIC_VERSION = '2023-06-01';

// A request to a provider gets this long in all (the page cannot time its connection alone).
export const REQUEST_TIMEOUT_MS = 120000;

const entry = (name, provider, endpoint, enabled = true) => ({ name, provider, endpoint, max_tokens: 4000, temperature: 0.7, enabled });

// Ollama entries are keyed by the model's own name, so that `default_model` is a name the server knows
// and the back end finds the entry's endpoint under it.
export function getDefaultModels() {
  return {
    'gpt-4o-mini': entry('GPT-4o Mini', 'openai', OPENAI_CHAT_URL),
    'gpt-4.1': entry('GPT-4.1', 'openai', OPENAI_CHAT_URL),
    'gpt-4.1-mini': entry('GPT-4.1 Mini', 'openai', OPENAI_CHAT_URL),
    'gpt-4.1-nano': entry('GPT-4.1 Nano', 'openai', OPENAI_CHAT_URL),
    'gpt-4o': entry('GPT-4o', 'openai', OPENAI_CHAT_URL),
    'gpt-4': entry('GPT-4', 'openai', OPENAI_CHAT_URL),
    'gpt-3.5-turbo': entry('GPT-3.5 Turbo', 'openai', OPENAI_CHAT_URL),
    'gpt-5': entry('GPT-5', 'openai', OPENAI_CHAT_URL),
    'gpt-5-mini': entry('GPT-5 Mini', 'openai', OPENAI_CHAT_URL),
    'claude-3': entry('Claude 3', 'anthropic', ANTHROPIC_MESSAGES_URL, false),
    [DEFAULT_OLLAMA_MODEL]: entry(DEFAULT_OLLAMA_MODEL, 'ollama', `${DEFAULT_OLLAMA_BASE_URL}/api/chat`),
  };
}

// The document the page writes when none is stored; without the bridge (nothing can be stored) the
// same document lacks the `anthropic` key entry.
export function firstCreatedDocument({ withBridge = true } = {}) {
  return {
    models: getDefaultModels(),
    default_model: 'gpt-3.5-turbo',
    api_keys: withBridge ? { openai: '', anthropic: '' } : { openai: '' },
    settings: {
      ai_provider: 'openai',
      ollama_base_url: DEFAULT_OLLAMA_BASE_URL,
      ollama_model: DEFAULT_OLLAMA_MODEL,
      timeout: 30000,
      retry_attempts: 3,
      retry_delay: 1000,
    },
  };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const LEGACY_OLLAMA_PREFIX = 'ollama-';

// Adds what is missing (in place) and says whether anything changed. Stored entries keep their values;
// an Ollama entry stored under "ollama-" and its name moves to its name, the chosen model with it.
export function mergeMissingModels(doc) {
  let changed = false;
  if (!isObject(doc.models)) {
    doc.models = {};
    changed = true;
  }
  for (const id of Object.keys(doc.models)) {
    const e = doc.models[id];
    if (!id.startsWith(LEGACY_OLLAMA_PREFIX) || !isObject(e) || e.provider !== 'ollama') continue;
    const name = id.slice(LEGACY_OLLAMA_PREFIX.length);
    if (!name) continue;
    if (!(name in doc.models)) doc.models[name] = e;
    delete doc.models[id];
    if (doc.default_model === id) doc.default_model = name;
    changed = true;
  }
  for (const [id, e] of Object.entries(getDefaultModels())) {
    if (!(id in doc.models)) {
      doc.models[id] = e;
      changed = true;
    }
  }
  if (!isObject(doc.api_keys)) {
    doc.api_keys = {};
    changed = true;
  }
  if (typeof doc.api_keys.openai !== 'string') {
    doc.api_keys.openai = '';
    changed = true;
  }
  if (!isObject(doc.settings)) {
    doc.settings = {};
    changed = true;
  }
  const textDefaults = { ai_provider: 'openai', ollama_base_url: DEFAULT_OLLAMA_BASE_URL, ollama_model: DEFAULT_OLLAMA_MODEL };
  for (const [key, value] of Object.entries(textDefaults)) {
    if (typeof doc.settings[key] !== 'string') {
      doc.settings[key] = value;
      changed = true;
    }
  }
  return changed;
}

export function stripOneTrailingSlash(url) {
  const s = String(url ?? '');
  return s.endsWith('/') ? s.slice(0, -1) : s;
}

export function normalizeOpenAIModelName(name) {
  return String(name ?? '').toLowerCase().replace(/\s+/g, '-');
}

const COMPLETION_TOKEN_PREFIXES = ['gpt-5', 'o1', 'o3', 'o4-mini'];

export function getOpenAIMaxTokensKey(model) {
  const m = normalizeOpenAIModelName(model);
  return COMPLETION_TOKEN_PREFIXES.some((p) => m.startsWith(p)) ? 'max_completion_tokens' : 'max_tokens';
}

export function supportsCustomOpenAITemperature(model) {
  return getOpenAIMaxTokensKey(model) === 'max_tokens';
}

// "Jesteś asystentem…", the agent, the recipient, the subject, the closing sentence.
export function buildSystemPrompt(context = {}) {
  let out = 'Jesteś asystentem AI do generowania treści maili. ';
  const agent = context.agent;
  if (agent) out += `Jesteś agentem o nazwie "${agent.name ?? ''}" z rolą: "${agent.role ?? ''}". `;
  if (context.to) out += `\nAdresat maila: ${context.to}`;
  if (context.subject) out += `\nTemat maila: ${context.subject}`;
  out += '\n\nOdpowiedz w języku polskim, bądź profesjonalny i uprzejmy.';
  return out;
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The page sends its requests (and keys) only over HTTPS, or over plain HTTP to this machine; the page's
// content security policy allows exactly these. Gives the parsed URL or throws a clear error.
export function checkProviderUrl(url) {
  let parsed;
  try {
    parsed = new URL(String(url ?? ''));
  } catch {
    throw new Error(`Nieprawidłowy adres serwera AI: ${url}`);
  }
  if (parsed.username || parsed.password) throw new Error('Adres serwera AI nie może zawierać loginu ani hasła');
  if (parsed.protocol === 'https:') return parsed;
  if (parsed.protocol === 'http:' && LOOPBACK_HOSTS.has(parsed.hostname.toLowerCase())) return parsed;
  throw new Error(`Adres serwera AI musi używać HTTPS albo wskazywać na ten komputer (127.0.0.1, localhost): ${parsed.origin}`);
}

// ---- the three requests ----

export function openAIRequest(prompt, context, model, key) {
  const name = normalizeOpenAIModelName(model.name);
  const body = {
    model: name,
    messages: [
      { role: 'system', content: buildSystemPrompt(context) },
      { role: 'user', content: prompt },
    ],
  };
  if (supportsCustomOpenAITemperature(name)) body.temperature = model.temperature;
  body[getOpenAIMaxTokensKey(name)] = model.max_tokens;
  return {
    url: model.endpoint,
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
    body: JSON.stringify(body),
  };
}

export function anthropicRequest(prompt, context, model, key) {
  const body = {
    model: normalizeOpenAIModelName(model.name),
    max_tokens: model.max_tokens,
    temperature: model.temperature,
    system: buildSystemPrompt(context),
    messages: [{ role: 'user', content: prompt }],
  };
  return {
    url: model.endpoint,
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-api-key': key, 'anthropic-version': ANTHROPIC_VERSION },
    body: JSON.stringify(body),
  };
}

export function ollamaRequest(prompt, context, model, { baseUrl, ollamaModel } = {}) {
  const body = {
    model: model?.name || ollamaModel || DEFAULT_OLLAMA_MODEL,
    stream: false,
    messages: [
      { role: 'system', content: buildSystemPrompt(context) },
      { role: 'user', content: prompt },
    ],
    options: { temperature: model?.temperature },
  };
  return {
    url: model?.endpoint || `${stripOneTrailingSlash(baseUrl || DEFAULT_OLLAMA_BASE_URL)}/api/chat`,
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  };
}

// ---- reading the answers ----

function parseOrEmpty(text) {
  try {
    const v = JSON.parse(text);
    return v ?? {};
  } catch {
    return {};
  }
}

// The `error.message` of a failed OpenAI or Anthropic answer, else the HTTP status text.
export function providerErrorMessage(bodyText, statusText) {
  const body = parseOrEmpty(bodyText);
  const message = isObject(body) && isObject(body.error) ? body.error.message : undefined;
  return typeof message === 'string' && message ? message : statusText;
}

const noAnswer = (provider) => new Error(`Brak odpowiedzi w wyniku ${provider}`);

export function openAIAnswer(bodyText) {
  const content = parseOrEmpty(bodyText)?.choices?.[0]?.message?.content;
  if (typeof content !== 'string') throw noAnswer('OpenAI');
  return content;
}

export function anthropicAnswer(bodyText) {
  const text = parseOrEmpty(bodyText)?.content?.[0]?.text;
  if (typeof text !== 'string') throw noAnswer('Anthropic');
  return text;
}

export function ollamaAnswer(bodyText) {
  const content = parseOrEmpty(bodyText)?.message?.content;
  return typeof content === 'string' ? content : '';
}

// The names of the installed models, trimmed, each once, in the server's order.
export function installedModelNames(bodyText) {
  const body = parseOrEmpty(bodyText);
  const models = Array.isArray(body?.models) ? body.models : [];
  const seen = new Set();
  const names = [];
  for (const m of models) {
    if (!m || typeof m.name !== 'string') continue;
    const name = m.name.trim();
    if (!name || seen.has(name)) continue;
    seen.add(name);
    names.push(name);
  }
  return names;
}
