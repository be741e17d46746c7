// Replying to the displayed mail with AI: the prompt built from the mail, "AI (auto)" with the panel's
// agent and prompt, "AI (choice)" with the preview's own choice, and that choice's drop-downs. A mail
// whose text carries credentials never goes to the assistant.
import { byId, el } from '../core/dom.js';
import { createCustomSelect, customSelectOf } from '../core/custom_select.js';
import { errorText, invoke } from '../core/bridge.js';
import { mailOwnHtml } from '../mail/preview.js';
import { extractTextFromMailContent, hasPromptTitle, promptLabel } from '../ai/compose_prompt.js';
import { mailReplyPrompt, promptParts } from './assistant_text.js';

const SELECTS = ['mail-ai-agent-select', 'mail-ai-prompt-select'];

export const methods = {
  mailAIText(key, fallback) {
    return this.translationManager ? this.translationManager.get(key, fallback) : fallback;
  },

  async buildCurrentMailContextPrompt(mail = this.currentMail) {
    const t = (key, fallback) => this.mailAIText(key, fallback);
    const language = this.translationManager?.getCurrentLanguage?.() === 'pl' ? 'pl' : 'en';
    const sender = mail.from_email || mail.from || t('unknownSender', 'unknown sender');
    const subject = mail.subject || t('noSubject', '(no subject)');
    const locale = language === 'pl' ? 'pl-PL' : 'en-US';
    const date = this.formatShownMailDate(mail, (d) => d.toLocaleString(locale), t('noDate', 'no date'));
    let readable = '';
    const content = await this.storedMailContent(mail);
    try {
      readable = await mailOwnHtml(content);
    } catch (e) {
      console.error('Nie udało się odczytać treści maila:', errorText(e));
    }
    // The list gives a mail without its content, so the credential check ran without it: the text that
    // would be sent is checked too, and such a mail is flagged and never sent.
    if (this.flagMailIfSensitive({ ...mail, content: readable || content })) return null;
    const flat = extractTextFromMailContent(readable || mail.preview || content || '');
    const withColon = (s) => (String(s).endsWith(':') ? s : `${s}:`);
    return mailReplyPrompt({ sender, subject, date, flat }, {
      replyToThisMailPrompt: t('replyToThisMailPrompt', 'Reply to this email'),
      contentTrimmedNotice: t('contentTrimmedNotice', 'Note: content shortened'),
      from: t('from', 'From:'),
      subject: t('subject', 'Subject:'),
      date: t('date', 'Date:'),
      body: withColon(t('body', 'Body:')),
    });
  },

  async replyWithAI(choice) {
    const mail = this.currentMail;
    if (!mail) {
      this.showNotification('info', 'Brak maila', 'Wybierz wiadomość, aby poprosić AI o odpowiedź');
      return;
    }
    if (this.isAIAccessBlockedForMail(mail)) {
      this.showNotification('warning', 'AI zablokowane', this.getAIBlockedMailMessage(mail));
      return;
    }
    const prompt = await this.buildCurrentMailContextPrompt(mail);
    if (prompt === null) {
      this.showNotification('warning', 'AI zablokowane', this.getAIBlockedMailMessage(mail));
      return;
    }
    await this.showAIAssistant();
    if (choice && choice.agent) await this.applyMailAISelectionToAssistant(choice);
    const id = `mail_${mail.id}`;
    try {
      await invoke('create_ai_conversation', { conversationId: id, userEmail: this.assistantUserEmail(), title: `Konwersacja: ${mail.subject ?? ''}` });
    } catch (e) {
      console.error('Nie udało się utworzyć konwersacji:', errorText(e));
    }
    await this.loadConversation(id);
    await this.sendAIAssistantMessage(prompt);
  },

  async applyMailAISelectionToAssistant(choice) {
    const agents = byId('ai-agent-select');
    if (!agents || !choice?.agent) return;
    agents.value = choice.agent.id;
    await this.onAIAssistantAgentSelect(choice.agent.id);
    const prompts = byId('ai-prompt-select');
    if (prompts) prompts.value = choice.promptIndex !== undefined && choice.promptIndex !== null ? String(choice.promptIndex) : '';
  },

  replyWithAIWithSelection() {
    const mail = this.currentMail;
    if (mail && this.isAIAccessBlockedForMail(mail)) {
      this.showNotification('warning', 'AI zablokowane', this.getAIBlockedMailMessage(mail));
      return undefined;
    }
    const choice = this.getMailAIPromptData();
    if (!choice) {
      this.showNotification('info', this.mailAIText('error', 'Błąd'), this.mailAIText('selectAgentFirstError', 'Najpierw wybierz agenta'));
      return undefined;
    }
    return this.replyWithAI(choice);
  },

  getMailAIPromptData() {
    const agentId = byId('mail-ai-agent-select')?.value;
    if (!agentId) return null;
    const agent = this.agentsManager?.getAgent?.(agentId);
    if (!agent) return null;
    const index = byId('mail-ai-prompt-select')?.value;
    const p = index ? (agent.prompts || [])[Number(index)] : undefined;
    if (p === undefined) return { agent, promptTitle: '', promptContent: '', promptIndex: undefined };
    const { title, content } = promptParts(p);
    return { agent, promptTitle: title, promptContent: content, promptIndex: Number(index) };
  },

  // After each drawn mail: the preview's agent and prompt choice, kept from one mail to the next.
  async initializeMailAIControls() {
    const [agents, prompts] = SELECTS.map(byId);
    const button = byId('mail-ai-reply-btn');
    if (!agents || !prompts || !button) return;
    if (this.currentMail && this.isAIAccessBlockedForMail(this.currentMail)) {
      agents.disabled = true;
      prompts.disabled = true;
      button.disabled = true;
      this.refreshMailAICustomSelects();
      return;
    }
    agents.addEventListener('change', () => {
      this.mailAIAgentId = agents.value || '';
      this.mailAIPromptIndex = '';
      this.onMailAIAgentSelect(this.mailAIAgentId).catch((e) => console.error('Prompty agenta:', errorText(e)));
    });
    prompts.addEventListener('change', () => {
      this.mailAIPromptIndex = prompts.value || '';
      this.refreshMailAICustomSelects();
    });
    button.addEventListener('click', () => this.replyWithAIWithSelection());
    await this.loadAgentsForMailAIControls();
  },

  async loadAgentsForMailAIControls() {
    const [agents, prompts] = SELECTS.map(byId);
    if (!agents || !prompts) return;
    agents.replaceChildren(el('option', { attrs: { value: '' }, text: this.mailAIText('selectAgentPlaceholder', '-- Wybierz agenta --') }));
    this.resetPromptChoice(prompts);
    for (const agent of this.agentsManager?.getAllAgents?.() || []) agents.append(el('option', { attrs: { value: agent.id }, verbatim: true, text: agent.name }));
    if (this.mailAIAgentId && [...agents.options].some((o) => o.value === this.mailAIAgentId)) {
      agents.value = this.mailAIAgentId;
      await this.onMailAIAgentSelect(this.mailAIAgentId, this.mailAIPromptIndex);
    }
    this.refreshMailAICustomSelects();
  },

  async onMailAIAgentSelect(agentId, wished) {
    const prompts = byId('mail-ai-prompt-select');
    if (!prompts) return;
    const agent = agentId ? this.agentsManager?.getAgent?.(agentId) : null;
    if (!agent) {
      this.resetPromptChoice(prompts);
      this.refreshMailAICustomSelects();
      return;
    }
    try {
      agent.prompts = await invoke('get_agent_prompts_from_db', { agentId });
    } catch (e) {
      console.error('Nie udało się pobrać promptów agenta:', errorText(e));
    }
    prompts.replaceChildren(el('option', { attrs: { value: '' }, text: this.mailAIText('selectPromptPlaceholder', '-- Wybierz prompt --') }),
      ...(agent.prompts || []).map((p, i) => el('option', { attrs: { value: String(i) }, verbatim: hasPromptTitle(promptParts(p).title || p), text: promptLabel(promptParts(p).title || p) })));
    prompts.disabled = false;
    const index = wished !== undefined && wished !== null && wished !== '' ? String(wished) : this.mailAIPromptIndex;
    if (index && [...prompts.options].some((o) => o.value === index)) prompts.value = index;
    else if (index) this.mailAIPromptIndex = '';
    this.refreshMailAICustomSelects();
  },

  // The preview's drop-downs, drawn anew with each mail, and synchronised with their selects.
  setupMailAICustomSelect(id) {
    const select = byId(id);
    if (!select || !select.parentNode) return;
    const entry = customSelectOf(select) || createCustomSelect(select, { wrapperClass: 'mail-ai-custom-select' });
    entry.wrapper.dataset.for = id;
    entry.sync();
  },

  refreshMailAICustomSelects() {
    for (const id of SELECTS) this.setupMailAICustomSelect(id);
  },
};
