// The page's one application object: its state, its managers, the method groups of every area, the
// start-up order, the two back-end events and the notification.
import { errorText, getHostEventListen, hostApi, waitForHostAPI } from './core/bridge.js';
import { byId } from './core/dom.js';
import { installActionDispatch } from './core/actions.js';
import { installButtonKeys, installFocusReturn, installFrameFocusRing } from './core/keyboard.js';
import { installLayers } from './core/layers.js';
import { bindControl } from './core/controls.js';
import { messageText, rewriteMessage } from './core/messages.js';
import { messageNodes, showNotificationElement } from './core/notifications.js';
import { setupEventListeners, setupResizeHandlers } from './layout.js';
import { createManagers } from './managers.js';
import { MailAgent } from './data/mail_agent.js';
import { ConfigManager } from './data/config_manager.js';
import { TranslationManager } from './i18n/translation_manager.js';
import { rewriteForEnglish } from './i18n/english.js';
import { reportedParts, reportedTextForEnglish } from './i18n/reported.js';
import { localizeDom, observeForEnglish, restoreRewritten } from './i18n/dom_english.js';

import * as progress from './core/progress.js';
import * as userState from './core/user_state.js';
import * as accountsSettings from './accounts/settings.js';
import * as mailView from './mail/mail_view.js';
import * as preview from './mail/preview.js';
import * as sensitivity from './mail/sensitivity.js';
import * as databases from './accounts/databases.js';
import * as agentModal from './agents/agent_modal.js';
import * as toolbar from './toolbar/toolbar.js';
import * as composeButtons from './compose/buttons.js';
import * as composeAttachments from './compose/attachments.js';
import * as mailActions from './mail/actions.js';
import * as recipientSuggestions from './compose/suggestions.js';
import * as compose from './compose/compose.js';
import * as signatureCompose from './compose/signature_compose.js';
import * as signatureSettings from './compose/signature_settings.js';
import * as composeGeneration from './ai/compose_generation.js';
import * as aiSettings from './ai/settings_panel.js';
import * as assistantConversations from './assistant/conversations.js';
import * as assistantMessages from './assistant/messages.js';
import * as assistantReplyWithAI from './assistant/reply_with_ai.js';
import * as taskboard from './tasks/taskboard.js';
import * as calendar from './tasks/calendar.js';
import * as encryptedFiles from './files/encrypted_files.js';

// The method groups, in this order; a later group's method replaces an earlier one's of the same name.
// An area adds its module at its place in this list (and its action names with it).
const METHOD_GROUPS = [
  composeButtons,             // button loading state (compose)
  progress,                   // progress panels of the toolbar's long operations
  toolbar,                    // toolbar operations: synchronisation, classification, clearing
  // background refresh and mailbox counters
  composeAttachments,         // compose attachments
  // context mails
  mailActions,                // mail actions and action queue
  userState,                  // one page state per user
  accountsSettings,           // accounts and databases settings
  agentModal,                 // agent deletion
  composeGeneration,          // agents, prompts, context mails and generation in compose
  recipientSuggestions,       // recipient autocomplete
  compose,                    // compose, send, draft
  signatureCompose,           // signature in compose
  mailView,                   // mailbox tree and mail list
  preview,                    // mail preview
  sensitivity,                // the page's credential detector
  databases,                  // current user and sidebar databases
  aiSettings,                 // AI settings
  signatureSettings,          // signature settings
  taskboard,                  // calendar: the task board and its tasks
  calendar,                   // calendar: the month grid and the day's tasks
  encryptedFiles,             // encrypted files
  assistantConversations,     // assistant panel: conversations and tabs
  assistantMessages,          // assistant messages, actions and draft cards
  assistantReplyWithAI,       // replying to the open mail with AI
];

const BACKGROUND_FETCH_DEBOUNCE_MS = 350;
const BACKGROUND_NOTICE_MS = 5000;
// The message each element shown with `showLastingMessage` holds.
const lastingMessages = new WeakMap();

