// What the preview's buttons do to the open mail: archive, spam, trash, restore and permanent deletion
// on the server of the mail's own account, and reply and forward into the composer. A second click on
// an action that is still running for the same mail does nothing.
import { byId, el } from '../core/dom.js';
import { errorText, hostApi, invoke } from '../core/bridge.js';
import { messageText, reported } from '../core/messages.js';
import { keepInView } from '../core/popup.js';
import { forwardFields, mailAccount, polishDateTime, replyFields } from '../compose/compose_rules.js';
import { htmlToPlainText } from '../compose/plain_text.js';
import { isMailMessage } from './mail_text.js';
import { mailOwnHtml } from './preview.js';

export const actions = [
  'archiveMail', 'markAsSpam', 'moveToTrash', 'restoreFromTrash', 'deletePermanently', 'replyToMail',
  'toggleForwardPopover', 'closeForwardPopover', 'confirmForwardMail',
];

const SUCCESS_MS = 1800;
const FAILURE_MS = 2600;

const TEXTS = {
  archive: {
    none: 'Nie wybrano maila do archiwizacji',
    ok: ['Mail zarchiwizowany', 'Mail został przeniesiony do archiwum!'],
    fail: ['Błąd archiwizacji', 'Nie udało się zarchiwizować maila: '],
  },
  spam: {
    none: 'Nie wybrano maila do oznaczenia jako spam',
    ok: ['Mail oznaczony jako spam', 'Mail został przeniesiony do skrzynki Spam!'],
    fail: ['Błąd oznaczania jako spam', 'Nie udało się oznaczyć maila jako spam: '],
  },
  trash: {
    none: 'Nie wybrano maila do przeniesienia',
    ok: ['Mail przeniesiony', 'Mail został przeniesiony do kosza!'],
    fail: ['Błąd przenoszenia', 'Nie udało się przenieść maila do kosza: '],
  },
  restore: {
    none: 'Nie wybrano maila do przywrócenia',
    ok: ['Mail przywrócony', 'Mail został przywrócony do oryginalnej skrzynki!'],
    fail: ['Błąd przywracania', 'Nie udało się przywrócić maila z kosza: '],
  },
  delete: {
    none: 'Nie wybrano maila do usunięcia',
    ok: ['Mail usunięty', 'Mail został trwale usunięty!'],
    fail: ['Błąd usuwania', 'Nie udało się usunąć maila: '],
  },
};

const DELETE_QUESTION = 'Czy na pewno chcesz trwale usunąć ten mail? Ta operacja jest nieodwracalna!';

