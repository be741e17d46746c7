// The encrypted files panel: files kept inside the current user database, uploaded, listed and
// searched, saved to the downloads folder, deleted after the user agrees, and handed to the composer
// as attachments of a new mail.
import { attachmentEntry, isListedAttachment } from '../compose/compose_rules.js';
import { byId, clear, el } from '../core/dom.js';
import { bindControl } from '../core/controls.js';
import { NO_BRIDGE, errorText, hostApi, invoke } from '../core/bridge.js';
import { reported, verbatim } from '../core/messages.js';
import { hideOtherSidePanels } from '../tasks/side_panels.js';
import {
  DEFAULT_FILE_NAME, DEFAULT_MIME_TYPE, arrayBufferToBase64, base64ToUint8Array, filterEncryptedFiles,
  formatEncryptedFileDate, formatEncryptedFileSize, normalizeFilesQuery,
} from './file_logic.js';

const DELETE_QUESTION = 'Czy na pewno usunąć plik z zaszyfrowanego kontenera?';

// The panel's own state, made on first use: the search text and the ticked ids in ticking order.
function selection(app) {
  if (!(app.selectedEncryptedFileIds instanceof Set)) app.selectedEncryptedFileIds = new Set();
  return app.selectedEncryptedFileIds;
}

// A line in place of the list: the page's phrase, and what the back end reported (its data as it is).
function listLine(app, text, data = null) {
  return app.showLastingMessage(el('div', { class: 'taskboard-empty-inline' }), data === null ? text : [text, reported(data)]);
}

