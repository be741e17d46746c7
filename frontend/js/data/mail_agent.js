// The mail commands as the views use them. Nothing here draws or notifies: every operation resolves
// with a value and the calling view decides what the user sees. No operation rejects.
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';
import { getMailTimestamp, mailCountsFrom, normalizeFlag, normalizeMail, storedRecordForFetchedMail } from './mail_records.js';
import { readListInParts } from '../mail/mail_list.js';

// Fields of a mailbox's list whose texts repeat from row to row.
const SHARED_FIELDS = ['from_email', 'to_email', 'content', 'mailbox_type', 'account_email', 'original_mailbox', 'sender_type', 'created_at', 'updated_at'];
// Rows asked for at once when only their ids are wanted.
const ID_PART = 2000;

// The arguments of a list read that say which list it is: the folder, and what narrows it.
function listArgs(query) {
  const args = { mailboxType: query.mailboxType, accountEmail: query.accountEmail, mailboxId: query.mailboxId };
  if (query.filter) args.filter = query.filter;
  if (query.senderType) args.senderType = query.senderType;
  return args;
}

export class MailAgent {
  constructor() {
    // Every mail of the current user database, without content, as loadSavedMails last read it. The
    // page's own views do not need it: the counters come from the store (mailCounts), a mailbox's list
    // from get_mails_from_db. A store of tens of thousands of mails is not held in the page.
    this.savedMails = [];
    // The mailbox counters as the store last counted them (mailCountsFrom), or null.
    this.mailCounts = null;
  }

  normalizeUnread(value) {
    return normalizeFlag(value);
  }

  normalizeAiSensitive(value) {
    return normalizeFlag(value);
  }

  normalizeMail(mail) {
    return normalizeMail(mail);
  }

  getMailTimestamp(mail) {
    return getMailTimestamp(mail);
  }

  async initialize() {
    await this.loadMailCounts();
    return true;
  }

  // The counters of every mailbox, counted by the store; empty without a bridge or on failure.
  async loadMailCounts() {
    let reply = null;
    if (await waitForHostAPI()) {
      try {
        reply = await invoke('get_mail_counters_from_db');
      } catch (e) {
        console.warn('Nie udało się policzyć zapisanych maili:', e);
      }
    }
    this.mailCounts = mailCountsFrom(reply);
    return this.mailCounts;
  }

  // How many mails the store held when it last counted them.
  storedMailCount() {
    let n = 0;
    for (const total of this.mailCounts?.kinds?.values() || []) n += total;
    return n;
  }

  // Records without content: a store of tens of thousands of mails must not cross the bridge whole.
  async loadSavedMails() {
    this.savedMails = [];
    if (!(await waitForHostAPI())) return this.savedMails;
    try {
      const rows = await invoke('get_all_mails_from_db', { includeContent: false });
      this.savedMails = (rows || []).map(normalizeMail);
    } catch (e) {
      console.warn('Nie udało się wczytać zapisanych maili:', e);
      this.savedMails = [];
    }
    return this.savedMails;
  }

  // One read of a mailbox's list as the store narrows it (`query`: mailboxId, mailboxType, accountEmail,
  // filter, senderType) from the place `read` names (nextRead: offset, afterSortKey or beforeSortKey,
  // and limit): its rows, normalised. Rejects with the store's failure.
  async readMailList(query, read) {
    if (!(await waitForHostAPI())) throw new Error('');
    const rows = (await invoke('get_mails_from_db', { ...listArgs(query), ...read })) || [];
    // The records are fresh from the bridge: normalised in place, not copied; the texts many rows share
    // (the account, the type, the times of one sync) are kept once.
    for (const m of rows) {
      m.unread = normalizeFlag(m.unread);
      m.ai_sensitive = normalizeFlag(m.ai_sensitive);
      for (const key of SHARED_FIELDS) if (typeof m[key] === 'string') m[key] = this.sharedText(m[key]);
    }
    return rows;
  }

  // How many rows the store's list of `query` holds now; null when the store cannot tell.
  async countMailList(query) {
    if (!(await waitForHostAPI())) return null;
    try {
      const n = Number(await invoke('count_mail_list_from_db', listArgs(query)));
      return Number.isFinite(n) && n >= 0 ? n : null;
    } catch (e) {
      console.warn('Nie udało się policzyć listy maili:', e);
      return null;
    }
  }

  // One copy of a text that many rows carry; the kept texts are few and bounded.
  sharedText(v) {
    if (!this.sharedTexts || this.sharedTexts.size >= 2000) this.sharedTexts = new Map();
    const known = this.sharedTexts.get(v);
    if (known !== undefined) return known;
    this.sharedTexts.set(v, v);
    return v;
  }

  // The stored list of a mailbox type and account, newest first, in parts (readListInParts): `first`
  // rows, then `part` at a time, until a part comes back short. Resolves `{whole: true}` when the list
  // was read to its end (or `onPart` stopped it), else `{whole: false, error}` with the failure's text
  // (the empty text when the store gave no reason).
  async readStoredList(mailboxType, accountEmail, onPart, { first, part }) {
    const read = (args) => invoke('get_mails_from_db', { mailboxType, accountEmail, ...args });
    const outcome = await readListInParts(read, onPart, { first, part });
    if (outcome.whole) return outcome;
    console.warn('Nie udało się wczytać listy maili:', outcome.failure);
    return { whole: false, error: outcome.failure == null ? '' : errorText(outcome.failure) };
  }

