// The assistant panel's frame: opening and closing it, conversations and their tabs, the conversation
// manager, drawing a stored conversation, the empty state, the agent and prompt choice of the panel and
// the place of its control bar. Conversations are stored by the assistant's own commands.
import { byId, clear, el, glyph } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { applyAgentPrompt, parseDraftMarkers, promptParts, titleFromMessages } from './assistant_text.js';
import { hasPromptTitle, promptLabel } from '../ai/compose_prompt.js';

export const actions = ['openAssistantTab', 'closeAssistantTab', 'openConversationFromManager', 'deleteConversation', 'showConversationManager'];

const MAX_TABS = 5;
const LABEL = 'Vellmora AI Assistant:';

const messagesList = () => byId('ai-assistant-messages');
const controlsBar = () => document.querySelector('.ai-assistant-controls');

// Text with its line feeds as line breaks, as nodes; the text itself is data.
export function textNodes(text) {
  const nodes = [];
  String(text ?? '').split('\n').forEach((line, i) => {
    if (i) nodes.push(el('br'));
    nodes.push(el('span', { verbatim: true, text: line }));
  });
  return nodes;
}

// A conversation's title: the page's own titles (and the fixed start of a mail's conversation title)
// follow the page language; the mail's subject and typed text are data. It is one label that may be
// cut, its whole text also its title, so the page's own parts are put in the page language here and
// the label as a whole is left alone by the English rewriting (which would rewrite Polish words of a
// subject in the title attribute).
const OWN_TITLES = new Set(['Nowy', 'Ogólna konwersacja', 'Nowa rozmowa']);
const MAIL_TITLE = 'Konwersacja: ';
export function titleLabel(title, tag, cls, ownText) {
  const t = String(title ?? '');
  let text = t;
  if (OWN_TITLES.has(t)) text = ownText(t);
  else if (t.startsWith(MAIL_TITLE)) text = ownText(MAIL_TITLE) + t.slice(MAIL_TITLE.length);
  return el(tag, { class: cls, verbatim: true, text, title: text });
}

