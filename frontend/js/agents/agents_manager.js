// The current user's agents as the composer and the assistant read them: loaded from the store, with a
// default agent seeded into an empty store. The agents area itself (list, details, editing) draws
// through `renderAgentsList` when it is there.
import { errorText, invoke, waitForHostAPI } from '../core/bridge.js';

const DEFAULT_AGENT = { id: 'agent-1', name: 'Asystent Email', description: '', role: 'Asystent Email', enabled: true };
const DEFAULT_PROMPT = {
  id: 'prompt-1',
  agent_id: 'agent-1',
  title: 'Główny prompt',
  content: 'Jesteś asystentem do obsługi poczty elektronicznej. Zawsze odpowiadaj w języku polskim, bądź profesjonalny i uprzejmy, sprawdzaj gramatykę i ortografię, używaj odpowiedniego tonu w zależności od kontekstu.',
  order_index: 0,
};

export class AgentsManager {
  constructor() {
    this.agents = [];
    this.currentAgent = null;
    this.isEditing = false;
  }

  async loadAgents() {
    if (!(await waitForHostAPI(120, 100))) {
      this.agents = [];
      return;
    }
    try {
      const list = await invoke('get_agents_from_db');
      this.agents = Array.isArray(list) ? list : [];
      if (!this.agents.length) {
        const now = new Date().toISOString();
        const agent = { ...DEFAULT_AGENT, created_at: now, updated_at: now };
        await invoke('save_agent_to_db', { agent });
        await waitForHostAPI();
        try {
          await invoke('save_agent_prompt_to_db', { prompt: { ...DEFAULT_PROMPT, created_at: now, updated_at: now } });
        } catch (e) {
          console.warn('Nie udało się zapisać domyślnego promptu:', errorText(e));
        }
        this.agents = [agent];
      }
    } catch (e) {
      console.error('Nie udało się wczytać agentów:', errorText(e));
      this.agents = [];
    }
    this.renderAgentsList();
  }

  getAllAgents() {
    return this.agents;
  }

  getAgent(id) {
    return this.agents.find((a) => a.id === id);
  }

  renderAgentsList() {}
}
