// The open mail in the preview column: header, state, the action buttons, the credential note and the
// mail's text.
// Mail text is shown as text only; the readable HTML view with its sanitiser belongs to the preview's
// own module when it comes.
import { byId, clear, el } from '../core/dom.js';
import { hostApi, invoke } from '../core/bridge.js';

function textOfHtml(html) {
  // An inert document: nothing in it runs or loads.
  const doc = new DOMParser().parseFromString(String(html ?? ''), 'text/html');
  for (const br of doc.querySelectorAll('br')) br.replaceWith('\n');
  for (const block of doc.querySelectorAll('p, div, tr, li, h1, h2, h3, h4')) block.append('\n');
  return (doc.body ? doc.body.textContent : '').replace(/\n{3,}/g, '\n\n').trim();
}

// The open mailbox is the trash when its type, name or id says so.
function inTrashView(app) {
  const box = app.mailboxes.find((m) => m.id === app.currentMailbox);
  const said = [box?.type || box?.mailbox_type, box?.name, app.currentMailbox].map((v) => String(v ?? '').toLowerCase());
  return said.some((v) => v.includes('trash') || v.includes('kosz'));
}

// The buttons of the mail actions, by their ids; what they do is the actions' own module.
function actionButton(id, action, label) {
  return el('button', { class: 'btn btn-small', attrs: { type: 'button', id }, dataset: { action } }, [
    el('span', { class: 'btn-text', text: label }),
    el('span', { class: 'spinner btn-spinner hidden', attrs: { 'aria-hidden': 'true' } }),
  ]);
}

function forwardControl(app, t) {
  const input = el('input', {
    attrs: { type: 'email', id: 'forward-to-input', placeholder: t('forwardPlaceholder', 'Enter recipient email...') },
    on: {
      keydown: (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          app.confirmForwardMail?.();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          app.closeForwardPopover?.();
        }
      },
    },
  });
  return el('div', { class: 'mail-forward-wrap' }, [
    actionButton('forward-mail-btn', 'toggleForwardPopover', t('forward', 'Forward')),
    el('div', { class: 'forward-popover hidden', attrs: { id: 'forward-popover' } }, [
      el('div', { class: 'forward-popover-title', text: t('forwardTo', 'Forward to') }),
      input,
      el('div', { class: 'forward-popover-actions' }, [
        el('button', { class: 'btn btn-small btn-primary', attrs: { type: 'button' }, dataset: { action: 'confirmForwardMail' }, text: t('forwardConfirm', 'Forward') }),
        el('button', { class: 'btn btn-small', attrs: { type: 'button' }, dataset: { action: 'closeForwardPopover' }, text: t('cancel', 'Cancel') }),
      ]),
    ]),
  ]);
}

function formatPreviewDate(value, language) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value ?? '');
  return d.toLocaleString(language === 'pl' ? 'pl-PL' : 'en-US');
}

export const methods = {
  renderMailPreview() {
    const pane = byId('mail-preview');
    if (!pane) return;
    clear(pane);
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const mail = this.currentMail;
    if (!mail) {
      const icon = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      icon.setAttribute('viewBox', '0 0 24 24');
      icon.setAttribute('class', 'icon preview-empty-icon');
      const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
      path.setAttribute('d', 'M3 6h18v12H3z M3 7l9 6 9-6');
      icon.append(path);
      pane.append(el('div', { class: 'preview-empty' }, [icon, el('span', { text: t('selectMailToView', 'Select a mail to view') })]));
      return;
    }
    const unread = this.isMailUnread(mail);
    const blocked = this.isAIAccessBlockedForMail(mail);
    const trash = inTrashView(this);
    const body = el('div', { class: 'mail-preview-body mail-theme-normalized mail-body', attrs: { id: 'mail-preview-content' } });
    pane.append(
      el('div', { class: 'mail-preview-header' }, [
        el('div', { class: 'mail-preview-subject-row' }, [
          el('h2', { class: 'mail-preview-subject', verbatim: true, text: mail.subject || t('noSubject') }),
          trash ? el('div', { class: 'mail-preview-top-actions' }, [
            actionButton('restore-mail-btn', 'restoreFromTrash', t('restore', 'Restore')),
            actionButton('delete-perm-btn', 'deletePermanently', t('delete', 'Delete')),
          ]) : null,
        ]),
        el('div', { class: 'mail-preview-actions' }, [
          el('span', { class: `mail-status-badge ${unread ? 'is-unread' : 'is-read'}`, text: unread ? t('unread', 'Unread') : t('read', 'Read') }),
          actionButton('reply-mail-btn', 'replyToMail', t('reply', 'Reply')),
          forwardControl(this, t),
          actionButton('archive-mail-btn', 'archiveMail', t('archive', 'Archive')),
          actionButton('spam-mail-btn', 'markAsSpam', t('spam', 'Spam')),
          trash ? null : actionButton('trash-mail-btn', 'moveToTrash', t('trashAction', 'Trash')),
          blocked ? el('span', { class: 'ai-blocked-note', title: t('aiBlockedTooltip'), text: `🔒 ${t('aiBlockedNote')}` }) : null,
        ]),
        el('div', { class: 'mail-preview-meta' }, [
          el('span', {}, [el('strong', { text: t('from', 'From:') }), el('span', { verbatim: true, text: mail.from_email || t('unknownSender') })]),
          el('span', {}, [el('strong', { text: t('date', 'Date:') }), el('span', { verbatim: true, text: mail.date ? formatPreviewDate(mail.date, this.translationManager.getCurrentLanguage()) : t('noDate') })]),
        ]),
      ]),
      body,
    );
    this.fillMailText(body, mail);
  },

  async fillMailText(body, mail) {
    const show = (text) => {
      body.replaceChildren(el('div', { class: 'mail-text', attrs: { style: 'white-space: pre-wrap' }, text }));
    };
    const content = mail.content || '';
    if (!content) {
      show(mail.preview || '');
      return;
    }
    let text = content;
    if (content.includes('Content-Type:') && hostApi()) {
      try {
        text = textOfHtml(await invoke('extract_readable_content_from_mime', { mimeContent: content }));
      } catch (e) {
        console.warn('Nie udało się odczytać treści MIME:', e);
        text = mail.preview || '';
      }
    }
    if (this.currentMail !== mail) return;
    show(text);
    if (this.flagMailIfSensitive({ ...mail, content: text })) this.renderMailPreview();
  },
};