export class App {
  constructor() {
    this.mailAgent = new MailAgent();
    this.configManager = new ConfigManager();
    Object.assign(this, createManagers(this));
    this.translationManager = new TranslationManager();
    this.currentMailbox = null;
    this.currentMail = null;
    this.currentMailThread = [];
    this.mailboxes = [];
    this.mails = [];
    this.accounts = [];
    this.currentUserId = null;
    this.attachments = [];
    this.contextMessages = [];
    this.selectedContextMessages = new Set();
    this.mailFilter = '';
    this.currentSenderTypeFilter = '';
    this.currentConversationId = null;
    this.recentConversations = [];
    this.maxRecentConversations = 10;
    this.isRenderingDatabases = false;
    this.isRefreshing = false;
    this.isApplyingBackgroundFetchUpdate = false;
    this.backgroundFetchRefreshTimer = null;
    this.backgroundFetchPendingNew = 0;
    this.isSendingAIMessage = false;
    this.lastAIAssistantUserMessage = null;
    this.lastAIAssistantRawMessage = null;
    this.aiControlsOriginalParent = null;
    this.aiControlsOriginalNextSibling = null;
    this.mailAIAgentId = '';
    this.mailAIPromptIndex = '';
    this.taskboardActiveTab = 'all';
    this.taskboardTimeFilter = 'all';
    this.taskboardSearchQuery = '';
    this.calendarVisibleMonth = null;
    this.calendarSelectedDateKey = '';
    this.calendarTaskColumnCollapsed = false;
    this.encryptedFiles = [];
    // The composer's signature (data URIs in place of local image paths) and its mode.
    this.composeSignatureText = '';
    this.signatureMode = 'preview';
    // The mail a reply or forward in the composer answers: it names the account the mail goes out from.
    this.composeAnsweredMail = null;
    // The mail a reply answers (a forward answers none): the send names it, for In-Reply-To and References.
    this.composeReplyTo = null;
    this._archivingInProgress = false;
    this.composeCustomSelects = new Map();
    this.boundCloseComposeCustomSelects = null;
    // Page-only state of the mail view.
    this.mailboxTree = null;
    this.mailboxExpandedStates = new Map();
    this.mailListRows = [];
    this.mailListView = null;
    // The open list's read (its query, window of rows and count), where it stands, and its active row.
    this.mailListQuery = null;
    this.mailListWindow = null;
    this.mailListPlace = null;
    this.mailListSpace = null;
    this.mailListReading = false;
    this.mailListCounting = false;
    this.mailListCursor = null;
    this.mailListCursorAt = -1;
    this.mailListCursorAtEnd = false;
    this.mailContentRequestToken = null;
    this.mailContentPendingFor = null;
    this.mailThreadRequestFor = null;
    this.startupMailCounts = null;

    this.actionNames = new Set();
    for (const group of METHOD_GROUPS) {
      for (const name of Object.keys(group.methods || {})) {
        if (typeof App.prototype[name] === 'function') console.warn(`Grupa metod zastępuje metodę klasy: ${name}`);
      }
      Object.assign(this, group.methods || {});
      for (const name of group.actions || []) this.actionNames.add(name);
    }
    this.init();
  }

  waitForHostAPI(tries = 60, interval = 50) {
    return waitForHostAPI(tries, interval);
  }

  getHostEventListen() {
    return Promise.resolve(getHostEventListen());
  }

  // ---------- English rewriting ----------

  isEnglishLanguage() {
    return !this.translationManager || this.translationManager.getCurrentLanguage() === 'en';
  }

  translateUiMessageForEnglish(text) {
    if (!this.isEnglishLanguage() || typeof text !== 'string' || !text) return text;
    return rewriteForEnglish(text);
  }

  // A text the back end (or a failure) reports, for an alert or a status line: in English its fixed
  // phrases are rewritten, the data inside them kept.
  reportedText(text) {
    const s = text === undefined || text === null ? '' : String(text);
    return this.isEnglishLanguage() ? reportedTextForEnglish(s) : s;
  }

  localizeDomInEnglish(root = document.body) {
    if (!this.isEnglishLanguage()) return;
    localizeDom(root, rewriteForEnglish);
  }

