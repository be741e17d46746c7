// The two progress panels at the bottom left: the two-way synchronisation and the AI classification.
import { byId, el } from './dom.js';

function percent(current, total) {
  const t = Number(total) > 0 ? Number(total) : 1;
  return Math.min(100, Math.round((Number(current) / t) * 100)) || 0;
}

const finite = (n) => (Number.isFinite(Number(n)) && n !== null && n !== '' ? Number(n) : 0);

export const methods = {
  showPerfectSyncProgress(total) {
    byId('perfect-sync-progress')?.classList.remove('hidden');
    // The placeholder stands where a folder's name will: it is rewritten here, as the name is not.
    this.updatePerfectSyncProgress(0, total, this.translateUiMessageForEnglish('Przygotowanie...'), 'Doskonała synchronizacja');
  },

  updatePerfectSyncProgress(current, total, mailboxName, phase) {
    if (!byId('perfect-sync-progress')) return;
    const p = percent(current, total);
    byId('perfect-sync-title').textContent = this.translateUiMessageForEnglish(phase || 'Doskonała synchronizacja');
    byId('perfect-sync-count').textContent = `${current}/${total}`;
    byId('perfect-sync-fill').style.width = `${p}%`;
    byId('perfect-sync-bar').setAttribute('aria-valuenow', String(p));
    // The folder's name is data: it sits in its own element, out of the English rewriting's reach.
    byId('perfect-sync-mailbox').replaceChildren(...(mailboxName
      ? [this.translateUiMessageForEnglish('Skrzynka: '), el('span', { verbatim: true, text: mailboxName })]
      : []));
  },

  hidePerfectSyncProgress() {
    byId('perfect-sync-progress')?.classList.add('hidden');
  },

  setPerfectSyncButtonsDisabled(disabled) {
    for (const id of ['refresh-btn', 'perfect-sync-btn']) {
      const b = byId(id);
      if (b) b.disabled = Boolean(disabled);
    }
  },

  showAIClassifyProgress(total) {
    byId('ai-classify-progress')?.classList.remove('hidden');
    this.updateAIClassifyProgress(0, total, 'AI klasyfikacja', 0, 0);
  },

  updateAIClassifyProgress(current, total, phase, classified, errors) {
    if (!byId('ai-classify-progress')) return;
    const p = percent(current, total);
    byId('ai-classify-title').textContent = this.translateUiMessageForEnglish(phase || 'AI klasyfikacja');
    byId('ai-classify-count').textContent = `${current}/${total}`;
    byId('ai-classify-fill').style.width = `${p}%`;
    byId('ai-classify-bar').setAttribute('aria-valuenow', String(p));
    byId('ai-classify-detail').textContent = this.translateUiMessageForEnglish(
      `Zapisane: ${finite(classified)}, Błędy: ${finite(errors)}`);
  },

  hideAIClassifyProgress() {
    byId('ai-classify-progress')?.classList.add('hidden');
  },
};
