// The managers the application object holds beside the mail agent and the configuration manager. Each
// area that brings one creates it here; until then the field is null and start-up passes it by.
import { AgentsManager } from './agents/agents_manager.js';
import { ContactsManager } from './contacts/contacts_manager.js';
import { AIModelsManager } from './ai/models_manager.js';
import { reported } from './core/messages.js';

export function createManagers(app) {
  const agentsManager = new AgentsManager(app);
  const contactsManager = new ContactsManager();
  contactsManager.setAgentsManager(agentsManager);
  contactsManager.setMainApp(app);
  return {
    agentsManager,
    contactsManager,
    aiModelsManager: new AIModelsManager({
      // Without a user there is no store to read yet; that is no failure to tell.
      onLoadFailure: (text) => app.currentUserId && app.showNotification('error', 'Błąd ustawień AI',
        ['Nie udało się wczytać ustawień AI: ', reported(text), '. Zapisane ustawienia pozostają bez zmian.'], 10000),
    }),
  };
}
