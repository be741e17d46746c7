// The bindings of the static layout's controls, made once at start-up. Each control calls methods of
// the page by name, resolved when it is bound: a control whose element or method is missing is
// reported as dead (core/controls.js) and the page tests fail on it.
import { byId } from './core/dom.js';
import { applyAuthMethod } from './accounts/settings.js';
import { setupComposeCustomSelects } from './core/custom_select.js';
import { bindControl, markReadField, reportDeadControl, resolveMethod } from './core/controls.js';
import { tabKeys } from './core/keyboard.js';
import { setupMailboxTreeKeys } from './mail/mailbox_keys.js';

// Controls the compose area cannot work without.
const REQUIRED = new Set(['close-compose', 'compose-form', 'save-draft', 'agent-select', 'prompt-select', 'generate-content-btn']);

// A binding: the methods its handler calls (checked when it is bound) and the handler, which gets the
// event, the element and `call(name, ...args)` for those methods.
const m = (name, ...args) => ({ methods: [name], run: (e, el, call) => call(name, ...args) });
const value = (name) => ({ methods: [name], run: (e, el, call) => call(name, el.value) });
const own = (run, methods = []) => ({ methods, run });

function bind(app, id, event, spec) {
  const found = new Map();
  for (const name of spec.methods) {
    const method = resolveMethod(app, name);
    if (!method) {
      reportDeadControl(`#${id} (${event}) → ${name}: no such method`);
      return;
    }
    found.set(name, method);
  }
  if (REQUIRED.has(id) && !byId(id)) throw new Error(`Brak elementu #${id}`);
  const call = (name, ...args) => found.get(name)(...args);
  bindControl(id, event, (e, element) => spec.run(e, element, call));
}