  installEnglishDomLocalizationObserver() {
    if (window.__velmoraDomLocalizationInstalled) return;
    window.__velmoraDomLocalizationInstalled = true;
    observeForEnglish(document.body, () => this.isEnglishLanguage(), rewriteForEnglish);
  }

  // alert does not wait; confirm answers with a promise of the user's choice.
  installRuntimeMessageLocalization() {
    if (window.__velmoraRuntimeLocalizationInstalled) return;
    window.__velmoraRuntimeLocalizationInstalled = true;
    const originalAlert = window.alert.bind(window);
    const originalConfirm = window.confirm.bind(window);
    window.alert = (message) => originalAlert(this.translateUiMessageForEnglish(message === undefined ? '' : String(message)));
    // The buttons speak the page's language too (the shell's own are Polish).
    window.confirm = (message) => originalConfirm(this.translateUiMessageForEnglish(message === undefined ? '' : String(message)),
      { okLabel: 'OK', cancelLabel: this.translationManager ? this.translationManager.get('cancel') : 'Anuluj' });
  }

  async confirmDialog(text) {
    return Boolean(await window.confirm(text));
  }

  // ---------- Notifications ----------

  // `title` and `message` are a phrase or a list of phrases and verbatim(data) parts.
  showNotification(type, title, message, duration = 5000) {
    return showNotificationElement(document, type, this.localizeMessage(title), this.localizeMessage(message), duration);
  }

  // A message's parts as they are shown: phrases rewritten for English, reported texts as whole
  // phrases with their data kept, data as it is.
  localizeMessage(message) {
    const report = this.isEnglishLanguage() ? reportedParts : null;
    return rewriteMessage(message, (t) => this.translateUiMessageForEnglish(t), report);
  }

  notificationText(message) {
    return messageText(message);
  }

  // A message that stays in view (a status line, a list's line in place of its rows), drawn as a
  // notification's parts are into `element`; a change of language draws it again (its reported texts
  // are rewritten as whole phrases, which the document's rewriting cannot give back).
  showLastingMessage(element, message) {
    lastingMessages.set(element, message);
    element.dataset.lastingMessage = '';
    element.replaceChildren(...messageNodes(this.localizeMessage(message)));
    return element;
  }

  redrawLastingMessages() {
    for (const element of document.querySelectorAll('[data-lasting-message]')) {
      if (lastingMessages.has(element)) this.showLastingMessage(element, lastingMessages.get(element));
    }
  }

  // ---------- Start-up ----------

  async init() {
    try {
      // Start-up begins: the page's scripts are loaded (the start-up benchmark reads this mark).
      performance.mark('velmora:startup');
      this.installRuntimeMessageLocalization();
      this.installEnglishDomLocalizationObserver();
      this.translationManager.translateAll();
      this.localizeDomInEnglish(document.body);
      const select = byId('language-select');
      if (select) select.value = this.translationManager.getCurrentLanguage();
      bindControl('language-select', 'change', (e, el) => this.translationManager.setLanguage(el.value));
      document.addEventListener('languageChanged', () => {
        // The page's own texts follow: rewritten for English, or given back the Polish that the
        // rewriting replaced. What was drawn from the dictionary without a key is drawn again.
        if (this.isEnglishLanguage()) this.localizeDomInEnglish(document.body);
        else restoreRewritten(document.body);
        this.redrawLastingMessages();
        // The empty preview's text too.
        this.renderMailPreview?.();
        this.renderSidebarDatabases?.();
        this.renderCalendar?.();
        this.renderTaskboard?.();
        // The tabs' titles are drawn in the page language.
        this.updateTabsDisplay?.();
      });
      installActionDispatch(document, this, this.actionNames);
      installButtonKeys(document);
      installFrameFocusRing(window, document);
      installFocusReturn(document);
      installLayers(this);
      this.renderMailPreview?.();

      // The store counts the mails of every mailbox: the request starts here, runs beside the
      // configuration and the current user, and the mailbox tree below takes its answer. No stored mail
      // crosses the bridge for the counters.
      this.startupMailCounts = this.mailAgent.initialize();
      await this.configManager.loadConfig();
      await this.waitForHostAPI();
      await this.initializeCurrentUser();
      if (this.agentsManager?.loadAgents) await this.agentsManager.loadAgents();
      await this.loadAccounts();
      await this.loadMailboxes(true);
      this.setupEventListeners();
      if (this.aiModelsManager?.init) await this.aiModelsManager.init();
      if (typeof this.loadAISettings === 'function') this.loadAISettings();
      setupResizeHandlers();
      if (this.mailboxes.length) await this.selectMailbox(this.mailboxes[0].id);
      // Start-up has run its course (tests and benchmarks wait for this mark).
      document.documentElement.dataset.ready = 'true';
    } catch (e) {
      console.error('Błąd inicjalizacji aplikacji:', e);
      window.alert(`Błąd inicjalizacji aplikacji: ${errorText(e)}`);
    }
  }