export const methods = {
  setupEncryptedFilesEvents() {
    if (this.encryptedFilesEventsReady) return;
    this.encryptedFilesEventsReady = true;
    if (typeof this.encryptedFilesSearchQuery !== 'string') this.encryptedFilesSearchQuery = '';
    selection(this);
    const on = bindControl;
    on('files-btn', 'click', () => this.showEncryptedFilesPanel());
    on('close-files-panel', 'click', () => this.hideEncryptedFilesPanel());
    on('upload-encrypted-file-btn', 'click', () => byId('encrypted-file-input')?.click());
    on('encrypted-file-input', 'change', () => this.handleEncryptedFilesSelected());
    on('send-encrypted-files-btn', 'click', () => this.sendSelectedEncryptedFilesToCompose());
    on('encrypted-files-search', 'input', (e) => {
      this.encryptedFilesSearchQuery = normalizeFilesQuery(e.target.value);
      this.renderEncryptedFilesList();
    });
    on('encrypted-files-list', 'change', (e) => {
      const box = e.target instanceof Element ? e.target.closest('[data-encrypted-select-id]') : null;
      if (!box) return;
      const id = box.dataset.encryptedSelectId;
      if (box.checked) selection(this).add(id);
      else selection(this).delete(id);
    });
    on('encrypted-files-list', 'click', (e) => {
      const target = e.target instanceof Element ? e.target : null;
      const download = target?.closest('[data-encrypted-download-id]');
      if (download) return this.downloadEncryptedFile(download.dataset.encryptedDownloadId);
      const remove = target?.closest('[data-encrypted-delete-id]');
      if (remove) return this.deleteEncryptedFile(remove.dataset.encryptedDeleteId);
      return undefined;
    });
  },

  async showEncryptedFilesPanel() {
    hideOtherSidePanels(this, 'files');
    byId('files-panel')?.classList.remove('hidden');
    byId('files-btn')?.classList.add('active');
    await this.loadEncryptedFilesFromDb();
  },

  hideEncryptedFilesPanel() {
    byId('files-panel')?.classList.add('hidden');
    byId('files-btn')?.classList.remove('active');
  },

  async loadEncryptedFilesFromDb() {
    const list = byId('encrypted-files-list');
    if (!hostApi()) {
      if (list) clear(list).append(listLine(this, 'Błąd ładowania plików: ', NO_BRIDGE));
      return;
    }
    try {
      const files = await invoke('get_encrypted_files_from_db');
      this.encryptedFiles = Array.isArray(files) ? files : [];
      const ids = new Set(this.encryptedFiles.map((f) => f?.id));
      const selected = selection(this);
      for (const id of [...selected]) if (!ids.has(id)) selected.delete(id);
      this.renderEncryptedFilesList();
    } catch (e) {
      if (list) clear(list).append(listLine(this, 'Błąd ładowania plików: ', errorText(e)));
    }
  },

  renderEncryptedFilesList() {
    const list = byId('encrypted-files-list');
    if (!list) return;
    const files = filterEncryptedFiles(Array.isArray(this.encryptedFiles) ? this.encryptedFiles : [], this.encryptedFilesSearchQuery);
    if (!files.length) {
      clear(list).append(listLine(this, 'Brak plików w zaszyfrowanym kontenerze.'));
      return;
    }
    const selected = selection(this);
    clear(list).append(...files.map((file, index) => {
      const id = String(file.id ?? '');
      // The check box is named by the file's name beside it.
      const nameId = `encrypted-file-name-${index}`;
      const box = el('input', { class: 'encrypted-file-checkbox', attrs: { type: 'checkbox', 'aria-labelledby': nameId }, dataset: { encryptedSelectId: id } });
      box.checked = selected.has(id);
      const meta = [file.mime_type || DEFAULT_MIME_TYPE, this.formatEncryptedFileSize(file.size), formatEncryptedFileDate(file.created_at)].join(' • ');
      return el('div', { class: 'encrypted-file-item', dataset: { fileId: id } }, [
        box,
        el('div', { class: 'encrypted-file-info' }, [
          el('div', { class: 'encrypted-file-name', attrs: { id: nameId }, verbatim: true, text: String(file.file_name ?? ''), title: String(file.file_name ?? '') }),
          el('div', { class: 'encrypted-file-meta', verbatim: true, text: meta }),
        ]),
        el('div', { class: 'encrypted-file-actions' }, [
          el('button', { class: 'btn btn-small encrypted-file-download-btn', attrs: { type: 'button' }, dataset: { encryptedDownloadId: id }, text: 'Pobierz' }),
          el('button', { class: 'btn btn-small encrypted-file-delete-btn', attrs: { type: 'button' }, dataset: { encryptedDeleteId: id }, text: 'Usuń' }),
        ]),
      ]);
    }));
  },

  formatEncryptedFileSize(size) {
    return formatEncryptedFileSize(size);
  },

  arrayBufferToBase64(buffer) {
    return arrayBufferToBase64(buffer);
  },

  base64ToUint8Array(text) {
    return base64ToUint8Array(text);
  },

  // One file after another, each awaited; a failure stops the run and keeps the files stored before it.
  async handleEncryptedFilesSelected(chosen) {
    const input = byId('encrypted-file-input');
    const files = [...(chosen || input?.files || [])];
    let stored = 0;
    try {
      if (!files.length) return;
      for (const file of files) {
        const contentBase64 = this.arrayBufferToBase64(await file.arrayBuffer());
        await invoke('save_encrypted_file_to_db', { fileName: file.name, mimeType: file.type || DEFAULT_MIME_TYPE, contentBase64 });
        stored += 1;
      }
      this.showNotification('success', 'Pliki zapisane', 'Pliki zostały zapisane w zaszyfrowanym kontenerze.');
      await this.loadEncryptedFilesFromDb();
    } catch (e) {
      this.showNotification('error', 'Błąd zapisu', ['Nie udało się zapisać plików: ', reported(errorText(e))]);
      if (stored) await this.loadEncryptedFilesFromDb();
    } finally {
      // The same file chosen again fires anew.
      if (input) input.value = '';
    }
  },

  async downloadEncryptedFile(id) {
    try {
      const path = await invoke('download_encrypted_file_to_disk', { fileId: id });
      this.showNotification('success', 'Plik pobrany', ['Plik zapisano: ', verbatim(String(path ?? ''))]);
    } catch (e) {
      this.showNotification('error', 'Błąd pobierania', ['Nie udało się pobrać pliku: ', reported(errorText(e))]);
    }
  },

  async deleteEncryptedFile(id) {
    if (!(await this.confirmDialog(DELETE_QUESTION))) return;
    try {
      await invoke('delete_encrypted_file_from_db', { fileId: id });
      selection(this).delete(id);
      await this.loadEncryptedFilesFromDb();
      this.showNotification('success', 'Plik usunięty', 'Plik został usunięty z kontenera.');
    } catch (e) {
      this.showNotification('error', 'Błąd usuwania', ['Nie udało się usunąć pliku: ', reported(errorText(e))]);
    }
  },

  // The composer's list gets each ticked file once, in ticking order; what it held before stays.
  async sendSelectedEncryptedFilesToCompose() {
    const ids = [...selection(this)];
    if (!ids.length) {
      this.showNotification('info', 'Brak wyboru', 'Zaznacz co najmniej jeden plik.');
      return;
    }
    const redraw = () => this.renderAttachmentsList();
    try {
      await this.showComposeArea();
      if (!Array.isArray(this.attachments)) this.attachments = [];
      for (const id of ids) {
        const reply = await invoke('get_encrypted_file_content_from_db', { fileId: id });
        if (!reply || !reply.record) continue;
        const name = reply.record.file_name || DEFAULT_FILE_NAME;
        const file = new File([this.base64ToUint8Array(reply.content_base64)], name, { type: reply.record.mime_type || DEFAULT_MIME_TYPE });
        if (!isListedAttachment(this.attachments, file)) this.attachments.push(attachmentEntry(file));
      }
      redraw();
      this.showNotification('success', 'Załączniki dodane', 'Zaznaczone pliki dodano do nowej wiadomości.');
    } catch (e) {
      redraw();
      this.showNotification('error', 'Błąd', ['Nie udało się dodać plików do maila: ', reported(errorText(e))]);
    }
  },
};