  // The newest mails of the mailbox's server folder, merged into the store. A mail the store holds is
  // not written: what the store has of it (its read state, content, verdict and sensitivity) may be
  // newer than this fetch, and the server's changes to it are the folder's synchronisation's to carry.
  // A mail that was stored when the fetch began and is gone when it ends was moved or deleted meanwhile,
  // and stays gone. Only a mail stored neither then nor now is new, and is stored.
  async fetchMailsFromServer(mailbox, account, limit = 50) {
    if (!(await waitForHostAPI())) return [];
    // Without the ids stored before the fetch a new mail cannot be told from one removed meanwhile.
    const before = await this.storedMailIds(mailbox, account);
    if (!before) return [];
    const fetched = await this.fetchImapMails(mailbox, account, limit);
    for (const mail of fetched) {
      if (before.has(mail.id) || (await this.mailMayBeStored(mail.id))) continue;
      try {
        await invoke('save_mail_to_db', { mail: storedRecordForFetchedMail(mail, mailbox, account) });
      } catch (e) {
        console.warn('Nie udało się zapisać pobranego maila:', e);
      }
    }
    return fetched;
  }

  // The newest `limit` mails of the mailbox's server folder (headers, the server's read state); empty
  // when the fetch fails.
  async fetchImapMails(mailbox, account, limit) {
    try {
      return ((await invoke('get_imap_mails', { mailboxId: mailbox.id, accountEmail: account.email, limit })) || [])
        .map((m) => ({ ...m, unread: normalizeFlag(m.unread) }));
    } catch (e) {
      console.warn('Nie udało się pobrać maili z serwera:', e);
      return [];
    }
  }

  // The ids of every stored mail of the mailbox's type and account, or null when the store could not
  // give them all.
  async storedMailIds(mailbox, account) {
    const ids = new Set();
    const { whole } = await this.readStoredList(mailbox.type, account.email, (rows) => {
      for (const row of rows) ids.add(row.id);
    }, { first: ID_PART, part: ID_PART });
    return whole ? ids : null;
  }

  // Whether the store holds a mail of that id now (stored meanwhile by the folder's synchronisation,
  // the reception or the Sent copy's filing); true also when the store cannot tell, so that nothing is
  // written over a mail that may be there.
  async mailMayBeStored(mailId) {
    try {
      return (await invoke('get_mail_by_id_from_db', { mailId })) != null;
    } catch (e) {
      console.warn('Nie udało się pobrać maila:', e);
      return true;
    }
  }

  setSavedUnread(mailId, unread) {
    const saved = this.savedMails.find((m) => m.id === mailId);
    if (saved) saved.unread = unread;
  }

  async markAsRead(mailId, accountEmail, mailboxType) {
    try {
      await invoke('mark_mail_as_read_imap', { uid: mailId, accountEmail, mailboxType });
      this.setSavedUnread(mailId, false);
      return { success: true, syncedOnServer: true };
    } catch (first) {
      try {
        await invoke('mark_mail_as_read_in_db', { mailId });
        this.setSavedUnread(mailId, false);
        return {
          success: true,
          syncedOnServer: false,
          warning: 'Nie udało się zsynchronizować flagi z serwerem, zapisano lokalnie.',
        };
      } catch {
        return { success: false, error: errorText(first) };
      }
    }
  }

  async deletePermanently(mailId, accountEmail) {
    try {
      const answer = await invoke('delete_mail_permanently', { mailId, accountEmail });
      this.savedMails = this.savedMails.filter((m) => m.id !== mailId);
      return {
        success: true,
        syncedOnServer: !(answer && answer.syncedOnServer === false),
        warning: answer && answer.warning !== undefined ? answer.warning : null,
      };
    } catch (e) {
      return { success: false, error: errorText(e) };
    }
  }

  async moveToTrash(mailId, accountEmail, sourceMailbox) {
    try {
      await invoke('move_mail_to_trash', { mailId, accountEmail, sourceMailbox });
      return { success: true };
    } catch (e) {
      return { success: false, error: errorText(e) };
    }
  }

  async sendMail(mail, configManager) {
    const account = configManager.getAccount(mail.accountId);
    if (!account) return { success: false, error: 'Konto nie znalezione' };
    // A reply names the stored mail it answers; the back end takes its Message-ID for the threading headers.
    const args = {
      mailData: {
        to: mail.to,
        cc: mail.cc || '',
        subject: mail.subject,
        body: mail.body,
        account_id: account.id,
        attachments: mail.attachments || [],
      },
    };
    if (mail.inReplyToMailId) args.inReplyToMailId = mail.inReplyToMailId;
    try {
      const messageId = await invoke('send_mail', args);
      return { success: true, messageId, account: account.email };
    } catch (e) {
      const text = e === undefined || e === null || e === '' ? '' : errorText(e);
      return { success: false, error: text || 'Unknown error' };
    }
  }

  async bidirectionalSyncMails(mailbox, account) {
    console.log(`🔄 Rozpoczynam doskonałą synchronizację skrzynki: ${mailbox.name} dla konta: ${account.email}`);
    try {
      const result = await invoke('bidirectional_sync_mails', { mailboxId: mailbox.id, accountEmail: account.email });
      console.log('✅ Doskonała synchronizacja zakończona:', result);
      await this.loadMailCounts();
      return { success: true, ...(result || {}) };
    } catch (e) {
      console.error('❌ Błąd doskonałej synchronizacji:', e);
      const text = e === undefined || e === null || e === '' ? '' : errorText(e);
      return { success: false, error: text || 'Nieznany błąd synchronizacji' };
    }
  }

  async testRead() {
    try {
      return { success: true, message: await invoke('test_read') };
    } catch (e) {
      return { success: false, message: errorText(e) };
    }
  }
}
