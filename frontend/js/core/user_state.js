// One page state per user. Whenever the current user changes (start-up, switching, a new account,
// deleting a database, managing another database) everything the page holds for the old user is
// dropped and read again from the new user's store, so nothing is ever written into the wrong store.
// An area that keeps per-user state adds its reset to `forgetUserState` and its loader to
// `USER_STATE_LOADERS`.
import { byId, clear } from './dom.js';

// Loaders of the areas beside mail, run in order after the mail state; a method a later area has not
// brought yet is skipped.
const USER_STATE_LOADERS = [
  ['agentsManager', 'loadAgents'],
  ['contactsManager', 'loadContacts'],
  ['aiModelsManager', 'init'],
  [null, 'loadAISettings'],
  [null, 'loadSignature'],
  // The assistant's conversations and tabs of the new user (its area names this hook).
  [null, 'resetAssistantForUser'],
  [null, 'loadEncryptedFilesFromDb'],
  // The task board and calendar read the new user's list (they keep nothing in memory).
  [null, 'renderTaskViewsForUser'],
];

export const methods = {
  forgetUserState() {
    this.mailboxes = [];
    this.mailboxTree = null;
    this.mails = [];
    this.currentMailbox = null;
    this.currentMail = null;
    this.currentMailThread = [];
    this.contextMessages = [];
    this.selectedContextMessages = new Set();
    this.currentConversationId = null;
    this.recentConversations = [];
    this.aiModelsManager?.forget?.();
    this.encryptedFiles = [];
    this.selectedEncryptedFileIds = new Set();
    // Nothing of the old user's signature or answered mail may go out from the new user's accounts.
    this.composeSignatureText = '';
    this.composeAnsweredMail = null;
    this.signatureLoadFailure = null;
    const signatureField = byId('signature-text');
    if (signatureField) signatureField.value = '';
    this.accounts = [];
    this.configManager.config = null;
    this.mailAgent.savedMails = [];
    this.mailAgent.mailCounts = null;
    this.startupMailCounts = null;
    this.listedFolderNames = new Map();
    this.mailListRows = [];
    this.mailListView = null;
    this.mailListQuery = null;
    this.mailListWindow = null;
    this.mailListPlace = null;
    this.mailListCursor = null;
    this.mailListCursorAt = -1;
    this.mailListCursorAtEnd = false;
    this.agentsManager?.forgetUser?.();
    this.contactsManager?.forgetUser?.();
    clear(byId('mailbox-list'));
    const list = byId('mail-list');
    const bar = list?.querySelector('.mail-filter');
    list?.replaceChildren(...(bar ? [bar] : []));
    this.renderMailPreview?.();
  },

  // `refreshFolders`: ask the servers for the accounts' folder lists (not at start-up).
  async reloadUserState({ refreshFolders = true, openFirstMailbox = true } = {}) {
    this.forgetUserState();
    await this.configManager.loadConfig();
    await this.loadAccounts();
    await this.loadMailboxes(!refreshFolders);
    for (const [owner, method] of USER_STATE_LOADERS) {
      const target = owner ? this[owner] : this;
      if (!target || typeof target[method] !== 'function') continue;
      try {
        await target[method]();
      } catch (e) {
        console.error(`Błąd wczytywania (${method}):`, e);
      }
    }
    if (openFirstMailbox && this.mailboxes.length) await this.selectMailbox(this.mailboxes[0].id);
  },
};
