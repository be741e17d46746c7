// The agents manager: the current user's writing agents and their prompts, the agents area (list,
// read-only view, edit form), and the default agent of a new store. Agents live only in the store;
// this list is the page's one copy, shared with compose, the assistant and the preview.
import { byId, clear, el, glyph } from '../core/dom.js';
import { invoke, waitForHostAPI } from '../core/bridge.js';
import { bindControl } from '../core/controls.js';
import { AGENTS_SEEDED_KEY, DEFAULT_AGENT, DEFAULT_PROMPT, agentRecord, collectPrompts, newAgent } from './agent_rules.js';
import { formatStoreTime } from '../data/store_time.js';

const alertText = (text) => window.alert(text);

export class AgentsManager {
  constructor(app) {
    this.app = app;
    this.agents = [];
    this.currentAgent = null;
    this.isEditing = false;
    // The area's controls are bound at once (the document is parsed before the page's modules run), so
    // none is dead in the first moments; the list itself is drawn when the store's agents are read (a
    // redraw at a set time could replace a row under the user's click).
    this.bindArea();
  }

  bindArea() {
    if (this.bound) return;
    this.bound = true;
    bindControl('add-agent-btn', 'click', () => this.createNewAgent());
    bindControl('agents-list', 'click', (e) => {
      const item = e.target.closest('.agent-item');
      return item ? this.selectAgent(item.dataset.agentId) : undefined;
    });
    bindControl('agent-details', 'click', (e) => this.onDetailsClick(e));
    bindControl('agent-details', 'submit', (e) => (e.target.id === 'agent-form' ? this.saveAgent(e) : undefined));
  }

  // Forgets the previous user's selection (the list itself is replaced by the next load).
  forgetUser() {
    this.agents = [];
    this.currentAgent = null;
    this.isEditing = false;
  }

  // A phrase of the page for a place the English rewriting leaves alone, drawn again in the new language
  // when the language changes.
  phrase(text, element) {
    if (this.app?.showLastingMessage) return this.app.showLastingMessage(element, text);
    element.textContent = text;
    return element;
  }

  getAllAgents() {
    return this.agents;
  }

  getAgent(id) {
    return this.agents.find((a) => a.id === id);
  }

  async loadAgents() {
    if (!(await waitForHostAPI(120, 100))) {
      this.agents = [];
      this.renderAgentsList();
      return;
    }
    try {
      const rows = (await invoke('get_agents_from_db')) || [];
      if (rows.length) {
        this.agents = rows;
        this.rememberSeeded();
      } else {
        const seeded = await this.seedIfNew();
        this.agents = seeded ? [seeded] : [];
      }
    } catch (e) {
      console.error('Błąd ładowania agentów:', e);
      this.agents = [];
    }
    if (this.currentAgent) this.currentAgent = this.getAgent(this.currentAgent.id) || null;
    this.renderAgentsList();
  }

  // The default agent goes only into a store that never had one: a setting records that it had.
  // When the setting cannot be read nothing is seeded.
  async seedIfNew() {
    const marker = await invoke('get_config_from_db', { key: AGENTS_SEEDED_KEY });
    if (marker) return null;
    const now = new Date().toISOString();
    const agent = { ...DEFAULT_AGENT, created_at: now, updated_at: now };
    await invoke('save_agent_to_db', { agent });
    try {
      await waitForHostAPI();
      await invoke('save_agent_prompt_to_db', { prompt: { ...DEFAULT_PROMPT, created_at: now, updated_at: now } });
    } catch (e) {
      console.warn('Nie udało się zapisać domyślnego promptu:', e);
    }
    this.rememberSeeded();
    return agent;
  }

  rememberSeeded() {
    if (this.seededRemembered) return;
    invoke('get_config_from_db', { key: AGENTS_SEEDED_KEY })
      .then((found) => found || invoke('save_config_to_db', { config: { id: `config-${AGENTS_SEEDED_KEY}`, key: AGENTS_SEEDED_KEY, value: '1', created_at: '', updated_at: '' } }))
      .then(() => { this.seededRemembered = true; }, (e) => console.warn('Nie udało się zapisać znacznika agentów:', e));
  }