// `[ids, event, binding]`, in the order of the layout.
function table() {
  return [
    [['compose-btn'], 'click', m('showComposeArea')],
    [['refresh-btn', 'perfect-sync-btn'], 'click', m('refreshMails')],
    [['refresh-mailbox-names-btn'], 'click', m('refreshMailboxNames')],
    [['clear-db-btn'], 'click', m('clearDatabase')],
    [['test-read-btn'], 'click', m('testRead')],
    [['contacts-btn'], 'click', m('contactsManager.showContactsArea')],
    [['close-contacts'], 'click', m('contactsManager.hideContactsArea')],
    [['agents-btn'], 'click', m('agentsManager.showAgentsArea')],
    [['close-agents'], 'click', m('agentsManager.hideAgentsArea')],
    [['accounts-settings-btn'], 'click', m('showAccountsSettings')],
    [['close-accounts-settings'], 'click', m('hideAccountsSettings')],
    [['add-account-btn'], 'click', m('showAccountForm')],
    [['cancel-account-btn'], 'click', m('hideAccountForm')],
    [['account-form'], 'submit', own((e, el, call) => { e.preventDefault(); return call('saveAccount'); }, ['saveAccount'])],
    [['account-auth-method'], 'change', own((e, el) => applyAuthMethod(el.value))],
    [['test-imap-connection-btn'], 'click', m('testImapConnection')],
    [['test-smtp-connection-btn'], 'click', m('testSmtpConnection')],
    [['close-compose'], 'click', m('hideComposeArea')],
    [['compose-form'], 'submit', own((e, el, call) => { e.preventDefault(); return call('sendMail'); }, ['sendMail'])],
    [['to'], 'input', own(async (e, el, call) => {
      await call('handleToInputChange', el.value);
      call('updateContextMessagesVisibility');
    }, ['handleToInputChange', 'updateContextMessagesVisibility'])],
    [['to'], 'keydown', own((e, el, call) => call('handleToInputKeydown', e), ['handleToInputKeydown'])],
    [['to'], 'blur', own((e, el, call) => { setTimeout(() => call('hideContactSuggestions'), 200); }, ['hideContactSuggestions'])],
    [['save-draft'], 'click', m('saveDraft')],
    [['add-attachment-btn'], 'click', own(() => byId('attachment-input')?.click())],
    [['attachment-input'], 'change', own((e, el, call) => call('handleAttachmentSelect', el.files), ['handleAttachmentSelect'])],
    [['signature-edit-mode-btn'], 'click', m('switchSignatureMode', 'edit')],
    [['signature-preview-mode-btn'], 'click', m('switchSignatureMode', 'preview')],
    [['load-context-messages-btn'], 'click', m('loadContextMessages')],
    [['agent-select'], 'change', value('onAgentSelect')],
    [['prompt-select'], 'change', value('onPromptSelect')],
    [['generate-content-btn'], 'click', m('generateContent')],
    [['prompt-display'], 'input', m('updateGenerateButton')],
    [['save-prompt-btn'], 'click', m('savePrompt')],
    [['add-prompt-btn'], 'click', m('showAddPromptInput')],
    [['confirm-add-prompt'], 'click', m('addNewPrompt')],
    [['cancel-add-prompt'], 'click', m('hideAddPromptInput')],
    [['delete-prompt-btn'], 'click', m('showDeletePromptModal')],
    [['close-delete-modal', 'cancel-delete-prompt'], 'click', m('hideDeletePromptModal')],
    [['confirm-delete-prompt'], 'click', m('deletePrompt')],
    [['close-delete-agent-modal', 'cancel-delete-agent'], 'click', m('hideDeleteAgentModal')],
    [['confirm-delete-agent'], 'click', m('deleteAgentWithModal')],
    [['ai-settings-btn'], 'click', m('showAISettings')],
    [['close-ai-settings'], 'click', m('hideAISettings')],
    [['save-ai-settings'], 'click', m('saveAISettings')],
    [['test-ai-connection'], 'click', m('testAIConnection')],
    [['ai-model-select'], 'change', value('onAIModelSelectChange')],
    [['ai-provider-select'], 'change', value('onAIProviderChange')],
    [['ollama-base-url'], 'change', m('refreshOllamaModelsInSettings')],
    [['ollama-base-url'], 'blur', m('refreshOllamaModelsInSettings')],
    [['ollama-model-name'], 'change', m('onOllamaModelInputChange')],
    [['ollama-model-name'], 'blur', m('onOllamaModelInputChange')],
    [['load-signature-btn'], 'click', m('loadSignatureFromFile')],
    [['signature-file-input'], 'change', own((e, el, call) => (el.files && el.files[0] ? call('handleSignatureFileSelect', el.files[0]) : undefined), ['handleSignatureFileSelect'])],
    [['signature-text'], 'input', m('updateSignaturePreview')],
    [['save-signature-btn'], 'click', m('saveSignature')],
    [['clear-signature-btn'], 'click', m('clearSignature')],
    [['ai-assist-btn'], 'click', m('toggleAIAssistant')],
    [['close-ai-assistant'], 'click', m('hideAIAssistant')],
    [['ai-new-conversation'], 'click', m('startNewConversation')],
    [['ai-manage-conversations'], 'click', m('showConversationManager')],
    [['ai-close-manager'], 'click', own((e, el, call) => { e.stopPropagation(); return call('hideConversationManager'); }, ['hideConversationManager'])],
    [['ai-create-new-from-manager'], 'click', own(async (e, el, call) => {
      await call('hideConversationManager');
      return call('startNewConversation');
    }, ['hideConversationManager', 'startNewConversation'])],
    [['ai-assistant-send'], 'click', m('sendAIAssistantMessage')],
    [['ai-assistant-input'], 'keydown', own((e, el, call) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        return call('sendAIAssistantMessage');
      }
      return undefined;
    }, ['sendAIAssistantMessage'])],
    [['ai-agent-select'], 'change', value('onAIAssistantAgentSelect')],
    [['ai-regenerate-btn'], 'click', m('regenerateAIAssistantReply')],
    [['taskboard-btn'], 'click', m('showTaskboard')],
    [['close-taskboard'], 'click', m('hideTaskboard')],
    [['taskboard-tabs'], 'click', own((e, el, call) => {
      const b = e.target.closest('[data-taskboard-tab]');
      return b ? call('setTaskboardActiveTab', b.dataset.taskboardTab || 'all') : undefined;
    }, ['setTaskboardActiveTab'])],
    [['taskboard-tabs'], 'keydown', own((e) => tabKeys(e))],
    [['taskboard-time-filters'], 'click', own((e, el, call) => {
      const b = e.target.closest('[data-taskboard-time]');
      return b ? call('setTaskboardTimeFilter', b.dataset.taskboardTime || 'all') : undefined;
    }, ['setTaskboardTimeFilter'])],
    [['taskboard-search'], 'input', value('setTaskboardSearchQuery')],
    [['mail-filter-input'], 'input', value('setMailFilter')],
    [['filter-human-btn'], 'click', m('setSenderTypeFilter', 'human')],
    [['filter-automated-btn'], 'click', m('setSenderTypeFilter', 'automated')],
    [['filter-all-btn'], 'click', m('setSenderTypeFilter', '')],
    [['classify-emails-btn'], 'click', m('classifyAllEmails')],
    [['classify-ai-btn'], 'click', m('classifyWithAI')],
    [['background-fetch-close'], 'click', own(() => byId('background-fetch-notification')?.classList.add('hidden'))],
    [['ai-assistant-toggle-expand'], 'click', own(() => toggleAssistantInput())],
  ];
}

