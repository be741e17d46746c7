// The assistant, the task board, the calendar and the files panel share one place at the right of the
// window: opening one of them closes the other three.
import { byId } from '../core/dom.js';

function hideByDom(panelId, buttonId) {
  byId(panelId)?.classList.add('hidden');
  byId(buttonId)?.classList.remove('active');
}

const PANELS = {
  assistant: (app) => (typeof app.hideAIAssistant === 'function' ? app.hideAIAssistant() : hideByDom('ai-assistant', 'ai-assist-btn')),
  taskboard: (app) => app.hideTaskboard(),
  calendar: (app) => app.hideCalendarPanel(),
  files: (app) => (typeof app.hideEncryptedFilesPanel === 'function' ? app.hideEncryptedFilesPanel() : hideByDom('files-panel', 'files-btn')),
};

export function hideOtherSidePanels(app, keep) {
  for (const [name, hide] of Object.entries(PANELS)) if (name !== keep) hide(app);
}

export function isPanelVisible(id) {
  const panel = byId(id);
  return Boolean(panel && !panel.classList.contains('hidden'));
}
