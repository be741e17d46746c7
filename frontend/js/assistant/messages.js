// The assistant conversation itself: sending one message at a time to the assistant engine, drawing the
// answer (text only; drafts as blocks), carrying out the reply's page actions, opening the composer
// with a draft and sending the last message again. The engine stores both sides of each exchange.
import { byId, el } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported, verbatim } from '../core/messages.js';
import { assistantErrorText, draftOfPayload, readUIActions } from './assistant_text.js';
import { textNodes } from './conversations.js';

export const actions = ['openDraftFromButton', 'toggleDraftBlock'];

const LABEL = 'Vellmora AI Assistant:';
const messagesList = () => byId('ai-assistant-messages');

function scrollToEnd() {
  const list = messagesList();
  if (list) list.scrollTop = list.scrollHeight;
}

export const methods = {
  async sendAIAssistantMessage(text) {
    if (this.isSendingAIMessage) {
      console.log('AI: Already sending a message, ignoring duplicate call');
      return;
    }
    const list = messagesList();
    if (!list) return;
    const input = byId('ai-assistant-input');
    const given = typeof text === 'string' ? text.trim() : '';
    const raw = given || (input ? input.value.trim() : '');
    if (!raw) return;
    this.isSendingAIMessage = true;
    if (!given && input) input.value = '';
    this.lastAIAssistantRawMessage = raw;
    const sent = this.applyAIAssistantAgentPrompt(raw);
    if (!this.currentConversationId) {
      this.isSendingAIMessage = false;
      this.showNotification('info', 'Brak aktywnej rozmowy', 'Kliknij przycisk "+" aby rozpocząć nową rozmowę');
      return;
    }
    const mail = this.currentMail;
    if (String(this.currentConversationId).startsWith('new_')) await this.promoteNewConversation(mail);
    const conversationId = this.currentConversationId;

    list.append(this.messageBubble('user', raw));
    const loading = el('div', { class: 'ai-message ai-message-loading' }, [
      el('div', { class: 'ai-message-content' }, [el('strong', { text: LABEL }), el('br'), el('em', { text: 'Myślę...' })]),
    ]);
    list.append(loading);
    scrollToEnd();

    // A mail whose text carries credentials is never named to the assistant.
    const currentMailId = mail && !(await this.isAIAccessBlockedWithText(mail)) ? mail.id : null;
    try {
      const reply = await invoke('ask_ai_assistant', { conversationId, userMessage: sent, currentMailId });
      if (!reply || typeof reply.message !== 'string' || !reply.message) throw new Error('Nieprawidłowa odpowiedź od AI Assistant');
      // The first draft for the composer is kept aside; the other actions run in order, as sent.
      const replyActions = Array.isArray(reply.ui_actions) ? reply.ui_actions : [];
      const kindOf = (a) => readUIActions([a])[0]?.kind;
      const composer = replyActions.find((a) => kindOf(a) === 'open_draft_composer');
      const draft = composer ? draftOfPayload(readUIActions([composer])[0].payload) : null;
      this.handleAIUIActions(replyActions.filter((a) => kindOf(a) !== 'open_draft_composer'));
      const bubble = this.assistantBubble(reply.message, draft);
      if (loading.parentNode) loading.replaceWith(bubble);
      else list.append(bubble);
      if (bubble.classList.contains('ai-message-with-draft')) this.moveAIAssistantControlsToMessages(bubble);
      else this.restoreAIAssistantControls();
    } catch (e) {
      const mapped = assistantErrorText(errorText(e));
      const bubble = el('div', { class: 'ai-message ai-message-error' }, [
        el('div', { class: 'ai-message-content' }, [
          el('strong', { text: 'Velmora:' }), el('br'),
          this.showLastingMessage(el('em', { class: 'ai-message-error-text' }),
            ['Przepraszam, wystąpił błąd: ', mapped.known !== undefined ? mapped.known : reported(mapped.own)]),
        ]),
      ]);
      if (loading.parentNode) loading.replaceWith(bubble);
      else list.append(bubble);
      this.restoreAIAssistantControls();
    } finally {
      this.isSendingAIMessage = false;
      scrollToEnd();
    }
  },

  // A conversation made with "+" gets its stored form at its first message.
  async promoteNewConversation(mail) {
    const oldId = this.currentConversationId;
    const id = mail ? `mail_${mail.id}` : `general_${Date.now()}`;
    const title = mail ? `Konwersacja: ${mail.subject ?? ''}` : 'Ogólna konwersacja';
    const entry = this.recentConversations.find((c) => c.id === oldId);
    if (entry) Object.assign(entry, { id, title });
    this.currentConversationId = id;
    // The tab shows its new title at once, and the welcome or another conversation's messages make way:
    // left in view, they would read as part of this conversation.
    this.updateTabsDisplay();
    this.restoreAIAssistantControls();
    messagesList()?.replaceChildren();
    try {
      await invoke('create_ai_conversation', { conversationId: id, userEmail: this.assistantUserEmail(), title });
    } catch (e) {
      console.error('Nie udało się utworzyć konwersacji:', errorText(e));
    }
  },

  handleAIUIActions(list) {
    for (const { kind, payload } of readUIActions(list)) {
      if (kind === 'highlight_emails') this.highlightEmailsInUI(payload.email_ids);
      else if (kind === 'show_notification') this.showNotification('info', 'AI Assistant', verbatim(payload.message ?? ''));
      else console.warn('Unknown UI action type:', kind);
    }
  },

  highlightEmailsInUI(ids) {
    for (const item of document.querySelectorAll('.mail-item.ai-highlighted')) item.classList.remove('ai-highlighted');
    this.highlightedMailIds = null;
    if (!Array.isArray(ids)) return;
    const wanted = new Set(ids.map(String));
    // Rows drawn later, as the list scrolls to them, take the mark too (mailListItem).
    this.highlightedMailIds = wanted;
    for (const item of document.querySelectorAll('.mail-item')) if (wanted.has(item.dataset.mailId)) item.classList.add('ai-highlighted');
  },

  openDraftFromButton(arg, button) {
    return this.openComposeWithDraft(button.getAttribute('data-to') || '', button.getAttribute('data-subject') || '',
      button.getAttribute('data-body') || '');
  },

  toggleDraftBlock(arg, button) {
    const block = button.closest('.ai-draft-block');
    if (!block) return;
    const expanded = block.classList.toggle('expanded');
    const label = expanded ? 'Zwiń' : 'Rozwiń';
    button.textContent = label;
    button.title = label;
  },

  async openComposeWithDraft(to, subject, body) {
    try {
      await this.openComposerWith({ to: to ?? '', subject: subject ?? '', body: body ?? '' });
      this.updateContextMessagesVisibility?.();
      this.showNotification('success', 'Szkic załadowany', 'Możesz teraz edytować i wysłać wiadomość');
    } catch (e) {
      console.error('Nie udało się otworzyć formularza:', errorText(e));
      this.showNotification('error', 'Błąd', 'Nie udało się otworzyć formularza');
    }
  },

  regenerateAIAssistantReply() {
    if (!this.lastAIAssistantRawMessage) {
      this.showNotification('info', 'Brak wiadomości', 'Najpierw wyślij wiadomość do AI');
      return undefined;
    }
    return this.sendAIAssistantMessage(this.lastAIAssistantRawMessage);
  },
};
