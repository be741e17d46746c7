// The composer: opening and closing it, sending the mail over the account it goes out from, and filing
// it as a draft on the server. A failed send or draft keeps every field and attachment.
import { byId } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported, verbatim } from '../core/messages.js';
import { chooseAccount, getInvalidEmailTokens } from './compose_rules.js';
import { SIGNATURE_SEPARATOR } from './signature_text.js';

const FIELDS = ['to', 'cc', 'subject', 'body'];

const DISCARD_QUESTION = 'Zamknąć wiadomość bez wysyłania? Wpisana treść zostanie utracona.';

function fieldValue(id) {
  return byId(id)?.value ?? '';
}

// One phrase per field, so that English mode has a whole sentence to rewrite.
function addressError(field, invalid) {
  return [`Niepoprawny adres w polu "${field}": `, verbatim(invalid.join(', '))];
}

export const methods = {
  // aria-busy stays on the composer until its agents and signature are in place.
  async showComposeArea() {
    const area = byId('compose-area');
    if (!area) return;
    area.classList.remove('hidden');
    area.setAttribute('aria-busy', 'true');
    byId('to')?.focus();
    try {
      try {
        if (typeof this.loadAgentsForCompose === 'function') await this.loadAgentsForCompose();
        if (typeof this.updateContextMessagesVisibility === 'function') this.updateContextMessagesVisibility();
      } catch (e) {
        console.error('Błąd przygotowania pomocy AI w kompozytorze:', e);
      }
      await this.loadSignatureToCompose();
    } finally {
      area.removeAttribute('aria-busy');
    }
  },

  // Opens the composer with these fields, as a draft made elsewhere (the assistant's) arrives, the caret
  // after its body.
  async openComposerWith({ to = '', cc = '', subject = '', body = '' } = {}) {
    await this.showComposeArea();
    // Its fields replace a reply's: the mail sent is no longer that reply.
    this.composeReplyTo = null;
    const values = { to, cc, subject };
    for (const id of Object.keys(values)) {
      const f = byId(id);
      if (f) f.value = String(values[id] ?? '');
    }
    const text = String(body ?? '');
    this.setComposeBody(text, text.length);
    const field = byId('body');
    if (field && !field.classList.contains('hidden')) {
      field.focus();
      field.setSelectionRange(text.length, text.length);
    }
    this.hideContactSuggestions?.();
    this.syncComposePreview();
  },

  // Puts a body made elsewhere (a reply, a forward, a draft) into the body field as the editor holds it:
  // with the signature behind it only while the signature is being edited. The caret goes to `caret` in
  // that body, where the user writes next: a focus that comes to the field by keyboard finds it there
  // (a reply is written above the quote), as a click there would put it.
  setComposeBody(body, caret = 0) {
    const field = byId('body');
    if (!field) return;
    const text = String(body ?? '');
    const signature = this.signatureMode === 'edit' ? this.composeSignatureText || '' : '';
    field.value = signature ? text + SIGNATURE_SEPARATOR + signature : text;
    const at = Math.min(Math.max(Number(caret) || 0, 0), text.length);
    field.setSelectionRange(at, at);
  },

  // Escape closes the composer as its close button does: what the user wrote goes only when they agree.
  async confirmDiscardCompose() {
    const body = fieldValue('body');
    const written = this.signatureMode === 'edit' ? body.split(SIGNATURE_SEPARATOR)[0] : body;
    const typed = ['to', 'cc', 'subject'].some((id) => fieldValue(id).trim()) || written.trim() || this.attachments.length > 0;
    return !typed || this.confirmDialog(DISCARD_QUESTION);
  },

  hideComposeArea() {
    byId('compose-area')?.classList.add('hidden');
    const form = byId('compose-form');
    if (form && typeof form.reset === 'function') form.reset();
    for (const id of FIELDS) {
      const f = byId(id);
      if (f) f.value = '';
    }
    this.hideContactSuggestions?.();
    this.switchSignatureMode('preview');
    this.attachments = [];
    this.composeAnsweredMail = null;
    this.composeReplyTo = null;
    this.contextMessages = [];
    this.selectedContextMessages = new Set();
    this.renderAttachmentsList();
    if (typeof this.renderContextMessages === 'function') this.renderContextMessages();
    if (typeof this.updateContextMessagesVisibility === 'function') this.updateContextMessagesVisibility();
  },

  getInvalidEmailTokens(text) {
    return getInvalidEmailTokens(text);
  },

  openMailboxRecord() {
    return this.mailboxes.find((m) => m.id === this.currentMailbox) || null;
  },

  // The account of the mail being answered, else the open mailbox's, else the only one.
  composeAccount(forDraft = false) {
    return chooseAccount({
      accounts: this.configManager.getAccounts(),
      answeredAccountEmail: this.composeAnsweredMail?.account_email || null,
      openMailbox: this.openMailboxRecord(),
      forDraft,
    });
  },

  async sendMail() {
    // The disabled button blocks a second submission; this covers one already on its way.
    if (this.isSendingMail) return;
    this.isSendingMail = true;
    this.setSendButtonLoading(true);
    try {
      const prepared = await this.prepareAttachmentsForSending();
      if (prepared.failed) {
        this.showNotification('error', 'Błąd', ['Nie udało się odczytać pliku: ', verbatim(prepared.failed.name)]);
        return;
      }
      const to = fieldValue('to');
      const cc = fieldValue('cc');
      const invalidTo = getInvalidEmailTokens(to);
      if (invalidTo.length) {
        this.showNotification('error', 'Błąd wysyłania', addressError('Do', invalidTo));
        return;
      }
      const invalidCc = getInvalidEmailTokens(cc);
      if (invalidCc.length) {
        this.showNotification('error', 'Błąd wysyłania', addressError('DW', invalidCc));
        return;
      }
      const chosen = this.composeAccount(false);
      if (chosen.error) {
        this.showNotification('error', 'Błąd wysyłania', ['Błąd wysyłania maila: ', reported(chosen.error)]);
        return;
      }
      const mail = {
        to,
        cc: cc || '',
        subject: fieldValue('subject'),
        body: this.getComposeBodyForSubmit(fieldValue('body')),
        accountId: chosen.account.id,
        attachments: prepared.records,
        inReplyToMailId: this.composeReplyTo?.id || null,
      };
      const result = await this.mailAgent.sendMail(mail, this.configManager);
      if (!result.success) {
        this.showNotification('error', 'Błąd wysyłania', ['Błąd wysyłania maila: ', reported(result.error || 'Nieznany błąd')]);
        return;
      }
      this.showNotification('success', 'Mail wysłany', 'Mail został wysłany pomyślnie!');
      this.hideComposeArea();
      await this.afterMailSent(chosen.account);
    } catch (e) {
      this.showNotification('error', 'Błąd wysyłania', ['Błąd wysyłania maila: ', reported(errorText(e) || 'Nieznany błąd')]);
    } finally {
      this.isSendingMail = false;
      this.setSendButtonLoading(false);
    }
  },

  async afterMailSent(account) {
    try {
      const open = this.openMailboxRecord();
      if (open && open.type === 'sent') await this.loadMails();
      this.updateMailboxCountersInBackground?.();
      this.refreshCurrentMailboxInBackground?.();
      const sent = this.mailboxes.find((m) => m.type === 'sent' && m.accountId === account.id);
      if (sent && sent.id !== this.currentMailbox) this.refreshMailboxInBackground?.(sent.id);
    } catch (e) {
      console.error('Błąd odświeżania po wysłaniu maila:', e);
    }
  },

  async saveDraft() {
    if (this.isSavingDraft) return;
    this.isSavingDraft = true;
    this.setSaveDraftButtonLoading(true);
    try {
      const to = fieldValue('to');
      const cc = fieldValue('cc');
      const subject = fieldValue('subject');
      const body = fieldValue('body');
      if (!to.trim()) {
        this.showNotification('error', 'Błąd', 'Pole "Do:" jest wymagane do zapisania szkicu');
        return;
      }
      if (!subject.trim()) {
        this.showNotification('error', 'Błąd', 'Pole "Temat:" jest wymagane do zapisania szkicu');
        return;
      }
      const chosen = this.composeAccount(true);
      if (chosen.error) {
        this.showNotification('error', 'Błąd', reported(chosen.error));
        return;
      }
      if (!chosen.account.email) {
        this.showNotification('error', 'Błąd', 'Nie można znaleźć konta do zapisania szkicu');
        return;
      }
      try {
        await invoke('save_draft_mail', {
          accountEmail: chosen.account.email,
          to: to.trim(),
          cc: cc.trim(),
          subject: subject.trim(),
          body: this.getComposeBodyForSubmit(body).trim(),
        });
      } catch (e) {
        this.showNotification('error', 'Błąd zapisywania', ['Nie udało się zapisać szkicu: ', reported(errorText(e) || 'Nieznany błąd')]);
        return;
      }
      this.showNotification('success', 'Szkic zapisany', 'Szkic został zapisany pomyślnie do skrzynki Szkice!');
      const drafts = this.mailboxes.find((m) => m.type === 'drafts' && m.accountId === chosen.account.id);
      if (drafts) this.refreshMailboxInBackground?.(drafts.id);
    } finally {
      this.isSavingDraft = false;
      this.setSaveDraftButtonLoading(false);
    }
  },
};