  showAgentsArea() {
    byId('agents-area')?.classList.remove('hidden');
    this.renderAgentsList();
  }

  hideAgentsArea() {
    byId('agents-area')?.classList.add('hidden');
    this.currentAgent = null;
    this.isEditing = false;
  }

  renderAgentsList() {
    const list = byId('agents-list');
    if (!list) return;
    clear(list);
    if (!this.agents.length) {
      // The list holds data (names, roles) and is left alone by the English rewriting: its own
      // phrases are rewritten here.
      list.append(this.phrase('Brak agentów', el('div', { class: 'entity-empty' })));
      return;
    }
    for (const agent of this.agents) {
      list.append(el('div', { class: 'agent-item', dataset: { agentId: agent.id }, attrs: { role: 'button', tabindex: '0' } }, [
        el('div', { class: 'agent-name', text: agent.name ?? '' }),
        agent.role ? el('div', { class: 'agent-role', text: agent.role }) : this.phrase('Asystent', el('div', { class: 'agent-role' })),
      ]));
    }
  }

  async fetchPrompts(agent) {
    try {
      agent.prompts = (await invoke('get_agent_prompts_from_db', { agentId: agent.id })) || [];
    } catch (e) {
      console.warn('Nie udało się pobrać promptów agenta:', e);
      agent.prompts = [];
    }
    return agent.prompts;
  }

  async selectAgent(id) {
    for (const item of document.querySelectorAll('.agent-item')) item.classList.remove('active');
    document.querySelector(`[data-agent-id="${CSS.escape(String(id))}"]`)?.classList.add('active');
    const agent = this.getAgent(id);
    if (!agent) return;
    this.currentAgent = agent;
    this.isEditing = false;
    const prompts = await this.fetchPrompts(agent);
    // The list may have been read again meanwhile (it is, once the store is up): the chosen agent is then
    // its new row, which still needs the prompts. Another agent chosen meanwhile is left to its own pick.
    if (this.currentAgent?.id !== agent.id) return;
    if (this.currentAgent !== agent && !this.currentAgent.prompts) this.currentAgent.prompts = prompts;
    this.renderAgentDetails();
  }

  renderAgentDetails() {
    const pane = byId('agent-details');
    if (!pane) return;
    clear(pane);
    const agent = this.currentAgent;
    if (!agent) {
      pane.append(el('div', { class: 'agent-placeholder', text: 'Wybierz agenta z listy po lewej stronie lub utwórz nowego' }));
      return;
    }
    if (this.isEditing) {
      this.renderAgentForm(pane, agent);
      return;
    }
    const prompts = agent.prompts || [];
    const line = (labelText, value, data = true) => el('p', {}, [el('strong', { text: labelText }), ' ', el('span', { verbatim: data, text: value })]);
    pane.append(
      el('div', { class: 'agent-info' }, [
        el('h3', { verbatim: true, text: agent.name ?? '' }),
        agent.role ? line('Rola:', agent.role) : line('Rola:', 'Asystent', false),
        line('Utworzony:', formatStoreTime(agent.created_at)),
        line('Ostatnia modyfikacja:', formatStoreTime(agent.updated_at)),
        el('p', {}, [el('strong', { text: 'Status:' }), ' ', el('span', { text: agent.enabled ? 'Włączony' : 'Wyłączony' })]),
      ]),
      el('div', { class: 'agent-info' }, [
        el('h4', { text: `Prompty (${prompts.length})` }),
        ...(prompts.length
          ? prompts.map((p) => el('div', { class: 'prompt-display', verbatim: true }, [
            el('h5', { text: p.title ?? '' }),
            el('div', { class: 'prompt-display-content', text: p.content ?? '' }),
          ]))
          : [el('em', { text: 'Brak promptów' })]),
      ]),
      el('div', { class: 'form-actions' }, [
        el('button', { class: 'btn', attrs: { id: 'edit-agent-btn', type: 'button' }, text: 'Edytuj' }),
        el('button', { class: 'btn btn-danger', attrs: { id: 'delete-agent-btn', type: 'button' }, text: 'Usuń' }),
      ]),
    );
  }

