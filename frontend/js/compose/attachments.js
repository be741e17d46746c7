// The composer's attachments: the chosen files in the order added, their list, and their bytes read as
// Base64 for sending.
import { byId, clear, el } from '../core/dom.js';
import { attachmentData, attachmentEntry, base64OfDataUrl, isListedAttachment, truncateAttachmentName } from './compose_rules.js';

export const actions = ['removeAttachment'];

const CLIP = ['M21 12l-8.5 8.5a5 5 0 0 1-7-7L14 5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4L15.5 8'];

function clipIcon() {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon attachment-clip');
  svg.setAttribute('aria-hidden', 'true');
  const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', CLIP[0]);
  svg.append(p);
  return svg;
}

// A file read whole, as the data URL the reader makes; rejects when it cannot be read.
function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => reject(reader.error || new Error('read failed'));
    reader.onabort = () => reject(new Error('read aborted'));
    reader.readAsDataURL(file);
  });
}

export const methods = {
  handleAttachmentSelect(files) {
    if (!Array.isArray(this.attachments)) this.attachments = [];
    for (const file of Array.from(files || [])) {
      if (!isListedAttachment(this.attachments, file)) this.attachments.push(attachmentEntry(file));
    }
    this.renderAttachmentsList();
    // The same file can be chosen again once it has been removed.
    const input = byId('attachment-input');
    if (input) input.value = '';
  },

  removeAttachment(index) {
    const i = Number(index);
    if (!Array.isArray(this.attachments) || !Number.isInteger(i) || i < 0 || i >= this.attachments.length) return;
    this.attachments.splice(i, 1);
    this.renderAttachmentsList();
  },

  renderAttachmentsList() {
    const list = byId('attachments-list');
    if (!list) return;
    clear(list);
    const entries = Array.isArray(this.attachments) ? this.attachments : [];
    entries.forEach((entry, i) => {
      // The file's name is data; the remove button's name is the page's own, in the chosen language.
      list.append(el('div', { class: 'attachment-item' }, [
        clipIcon(),
        el('span', { class: 'attachment-name', title: entry.name, verbatim: true, text: this.truncateAttachmentName(entry.name) }),
        el('span', { class: 'attachment-size', verbatim: true, text: this.formatFileSize(entry.size) }),
        el('button', {
          class: 'attachment-remove',
          attrs: { type: 'button', 'aria-label': 'Usuń załącznik' },
          title: 'Usuń załącznik',
          dataset: { action: 'removeAttachment', arg: i },
          text: '×',
        }),
      ]));
    });
  },

  truncateAttachmentName(name) {
    return truncateAttachmentName(name, 64);
  },

  // The mail view's formatter of the same name replaces this one where both are present.
  formatFileSize(bytes) {
    const n = Number(bytes) || 0;
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
    return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  },

  async fileToBase64(file) {
    return base64OfDataUrl(await readAsDataUrl(file));
  },

  // The list's records in order, one file after another; `{records}` or `{failed: entry}`.
  async prepareAttachmentsForSending() {
    const records = [];
    for (const entry of Array.isArray(this.attachments) ? this.attachments : []) {
      try {
        records.push(attachmentData(entry, await this.fileToBase64(entry.file)));
      } catch (e) {
        console.error('Nie udało się odczytać załącznika:', e);
        return { failed: entry };
      }
    }
    return { records };
  },
};
