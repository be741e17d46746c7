// The managers the application object holds beside the mail agent and the configuration manager. Each
// area that brings one creates it here; until then the field is null and start-up passes it by.
import { AIModelsManager } from '../ai/models_manager.js';

export function createManagers(/* app */) {
  return {
    agentsManager: null,
    contactsManager: null,
    aiModelsManager: new AIModelsManager(),
  };
}