  setupEventListeners() {
    this.setupBackgroundFetchListener();
    this.setupAIClassifyProgressListener();
    setupEventListeners(this);
  }

  // ---------- New mail from the background fetch ----------

  async setupBackgroundFetchListener() {
    await this.waitForHostAPI();
    const listen = await this.getHostEventListen();
    if (!listen) {
      console.warn('API zdarzeń niedostępne: brak powiadomień o nowych mailach');
      return;
    }
    try {
      await listen('background-fetch-complete', (event) => {
        const count = Number(event?.payload?.new);
        if (count > 0) {
          this.showBackgroundFetchNotification(count);
          this.scheduleBackgroundFetchRefresh(count);
        }
      });
    } catch (e) {
      console.error('Błąd nasłuchiwania eventu background-fetch-complete:', e);
    }
  }

  showBackgroundFetchNotification(count = 0) {
    const notice = byId('background-fetch-notification');
    if (!notice) return;
    byId('background-fetch-count').textContent = String(count);
    notice.classList.remove('hidden');
    setTimeout(() => notice.classList.add('hidden'), BACKGROUND_NOTICE_MS);
  }

  scheduleBackgroundFetchRefresh(count = 0) {
    const n = Number(count);
    this.backgroundFetchPendingNew += Number.isFinite(n) ? n : 0;
    if (this.backgroundFetchRefreshTimer) clearTimeout(this.backgroundFetchRefreshTimer);
    this.backgroundFetchRefreshTimer = setTimeout(() => {
      this.backgroundFetchRefreshTimer = null;
      const sum = this.backgroundFetchPendingNew;
      this.backgroundFetchPendingNew = 0;
      this.applyBackgroundFetchRefresh(sum);
    }, BACKGROUND_FETCH_DEBOUNCE_MS);
  }

  async applyBackgroundFetchRefresh(count = 0) {
    if (this.isApplyingBackgroundFetchUpdate) {
      this.scheduleBackgroundFetchRefresh(count);
      return;
    }
    this.isApplyingBackgroundFetchUpdate = true;
    try {
      await this.updateMailboxCountersInBackground();
      if (this.currentMailbox) await this.loadMails();
    } catch (e) {
      console.error('Błąd odświeżania po background fetch:', e);
    } finally {
      this.isApplyingBackgroundFetchUpdate = false;
    }
  }

  // ---------- Progress of AI classification ----------

  async setupAIClassifyProgressListener() {
    await this.waitForHostAPI();
    const listen = await this.getHostEventListen();
    if (!listen || this.aiClassifyProgressListenerReady) return;
    this.aiClassifyProgressListenerReady = true;
    try {
      await listen('ai-classify-progress', (event) => {
        const p = event?.payload || {};
        const number = (v) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : 0);
        const total = number(p.total);
        const current = number(p.current);
        const phase = p.phase ? String(p.phase) : 'AI klasyfikacja';
        byId('ai-classify-progress')?.classList.remove('hidden');
        this.updateAIClassifyProgress(current, total, phase, p.classified, p.errors);
      });
    } catch (e) {
      this.aiClassifyProgressListenerReady = false;
      console.error('Błąd nasłuchiwania eventu ai-classify-progress:', e);
    }
  }

  hasBridge() {
    return Boolean(hostApi());
  }
}
