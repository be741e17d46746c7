// Writing the composer's body with AI: the agent and prompt choice with the prompts' editing, the
// earlier mails exchanged with the recipient as context, and the generation itself. Mail that the
// credential detector marks never enters an instruction.
import { byId, clear, el } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import * as prompt from './compose_prompt.js';
import { mailOwnHtml } from '../mail/preview.js';
import { shownField } from '../mail/mail_text.js';

export const actions = ['toggleContextMessagesList', 'selectTopContextMessages', 'toggleContextMessage'];

const option = (value, text, verbatimText = false) => el('option', { attrs: { value }, text, verbatim: verbatimText });
// A choice's placeholder option: a dictionary text, keyed so that a language switch redraws it.
const keyedOption = (app, key) => el('option', { attrs: { value: '' }, dataset: { i18n: key }, text: app.aiText(key) });
const nowIso = () => new Date().toISOString();

export const methods = {
  aiText(key, fallback) {
    return this.translationManager ? this.translationManager.get(key, fallback) : (fallback || key);
  },

  composeAgent() {
    const id = byId('agent-select')?.value;
    return id ? this.agentsManager?.getAgent?.(id) || null : null;
  },

  resetComposePrompts() {
    const select = byId('prompt-select');
    if (!select) return;
    select.replaceChildren(keyedOption(this, 'selectAgentFirst'));
    select.disabled = true;
  },

  // ---- agents and prompts ----

  // The prompt text emptied, its placeholder (the dictionary's text of `key`) saying what to choose.
  clearPromptDisplay(key) {
    const display = byId('prompt-display');
    if (!display) return;
    display.value = '';
    display.dataset.i18nPlaceholder = key;
    display.setAttribute('placeholder', this.aiText(key));
  },

  // The previous choice is dropped: no agent, no prompt and no prompt text, so nothing can be
  // generated or deleted until the user chooses again.
  loadAgentsForCompose() {
    const select = byId('agent-select');
    if (!select) return;
    select.replaceChildren(keyedOption(this, 'selectAgentPlaceholder'));
    this.resetComposePrompts();
    for (const agent of this.agentsManager?.getAllAgents?.() || []) select.append(option(agent.id, agent.name, true));
    select.value = '';
    this.clearPromptDisplay('selectAgentPrompt');
    this.hideAddPromptInput();
    this.updateGenerateButton();
    this.updateDeleteButton();
  },

  async onAgentSelect(agentId) {
    const generate = byId('generate-content-btn');
    if (!agentId) {
      this.resetComposePrompts();
      if (generate) generate.disabled = true;
      this.updateDeleteButton();
      return;
    }
    const agent = this.agentsManager?.getAgent?.(agentId);
    if (!agent) return;
    try {
      agent.prompts = await invoke('get_agent_prompts_from_db', { agentId });
    } catch (e) {
      console.error('Nie udało się pobrać promptów agenta:', errorText(e));
    }
    const select = byId('prompt-select');
    if (select) {
      select.replaceChildren(keyedOption(this, 'selectPromptPlaceholder'),
        ...(agent.prompts || []).map((p, i) => option(String(i), prompt.promptLabel(p), prompt.hasPromptTitle(p))));
      select.disabled = false;
    }
    if (generate) generate.disabled = true;
    this.clearPromptDisplay('selectPromptFromList');
    this.updateGenerateButton();
    this.updateDeleteButton();
  },

  onPromptSelect(value) {
    this.displayPrompt(value === '' || value === undefined || value === null ? null : value);
    this.updateGenerateButton();
    this.updateDeleteButton();
  },

  displayPrompt(position) {
    const agent = this.composeAgent();
    const display = byId('prompt-display');
    if (!agent || !display) return;
    // These placeholders are no dictionary texts: no key of the layout's may replace them.
    const show = (text, placeholder) => {
      display.value = text;
      delete display.dataset.i18nPlaceholder;
      display.setAttribute('placeholder', placeholder);
    };
    if (position === null || position === undefined || position === '') return show('', 'Wybierz agenta i prompt, aby zobaczyć szczegóły');
    const prompts = agent.prompts || [];
    if (!prompts.length) return show('', 'Agent nie ma promptów');
    const p = prompts[Number(position)];
    if (!p) return show('', 'Błąd: Nie znaleziono promptu');
    return show(typeof p === 'string' ? p : p.content || '', `Agent: ${agent.name} (${agent.role})`);
  },

  updateGenerateButton() {
    const button = byId('generate-content-btn');
    if (button) button.disabled = !(this.composeAgent() && byId('prompt-display')?.value.trim());
  },

  updateDeleteButton() {
    const button = byId('delete-prompt-btn');
    if (button) button.disabled = !(this.composeAgent() && byId('prompt-select')?.value);
  },

  notifyDictionaryError(key) {
    this.showNotification('error', this.aiText('error'), this.aiText(key));
  },

  async reloadComposePrompts(position) {
    const agentId = byId('agent-select')?.value;
    await this.onAgentSelect(agentId);
    const select = byId('prompt-select');
    if (select && position !== null && position !== undefined) {
      select.value = String(position);
      this.onPromptSelect(select.value);
    }
  },

  async savePrompt() {
    const agentId = byId('agent-select')?.value;
    const position = byId('prompt-select')?.value;
    const text = byId('prompt-display')?.value.trim() || '';
    if (!agentId) return this.notifyDictionaryError('selectAgentFirstError');
    if (!position) return this.notifyDictionaryError('selectPromptFirstError');
    const fail = (message) => this.showNotification('error', 'Błąd', message);
    if (!text) return fail('Prompt nie może być pusty');
    if (!this.agentsManager) return fail('Manager agentów nie jest dostępny');
    const agent = this.agentsManager.getAgent(agentId);
    if (!agent) return fail('Nie znaleziono agenta');
    if (!Array.isArray(agent.prompts)) return fail('Agent nie ma promptów');
    const index = Number(position);
    if (!Number.isInteger(index) || index < 0 || index >= agent.prompts.length) return fail('Nieprawidłowy indeks promptu');
    const old = agent.prompts[index] || {};
    const record = {
      id: old.id || `prompt-${Date.now()}-${index}`,
      agent_id: agentId,
      title: (old.title || '').trim() || `Prompt ${index + 1}`,
      content: text,
      order_index: index,
      created_at: old.created_at || nowIso(),
      updated_at: nowIso(),
    };
    try {
      await invoke('save_agent_prompt_to_db', { prompt: record });
      await this.reloadComposePrompts(index);
      this.showNotification('success', 'Sukces', 'Prompt został zapisany pomyślnie');
    } catch (e) {
      fail(['Nie udało się zapisać promptu: ', reported(errorText(e))]);
    }
    return undefined;
  },

  showAddPromptInput() {
    if (!byId('agent-select')?.value) return this.notifyDictionaryError('selectAgentFirstError');
    byId('new-prompt-input')?.classList.remove('hidden');
    const name = byId('new-prompt-name');
    if (name) {
      name.value = '';
      name.focus();
    }
    return undefined;
  },

  hideAddPromptInput() {
    byId('new-prompt-input')?.classList.add('hidden');
  },

  async addNewPrompt() {
    const agentId = byId('agent-select')?.value;
    const name = byId('new-prompt-name')?.value.trim() || '';
    const fail = (message) => this.showNotification('error', 'Błąd', message);
    if (!agentId) return this.notifyDictionaryError('selectAgentFirstError');
    if (!name) return fail('Nazwa promptu nie może być pusta');
    if (!this.agentsManager) return fail('Manager agentów nie jest dostępny');
    const agent = this.agentsManager.getAgent(agentId);
    if (!agent) return fail('Nie znaleziono agenta');
    const prompts = agent.prompts || [];
    if (prompts.some((p) => String(p?.title ?? '').toLowerCase() === name.toLowerCase())) return fail('Prompt o takiej nazwie już istnieje');
    const now = nowIso();
    const record = {
      id: `prompt-${Date.now()}`,
      agent_id: agentId,
      title: name,
      content: name,
      order_index: prompts.length ? Math.max(...prompts.map((p) => Number(p.order_index) || 0)) + 1 : 0,
      created_at: now,
      updated_at: now,
    };
    try {
      await invoke('save_agent_prompt_to_db', { prompt: record });
      await this.onAgentSelect(agentId);
      const list = agent.prompts || [];
      if (!list.length) return fail('Nie udało się odświeżyć listy promptów');
      let index = list.findIndex((p) => p.id === record.id);
      if (index < 0) index = list.length - 1;
      const select = byId('prompt-select');
      if (select) select.value = String(index);
      this.onPromptSelect(String(index));
      this.hideAddPromptInput();
      this.showNotification('success', 'Sukces', 'Nowy prompt został dodany pomyślnie');
    } catch (e) {
      fail(['Nie udało się dodać promptu: ', reported(errorText(e))]);
    }
    return undefined;
  },

  // The chosen prompt, or a message key/text telling why there is none.
  promptToDelete() {
    const agentId = byId('agent-select')?.value;
    const position = byId('prompt-select')?.value;
    if (!agentId) return { dictionary: 'selectAgentFirstError' };
    if (!position) return { dictionary: 'selectPromptToDeleteError' };
    const agent = this.agentsManager?.getAgent?.(agentId);
    if (!agent) return { error: 'Nie znaleziono agenta' };
    if (!agent.prompts || !agent.prompts.length) return { error: 'Agent nie ma promptów' };
    const p = agent.prompts[Number(position)];
    if (!p) return { error: 'Nie znaleziono promptu' };
    return { agentId, position: Number(position), prompt: p };
  },

  showDeletePromptModal() {
    const found = this.promptToDelete();
    if (found.dictionary) return this.notifyDictionaryError(found.dictionary);
    if (found.error) return this.showNotification('error', 'Błąd', found.error);
    try {
      const name = byId('prompt-to-delete-name');
      if (name) {
        // The prompt's own title is data; "Bez tytułu" is the page's and follows its language.
        if (prompt.hasPromptTitle(found.prompt)) name.dataset.verbatim = '';
        else delete name.dataset.verbatim;
        name.textContent = prompt.promptLabel(found.prompt);
      }
      byId('delete-prompt-modal')?.classList.remove('hidden');
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się pokazać modalu: ', reported(errorText(e))]);
    }
    return undefined;
  },

  hideDeletePromptModal() {
    byId('delete-prompt-modal')?.classList.add('hidden');
  },

  async deletePrompt() {
    if (!this.agentsManager) return this.showNotification('error', 'Błąd', 'Manager agentów nie jest dostępny');
    const found = this.promptToDelete();
    if (found.dictionary) return this.notifyDictionaryError(found.dictionary);
    if (found.error) return this.showNotification('error', 'Błąd', found.error);
    if (!Number.isInteger(found.position) || found.position < 0) return this.showNotification('error', 'Błąd', 'Nieprawidłowy indeks promptu');
    if (!found.prompt.id) return this.showNotification('error', 'Błąd', 'Nie znaleziono identyfikatora promptu');
    try {
      await invoke('delete_agent_prompt_from_db', { promptId: found.prompt.id });
      await this.onAgentSelect(found.agentId);
      this.clearPromptDisplay('selectAgentPrompt');
      this.updateGenerateButton();
      this.hideDeletePromptModal();
      this.showNotification('success', 'Sukces', 'Prompt został usunięty pomyślnie');
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się usunąć promptu: ', reported(errorText(e))]);
    }
    return undefined;
  },

  // A recipient who is a contact with a default agent brings that agent and its first prompt.
  async applyContactDefaultAgent() {
    const value = byId('to')?.value.trim() || '';
    if (!prompt.ADDRESS_PATTERN.test(value)) return;
    const contacts = this.contactsManager?.contacts;
    const contact = Array.isArray(contacts) ? contacts.find((c) => c.email === value) : null;
    const agentId = contact?.default_agent_id;
    const select = byId('agent-select');
    if (!agentId || !select || select.value === agentId) return;
    if (!this.agentsManager?.getAgent?.(agentId)) return;
    if (![...select.options].some((o) => o.value === agentId)) return;
    select.value = agentId;
    await this.onAgentSelect(agentId);
    setTimeout(() => {
      const prompts = byId('prompt-select');
      if (prompts && prompts.options.length > 1) {
        prompts.value = '0';
        this.onPromptSelect('0');
      }
    }, 100);
  },

  // ---- context mails ----

  updateContextMessagesVisibility() {
    const section = byId('context-messages-section');
    if (!section) return;
    const composeOpen = !byId('compose-area')?.classList.contains('hidden');
    const any = composeOpen && prompt.firstValidAddress(byId('to')?.value) !== null;
    section.classList.toggle('hidden', !any);
    if (!any) {
      this.contextMessages = [];
      this.selectedContextMessages = new Set();
      this.renderContextMessages();
    }
    if (composeOpen) this.applyContactDefaultAgent().catch((e) => console.warn('Domyślny agent kontaktu:', errorText(e)));
  },

  async loadContextMessages() {
    const address = prompt.firstValidAddress(byId('to')?.value);
    if (!address) {
      this.showNotification('error', 'Błąd', 'Wprowadź poprawny adres email w polu "Do:"');
      return;
    }
    const button = byId('load-context-messages-btn');
    const label = button?.textContent;
    if (button) {
      button.disabled = true;
      button.textContent = '⏳ Ładuję...';
    }
    try {
      const mails = await invoke('get_context_mails_for_email', { email: address, limit: 50 });
      const kept = [];
      let hidden = 0;
      for (const mail of Array.isArray(mails) ? mails : []) {
        if (this.isAIAccessBlockedForMail(mail)) {
          hidden += 1;
          this.flagMailIfSensitive?.(mail);
        } else {
          kept.push(mail);
        }
      }
      this.contextMessages = kept;
      const ids = new Set(kept.map((m) => m.id));
      this.selectedContextMessages = new Set([...this.selectedContextMessages].filter((id) => ids.has(id)));
      this.renderContextMessages();
      if (!kept.length) this.showNotification('info', 'Info', 'Brak wiadomości dla tego adresu email');
      else this.showNotification('success', 'Sukces', `Załadowano ${kept.length} wiadomości kontekstowych${hidden ? ` (${hidden} z hasłami ukryto przed AI)` : ''}`);
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się załadować wiadomości: ', reported(errorText(e))]);
    } finally {
      if (button) {
        button.disabled = false;
        button.textContent = label && !label.startsWith('⏳') ? label : '📧 Załaduj wiadomości';
      }
    }
  },

  renderContextMessages() {
    const list = byId('context-messages-list');
    if (!list) return;
    clear(list);
    if (!this.contextMessages.length) {
      list.append(el('div', { class: 'context-messages-empty', text: 'Brak wiadomości. Kliknij "Załaduj wiadomości" aby pobrać historię.' }));
      return;
    }
    const to = byId('to')?.value || '';
    // In the store's order: the oldest on top.
    for (const mail of this.contextMessages) {
      const { mark, address } = prompt.contextDirection(mail, to);
      const box = el('input', { attrs: { type: 'checkbox', checked: this.selectedContextMessages.has(mail.id) }, dataset: { changeAction: 'toggleContextMessage', arg: mail.id } });
      list.append(el('label', { class: 'context-message-item', dataset: { mailId: mail.id } }, [
        box,
        el('div', { class: 'context-message-info' }, [
          el('div', { class: 'context-message-head' }, [
            el('span', { class: 'context-message-direction', text: mark }),
            el('span', { class: 'context-message-address', verbatim: true, text: address }),
            el('span', { class: 'context-message-date', text: prompt.formatContextDate(mail.date) }),
          ]),
          el('div', { class: 'context-message-subject', verbatim: Boolean(mail.subject), text: shownField(mail.subject, this.isEnglishLanguage()) || '(bez tematu)' }),
          el('div', { class: 'context-message-preview', verbatim: true, text: shownField(mail.preview, this.isEnglishLanguage(), 'preview') }),
        ]),
      ]));
    }
  },

  toggleContextMessage(id) {
    if (this.selectedContextMessages.has(id)) this.selectedContextMessages.delete(id);
    else this.selectedContextMessages.add(id);
  },

  // The ticked mails in the store's order (oldest first), less any the detector marks now.
  getSelectedContextMessages() {
    return this.contextMessages.filter((m) => this.selectedContextMessages.has(m.id) && !this.isAIAccessBlockedForMail(m));
  },

  // Ticks the first n mails of the list, which is oldest first: the n oldest.
  selectTopContextMessages(n) {
    if (!this.contextMessages.length) {
      this.showNotification('info', 'Info', 'Najpierw załaduj wiadomości');
      return;
    }
    const count = Math.min(Number(n) || 0, this.contextMessages.length);
    this.selectedContextMessages = new Set(this.contextMessages.slice(0, count).map((m) => m.id));
    this.renderContextMessages();
    this.showNotification('success', 'Zaznaczono', count === 1 ? `Zaznaczono ${count} wiadomość` : `Zaznaczono ${count} wiadomości`);
  },

  toggleContextMessagesList() {
    const list = byId('context-messages-list');
    const button = byId('toggle-context-messages-list-btn');
    if (!list) return;
    const fold = !list.classList.contains('hidden');
    list.classList.toggle('hidden', fold);
    if (button) {
      // The sign is hidden from assistive technology: the title names the button.
      const glyph = button.querySelector('.btn-glyph') || button;
      glyph.textContent = fold ? '▶' : '▼';
      button.title = fold ? 'Pokaż listę wiadomości' : 'Ukryj listę wiadomości';
    }
  },

  extractTextFromMailContent(content) {
    return prompt.extractTextFromMailContent(content);
  },

  buildAIPrompt(context) {
    return prompt.buildAIPrompt(context);
  },

  // The readable text of the ticked mails (a stored mail is its raw message), still checked by the
  // detector on what would be sent.
  async readableContextMails(mails) {
    const out = [];
    for (const mail of mails) {
      let content = '';
      try {
        content = await mailOwnHtml(mail.content);
      } catch (e) {
        console.warn('Nie udało się odczytać treści maila kontekstowego:', errorText(e));
      }
      const readable = { ...mail, content };
      if (this.isAIAccessBlockedForMail(readable)) {
        this.persistMailSensitiveFlag?.(mail, true);
        continue;
      }
      out.push(readable);
    }
    return out;
  },

  async generateContentWithAI(context) {
    const manager = this.aiModelsManager;
    if (!manager) throw new Error('AIModelsManager nie jest dostępny');
    const model = manager.config?.models?.[manager.getCurrentModel()];
    if (model && model.provider === 'openai' && !manager.getApiKey('openai')) {
      throw new Error('Brak klucza API OpenAI. Ustaw klucz w sekcji "AI Settings"');
    }
    // A reply or a forward starts from the answered mail's subject and sender: when that mail is kept
    // from AI, so is everything the composer took from it.
    const answered = this.composeAnsweredMail;
    if (answered && (await this.isAIAccessBlockedWithText(answered))) {
      throw Object.assign(new Error(this.getAIBlockedMailMessage(answered)), { aiBlocked: true });
    }
    const ready = { ...context, contextMessages: await this.readableContextMails(context.contextMessages || []) };
    return manager.generateContent(this.buildAIPrompt(ready), ready);
  },

  async generateContent() {
    const agent = this.composeAgent();
    const text = byId('prompt-display')?.value.trim() || '';
    if (!agent || !text) return this.notifyDictionaryError('selectAgentPromptError');
    const button = byId('generate-content-btn');
    const label = button?.textContent;
    if (button) {
      button.textContent = '⏳ Generuję...';
      button.disabled = true;
    }
    try {
      const answer = await this.generateContentWithAI({
        to: byId('to')?.value || '',
        subject: byId('subject')?.value || '',
        agent,
        prompt: text,
        contextMessages: this.getSelectedContextMessages(),
      });
      const body = byId('body');
      if (body) body.value = String(answer ?? '');
      this.syncComposePreview?.();
      this.showNotification('success', 'Treść wygenerowana', 'Treść maila została wygenerowana przez AI na podstawie wybranego agenta i promptu!');
    } catch (e) {
      if (e?.aiBlocked) {
        this.showNotification('warning', 'AI zablokowane', e.message);
        return undefined;
      }
      const message = errorText(e);
      let shown;
      if (message.includes('Brak klucza API')) shown = 'Brak klucza API OpenAI. Kliknij "AI Settings" i ustaw klucz API.';
      else if (message.includes('AIModelsManager')) shown = 'Błąd inicjalizacji AI. Odśwież stronę i spróbuj ponownie.';
      else if (message.includes('API error')) shown = 'Błąd połączenia z OpenAI API. Sprawdź klucz API i połączenie internetowe.';
      else shown = ['Nie udało się wygenerować treści: ', reported(message)];
      this.showNotification('error', 'Błąd generowania', shown);
    } finally {
      if (button) {
        button.textContent = label && !label.startsWith('⏳') ? label : this.aiText('generateContent', 'Generate content');
        this.updateGenerateButton();
      }
    }
    return undefined;
  },
};