// Fields that no event of their own is bound to: the action named beside each reads them when it runs.
const READ_FIELDS = [
  [['new-prompt-name'], 'addNewPrompt'],
  [['openai-api-key'], 'saveAISettings'],
  [['ai-prompt-select'], 'sendAIAssistantMessage'],
];

function setExpandLabel(row, button) {
  const label = row.classList.contains('expanded') ? 'Zwiń' : 'Rozwiń';
  button.title = label;
  button.setAttribute('aria-label', label);
}

function toggleAssistantInput() {
  const row = document.querySelector('.ai-assistant-input');
  const button = byId('ai-assistant-toggle-expand');
  if (!row || !button) return;
  row.classList.toggle('expanded');
  setExpandLabel(row, button);
  byId('ai-assistant-input')?.focus();
}

// A toolbar button whose label a narrow window hides keeps it as its accessible name, also while the
// label changes (the language, a busy state).
function nameButtonsByLabel() {
  for (const label of document.querySelectorAll('.toolbar-btn .collapsible-label')) {
    const button = label.closest('.toolbar-btn');
    const name = () => button.setAttribute('aria-label', label.textContent.trim());
    new MutationObserver(name).observe(label, { childList: true, characterData: true, subtree: true });
    name();
  }
}

export function setupEventListeners(app) {
  nameButtonsByLabel();
  for (const [ids, event, spec] of table()) for (const id of ids) bind(app, id, event, spec);
  for (const [ids, reader] of READ_FIELDS) {
    if (!resolveMethod(app, reader)) reportDeadControl(`${ids.map((id) => `#${id}`).join(', ')} (read) → ${reader}: no such method`);
    for (const id of ids) markReadField(id);
  }
  // The manager's overlay closes it as well.
  const overlay = document.querySelector('.ai-conversation-manager-overlay');
  const hideManager = resolveMethod(app, 'hideConversationManager');
  if (overlay && hideManager) {
    overlay.addEventListener('click', () => hideManager());
    overlay.dataset.bound = 'click';
  } else {
    reportDeadControl('.ai-conversation-manager-overlay (click) → hideConversationManager');
  }
  setupComposeCustomSelects(app);
  setupMailboxTreeKeys(byId('mailbox-list'));
  applyAuthMethod(byId('account-auth-method')?.value);
  const row = document.querySelector('.ai-assistant-input');
  const button = byId('ai-assistant-toggle-expand');
  if (row && button) {
    button.textContent = '';
    setExpandLabel(row, button);
  }
  for (const name of ['setupEncryptedFilesEvents', 'setupCalendarEventListeners']) {
    const setup = resolveMethod(app, name);
    if (setup) setup();
    else reportDeadControl(`${name}: no such method`);
  }
}

// The two resize handles: the compose sidebar (300-600 px) and the assistant panel (300-800 px).
export function setupResizeHandlers() {
  const drag = (handle, panel, min, max, grow) => {
    if (!handle || !panel) return;
    handle.addEventListener('mousedown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const startX = e.clientX;
      const startWidth = panel.getBoundingClientRect().width;
      const body = document.body;
      const previous = { cursor: body.style.cursor, select: body.style.userSelect };
      body.style.cursor = 'col-resize';
      body.style.userSelect = 'none';
      const move = (ev) => {
        // Held inside its range: a fast drag ends at the bound, never at the pointer's extreme.
        const width = Math.min(max, Math.max(min, startWidth + grow * (ev.clientX - startX)));
        panel.style.width = `${width}px`;
      };
      const up = () => {
        body.style.cursor = previous.cursor;
        body.style.userSelect = previous.select;
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
      };
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
  };
  drag(document.querySelector('#compose-area .resize-handle'), document.querySelector('.compose-sidebar'), 300, 600, -1);
  drag(document.querySelector('.ai-assistant-resize-handle'), byId('ai-assistant'), 300, 800, -1);
}
