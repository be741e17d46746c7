// The operations of the sidebar's and the toolbar's buttons that act on many mailboxes or the whole
// store: two-way synchronisation of every mailbox, the folder names' refresh, classification by rules
// and by AI (with its progress panel), the open mail's AI classification, the read test and clearing
// the database. Long work runs in the back end's tasks; the page only waits for answers, so the window
// stays responsive, and the progress panels show how far it got.
import { byId } from '../core/dom.js';
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';
import { reported } from '../core/messages.js';

const label = (button) => button?.querySelector('.btn-label') || button;

export const methods = {
  async refreshMails() {
    if (this.isRefreshing) return;
    this.isRefreshing = true;
    this.setPerfectSyncButtonsDisabled(true);
    let shown = false;
    try {
      // Pressed while the mailboxes are read again (a new account, another user): they are waited for.
      if (this.mailboxesLoading) await this.mailboxesLoading.catch(() => {});
      const targets = this.mailboxes.filter((m) => m.account && m.account.enabled);
      if (!targets.length) {
        this.showNotification('info', 'Brak skrzynek', 'Nie znaleziono włączonych skrzynek do synchronizacji');
        return;
      }
      this.showPerfectSyncProgress(targets.length);
      shown = true;
      const sums = { added: 0, deleted: 0, updated: 0 };
      let synced = 0;
      let firstError = '';
      for (let r = 0; r < targets.length; r++) {
        const box = targets[r];
        const name = `${box.displayName ?? box.name} (${box.type})`;
        this.updatePerfectSyncProgress(r + 1, targets.length, name, 'Synchronizuję');
        try {
          const result = await this.mailAgent.bidirectionalSyncMails(box, box.account);
          if (!result.success) throw result.error;
          for (const k of Object.keys(sums)) sums[k] += Number(result[k]) || 0;
          synced += 1;
          this.updatePerfectSyncProgress(r + 1, targets.length, name, 'Zsynchronizowano');
        } catch (e) {
          if (!firstError) firstError = errorText(e);
          this.updatePerfectSyncProgress(r + 1, targets.length, name, 'Błąd synchronizacji');
          console.error(`Błąd synchronizacji skrzynki ${box.name}:`, e);
        }
      }
      await this.loadMailboxes();
      if (this.currentMailbox) await this.loadMails();
      if (synced === 0) {
        // Nothing was synchronised: no success to report.
        this.showNotification('error', 'Błąd synchronizacji', ['Błąd podczas doskonałej synchronizacji: ', reported(firstError)]);
      } else {
        this.showNotification('success', 'Doskonała synchronizacja zakończona',
          `Zsynchronizowano ${synced} skrzynek: +${sums.added} dodanych, -${sums.deleted} usuniętych, ~${sums.updated} zaktualizowanych`);
      }
    } catch (e) {
      this.showNotification('error', 'Błąd synchronizacji', ['Błąd podczas doskonałej synchronizacji: ', reported(errorText(e))]);
    } finally {
      if (shown) this.hidePerfectSyncProgress();
      this.setPerfectSyncButtonsDisabled(false);
      this.isRefreshing = false;
    }
  },

  async refreshMailboxNames() {
    this.showNotification('info', 'Odświeżanie nazw skrzynek', 'Pobieranie nazw skrzynek z serwera IMAP...');
    try {
      await waitForHostAPI();
      const answer = await invoke('refresh_mailbox_names_from_imap');
      await this.configManager.loadConfig();
      await this.loadMailboxes();
      this.showNotification('success', 'Sukces', [reported(answer)]);
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się odświeżyć nazw skrzynek: ', reported(errorText(e))]);
    }
  },

  async classifyAllEmails() {
    const button = byId('classify-emails-btn');
    const text = label(button);
    const before = text?.textContent || 'Classify';
    if (text) text.textContent = 'Klasyfikuję...';
    if (button) {
      button.disabled = true;
      button.setAttribute('aria-busy', 'true');
    }
    try {
      const answer = await invoke('classify_all_unclassified_mails');
      this.showNotification('success', 'Klasyfikacja zakończona', [reported(answer)]);
      await this.loadMails();
      if (text) text.textContent = before;
    } catch (e) {
      this.showNotification('error', 'Błąd klasyfikacji', [reported(errorText(e))]);
      if (text) text.textContent = 'Classify';
    } finally {
      if (button) {
        button.disabled = false;
        button.removeAttribute('aria-busy');
      }
    }
  },

  async classifyWithAI() {
    const button = byId('classify-ai-btn');
    const text = label(button);
    const before = text?.textContent || 'AI Classify';
    try {
      await this.setupAIClassifyProgressListener();
      this.showAIClassifyProgress(this.mailAgent.storedMailCount());
      if (text) text.textContent = 'Analyzing...';
      // While busy the label shows even where a narrow window shows the icon alone.
      if (button) {
        button.disabled = true;
        button.setAttribute('aria-busy', 'true');
      }
      const answer = await invoke('classify_with_ai');
      this.showNotification('success', 'AI Klasyfikacja zakończona', [reported(answer)]);
      await this.loadMails();
    } catch (e) {
      this.showNotification('error', 'Błąd AI klasyfikacji', [reported(errorText(e))]);
    } finally {
      if (text) text.textContent = before;
      if (button) {
        button.disabled = false;
        button.removeAttribute('aria-busy');
      }
      this.hideAIClassifyProgress();
    }
  },

  async classifyCurrentMailWithAI() {
    const mail = this.currentMail;
    if (!mail || !mail.id) {
      this.showNotification('error', 'Brak maila', 'Najpierw wybierz wiadomość do klasyfikacji');
      return;
    }
    if (await this.isAIAccessBlockedWithText(mail)) {
      this.showNotification('warning', 'AI zablokowane', this.getAIBlockedMailMessage(mail));
      return;
    }
    const button = byId('classify-current-mail-ai-btn');
    const text = button?.querySelector('span') || button;
    const before = text?.textContent || 'Klasyfikuj AI';
    if (button) button.disabled = true;
    if (text) text.textContent = 'Klasyfikuję...';
    try {
      const answer = await invoke('classify_single_mail_with_ai', { mailId: mail.id });
      this.showNotification('success', 'AI klasyfikacja', [reported(answer)]);
      await this.loadMails();
      if (this.currentMail && this.currentMail.id) {
        const fresh = await invoke('get_mail_by_id_from_db', { mailId: this.currentMail.id });
        if (fresh) {
          this.currentMail = { ...this.mailAgent.normalizeMail(fresh), unread: this.currentMail.unread };
          this.renderMailPreview();
        }
      }
    } catch (e) {
      this.showNotification('error', 'Błąd AI klasyfikacji', [reported(errorText(e))]);
    } finally {
      // The preview may have been drawn anew meanwhile: the button to restore is the one on screen.
      const now = byId('classify-current-mail-ai-btn');
      if (now === button) {
        if (button) button.disabled = false;
        if (text) text.textContent = before;
      }
    }
  },

  async testRead() {
    try {
      const result = await this.mailAgent.testRead();
      if (result.success) this.showNotification('success', 'Test Odczytu Plików', [reported(result.message)], 10000);
      else this.showNotification('error', 'Błąd Testu Odczytu', [reported(result.message)], 10000);
    } catch (e) {
      this.showNotification('error', 'Błąd Testu Odczytu', ['Błąd podczas testu odczytu: ', reported(errorText(e))], 10000);
    }
  },

  async clearDatabase() {
    if (!(await this.confirmDialog('Czy na pewno chcesz wyczyścić całą bazę danych? Ta operacja jest nieodwracalna!'))) return;
    this.showNotification('info', '🗑️ Czyszczenie bazy', 'Rozpoczynam czyszczenie bazy danych...', 5000);
    try {
      const report = await invoke('clear_database');
      this.showNotification('success', '🗑️ Baza wyczyszczona', [reported(report)], 10000);
      // The open mail is gone from the store: its preview (and its buttons) must not stay on screen.
      this.currentMail = null;
      this.currentMailThread = [];
      this.renderMailPreview();
      await this.loadMails();
      this.agentsManager?.loadAgents?.();
      this.contactsManager?.loadContacts?.();
    } catch (e) {
      this.showNotification('error', 'Błąd czyszczenia', ['Nie udało się wyczyścić bazy danych: ', reported(errorText(e))]);
    }
  },
};
