// The open mail in the preview column: its header with the action buttons and the AI row, the body in
// the readable or the raw view, the conversation thread and the attachments.
//
// Mail HTML is sanitised and then shown in a frame sandboxed without scripts or same origin (mail_html.js):
// nothing in a mail can run script, reach the page or its bridge, or navigate the window; a link the
// user clicks ends in the desktop's default application (the shell's navigation policy).
import { byId, clear, el } from '../core/dom.js';
import { errorText, hostApi, invoke } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import * as html from './mail_html.js';
import {
  embedMailImages, escapeHtml, escapeHtmlAttr, formatFileSize, isMailMessage, isTrashMailbox, ownAddresses, readableText, shownField, sortThreadItems, textToHtml,
} from './mail_text.js';

// Names the preview's markup may call (buttons of other areas included: their modules implement them).
export const actions = [
  'toggleMailView', 'classifyCurrentMailWithAI', 'createTaskFromCurrentMailWithAI', 'replyToMail',
  'toggleForwardPopover', 'closeForwardPopover', 'confirmForwardMail', 'archiveMail', 'markAsSpam',
  'moveToTrash', 'restoreFromTrash', 'deletePermanently', 'replyWithAI', 'retryMailContent',
];

const SVG = 'http://www.w3.org/2000/svg';

// How long a mail stays open, its body on screen, before its thread is looked up.
const THREAD_AFTER_MS = 250;

function shapes(list) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  for (const [tag, attrs] of list) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    svg.append(node);
  }
  return svg;
}

const FOUR_CIRCLES = () => shapes([[7, 7], [17, 7], [7, 17], [17, 17]].map(([cx, cy]) => ['circle', { cx, cy, r: '3.2' }]));
const CHECK_ROWS = () => shapes([
  ['path', { d: 'M4 6l1.5 1.5L8 5M4 12l1.5 1.5L8 11M4 18l1.5 1.5L8 17' }],
  ['path', { d: 'M11 6h9M11 12h9M11 18h9' }],
]);

// The readable HTML of a mail's stored content, for every reader of it: a message's readable part from
// the back end (rejects when the message cannot be read); any other content is text, shown as written.
export async function readableMailHtml(content) {
  const text = String(content ?? '');
  return isMailMessage(text) ? invoke('extract_readable_content_from_mime', { mimeContent: text }) : textToHtml(text);
}

// The same as the mail's own text, for a reader that passes it on (a forward, a reply, a model, a task):
// the placeholder the back end reads for a message without text stands in for nothing there.
export async function mailOwnHtml(content) {
  return readableText(await readableMailHtml(content));
}

function localeOf(language) {
  return language === 'pl' ? 'pl-PL' : 'en-US';
}

// A date and time in the page language's way.
function localDateTime(language) {
  const locale = localeOf(language);
  return (d) => d.toLocaleString(locale);
}

