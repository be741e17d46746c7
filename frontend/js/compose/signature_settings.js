// The signature section of the settings: the text typed or loaded from a .txt or .html file, its live
// preview, and saving it as the setting "email_signature". A signature that could not be read is never
// replaced by the empty field that failure leaves.
import { byId, clear, el } from '../core/dom.js';
import { errorText, invoke } from '../core/bridge.js';
import { reported } from '../core/messages.js';
import { collapseSignatureWhitespace, inlineSignatureImages, signatureAsHtml } from './signature_text.js';
import { SIGNATURE_KEY, readSignatureImage, safeSignatureHtml } from './signature_compose.js';

function readFileText(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : null);
    reader.onerror = () => resolve(null);
    reader.onabort = () => resolve(null);
    try {
      reader.readAsText(file);
    } catch (e) {
      reject(e);
    }
  });
}

export function signatureFileKind(file) {
  const name = String(file?.name ?? '').toLowerCase();
  const type = String(file?.type ?? '');
  if (type === 'text/plain' || name.endsWith('.txt')) return 'text';
  if (type === 'text/html' || name.endsWith('.html')) return 'html';
  return null;
}

export const methods = {
  async loadSignature() {
    const field = byId('signature-text');
    try {
      const record = await invoke('get_config_from_db', { key: SIGNATURE_KEY });
      if (field) field.value = record && typeof record.value === 'string' ? record.value : '';
      this.signatureLoadFailure = null;
    } catch (e) {
      // Only logged: the panel's own notices stay in view. The field keeps what it holds, and saving it
      // unchanged is refused (saveSignature says why), so the stored signature is never overwritten.
      this.signatureLoadFailure = { text: field ? field.value : '' };
      console.error('Nie można wczytać stopki:', errorText(e));
    }
    await this.updateSignaturePreview();
  },

  loadSignatureFromFile() {
    byId('signature-file-input')?.click();
  },

  async handleSignatureFileSelect(file) {
    if (!file) return;
    if (!signatureFileKind(file)) {
      this.showNotification('error', 'Błąd', 'Wybierz plik .txt lub .html');
      return;
    }
    try {
      const text = await readFileText(file);
      if (text === null) {
        this.showNotification('error', 'Błąd', 'Nie udało się odczytać pliku');
        return;
      }
      // The pictures beside the picked file can be read only now, in the run that picked it: they go
      // into the text as data, so the saved signature shows them after a restart too.
      const embedded = await inlineSignatureImages(text, readSignatureImage, { keepUnread: true });
      const field = byId('signature-text');
      if (field) field.value = embedded;
      // The text of an HTML file is shown as markup while the field holds it unchanged.
      this.signatureHtmlFileText = signatureFileKind(file) === 'html' ? embedded.trim() : null;
      await this.updateSignaturePreview();
    } catch (e) {
      this.showNotification('error', 'Błąd', ['Błąd podczas odczytu pliku: ', reported(errorText(e))]);
    }
  },

  async updateSignaturePreview() {
    const preview = byId('signature-preview');
    if (!preview) return;
    const text = (byId('signature-text')?.value ?? '').trim();
    const token = {};
    this.signaturePreviewToken = token;
    if (!text) {
      clear(preview).append(el('div', { class: 'signature-preview-placeholder', text: 'Podgląd stopki pojawi się tutaj...' }));
      return;
    }
    const markup = signatureAsHtml(text, { fromHtmlFile: text === this.signatureHtmlFileText });
    const html = await inlineSignatureImages(collapseSignatureWhitespace(safeSignatureHtml(this, markup)), readSignatureImage);
    // A later keystroke has drawn (or will draw) a newer preview.
    if (this.signaturePreviewToken !== token) return;
    // The user's own signature: shown as written, never rewritten into English.
    const content = el('div', { class: 'signature-preview-content', verbatim: true });
    content.innerHTML = html;
    clear(preview).append(el('div', { class: 'signature-preview-header', text: 'Podgląd stopki:' }), content);
  },

  async saveSignature() {
    const field = byId('signature-text');
    const text = (field?.value ?? '').trim();
    if (this.signatureLoadFailure && (field?.value ?? '') === this.signatureLoadFailure.text) {
      this.showNotification('error', 'Błąd zapisywania',
        'Nie udało się zapisać stopki: zapisana stopka nie została wczytana, więc nie zostanie nadpisana. Wczytaj ją ponownie albo wpisz nową.');
      return;
    }
    let existing = null;
    try {
      existing = await invoke('get_config_from_db', { key: SIGNATURE_KEY });
    } catch (e) {
      console.warn('Nie udało się odczytać zapisanej stopki przed zapisem:', e);
    }
    const now = new Date().toISOString();
    const record = {
      id: existing?.id || `signature_${Date.now()}`,
      key: SIGNATURE_KEY,
      value: text,
      created_at: existing?.created_at || now,
      updated_at: now,
    };
    try {
      await invoke('save_config_to_db', { config: record });
    } catch (e) {
      this.showNotification('error', 'Błąd zapisywania', ['Nie udało się zapisać stopki: ', reported(errorText(e))]);
      return;
    }
    this.signatureLoadFailure = null;
    this.showNotification('success', 'Stopka zapisana', 'Stopka została zapisana pomyślnie!');
    await this.updateSignaturePreview();
    if (typeof this.loadSignatureToCompose === 'function') await this.loadSignatureToCompose();
  },

  clearSignature() {
    const field = byId('signature-text');
    if (field) field.value = '';
    const input = byId('signature-file-input');
    if (input) input.value = '';
    // Clearing is the user's own choice: a later save of the empty text is meant.
    this.signatureLoadFailure = null;
    this.updateSignaturePreview();
    this.showNotification('info', 'Stopka wyczyszczona', 'Stopka została wyczyszczona');
  },
};