  promptField(prompt) {
    const content = el('textarea', { class: 'prompt-content', attrs: { placeholder: 'Treść promptu', rows: '4' }, text: prompt.content ?? '' });
    // Only the fields hold data, and the English rewriting leaves field values alone.
    return el('div', { class: 'prompt-item' }, [
      el('div', { class: 'prompt-header' }, [
        // Named by what it does, as the page's other folding buttons; the sign is no name.
        el('button', { class: 'prompt-toggle', attrs: { type: 'button' }, title: 'Zwiń' }, [glyph('▼')]),
        el('input', { class: 'prompt-title', attrs: { type: 'text', placeholder: 'Tytuł promptu', value: prompt.title ?? '' } }),
        el('button', { class: 'btn btn-danger btn-small remove-prompt', attrs: { type: 'button' }, dataset: { promptId: prompt.id }, text: 'Usuń' }),
      ]),
      content,
    ]);
  }

  async renderAgentForm(pane, agent) {
    const container = el('div', { attrs: { id: 'prompts-container' } });
    pane.append(el('form', { attrs: { id: 'agent-form' } }, [
      el('div', { class: 'form-group' }, [
        el('label', { attrs: { for: 'agent-name' }, text: 'Nazwa agenta:' }),
        el('input', { attrs: { id: 'agent-name', name: 'name', type: 'text', required: true, value: agent.name ?? '' } }),
      ]),
      el('div', { class: 'form-group' }, [
        el('label', { attrs: { for: 'agent-role' }, text: 'Rola:' }),
        el('textarea', { attrs: { id: 'agent-role', name: 'role', rows: '5', placeholder: 'Opisz rolę agenta (system prompt)', required: true }, text: agent.role || 'Asystent' }),
      ]),
      el('div', { class: 'form-group' }, [
        el('label', { text: 'Prompty:' }),
        container,
        el('button', { class: 'btn btn-small', attrs: { id: 'add-agent-prompt-btn', type: 'button' }, text: '+ Dodaj Prompt' }),
      ]),
      el('label', { class: 'checkbox-row' }, [
        el('input', { attrs: { id: 'agent-enabled', name: 'enabled', type: 'checkbox', checked: agent.enabled !== false } }),
        el('span', { text: 'Agent włączony' }),
      ]),
      el('div', { class: 'form-actions' }, [
        el('button', { class: 'btn btn-primary', attrs: { type: 'submit' }, text: 'Zapisz' }),
        el('button', { class: 'btn', attrs: { id: 'cancel-edit-btn', type: 'button' }, text: 'Anuluj' }),
      ]),
    ]));
    // The prompts as the store holds them now, not as an earlier view fetched them.
    const prompts = await this.fetchPrompts(agent);
    if (!container.isConnected) return;
    this.renderPromptFields(container, prompts);
  }

  renderPromptFields(container, prompts) {
    clear(container);
    if (!prompts.length) {
      container.append(el('em', { class: 'prompts-empty', text: 'Brak promptów' }));
      return;
    }
    for (const p of prompts) container.append(this.promptField(p));
  }

  onDetailsClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    if (target.closest('#edit-agent-btn')) {
      this.isEditing = true;
      this.renderAgentDetails();
    } else if (target.closest('#delete-agent-btn')) {
      this.deleteAgent();
    } else if (target.closest('#cancel-edit-btn')) {
      this.isEditing = false;
      this.renderAgentDetails();
    } else if (target.closest('#add-agent-prompt-btn')) {
      const container = byId('agent-details').querySelector('#prompts-container');
      container.querySelector('.prompts-empty')?.remove();
      container.append(this.promptField({ id: `prompt-${Date.now()}`, title: '', content: '' }));
    } else if (target.closest('.remove-prompt')) {
      target.closest('.prompt-item')?.remove();
    } else if (target.closest('.prompt-toggle')) {
      const toggle = target.closest('.prompt-toggle');
      const area = toggle.closest('.prompt-item')?.querySelector('.prompt-content');
      if (!area) return;
      const collapsed = area.classList.toggle('collapsed');
      toggle.replaceChildren(glyph(collapsed ? '▶' : '▼'));
      toggle.title = collapsed ? 'Rozwiń' : 'Zwiń';
    }
  }

  async createNewAgent() {
    const agent = newAgent();
    try {
      await invoke('save_agent_to_db', { agent: agentRecord(agent) });
    } catch (e) {
      console.error('Błąd tworzenia agenta:', e);
      alertText('Błąd podczas tworzenia agenta');
      return;
    }
    agent.prompts = [];
    this.agents.push(agent);
    this.currentAgent = agent;
    this.isEditing = true;
    this.renderAgentsList();
    this.renderAgentDetails();
  }

  // Saves the form. The new prompts are stored before the old ones go, and a failure while storing
  // them takes back what this save stored, so the agent never ends up with fewer prompts than it had.
  async saveAgent(event) {
    event?.preventDefault();
    const agent = this.currentAgent;
    const form = byId('agent-form');
    if (!agent || !form) return;
    const name = form.elements.name.value;
    const role = form.elements.role.value;
    const enabled = form.elements.enabled.checked;
    if (!name.trim() || !role.trim()) {
      alertText('Nazwa i rola agenta są wymagane!');
      return;
    }
    const fields = [...document.querySelectorAll('.prompt-item')].map((item) => ({
      title: item.querySelector('.prompt-title')?.value ?? '',
      content: item.querySelector('.prompt-content')?.value ?? '',
    }));
    const kept = collectPrompts(fields, agent.id);
    Object.assign(agent, { name, role, enabled, updated_at: new Date().toISOString() });
    try {
      await invoke('save_agent_to_db', { agent: agentRecord(agent) });
      if (!(await waitForHostAPI())) return;
      const old = (await invoke('get_agent_prompts_from_db', { agentId: agent.id })) || [];
      const saved = [];
      try {
        for (const prompt of kept) {
          await invoke('save_agent_prompt_to_db', { prompt });
          saved.push(prompt.id);
        }
      } catch (e) {
        for (const id of saved) await invoke('delete_agent_prompt_from_db', { promptId: id }).catch(() => {});
        throw e;
      }
      const keptIds = new Set(kept.map((p) => p.id));
      for (const p of old) if (!keptIds.has(p.id)) await invoke('delete_agent_prompt_from_db', { promptId: p.id });
      agent.prompts = kept;
    } catch (e) {
      console.error('Błąd zapisywania agenta:', e);
      alertText('Błąd podczas zapisywania agenta');
      return;
    }
    this.isEditing = false;
    this.renderAgentsList();
    this.renderAgentDetails();
  }

  async deleteAgent() {
    const agent = this.currentAgent;
    if (!agent) return;
    if (!(await this.app.confirmDialog(`Czy na pewno chcesz usunąć agenta "${agent.name}"?`))) return;
    try {
      await invoke('delete_agent_from_db', { agentId: agent.id });
    } catch (e) {
      console.error('Błąd usuwania agenta:', e);
      alertText('Błąd podczas usuwania agenta');
      return;
    }
    const at = this.agents.indexOf(agent);
    if (at >= 0) this.agents.splice(at, 1);
    this.currentAgent = null;
    this.isEditing = false;
    this.renderAgentsList();
    this.renderAgentDetails();
  }
}