export const methods = {
  escapeHtml(text) { return escapeHtml(text); },
  escapeHtmlAttr(value) { return escapeHtmlAttr(value); },
  formatFileSize(bytes) { return formatFileSize(bytes); },
  sanitizeHtml(text) { return html.sanitizeHtml(text); },
  shouldUseOriginalMailTheme(text) { return html.shouldUseOriginalMailTheme(text); },
  shouldForceDarkTextFallback(text) { return html.shouldForceDarkTextFallback(text); },
  collectMailBackgroundColors(text) { return html.collectMailBackgroundColors(text); },
  parseColorChannels(value) { return html.parseColorChannels(value); },
  getColorLuminance(value) { return html.getColorLuminance(value); },
  hasMeaningfulBackground(style) { return html.hasMeaningfulBackground(style); },
  isWhiteOrTransparentColor(value) { return html.isWhiteOrTransparentColor(value); },

  isCurrentMailInTrashView() {
    const box = (this.mailboxes || []).find((m) => m.id === this.currentMailbox);
    return isTrashMailbox(box, this.currentMailbox);
  },

  renderMailPreview() {
    const pane = byId('mail-preview');
    if (!pane) return;
    this.previewDrawing = (this.previewDrawing || 0) + 1;
    clear(pane);
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const mail = this.currentMail;
    pane.classList.toggle('has-mail', Boolean(mail));
    if (!mail) {
      const icon = shapes([['path', { d: 'M3 6h18v12H3z M3 7l9 6 9-6' }]]);
      icon.setAttribute('class', 'icon preview-empty-icon');
      pane.append(el('div', { class: 'preview-empty' }, [icon, el('span', { text: t('selectMailToView', 'Select a mail to view') })]));
      return;
    }
    if (!this.mailViewMode) this.mailViewMode = 'readable';
    const raw = this.mailViewMode === 'raw';
    const unread = this.isMailUnread(mail);
    const blocked = this.isAIAccessBlockedForMail(mail);
    const trash = this.isCurrentMailInTrashView();
    const button = (id, key, fallback, action, extra = {}) => el('button', {
      class: extra.class || 'btn btn-small',
      attrs: { id, type: 'button', ...(extra.attrs || {}) },
      dataset: action ? { action } : undefined,
      title: extra.title,
    }, extra.children || [t(key, fallback)]);
    const aiButton = (id, key, fallback, action, icon, title) => button(id, key, fallback, action, {
      class: `btn btn-small${blocked ? ' is-ai-blocked' : ''}`,
      attrs: { disabled: blocked },
      title: blocked ? t('aiBlockedTooltip', 'Detected credentials data - AI blocked') : title,
      children: [icon, el('span', { text: t(key, fallback) }), blocked ? ' 🔒' : null],
    });

    const forwardInput = el('input', {
      attrs: { id: 'forward-to-input', type: 'email', placeholder: t('forwardPlaceholder', 'Enter recipient email...'), autocomplete: 'off', 'aria-labelledby': 'forward-popover-title' },
      on: {
        keydown: (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            this.confirmForwardMail?.();
          }
        },
      },
    });

    const header = el('div', { class: 'mail-preview-header' }, [
      el('div', { class: 'mail-preview-subject-row' }, [
        el('h2', { class: 'mail-preview-subject', verbatim: true, text: shownField(mail.subject, this.isEnglishLanguage()) || t('noSubject', '(no subject)') }),
        trash ? el('div', { class: 'mail-preview-top-actions' }, [
          button('restore-mail-btn', 'restore', 'Restore', 'restoreFromTrash'),
          button('delete-perm-btn', 'delete', 'Delete', 'deletePermanently', { class: 'btn btn-small btn-danger' }),
        ]) : null,
      ]),
      el('div', { class: 'mail-preview-actions' }, [
        el('span', { class: `mail-status-badge ${unread ? 'is-unread' : 'is-read'}`, text: unread ? t('unread', 'Unread') : t('read', 'Read') }),
        aiButton('classify-current-mail-ai-btn', 'classifyCurrentMailAi', 'Classify AI', 'classifyCurrentMailWithAI', FOUR_CIRCLES()),
        aiButton('task-ai-btn', 'taskAi', 'Task AI', 'createTaskFromCurrentMailWithAI', CHECK_ROWS(), t('taskAiTitle', 'Create task from this email using AI')),
        button('reply-mail-btn', 'reply', 'Reply', 'replyToMail'),
        el('div', { class: 'mail-forward-wrap' }, [
          button('forward-mail-btn', 'forward', 'Forward', 'toggleForwardPopover'),
          el('div', {
            class: 'forward-popover hidden',
            attrs: { id: 'forward-popover', role: 'group', 'aria-labelledby': 'forward-popover-title' },
            // Escape anywhere in the box closes it.
            on: {
              keydown: (e) => {
                if (e.key !== 'Escape' || e.defaultPrevented) return;
                e.preventDefault();
                this.closeForwardPopover?.();
              },
            },
          }, [
            el('div', { class: 'forward-popover-title', attrs: { id: 'forward-popover-title' }, text: t('forwardTo', 'Forward to') }),
            forwardInput,
            el('div', { class: 'forward-popover-actions' }, [
              button('forward-confirm-btn', 'forwardConfirm', 'Forward', 'confirmForwardMail', { class: 'btn btn-small btn-primary' }),
              button('forward-cancel-btn', 'cancel', 'Cancel', 'closeForwardPopover'),
            ]),
          ]),
        ]),
        // Its label and spinner: archiving shows itself busy while it runs (setButtonLoading).
        button('archive-mail-btn', 'archive', 'Archive', 'archiveMail', {
          children: [el('span', { class: 'btn-text', text: t('archive', 'Archive') }), el('span', { class: 'spinner btn-spinner hidden', attrs: { 'aria-hidden': 'true' } })],
        }),
        button('spam-mail-btn', 'spam', 'Spam', 'markAsSpam'),
        trash ? null : button('trash-mail-btn', 'trashAction', 'Trash', 'moveToTrash'),
      ]),
      el('div', { class: 'mail-preview-ai-row' }, [
        // Each label stays on one line with its select when the row wraps.
        el('span', { class: 'mail-ai-field' }, [
          el('label', { attrs: { for: 'mail-ai-agent-select' }, text: t('agentLabel', 'Agent:') }),
          el('select', { attrs: { id: 'mail-ai-agent-select', disabled: blocked }, verbatim: true }, [
            el('option', { attrs: { value: '' }, text: t('selectAgentPlaceholder', '-- Select agent --') }),
          ]),
        ]),
        el('span', { class: 'mail-ai-field' }, [
          el('label', { attrs: { for: 'mail-ai-prompt-select' }, text: t('promptLabel', 'Prompt:') }),
          el('select', { attrs: { id: 'mail-ai-prompt-select', disabled: true }, verbatim: true }, [
            el('option', { attrs: { value: '' }, text: t('selectAgentFirst', '-- First select an agent --') }),
          ]),
        ]),
        button('mail-ai-reply-btn', 'aiChoice', 'AI (choice)', null, {
          class: 'btn btn-small btn-primary', attrs: { disabled: blocked },
          title: blocked ? t('aiBlockedTooltip', 'Detected credentials data - AI blocked') : undefined,
        }),
        button('ai-reply-btn', 'aiAuto', 'AI (auto)', 'replyWithAI', {
          attrs: { disabled: blocked },
          title: blocked ? t('aiBlockedTooltip', 'Detected credentials data - AI blocked') : undefined,
        }),
        blocked ? el('span', { class: 'ai-blocked-note', text: t('aiBlockedNote', 'Detected credentials data. AI blocked.') }) : null,
      ]),
      el('div', { class: 'mail-preview-meta' }, [
        el('span', {}, [el('strong', { text: t('from', 'From:') }), el('span', { verbatim: true, text: shownField(mail.from_email, this.isEnglishLanguage()) || t('unknownSender', 'unknown sender') })]),
        el('span', {}, [el('strong', { text: t('date', 'Date:') }), el('span', { verbatim: true, text: this.formatShownMailDate(mail, localDateTime(this.translationManager.getCurrentLanguage()), t('noDate', 'no date')) })]),
        el('label', { class: 'mail-view-switch' }, [
          el('input', { attrs: { id: 'mail-view-toggle', type: 'checkbox', checked: raw }, dataset: { changeAction: 'toggleMailView' } }),
          el('span', { attrs: { id: 'mail-view-label' }, text: raw ? t('rawMime', 'Raw MIME') : t('readable', 'Readable') }),
        ]),
      ]),
    ]);
    const body = el('div', { class: 'mail-preview-body mail-theme-normalized mail-body', attrs: { id: 'mail-preview-body' } });
    pane.append(header, body, el('div', { class: 'mail-preview-footer hidden', attrs: { id: 'mail-preview-footer' } }, [
      el('div', { class: 'mail-thread-history', attrs: { id: 'mail-thread-history' }, verbatim: true }),
      el('div', { class: 'mail-attachments hidden', attrs: { id: 'mail-attachments' } }),
    ]));

    // What this header shows of the mail: a later answer with the same can keep it (redrawPreviewBody).
    this.previewHeaderOf = { mail, key: this.previewHeaderKey(mail) };
    if (mail.id) {
      this.fillPreviewBody(mail);
      this.loadAttachments(mail.id);
    }
    this.renderMailThreadHistory();
    this.initializeMailAIControls?.();
  },

  // Everything the header and the AI row of the preview show of a mail, its content aside: whether the
  // content blocks the AI is read once the body is on screen (loadMailContent).
  previewHeaderKey(mail) {
    return JSON.stringify([mail.id, mail.subject, mail.from_email, mail.date, this.isMailUnread(mail),
      this.isAIAccessBlockedForMail({ ...mail, content: '' }), this.isCurrentMailInTrashView(),
      this.translationManager.getCurrentLanguage()]);
  },

  // The whole of the open mail has arrived: when the preview drawn shows the same header, only its body
  // and attachments are filled (the header and the AI row stay); otherwise it is drawn again. The AI
  // actions check the whole mail themselves when used.
  redrawPreviewBody() {
    const mail = this.currentMail;
    const drawn = this.previewHeaderOf;
    if (!mail || !drawn || !byId('mail-preview-body') || drawn.key !== this.previewHeaderKey(mail)) {
      this.renderMailPreview();
      return;
    }
    this.previewDrawing = (this.previewDrawing || 0) + 1;
    this.previewHeaderOf = { mail, key: drawn.key };
    this.fillPreviewBody(mail);
    // Fetching the whole mail may have stored its attachments just now.
    this.loadAttachments(mail.id);
  },

  // The body, and after it the thread when it is not known yet. The thread search holds the window's
  // main loop while it runs, so it waits until the body is on screen and the mail has stayed open a
  // moment: a mail opened after another does not wait for the other's thread.
  fillPreviewBody(mail) {
    const body = this.loadMailContent();
    if ((!this.currentMailThread || !this.currentMailThread.length) && this.mailContentPendingFor !== mail.id) {
      body.finally(() => this.scheduleMailThread(mail.id));
    }
  },

  scheduleMailThread(mailId) {
    const open = () => this.currentMail && this.currentMail.id === mailId;
    if (!open()) return;
    clearTimeout(this.mailThreadTimer);
    this.mailThreadTimer = setTimeout(() => {
      if (open() && !(this.currentMailThread && this.currentMailThread.length)) this.loadMailThread(mailId);
    }, THREAD_AFTER_MS);
  },

  // The two questions the readable body needs, asked as soon as the whole mail is there, so that the
  // window's process answers them while this one checks the mail; loadMailContent takes the answers.
  prefetchReadableContent(content) {
    if (this.mailViewMode === 'raw' || !isMailMessage(content)) return;
    const images = invoke('extract_images_from_mime_command', { mimeContent: content });
    const readable = readableMailHtml(content);
    images.catch(() => {});
    readable.catch(() => {});
    this.readablePrefetch = { content, images, readable };
  },

  // Fills the body of the preview drawn now; an answer that arrives after the next drawing is dropped.
  // Settles once the body's frame has loaded (or at once when nothing is drawn).
  async loadMailContent() {
    const mail = this.currentMail;
    const body = byId('mail-preview-body');
    if (!mail || !body) return;
    const drawing = this.previewDrawing;
    const current = () => this.previewDrawing === drawing && this.currentMail === mail;
    const content = mail.content || '';
    if (!content && mail.content_error && this.mailContentPendingFor !== mail.id) {
      // Its text could not be fetched: said so in either view, rather than shown as an empty mail.
      body.classList.remove('mail-theme-original', 'mail-theme-force-dark-text');
      body.classList.add('mail-theme-normalized');
      body.replaceChildren(this.mailContentFailure(mail.content_error));
      return;
    }
    if (this.mailViewMode === 'raw') {
      body.classList.remove('mail-theme-original', 'mail-theme-force-dark-text');
      body.classList.add('mail-theme-normalized');
      body.replaceChildren(el('pre', { class: 'mail-raw-content', text: mail.content || mail.preview || '' }));
      return;
    }
    if (!content && this.mailContentPendingFor === mail.id) {
      // The whole mail is on its way and draws the body in a moment; until then its preview line
      // stands in, as plain text.
      body.classList.remove('mail-theme-original', 'mail-theme-force-dark-text');
      body.classList.add('mail-theme-normalized');
      body.replaceChildren(el('div', { class: 'mail-body-pending', verbatim: true, text: shownField(mail.preview, this.isEnglishLanguage(), 'preview') }));
      return;
    }
    let shown;
    if (isMailMessage(content)) {
      // Both questions are asked at once (or were already): the images only matter once the readable
      // part is there.
      const asked = this.readablePrefetch && this.readablePrefetch.content === content ? this.readablePrefetch : null;
      this.readablePrefetch = null;
      const images = asked ? asked.images : invoke('extract_images_from_mime_command', { mimeContent: content });
      images.catch(() => {});
      try {
        shown = await (asked ? asked.readable : readableMailHtml(content));
        try {
          shown = embedMailImages(shown, await images);
        } catch (e) {
          console.warn('Nie udało się wstawić obrazków maila:', e);
        }
      } catch (e) {
        console.warn('Nie udało się odczytać treści MIME:', e);
        // A message that names its type is shown as the mail's markup; one without is text by default.
        shown = content.includes('Content-Type:') ? content : textToHtml(content);
      }
      // A message without text reads as the back end's placeholder, in the page's language.
      shown = shownField(shown, this.isEnglishLanguage(), 'content');
    } else {
      // Plain text (a sent mail's local copy, a preview line) is shown as text.
      shown = textToHtml(content || mail.preview || '');
    }
    if (!current()) return;
    const frame = this.renderReadableMailHtml(body, shown);
    const loaded = new Promise((resolve) => {
      if (!frame) return resolve();
      frame.addEventListener('load', () => {
        // The mail is on screen (the benchmark reads this mark; `full` once its whole body is there).
        performance.mark('velmora:mail-preview', { detail: { id: mail.id, full: Boolean(content) } });
        resolve();
      }, { once: true });
      // A frame taken off screen by the next drawing never loads.
      setTimeout(resolve, 1000);
    });
    await loaded;
    // The detector reads what the user reads; a hit flags the open mail and draws it again as blocked.
    // It reads once the body is painted: on a long mail it takes a while.
    await new Promise((resolve) => {
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)));
      setTimeout(resolve, 100);  // a window that paints no frame (hidden) is checked all the same
    });
    // The mail as stored, then as read, each in a task of its own; a hit flags the open mail, and the
    // preview is drawn as blocked.
    for (const read of [mail, { ...mail, content: String(shown ?? '') }]) {
      if (!current()) return;
      if (this.flagMailIfSensitive(read)) {
        this.renderMailPreview();
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  },

  // What the body shows when the open mail's text could not be fetched: the reason the back end gave,
  // and a second try.
  mailContentFailure(reason) {
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const why = this.showLastingMessage(el('p', { class: 'mail-body-failed-reason' }), [reported(reason)]);
    return el('div', { class: 'mail-body-failed', attrs: { role: 'alert' } }, [
      el('p', { class: 'mail-body-failed-title', text: t('mailContentFailed', 'The message text could not be fetched.') }),
      why,
      el('button', {
        class: 'btn btn-small btn-primary',
        attrs: { id: 'mail-content-retry-btn', type: 'button' },
        dataset: { action: 'retryMailContent' },
        text: t('retryMailContent', 'Try again'),
      }),
    ]);
  },

  retryMailContent() {
    const mail = this.currentMail;
    if (!mail || !mail.id || !mail.content_error) return;
    delete mail.content_error;
    this.mailContentPendingFor = mail.id;
    this.fetchOpenedMailContent(mail.id);
    this.loadMailContent();
  },

  toggleMailView() {
    const box = byId('mail-view-toggle');
    this.mailViewMode = box && box.checked ? 'raw' : 'readable';
    this.loadMailContent();
    const label = byId('mail-view-label');
    if (label) {
      label.textContent = this.mailViewMode === 'raw'
        ? this.translationManager.get('rawMime', 'Raw MIME')
        : this.translationManager.get('readable', 'Readable');
    }
  },

  renderReadableMailHtml(element, text) {
    if (!element) return;
    const clean = html.sanitizeHtml(text || '');
    // One parse of the clean HTML serves the theme decision and the frame's document.
    const doc = html.parseMailHtml(clean);
    const original = html.usesOriginalTheme(doc, clean);
    const forceDark = original && html.forcesDarkText(doc, clean);
    element.classList.toggle('mail-theme-original', original);
    element.classList.toggle('mail-theme-normalized', !original);
    element.classList.toggle('mail-theme-force-dark-text', forceDark);
    const frame = el('iframe', {
      class: 'mail-body-frame',
      attrs: { sandbox: html.MAIL_FRAME_SANDBOX, referrerpolicy: 'no-referrer' },
      title: this.translationManager.get('mailBodyFrame', 'Mail content'),
    });
    frame.srcdoc = html.buildMailFrameDocument(doc, { original, forceDark });
    element.replaceChildren(frame);
    return frame;
  },

  // ---- thread ----

  async loadMailThread(mailId) {
    if (!mailId || !hostApi()) {
      this.currentMailThread = [];
      this.renderMailThreadHistory();
      return;
    }
    // One search per opened mail at a time: a drawing while it runs does not ask again.
    if (this.mailThreadRequestFor === mailId) return;
    const token = Date.now() + Math.random();
    this.mailThreadRequestToken = token;
    this.mailThreadRequestFor = mailId;
    const current = () => this.mailThreadRequestToken === token && this.currentMail && this.currentMail.id === mailId;
    let answer;
    try {
      answer = await invoke('get_email_thread_from_db', { mailId });
    } catch (e) {
      console.warn('Nie udało się pobrać wątku:', e);
      answer = [];
    } finally {
      if (this.mailThreadRequestToken === token) this.mailThreadRequestFor = null;
    }
    if (!current()) return;
    this.currentMailThread = Array.isArray(answer) ? answer : [];
    this.renderMailThreadHistory();
    // The thread is on screen (the benchmark reads this mark).
    performance.mark('velmora:mail-thread', { detail: { id: mailId } });
  },

  // The footer under the body is shown while it holds a thread or attachments. (A class, not a
  // selector on its children's state: the engine does not always restyle it when they change.)
  updatePreviewFooter() {
    const footer = byId('mail-preview-footer');
    if (!footer) return;
    const thread = byId('mail-thread-history');
    const files = byId('mail-attachments');
    const empty = (!thread || !thread.hasChildNodes()) && (!files || files.classList.contains('hidden'));
    footer.classList.toggle('hidden', empty);
  },

  renderMailThreadHistory() {
    const box = byId('mail-thread-history');
    if (!box) return;
    clear(box);
    this.updatePreviewFooter();
    const items = this.currentMailThread || [];
    if (!this.currentMail || items.length <= 1) return;
    const t = (key, fallback) => this.translationManager.get(key, fallback);
    const own = ownAddresses(this.accounts, this.currentUserId);
    const language = this.translationManager.getCurrentLanguage();
    const english = this.isEnglishLanguage();
    const list = el('div', { class: 'mail-thread-history-list' });
    for (const item of sortThreadItems(items)) {
      const from = String(item.from_email ?? '');
      const self = own.has(from.trim().toLowerCase());
      const date = this.formatShownMailDate(item, localDateTime(language));
      list.append(el('button', {
        class: `mail-thread-item${item.id === this.currentMail.id ? ' is-current' : ''}`,
        attrs: { type: 'button' },
        dataset: { action: 'selectMail', arg: item.id },
      }, [
        el('div', { class: 'mail-thread-item-top' }, [
          el('span', { class: 'mail-thread-from', text: shownField(from, english) }),
          self ? el('span', { class: 'mail-thread-role-badge is-self', title: t('myReplyLabel', 'Your reply'), text: `👤 ${t('myReplyShort', 'ME')}` }) : null,
          el('span', { class: 'mail-thread-date', text: date }),
        ]),
        el('div', { class: 'mail-thread-preview', text: shownField(item.preview, english, 'preview') }),
      ]));
    }
    box.append(
      el('div', { class: 'mail-thread-history-header', text: `${t('conversationHistoryLabel', 'Conversation history')} (${items.length})` }),
      list,
    );
    this.updatePreviewFooter();
  },

  // ---- attachments ----

  async loadAttachments(mailId) {
    let list = [];
    try {
      list = (await invoke('get_attachments_for_mail_from_db', { mailId })) || [];
    } catch (e) {
      console.warn('Nie udało się pobrać załączników:', e);
      list = [];
    }
    // Only for the mail still open: a late answer never lists another mail's files.
    if (!this.currentMail || this.currentMail.id !== mailId) return;
    this.renderAttachments(Array.isArray(list) ? list : []);
  },

  renderAttachments(list) {
    const box = byId('mail-attachments');
    if (!box) return;
    clear(box);
    this.attachmentsShown = Array.isArray(list) ? list : [];
    if (!this.attachmentsShown.length) {
      box.classList.add('hidden');
      this.updatePreviewFooter();
      return;
    }
    box.classList.remove('hidden');
    this.updatePreviewFooter();
    box.append(
      el('div', { class: 'mail-attachments-header' }, [el('h4', { text: `Załączniki (${this.attachmentsShown.length})` })]),
      el('div', { class: 'mail-attachments-list' }, this.attachmentsShown.map((a) => el('div', {
        class: 'mail-attachment-item', dataset: { attachmentId: a.id },
      }, [
        el('span', { class: 'attachment-icon', text: '📎' }),
        el('span', { class: 'attachment-filename', verbatim: Boolean(a.filename), text: a.filename || 'bez nazwy' }),
        el('span', { class: 'attachment-size', text: formatFileSize(a.size || 0) }),
        el('span', { class: 'attachment-type', verbatim: Boolean(a.content_type), text: a.content_type || 'nieznany' }),
        el('button', {
          class: 'btn btn-small btn-primary attachment-download',
          attrs: { type: 'button' },
          text: '⬇️ Pobierz',
          on: { click: () => this.downloadAttachment(a.id, a.filename, a.file_path) },
        }),
      ]))),
    );
  },

  async downloadAttachment(attachmentId, fileName, filePath) {
    try {
      await invoke('open_attachment', { filePath });
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się otworzyć załącznika: ', reported(errorText(e))]);
    }
  },
};