export const methods = {
  toggleAIAssistant() {
    const panel = byId('ai-assistant');
    if (!panel) return undefined;
    return panel.classList.contains('hidden') ? this.showAIAssistant() : this.hideAIAssistant();
  },

  async showAIAssistant() {
    for (const id of ['taskboard-panel', 'calendar-panel', 'files-panel']) byId(id)?.classList.add('hidden');
    for (const id of ['taskboard-btn', 'calendar-btn', 'files-btn']) byId(id)?.classList.remove('active');
    byId('ai-assistant')?.classList.remove('hidden');
    byId('ai-assist-btn')?.classList.add('active');
    await this.initializeAIConversation();
    this.updateTabsDisplay();
    await this.loadAgentsForAIAssistant();
    if (!this.recentConversations.length && !this.currentConversationId) this.showEmptyState();
  },

  hideAIAssistant() {
    byId('ai-assistant')?.classList.add('hidden');
    byId('ai-assist-btn')?.classList.remove('active');
    this.restoreAIAssistantControls();
  },

  assistantUserEmail() {
    return this.currentUserId || 'default';
  },

  async initializeAIConversation() {
    if (this.recentConversations.length) {
      await this.loadConversation(this.recentConversations[0].id);
      return;
    }
    const mail = this.currentMail;
    if (!mail || !messagesList()) return;
    const id = `mail_${mail.id}`;
    const title = `Konwersacja: ${mail.subject ?? ''}`;
    this.currentConversationId = id;
    // The mail's conversation takes the panel: a welcome shown before makes way, the input works.
    this.hideEmptyState();
    try {
      await invoke('create_ai_conversation', { conversationId: id, userEmail: this.assistantUserEmail(), title });
      this.addToRecentConversations(id, title);
    } catch (e) {
      console.error('Nie udało się utworzyć konwersacji:', errorText(e));
    }
    await this.drawStoredConversation(id, { updateRecent: false });
  },

  startNewConversation() {
    this.currentConversationId = `new_${Date.now()}`;
    this.hideEmptyState();
    this.addToRecentConversations(this.currentConversationId, 'Nowy');
  },

  addToRecentConversations(id, title) {
    this.recentConversations = this.recentConversations.filter((c) => c.id !== id);
    this.recentConversations.unshift({ id, title: title || `Rozmowa ${String(id).slice(0, 8)}` });
    this.recentConversations = this.recentConversations.slice(0, this.maxRecentConversations);
    this.updateTabsDisplay();
  },

  updateTabsDisplay() {
    const tabs = byId('ai-assistant-tabs');
    if (!tabs) return;
    clear(tabs);
    this.recentConversations.slice(0, MAX_TABS).forEach((c, index) => {
      // The title is what the keyboard reaches to open the tab; the sign of the close button is hidden
      // from assistive technology, its title names it.
      const label = titleLabel(c.title, 'span', 'ai-tab-title', (t) => this.translateUiMessageForEnglish(t));
      label.setAttribute('role', 'button');
      label.tabIndex = 0;
      if (c.id === this.currentConversationId) label.setAttribute('aria-current', 'true');
      tabs.append(el('div', {
        class: `ai-conversation-tab${c.id === this.currentConversationId ? ' active' : ''}`,
        dataset: { action: 'openAssistantTab', arg: String(index), conversationId: c.id },
      }, [
        label,
        el('button', { class: 'ai-tab-close', attrs: { type: 'button' }, title: 'Zamknij', dataset: { action: 'closeAssistantTab', arg: String(index) } }, [glyph('×')]),
      ]));
    });
    const beyond = this.recentConversations.length - MAX_TABS;
    if (beyond > 0) {
      tabs.append(el('div', {
        class: 'ai-conversation-tab more-tab', title: `Więcej rozmów (${beyond})`, attrs: { role: 'button', tabindex: '0' }, dataset: { action: 'showConversationManager' },
      }, [glyph('⋯')]));
    }
  },

  // A tab's click; the close button inside it is its own action (the click goes no further).
  openAssistantTab(index, element, event) {
    if (event?.target?.closest?.('.ai-tab-close')) return undefined;
    const entry = this.recentConversations[Number(index)];
    if (!entry) return undefined;
    if (String(entry.id).startsWith('new_')) {
      this.currentConversationId = entry.id;
      this.updateTabsDisplay();
      this.restoreAIAssistantControls();
      clear(messagesList());
      const input = byId('ai-assistant-input');
      if (input) input.value = '';
      return undefined;
    }
    return this.loadConversation(entry.id);
  },

  closeAssistantTab(index, element, event) {
    event?.stopPropagation();
    const entry = this.recentConversations[Number(index)];
    if (entry) return this.removeFromRecentConversations(entry.id);
    return undefined;
  },

  async removeFromRecentConversations(id) {
    const wasCurrent = this.currentConversationId === id;
    this.recentConversations = this.recentConversations.filter((c) => c.id !== id);
    if (!wasCurrent) {
      this.updateTabsDisplay();
      return;
    }
    this.currentConversationId = null;
    if (this.recentConversations.length) await this.loadConversation(this.recentConversations[0].id);
    else this.showEmptyState();
  },

  async showConversationManager() {
    byId('ai-conversation-manager')?.classList.remove('hidden');
    await this.loadAllConversationsForManager();
  },

  hideConversationManager() {
    byId('ai-conversation-manager')?.classList.add('hidden');
  },

  async loadAllConversationsForManager() {
    const list = byId('ai-all-conversations');
    if (!list) return;
    let conversations;
    try {
      conversations = await invoke('get_ai_conversations_list');
    } catch (e) {
      console.error('Nie udało się pobrać listy rozmów:', errorText(e));
      return;
    }
    clear(list);
    if (!Array.isArray(conversations) || !conversations.length) {
      list.append(el('div', { class: 'ai-conversation-empty', text: 'Brak rozmów do wyświetlenia' }));
      return;
    }
    const date = (v) => {
      const d = new Date(v);
      return Number.isNaN(d.getTime()) ? String(v ?? '') : d.toLocaleString('pl-PL');
    };
    for (const c of conversations) {
      list.append(el('div', { class: `ai-conversation-manager-item${c.id === this.currentConversationId ? ' active' : ''}` }, [
        el('div', { class: 'ai-manager-item-content', attrs: { role: 'button', tabindex: '0' }, dataset: { action: 'openConversationFromManager', arg: c.id } }, [
          c.title ? titleLabel(c.title, 'div', 'ai-manager-item-title', (t) => this.translateUiMessageForEnglish(t)) : el('div', { class: 'ai-manager-item-title', text: 'Bez tytułu' }),
          c.preview ? el('div', { class: 'ai-manager-item-preview', verbatim: true, text: c.preview, title: c.preview }) : el('div', { class: 'ai-manager-item-preview', text: 'Brak podglądu' }),
          el('div', { class: 'ai-manager-item-meta' }, [
            el('div', {}, ['Utworzono: ', el('span', { verbatim: true, text: date(c.created_at) })]),
            el('div', {}, ['Zaktualizowano: ', el('span', { verbatim: true, text: date(c.updated_at) })]),
          ]),
        ]),
        el('button', { class: 'ai-manager-item-delete', attrs: { type: 'button' }, title: 'Usuń konwersację', dataset: { action: 'deleteConversation', arg: c.id } }, [glyph('🗑️')]),
      ]));
    }
  },

  openConversationFromManager(id) {
    this.hideConversationManager();
    return this.loadConversation(id);
  },

  async loadConversation(id) {
    this.currentConversationId = id;
    this.hideEmptyState();
    await this.drawStoredConversation(id, { updateRecent: true });
  },

  // Steps 2 to 4 of opening: the stored history drawn, and the tab kept or added.
  async drawStoredConversation(id, { updateRecent }) {
    let history;
    try {
      history = await invoke('get_ai_conversation_history', { conversationId: id });
    } catch (e) {
      console.error('Nie udało się wczytać historii rozmowy:', errorText(e));
      if (!updateRecent) clear(messagesList());
      return;
    }
    if (this.currentConversationId !== id) return;
    const list = messagesList();
    if (list) {
      this.restoreAIAssistantControls();
      clear(list);
      for (const m of Array.isArray(history) ? history : []) list.append(this.messageBubble(m.role, m.content));
      this.syncAIAssistantControlsWithDraftMessages();
      list.scrollTop = list.scrollHeight;
    }
    if (!updateRecent) return;
    if (this.recentConversations.some((c) => c.id === id)) this.updateTabsDisplay();
    else this.addToRecentConversations(id, titleFromMessages(history));
  },

  // One bubble of the history: the user's, the assistant's (with draft blocks) or another role's.
  messageBubble(role, content) {
    if (role === 'user') {
      return el('div', { class: 'ai-message ai-message-user' }, [
        el('div', { class: 'ai-message-content' }, [
          el('span', { class: 'ai-role-chip ai-role-chip-user' }, [
            el('span', { class: 'ai-role-chip-icon', attrs: { 'aria-hidden': 'true' } }),
            el('span', { text: 'Ty:' }),
          ]),
          el('br'),
          ...textNodes(content),
        ]),
      ]);
    }
    if (role === 'assistant') return this.assistantBubble(content);
    return el('div', { class: 'ai-message ai-message-welcome' }, [
      el('div', { class: 'ai-message-content' }, [el('strong', { text: LABEL }), el('br'), ...textNodes(content)]),
    ]);
  },

  // An answer's bubble; with draft markers its drafts are blocks.
  assistantBubble(content, draftPayload = null) {
    const parsed = parseDraftMarkers(content);
    if (parsed.hasDrafts) {
      return el('div', { class: 'ai-message ai-message-ai ai-message-with-draft' }, [
        el('div', { class: 'ai-message-content ai-draft-message' }, [el('strong', { text: LABEL }), el('br'), ...this.draftContent(parsed.parts)]),
      ]);
    }
    if (draftPayload) {
      return el('div', { class: 'ai-message ai-message-ai ai-message-with-draft' }, [
        el('div', { class: 'ai-message-content ai-draft-message' }, [
          el('strong', { text: LABEL }), el('br'), ...textNodes(content),
          el('div', { class: 'ai-draft-actions' }, [this.draftEditButton(draftPayload, '📝 Draft - Edytuj i wyślij')]),
        ]),
      ]);
    }
    return el('div', { class: 'ai-message ai-message-ai' }, [
      el('div', { class: 'ai-message-content' }, [el('strong', { text: LABEL }), el('br'), ...textNodes(content)]),
    ]);
  },

  draftEditButton(draft, label) {
    return el('button', {
      class: 'ai-draft-btn',
      attrs: { type: 'button', 'data-to': draft.to, 'data-subject': draft.subject, 'data-body': draft.body },
      dataset: { action: 'openDraftFromButton' },
      text: label,
    });
  },

  draftContent(parts) {
    const nodes = [];
    for (const p of parts) {
      if (p.type === 'text') {
        nodes.push(el('div', { class: 'ai-draft-text' }, textNodes(p.text)));
        continue;
      }
      const field = (label, value, cls) => el('div', { class: 'ai-draft-block-field' }, [
        el('span', { class: 'ai-draft-block-label', text: label }),
        el('div', { class: cls }, textNodes(value)),
      ]);
      nodes.push(el('div', { class: 'ai-draft-block' }, [
        el('div', { class: 'ai-draft-block-header' }, [
          el('div', { class: 'ai-draft-block-heading' }, [
            el('span', { class: 'ai-draft-block-icon', text: '📝' }),
            el('span', { class: 'ai-draft-block-title', text: 'Szkic' }),
          ]),
          el('div', { class: 'ai-draft-block-header-actions' }, [
            el('button', { class: 'ai-draft-toggle-btn', attrs: { type: 'button' }, title: 'Rozwiń', text: 'Rozwiń', dataset: { action: 'toggleDraftBlock' } }),
            this.draftEditButton(p, '✏️ Edytuj'),
          ]),
        ]),
        el('div', { class: 'ai-draft-block-content' }, [
          field('Do:', p.to, 'ai-draft-block-value'),
          field('Temat:', p.subject, 'ai-draft-block-value'),
          field('Treść:', p.body, 'ai-draft-block-body'),
        ]),
      ]));
    }
    return nodes;
  },

  showEmptyState() {
    this.restoreAIAssistantControls();
    const list = messagesList();
    if (list) {
      const logo = el('img', { class: 'ai-empty-logo-img', attrs: { src: '/logo.png', alt: 'Velmora Logo' } });
      logo.addEventListener('error', () => logo.classList.add('hidden'));
      list.replaceChildren(el('div', { class: 'ai-empty-state' }, [
        el('div', { class: 'ai-empty-logo' }, [logo]),
        el('div', { class: 'ai-empty-text' }, [
          el('h3', { text: 'Witaj w Velmora AI Assistant' }),
          el('p', { text: 'Kliknij przycisk "+" aby rozpocząć nową rozmowę' }),
        ]),
      ]));
    }
    const input = byId('ai-assistant-input');
    if (input) {
      input.disabled = true;
      input.setAttribute('placeholder', 'Rozpocznij nową rozmowę...');
    }
    const send = byId('ai-assistant-send');
    if (send) send.disabled = true;
    this.updateTabsDisplay();
  },

  hideEmptyState() {
    const input = byId('ai-assistant-input');
    if (input) {
      input.disabled = false;
      input.setAttribute('placeholder', 'Zapytaj AI o pomoc...');
    }
    const send = byId('ai-assistant-send');
    if (send) send.disabled = false;
  },

  async deleteConversation(id) {
    if (!(await this.confirmDialog('Czy na pewno chcesz usunąć tę konwersację? Ta operacja jest nieodwracalna.'))) return;
    try {
      await invoke('delete_ai_conversation', { conversationId: id });
    } catch (e) {
      window.alert(`Nie udało się usunąć konwersacji: ${this.reportedText(errorText(e))}`);
      return;
    }
    await this.removeFromRecentConversations(id);
    await this.loadAllConversationsForManager();
  },

  // The conversations and tabs of another user are not this user's.
  resetAssistantForUser() {
    this.currentConversationId = null;
    this.recentConversations = [];
    this.lastAIAssistantRawMessage = null;
    this.hideConversationManager();
    if (!byId('ai-assistant')?.classList.contains('hidden')) this.showEmptyState();
    else this.updateTabsDisplay();
    return this.loadAgentsForAIAssistant();
  },

  // ---- agent and prompt choice of the panel ----

  assistantText(key, fallback) {
    return this.translationManager ? this.translationManager.get(key, fallback) : fallback;
  },

  // A choice's placeholder option: a dictionary text, keyed so that a language switch redraws it.
  keyedAssistantOption(key, fallback) {
    return el('option', { attrs: { value: '' }, dataset: { i18n: key }, text: this.assistantText(key, fallback) });
  },

  fillPromptChoice(select, agent, keep) {
    select.replaceChildren(this.keyedAssistantOption('selectPromptPlaceholder', '-- Wybierz prompt --'),
      ...(agent.prompts || []).map((p, i) => el('option', { attrs: { value: String(i) }, verbatim: hasPromptTitle(promptParts(p).title || p), text: promptLabel(promptParts(p).title || p) })));
    select.disabled = false;
    if (keep !== undefined && keep !== null && keep !== '' && [...select.options].some((o) => o.value === String(keep))) select.value = String(keep);
  },

  resetPromptChoice(select) {
    select.replaceChildren(this.keyedAssistantOption('selectAgentFirst', '-- Najpierw wybierz agenta --'));
    select.disabled = true;
  },

  async loadAgentsForAIAssistant() {
    const agents = byId('ai-agent-select');
    const prompts = byId('ai-prompt-select');
    if (!agents || !prompts) return;
    const previous = agents.value;
    agents.replaceChildren(this.keyedAssistantOption('selectAgentPlaceholder', '-- Wybierz agenta --'));
    this.resetPromptChoice(prompts);
    for (const agent of this.agentsManager?.getAllAgents?.() || []) agents.append(el('option', { attrs: { value: agent.id }, verbatim: true, text: agent.name }));
    if (previous && [...agents.options].some((o) => o.value === previous)) {
      agents.value = previous;
      await this.onAIAssistantAgentSelect(previous);
    }
  },

  async onAIAssistantAgentSelect(agentId) {
    const prompts = byId('ai-prompt-select');
    if (!prompts) return;
    if (!agentId) {
      this.resetPromptChoice(prompts);
      return;
    }
    const agent = this.agentsManager?.getAgent?.(agentId);
    if (!agent || ![...(byId('ai-agent-select')?.options || [])].some((o) => o.value === agentId)) return;
    try {
      agent.prompts = await invoke('get_agent_prompts_from_db', { agentId });
    } catch (e) {
      console.error('Nie udało się pobrać promptów agenta:', errorText(e));
    }
    const keep = prompts.disabled ? '' : prompts.value;
    this.fillPromptChoice(prompts, agent, keep);
  },

  getAIAssistantPromptData() {
    const agentId = byId('ai-agent-select')?.value;
    if (!agentId) return null;
    const agent = this.agentsManager?.getAgent?.(agentId);
    if (!agent) return null;
    const index = byId('ai-prompt-select')?.value;
    const p = index !== '' && index !== undefined ? (agent.prompts || [])[Number(index)] : undefined;
    if (p === undefined) return { agent };
    const { title, content } = promptParts(p);
    return { agent, promptTitle: title, promptContent: content };
  },

  applyAIAssistantAgentPrompt(text) {
    return applyAgentPrompt(text, this.getAIAssistantPromptData());
  },

  // ---- the control bar's place ----

  rememberControlsHome() {
    const bar = controlsBar();
    if (bar && !this.aiControlsOriginalParent) {
      this.aiControlsOriginalParent = bar.parentNode;
      this.aiControlsOriginalNextSibling = bar.nextSibling;
    }
    return bar;
  },

  moveAIAssistantControlsToMessages(message) {
    const bar = this.rememberControlsHome();
    const list = messagesList();
    if (!bar || !list) return;
    bar.classList.remove('hidden');
    if (message && message.parentNode === list) message.after(bar);
    else list.append(bar);
  },

  syncAIAssistantControlsWithDraftMessages() {
    const list = messagesList();
    const drafts = list ? list.querySelectorAll('.ai-message-with-draft') : [];
    if (drafts.length) this.moveAIAssistantControlsToMessages(drafts[drafts.length - 1]);
    else this.restoreAIAssistantControls();
  },

  restoreAIAssistantControls() {
    const bar = this.rememberControlsHome();
    if (!bar) return;
    bar.classList.add('hidden');
    const parent = this.aiControlsOriginalParent;
    if (!parent) return;
    const next = this.aiControlsOriginalNextSibling;
    if (next && next.parentNode === parent) parent.insertBefore(bar, next);
    else if (bar.parentNode !== parent) parent.append(bar);
  },
};
