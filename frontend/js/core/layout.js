// The bindings of the static layout's controls, made once at start-up. Each control calls a method of
// the page by name; a method whose area is not built yet is reported once on the console and does
// nothing, so the layout can be complete before every area is.
import { byId } from './dom.js';
import { applyAuthMethod } from '../accounts/settings.js';
import { setupComposeCustomSelects } from './custom_select.js';

// Controls the compose area cannot work without.
const REQUIRED = new Set(['close-compose', 'compose-form', 'save-draft', 'agent-select', 'prompt-select', 'generate-content-btn']);

export function callMethod(app, name, ...args) {
  const [owner, method] = name.includes('.') ? name.split('.') : [null, name];
  const target = owner ? app[owner] : app;
  if (!target || typeof target[method] !== 'function') {
    app.warnMissing(name);
    return undefined;
  }
  return target[method](...args);
}

function bind(app, id, event, handler) {
  const element = byId(id);
  if (!element) {
    if (REQUIRED.has(id)) throw new Error(`Brak elementu #${id}`);
    return;
  }
  element.addEventListener(event, (e) => {
    Promise.resolve()
      .then(() => handler(e, element))
      .catch((err) => console.error(`#${id} (${event}):`, err));
  });
}

// `[ids, event, method or function]`; a method name receives no arguments.
function table(app) {
  const m = (name, ...args) => () => callMethod(app, name, ...args);
  const value = (name) => (e, el) => callMethod(app, name, el.value);
  return [
    [['compose-btn'], 'click', m('showComposeArea')],
    [['refresh-btn', 'perfect-sync-btn'], 'click', m('refreshMails')],
    [['refresh-mailbox-names-btn'], 'click', m('refreshMailboxNames')],
    [['clear-db-btn'], 'click', m('clearDatabase')],
    [['test-read-btn'], 'click', m('testRead')],
    [['contacts-btn'], 'click', m('contactsManager.showContactsArea')],
    [['close-contacts'], 'click', m('contactsManager.hideContactsArea')],
    [['agents-btn'], 'click', m('agentsManager.showAgentsArea')],
    [['accounts-settings-btn'], 'click', m('showAccountsSettings')],
    [['close-accounts-settings'], 'click', m('hideAccountsSettings')],
    [['add-account-btn'], 'click', m('showAccountForm')],
    [['cancel-account-btn'], 'click', m('hideAccountForm')],
    [['account-form'], 'submit', (e) => { e.preventDefault(); return callMethod(app, 'saveAccount'); }],
    [['account-auth-method'], 'change', (e, el) => applyAuthMethod(el.value)],
    [['test-imap-connection-btn'], 'click', m('testImapConnection')],
    [['test-smtp-connection-btn'], 'click', m('testSmtpConnection')],
    [['close-compose'], 'click', m('hideComposeArea')],
    [['compose-form'], 'submit', (e) => { e.preventDefault(); return callMethod(app, 'sendMail'); }],
    [['to'], 'input', async (e, el) => { await callMethod(app, 'handleToInputChange', el.value); callMethod(app, 'updateContextMessagesVisibility'); }],
    [['to'], 'keydown', (e) => callMethod(app, 'handleToInputKeydown', e)],
    [['to'], 'blur', () => { setTimeout(() => callMethod(app, 'hideContactSuggestions'), 200); }],
    [['save-draft'], 'click', m('saveDraft')],
    [['add-attachment-btn'], 'click', () => byId('attachment-input')?.click()],
    [['attachment-input'], 'change', (e, el) => callMethod(app, 'handleAttachmentSelect', el.files)],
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
    [['signature-file-input'], 'change', (e, el) => (el.files && el.files[0] ? callMethod(app, 'handleSignatureFileSelect', el.files[0]) : undefined)],
    [['signature-text'], 'input', m('updateSignaturePreview')],
    [['save-signature-btn'], 'click', m('saveSignature')],
    [['clear-signature-btn'], 'click', m('clearSignature')],
    [['ai-assist-btn'], 'click', m('toggleAIAssistant')],
    [['close-ai-assistant'], 'click', m('hideAIAssistant')],
    [['ai-new-conversation'], 'click', m('startNewConversation')],
    [['ai-manage-conversations'], 'click', m('showConversationManager')],
    [['ai-close-manager'], 'click', (e) => { e.stopPropagation(); return callMethod(app, 'hideConversationManager'); }],
    [['ai-create-new-from-manager'], 'click', async () => { await callMethod(app, 'hideConversationManager'); return callMethod(app, 'startNewConversation'); }],
    [['ai-assistant-send'], 'click', m('sendAIAssistantMessage')],
    [['ai-assistant-input'], 'keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        return callMethod(app, 'sendAIAssistantMessage');
      }
      return undefined;
    }],
    [['ai-agent-select'], 'change', value('onAIAssistantAgentSelect')],
    [['ai-regenerate-btn'], 'click', m('regenerateAIAssistantReply')],
    [['taskboard-btn'], 'click', m('showTaskboard')],
    [['close-taskboard'], 'click', m('hideTaskboard')],
    [['taskboard-tabs'], 'click', (e) => {
      const b = e.target.closest('[data-taskboard-tab]');
      return b ? callMethod(app, 'setTaskboardActiveTab', b.dataset.taskboardTab || 'all') : undefined;
    }],
    [['taskboard-time-filters'], 'click', (e) => {
      const b = e.target.closest('[data-taskboard-time]');
      return b ? callMethod(app, 'setTaskboardTimeFilter', b.dataset.taskboardTime || 'all') : undefined;
    }],
    [['taskboard-search'], 'input', value('setTaskboardSearchQuery')],
    [['mail-filter-input'], 'input', value('setMailFilter')],
    [['filter-human-btn'], 'click', () => app.setSenderTypeFilter('human')],
    [['filter-automated-btn'], 'click', () => app.setSenderTypeFilter('automated')],
    [['filter-all-btn'], 'click', () => app.setSenderTypeFilter('')],
    [['classify-emails-btn'], 'click', m('classifyAllEmails')],
    [['classify-ai-btn'], 'click', m('classifyWithAI')],
    [['background-fetch-close'], 'click', () => byId('background-fetch-notification')?.classList.add('hidden')],
    [['ai-assistant-toggle-expand'], 'click', () => toggleAssistantInput()],
  ];
}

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

export function setupEventListeners(app) {
  for (const [ids, event, handler] of table(app)) for (const id of ids) bind(app, id, event, handler);
  // The manager's overlay closes it as well.
  document.querySelector('.ai-conversation-manager-overlay')
    ?.addEventListener('click', () => callMethod(app, 'hideConversationManager'));
  setupComposeCustomSelects(app);
  applyAuthMethod(byId('account-auth-method')?.value);
  const row = document.querySelector('.ai-assistant-input');
  const button = byId('ai-assistant-toggle-expand');
  if (row && button) {
    button.textContent = '';
    setExpandLabel(row, button);
  }
  callMethod(app, 'setupEncryptedFilesEvents');
  if (typeof app.setupCalendarEventListeners === 'function') app.setupCalendarEventListeners();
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
