// The mail commands as the views use them. Nothing here draws or notifies: every operation resolves
// with a value and the calling view decides what the user sees. No operation rejects.
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';
import { getMailTimestamp, normalizeFlag, normalizeMail, sortNewestFirst, storedRecordForFetchedMail } from './mail_records.js';

export class MailAgent {
  constructor() {
    // Every mail of the current user database, without content: the counters are counted from it.
    this.savedMails = [];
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
    await this.loadSavedMails();
    return true;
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

  async getMails(mailboxId, configManager, limit = 500) {
    const mailbox = configManager.getMailboxes().find((m) => m.id === mailboxId);
    if (!mailbox) return [];
    const account = configManager.getAccount(mailbox.accountId);
    if (!account) return [];
    let rows = [];
    if (await waitForHostAPI()) {
      try {
        rows = (await invoke('get_mails_from_db', { mailboxType: mailbox.type, accountEmail: account.email, limit })) || [];
      } catch (e) {
        console.warn('Nie udało się wczytać listy maili:', e);
        rows = [];
      }
    }
    return sortNewestFirst(rows.map(normalizeMail));
  }

  async fetchMailsFromServer(mailbox, account, limit = 50) {
    if (!(await waitForHostAPI())) return [];
    let fetched = [];
    try {
      fetched = ((await invoke('get_imap_mails', { mailboxId: mailbox.id, accountEmail: account.email, limit })) || [])
        .map((m) => ({ ...m, unread: normalizeFlag(m.unread) }));
    } catch (e) {
      console.warn('Nie udało się pobrać maili z serwera:', e);
      return [];
    }
    for (const mail of fetched) {
      const stored = this.savedMails.find((m) => m.id === mail.id);
      const record = storedRecordForFetchedMail(mail, mailbox, account, stored);
      try {
        await invoke('save_mail_to_db', { mail: record });
        const i = this.savedMails.findIndex((m) => m.id === record.id);
        // The list holds no content; the stored row keeps what it had.
        const listed = normalizeMail({ ...record, content: '' });
        if (i >= 0) this.savedMails[i] = listed;
        else this.savedMails.push(listed);
      } catch (e) {
        console.warn('Nie udało się zapisać pobranego maila:', e);
      }
    }
    return fetched;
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
    try {
      const messageId = await invoke('send_mail', {
        mailData: {
          to: mail.to,
          cc: mail.cc || '',
          subject: mail.subject,
          body: mail.body,
          account_id: account.id,
          attachments: mail.attachments || [],
        },
      });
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
      await this.loadSavedMails();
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
