// The credential detector as methods of the page, and the one place that stores the sensitivity flag.
import { hostApi, invoke } from '../core/bridge.js';
import * as detector from './credential_detector.js';
import { normalizeFlag } from '../data/mail_records.js';

const flagged = (mail) => Boolean(mail) && normalizeFlag(mail.ai_sensitive);

// The detector's verdicts on the last texts it read: the open mail is checked on every drawing of the
// preview and its whole source is long. The verdict depends on the texts alone.
const VERDICTS_KEPT = 64;
const verdicts = new Map();
function detect(mail) {
  if (!mail) return detector.detectSensitiveCredentials(mail);
  const key = `${detector.getMailTextForSensitivityCheck(mail)}\u0000${mail.subject ?? ''}`;
  let verdict = verdicts.get(key);
  if (!verdict) {
    verdict = detector.detectSensitiveCredentials(mail);
    if (verdicts.size >= VERDICTS_KEPT) verdicts.delete(verdicts.keys().next().value);
    verdicts.set(key, verdict);
  }
  return { blocked: verdict.blocked, reasons: [...verdict.reasons] };
}

export const methods = {
  getMailTextForSensitivityCheck(mail) {
    return detector.getMailTextForSensitivityCheck(mail);
  },

  buildSensitivityScanText(text) {
    return detector.buildSensitivityScanText(text);
  },

  decodeQuotedPrintableForSensitivity(text) {
    return detector.decodeQuotedPrintableForSensitivity(text);
  },

  detectSensitiveCredentials(mail) {
    return detect(mail);
  },

  isAIAccessBlockedForMail(mail) {
    if (!mail) return false;
    return flagged(mail) || detect(mail).blocked;
  },

  // The same once the mail's text has been read: the list gives a mail without its text (the open
  // preview may still be fetching it), and a code may stand in the body alone. A block found so is stored.
  async isAIAccessBlockedWithText(mail) {
    if (!mail) return false;
    if (this.isAIAccessBlockedForMail(mail)) return true;
    if (mail.content) return false;
    return this.flagMailIfSensitive({ ...mail, content: await this.storedMailContent(mail) });
  },

  isPasswordSensitiveMail(mail) {
    return this.isAIAccessBlockedForMail(mail);
  },

  getAIBlockedMailMessage(mail) {
    return detector.getAIBlockedMailMessage(mail, this.translationManager?.getCurrentLanguage());
  },

  // Sets the flag on every copy the page holds and stores it. The page only ever sets it.
  async persistMailSensitiveFlag(mail, value = true) {
    if (!mail || !mail.id || !hostApi()) return;
    if (value === true && flagged(mail)) return;
    const flag = Boolean(value);
    mail.ai_sensitive = flag;
    for (const list of [this.mails, this.mailAgent?.savedMails]) {
      const entry = Array.isArray(list) ? list.find((m) => m.id === mail.id) : null;
      if (entry) entry.ai_sensitive = flag;
    }
    if (this.currentMail && this.currentMail.id === mail.id) this.currentMail.ai_sensitive = flag;
    if (flag) document.querySelector(`.mail-item[data-mail-id="${CSS.escape(mail.id)}"]`)?.classList.add('password-sensitive');
    try {
      await invoke('set_mail_ai_sensitive_in_db', { mailId: mail.id, aiSensitive: flag });
    } catch (e) {
      console.error('Błąd zapisu ai_sensitive do DB:', e);
    }
  },

  // Runs the detector on a mail and stores the flag the first time it blocks (opening, body filling).
  flagMailIfSensitive(mail) {
    if (!mail || flagged(mail)) return false;
    if (!detect(mail).blocked) return false;
    this.persistMailSensitiveFlag(mail, true);
    return true;
  },
};
