// The loading state of a button: disabled with a spinner while its operation runs.
import { byId } from '../core/dom.js';

const TEXT_CLASSES = ['send-btn-text', 'save-draft-btn-text', 'btn-text'];
const SPINNER_CLASSES = ['send-btn-spinner', 'save-draft-btn-spinner', 'btn-spinner'];

function firstOf(button, classes) {
  for (const c of classes) {
    const found = button.querySelector(`.${c}`);
    if (found) return found;
  }
  return null;
}

export const methods = {
  setButtonLoading(id, loading) {
    if (!id) return;
    const button = byId(id);
    if (!button) return;
    const text = firstOf(button, TEXT_CLASSES);
    const spinner = firstOf(button, SPINNER_CLASSES);
    if (loading) {
      button.disabled = true;
      button.style.opacity = '0.7';
      button.style.cursor = 'wait';
      if (text) {
        if (button.dataset.originalText === undefined) button.dataset.originalText = text.textContent;
        text.classList.add('hidden');
      }
      spinner?.classList.remove('hidden');
    } else {
      button.disabled = false;
      button.style.opacity = '1';
      button.style.cursor = 'pointer';
      if (text) {
        text.classList.remove('hidden');
        if (button.dataset.originalText !== undefined) {
          text.textContent = button.dataset.originalText;
          delete button.dataset.originalText;
        }
      }
      spinner?.classList.add('hidden');
    }
  },

  setSendButtonLoading(loading) {
    this.setButtonLoading('send-mail-btn', loading);
  },

  setSaveDraftButtonLoading(loading) {
    this.setButtonLoading('save-draft', loading);
  },
};