export const methods = {
  // The checks every server action makes first: the configuration, then the mail's own account.
  // Nothing falls back to another account. `{account}` or `{error}`.
  mailActionAccount(mail) {
    return mailAccount(this.configManager.getAccounts(), mail);
  },

  // The mark as read of a mail just opened, until it has ended (`promise` settles when it has).
  async trackReadMark(mailId, promise) {
    if (!this.readMarks) this.readMarks = new Map();
    const marking = Promise.resolve(promise).catch(() => {});
    this.readMarks.set(mailId, marking);
    try {
      await promise;
    } finally {
      if (this.readMarks.get(mailId) === marking) this.readMarks.delete(mailId);
    }
  },

  // Runs `work(mail)` for the open mail unless the same action already runs for it. It waits for the
  // mail's mark as read, when that still runs: both act on the same message on the server, and the mark's
  // notice, coming last, would hide the action's outcome.
  async runMailAction(kind, work) {
    const mail = this.currentMail;
    if (!mail) {
      this.showNotification('error', 'Błąd', TEXTS[kind].none);
      return;
    }
    if (!this.mailActionsRunning) this.mailActionsRunning = new Set();
    const key = `${kind}\u0000${mail.id}`;
    if (this.mailActionsRunning.has(key)) return;
    this.mailActionsRunning.add(key);
    try {
      await this.readMarks?.get(mail.id);
      await work(mail);
    } finally {
      this.mailActionsRunning.delete(key);
    }
  },

  mailActionFailed(kind, text) {
    const [title, prefix] = TEXTS[kind].fail;
    this.showNotification('error', title, [prefix, reported(text)]);
  },

  async afterMailAction() {
    await this.loadMails();
    this.currentMail = null;
    this.renderMailPreview();
    // The button that had the focus went with the preview: the focus goes on in the list, at the mail
    // that took the place of this one (or to the mailbox's own row when the list is empty now), not back
    // to the start of the window.
    const focus = document.activeElement;
    if (!focus || focus === document.body) {
      const mailbox = [...document.querySelectorAll('#mailbox-list .mailbox-item')].find((e) => e.dataset.mailboxId === this.currentMailbox);
      (this.mailListView?.container || mailbox)?.focus({ preventScroll: true });
    }
    // The mail left its mailbox (for another one, or the store): the tree's counters follow it.
    await this.updateMailboxCountersInBackground();
  },

  // Archive, spam: the server moves the message; `command` is the back end's.
  async moveOpenMail(kind, command, mail) {
    const checked = this.mailActionAccount(mail);
    if (checked.error) {
      this.showNotification('error', 'Błąd', reported(checked.error));
      return false;
    }
    if (!hostApi()) {
      this.showNotification('error', 'Błąd', 'API aplikacji nie jest dostępne');
      return false;
    }
    try {
      await invoke(command, { mailId: mail.id, accountEmail: checked.account.email, sourceMailbox: mail.mailbox_type || 'inbox' });
    } catch (e) {
      this.mailActionFailed(kind, errorText(e));
      return false;
    }
    this.showNotification('success', ...TEXTS[kind].ok);
    await this.afterMailAction();
    return true;
  },

  async archiveMail() {
    if (this._archivingInProgress) return;
    if (!this.currentMail) {
      this.showNotification('error', 'Błąd', TEXTS.archive.none);
      return;
    }
    this._archivingInProgress = true;
    this.setButtonLoading?.('archive-mail-btn', true);
    try {
      await this.runMailAction('archive', (mail) => this.moveOpenMail('archive', 'archive_mail', mail));
    } finally {
      this._archivingInProgress = false;
      this.setButtonLoading?.('archive-mail-btn', false);
    }
  },

  markAsSpam() {
    return this.runMailAction('spam', (mail) => this.moveOpenMail('spam', 'mark_mail_as_spam', mail));
  },

  moveToTrash() {
    return this.runMailAction('trash', async (mail) => {
      const checked = this.mailActionAccount(mail);
      if (checked.error) {
        this.showNotification('error', 'Błąd', reported(checked.error));
        return;
      }
      const result = await this.mailAgent.moveToTrash(mail.id, checked.account.email, mail.mailbox_type || 'inbox');
      if (!result.success) {
        this.mailActionFailed('trash', result.error || 'Błąd przenoszenia maila do kosza');
        return;
      }
      this.showNotification('success', ...TEXTS.trash.ok);
      await this.afterMailAction();
    });
  },

  restoreFromTrash() {
    return this.runMailAction('restore', async (mail) => {
      const box = this.showMailActionProgress('Trwa przywracanie wiadomosci...');
      try {
        const checked = this.mailActionAccount(mail);
        if (checked.error) {
          this.showNotification('error', 'Błąd', reported(checked.error));
          return;
        }
        try {
          await invoke('restore_mail_from_trash', { mailId: mail.id, accountEmail: checked.account.email });
        } catch (e) {
          this.finishMailActionProgress(box, false, 'Przywracanie nieudane');
          this.mailActionFailed('restore', errorText(e));
          return;
        }
        this.showNotification('success', ...TEXTS.restore.ok);
        this.finishMailActionProgress(box, true, 'Przywracanie zakonczone');
        await this.afterMailAction();
      } finally {
        if (box.classList.contains('is-pending')) this.hideMailActionProgress(box);
      }
    });
  },

  deletePermanently() {
    return this.runMailAction('delete', async (mail) => {
      if (!(await this.confirmDialog(DELETE_QUESTION))) return;
      const box = this.showMailActionProgress('Trwa usuwanie wiadomosci...');
      try {
        const checked = this.mailActionAccount(mail);
        if (checked.error) {
          this.showNotification('error', 'Błąd', reported(checked.error));
          return;
        }
        const result = await this.mailAgent.deletePermanently(mail.id, checked.account.email);
        if (!result.success) {
          this.finishMailActionProgress(box, false, 'Usuwanie nieudane');
          this.mailActionFailed('delete', result.error || 'Błąd usuwania maila');
          return;
        }
        this.showNotification('success', ...TEXTS.delete.ok);
        if (result.syncedOnServer === false) {
          this.showNotification('info', 'Synchronizacja częściowa',
            reported(result.warning || 'Mail usunieto lokalnie, ale nie potwierdzono operacji na serwerze.'));
        }
        this.finishMailActionProgress(box, true, 'Usuwanie zakonczone');
        await this.afterMailAction();
      } finally {
        if (box.classList.contains('is-pending')) this.hideMailActionProgress(box);
      }
    });
  },

  // ---------- Reply and forward ----------

  replyToMail() {
    const mail = this.currentMail;
    if (!mail) {
      this.showNotification('error', 'Błąd', 'Nie wybrano maila do odpowiedzi');
      return;
    }
    try {
      this.showComposeArea().catch((e) => console.error('Błąd otwierania kompozytora:', e));
      this.composeAnsweredMail = mail;
      this.composeReplyTo = mail;
      const fields = replyFields(mail, (m) => this.formatShownMailDate(m, polishDateTime));
      byId('to').value = fields.to;
      byId('subject').value = fields.subject;
      this.setComposeBody(fields.body);
      this.syncComposePreview();
      this.showNotification('success', 'Odpowiedź', 'Formularz odpowiedzi został wypełniony');
    } catch (e) {
      this.showNotification('error', 'Błąd odpowiedzi', ['Nie udało się otworzyć formularza odpowiedzi: ', reported(errorText(e))]);
    }
  },

  toggleForwardPopover() {
    const popover = byId('forward-popover');
    if (!popover) return;
    if (popover.classList.contains('hidden')) {
      popover.classList.remove('hidden');
      keepInView(popover);
      const input = byId('forward-to-input');
      if (input) {
        input.value = '';
        input.focus();
      }
    } else {
      popover.classList.add('hidden');
    }
  },

  // The focus that was in the box goes back to the button that opened it.
  closeForwardPopover() {
    const popover = byId('forward-popover');
    if (!popover) return;
    const hadFocus = popover.contains(document.activeElement);
    popover.classList.add('hidden');
    if (hadFocus) byId('forward-mail-btn')?.focus();
  },

  // The mail's whole content: the mail at hand's, else asked for once (a mail of the list comes without
  // it, and one just opened may not have it yet; the store fetches it from the server when it holds
  // none). `{content}`, or `{error}` when it cannot be had: the store failed (its words), the mail is
  // gone, or the server's copy could not be fetched.
  async fetchMailContent(mail) {
    if (mail.content) return { content: mail.content };
    let found;
    try {
      found = mail.id ? await invoke('get_mail_by_id_from_db', { mailId: mail.id }) : null;
    } catch (e) {
      return { error: reported(errorText(e)) };
    }
    if (!found) return { error: 'maila nie ma już w bazie' };
    if (!found.content) return { error: 'nie udało się pobrać jej z serwera' };
    return { content: found.content };
  },

  // The mail's stored content, or the empty text when there is none to be had.
  async storedMailContent(mail) {
    const got = await this.fetchMailContent(mail);
    if (got.error !== undefined) console.warn('Nie udało się pobrać treści maila:', messageText(got.error));
    return got.content || '';
  },

  // The mail's text as its preview shows it, as plain text: the readable part of its message (HTML
  // turned into text; none for a message without text), or content that is no message (a sent mail's
  // local copy) as it is. `{text}`, or
  // `{error}` when the content cannot be had or its message cannot be read: the mail then has no text
  // to give, and nothing stands in for it (neither its preview line nor its raw source).
  async readableMailText(mail) {
    const got = await this.fetchMailContent(mail);
    if (got.error !== undefined) return got;
    if (!isMailMessage(got.content)) return { text: got.content };
    try {
      return { text: htmlToPlainText(await mailOwnHtml(got.content)) };
    } catch (e) {
      return { error: reported(errorText(e)) };
    }
  },

  async confirmForwardMail() {
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const mail = this.currentMail;
    if (!mail) {
      this.showNotification('error', t('error', 'Error'), t('selectMailToView', 'Select a mail to view'));
      return;
    }
    const recipient = (byId('forward-to-input')?.value ?? '').trim();
    if (!recipient) {
      this.showNotification('error', t('error', 'Error'), t('forwardRecipientRequired', 'Recipient is required'));
      return;
    }
    try {
      // A forward is the mail's text under its header block: without the text no form is filled (it
      // would go out as a forward that carries nothing of the mail). The box stays open with its
      // recipient, for another try.
      const read = await this.readableMailText(mail);
      if (read.error !== undefined) {
        this.showNotification('error', t('forwardFailed', 'Failed to open forward form'),
          ['Nie udało się odczytać treści maila: ', read.error]);
        return;
      }
      const { text } = read;
      await this.showComposeArea();
      this.composeAnsweredMail = mail;
      this.composeReplyTo = null;
      const fields = forwardFields(mail, recipient, text, (m) => this.formatShownMailDate(m, polishDateTime));
      byId('to').value = fields.to;
      byId('cc').value = '';
      byId('subject').value = fields.subject;
      this.setComposeBody(fields.body);
      this.syncComposePreview();
      this.closeForwardPopover();
      this.showNotification('success', t('forward', 'Forward'), t('forwardPrepared', 'Forward form has been filled'));
    } catch (e) {
      this.showNotification('error', t('error', 'Error'), [`${t('forwardFailed', 'Failed to open forward form')}: `, reported(errorText(e))]);
    }
  },

  // ---------- The queue of progress boxes ----------

  ensureMailActionQueueContainer() {
    let queue = byId('mail-action-queue');
    if (!queue) {
      queue = el('div', { class: 'mail-action-queue', attrs: { id: 'mail-action-queue', role: 'status', 'aria-live': 'polite' } });
      document.body.append(queue);
    }
    return queue;
  },

  showMailActionProgress(text) {
    const queue = this.ensureMailActionQueueContainer();
    const box = el('div', { class: 'mail-action-progress-box is-pending' }, [
      el('span', { class: 'mail-action-progress-spinner', attrs: { 'aria-hidden': 'true' } }),
      el('span', { class: 'mail-action-progress-text', text }),
    ]);
    queue.append(box);
    return box;
  },

  finishMailActionProgress(box, success, text) {
    if (!box || !box.isConnected) return;
    box.classList.remove('is-pending', 'is-success', 'is-error');
    box.classList.add(success ? 'is-success' : 'is-error');
    box.replaceChildren(
      el('span', { class: 'mail-action-progress-status', text: success ? 'OK' : 'BLAD' }),
      el('span', { class: 'mail-action-progress-text', text }),
    );
    setTimeout(() => this.hideMailActionProgress(box), success ? SUCCESS_MS : FAILURE_MS);
  },

  hideMailActionProgress(box) {
    if (box && box.isConnected) box.remove();
    const queue = byId('mail-action-queue');
    if (queue && !queue.children.length) queue.remove();
  },
};
