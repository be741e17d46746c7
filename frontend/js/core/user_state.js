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
    this.composeReplyTo = null;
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
    await this.whileMailboxesLoad((async () => {
      await this.configManager.loadConfig();
      await this.loadAccounts();
      await this.loadMailboxes(!refreshFolders);
    })());
    for (const [owner, method] of USER_STATE_LOADERS) {
      const target = owner ? this[owner] : this;
      if (!target || typeof target[method] !== 'function') continue;
      try {
        await target[method]();
      } catch (e) {
        console.error(`Błąd wczytywania (${method}):`, e);
      }
    }
    if (openFirstMailbox && this.mailboxes.length) await this.selectMailbox(this.firstShownMailboxId());
  },

  // The mailbox at the top of the tree (the inbox, where the tree puts it), else the first of the list.
  firstShownMailboxId() {
    const top = byId('mailbox-list')?.querySelector('.mailbox-item[data-mailbox-id]');
    const id = top?.dataset.mailboxId;
    return this.mailboxes.some((m) => m.id === id) ? id : this.mailboxes[0].id;
  },

  // The mailboxes of a user are being read (after a new account, a switch): the sidebar says so, and
  // what needs them (a refresh pressed meanwhile) waits for `mailboxesLoading` instead of finding none.
  whileMailboxesLoad(loading) {
    const show = (on) => {
      byId('mailbox-list-loading')?.classList.toggle('hidden', !on);
      if (on) byId('mailbox-list')?.setAttribute('aria-busy', 'true');
      else byId('mailbox-list')?.removeAttribute('aria-busy');
    };
    const tracked = Promise.resolve(loading).finally(() => {
      if (this.mailboxesLoading !== tracked) return;
      this.mailboxesLoading = null;
      show(false);
    });
    this.mailboxesLoading = tracked;
    show(true);
    return tracked;
  },
};
