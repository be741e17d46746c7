// The confirmation dialog for deleting an agent (the layout's delete-agent-modal), as methods of the
// page. The agents area itself deletes through its read-only view; this dialog is the second way in.
import { byId } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported } from '../core/messages.js';

export const methods = {
  showDeleteAgentModal() {
    const agent = this.agentsManager?.currentAgent;
    if (!agent) {
      this.showNotification('error', this.translationManager.get('error', 'Błąd'),
        this.translationManager.get('selectAgentToDeleteError', 'Wybierz agenta do usunięcia'));
      return;
    }
    byId('agent-to-delete-name').textContent = agent.name ?? '';
    byId('agent-to-delete-role').textContent = agent.role ?? '';
    byId('agent-to-delete-prompts-count').textContent = String(Array.isArray(agent.prompts) ? agent.prompts.length : 0);
    byId('delete-agent-modal')?.classList.remove('hidden');
  },

  hideDeleteAgentModal() {
    byId('delete-agent-modal')?.classList.add('hidden');
  },

  async deleteAgentWithModal() {
    const manager = this.agentsManager;
    const agent = manager?.currentAgent;
    if (!agent) {
      this.showNotification('error', 'Błąd', 'Brak agenta do usunięcia');
      return;
    }
    if (!manager.agents.includes(agent)) {
      this.showNotification('error', 'Błąd', 'Nie znaleziono agenta do usunięcia');
      return;
    }
    try {
      await invoke('delete_agent_from_db', { agentId: agent.id });
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Nie udało się usunąć agenta z bazy: ', reported(errorText(e))]);
      return;
    }
    manager.agents.splice(manager.agents.indexOf(agent), 1);
    manager.currentAgent = null;
    manager.isEditing = false;
    manager.renderAgentsList();
    manager.renderAgentDetails();
    this.hideDeleteAgentModal();
    this.showNotification('success', 'Sukces', 'Agent został usunięty pomyślnie');
  },
};
