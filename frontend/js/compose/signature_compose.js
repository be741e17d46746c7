// The signature in the composer: placed under the body behind the separator, shown apart from it in
// "preview" mode, edited with it as one text in "edit" mode, and appended to what is sent or saved.
// What the user does to the signature in "edit" mode counts at once: a signature deleted there is not sent.
// A mail goes out as plain text, so an HTML signature goes out as the text it shows, without its pictures.
import { byId, clear, el } from '../core/dom.js';
import { invoke } from '../core/bridge.js';
import {
  SIGNATURE_SEPARATOR, bodyWithSignature, hasHtmlMarkup, inlineSignatureImages, signatureTypedInField,
  splitBodyAndSignature, stripSignatureFromBody,
} from './signature_text.js';
import { textToHtml } from '../mail/mail_text.js';
import { htmlToPlainText } from './plain_text.js';

export const SIGNATURE_KEY = 'email_signature';

// The stored signature's text, or '' when none is stored; rejects when the store cannot be read.
export async function readStoredSignature() {
  const record = await invoke('get_config_from_db', { key: SIGNATURE_KEY });
  return record && typeof record.value === 'string' ? record.value.trim() : '';
}

export function readSignatureImage(path) {
  return invoke('read_image_as_base64', { filePath: path });
}

// The signature as a plain-text mail carries it: HTML (as the composer's preview takes it) as its text,
// any other text as written.
export function signatureAsText(signature) {
  const text = String(signature ?? '').trim();
  return hasHtmlMarkup(text) ? htmlToPlainText(text) : text;
}

// Gives the body field a text that differs from the one it holds only behind the separator, keeping the
// caret where it was in the body. Setting a field's value puts the caret at its end, after the
// signature, and a focus that enters the field by keyboard would find it there.
function rewriteBodyField(field, text) {
  const { selectionStart: start, selectionEnd: end, selectionDirection: direction } = field;
  field.value = text;
  const bodyEnd = stripSignatureFromBody(text).length;
  field.setSelectionRange(Math.min(start, bodyEnd), Math.min(end, bodyEnd), direction);
}

// Signature HTML made safe for the page. Without the page's sanitiser it is shown as text.
export function safeSignatureHtml(app, html) {
  if (typeof app.sanitizeHtml === 'function') return app.sanitizeHtml(html);
  return textToHtml(html);
}

export const methods = {
  async loadSignatureToCompose() {
    const field = byId('body');
    try {
      const stored = await readStoredSignature();
      this.composeSignatureText = stored;
      if (stored) this.composeSignatureText = await this.processImagesInSignature(stored);
      if (field) {
        const body = stripSignatureFromBody(field.value);
        rewriteBodyField(field, this.composeSignatureText ? body + SIGNATURE_SEPARATOR + this.composeSignatureText : body);
      }
    } catch (e) {
      // The composer keeps what it had; the stored signature is left alone.
      console.error('Nie można wczytać stopki:', e);
    }
    this.switchSignatureMode('preview');
  },

  switchSignatureMode(mode) {
    const field = byId('body');
    const preview = byId('compose-signature-preview');
    const signature = this.composeSignatureText || '';
    if (mode === 'edit') {
      this.signatureMode = 'edit';
      if (field) {
        const body = stripSignatureFromBody(field.value);
        rewriteBodyField(field, signature ? body + SIGNATURE_SEPARATOR + signature : body);
        field.classList.remove('hidden');
      }
      preview?.classList.add('hidden');
      this.bindComposeBodyInput();
    } else {
      this.signatureMode = 'preview';
      if (field) {
        const { body, signature: typed } = splitBodyAndSignature(field.value);
        if (typed.trim()) this.composeSignatureText = typed.trim();
        rewriteBodyField(field, body);
        field.classList.add('hidden');
      }
      preview?.classList.remove('hidden');
    }
    byId('signature-edit-mode-btn')?.classList.toggle('active', this.signatureMode === 'edit');
    byId('signature-preview-mode-btn')?.classList.toggle('active', this.signatureMode === 'preview');
    this.renderComposeSignaturePreview(field ? field.value : '');
  },

  // The user's own edits of the field: in "edit" mode the signature is what the field holds after
  // its separator, none once that is gone. Filling the field from code fires no input, so a body set
  // by a reply or by generation keeps the signature.
  bindComposeBodyInput() {
    if (this.composeBodyInputBound) return;
    const field = byId('body');
    if (!field) return;
    this.composeBodyInputBound = true;
    field.addEventListener('input', () => {
      if (this.signatureMode === 'edit') this.composeSignatureText = signatureTypedInField(field.value);
    });
  },

  getComposeBodyForSubmit(text) {
    return bodyWithSignature(text, signatureAsText(this.composeSignatureText));
  },

  syncComposePreview() {
    if (this.signatureMode !== 'preview') return;
    this.renderComposeSignaturePreview(byId('body')?.value ?? '');
  },

  renderComposeSignaturePreview(bodyText) {
    const preview = byId('compose-signature-preview');
    if (!preview) return;
    if (this.signatureMode !== 'preview') {
      preview.classList.add('hidden');
      return;
    }
    clear(preview);
    const bodyBlock = el('div', { class: 'compose-signature-preview-body' });
    const text = String(bodyText ?? '');
    if (!text) bodyBlock.textContent = '\u00a0';
    else {
      text.split('\n').forEach((line, i) => {
        if (i) bodyBlock.append(document.createElement('br'));
        bodyBlock.append(line);
      });
    }
    preview.append(bodyBlock);
    const signature = String(this.composeSignatureText ?? '');
    if (signature.trim()) {
      const block = el('div', { class: 'compose-signature-preview-signature' });
      // Signature markup, made safe first.
      block.innerHTML = safeSignatureHtml(this, this.normalizeComposeSignatureHtml(signature));
      preview.append(el('div', { class: 'compose-signature-preview-divider' }), block);
    }
  },

  normalizeComposeSignatureHtml(signature) {
    const text = String(signature ?? '').trim();
    if (!hasHtmlMarkup(text)) return textToHtml(text);
    const doc = new DOMParser().parseFromString(text, 'text/html');
    const markup = doc.body ? doc.body.innerHTML : '';
    return markup || text;
  },

  splitBodyAndSignature(text) {
    return splitBodyAndSignature(text);
  },

  stripSignatureFromBody(text) {
    return stripSignatureFromBody(text);
  },

  processImagesInSignature(signature) {
    return inlineSignatureImages(signature, readSignatureImage);
  },
};
