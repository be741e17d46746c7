// The page's one notification: bottom right, at most one at a time. Title and message go in as text.
import { el, glyph } from './dom.js';
import { isReportedPart, isVerbatimPart, messageParts } from './messages.js';

// Phrases as text, data in elements that the English rewriting leaves alone.
export function messageNodes(message) {
  return messageParts(message).map((p) => (isVerbatimPart(p) || isReportedPart(p) ? el('span', { verbatim: true, text: p.text }) : String(p)));
}

const ICONS = { success: '✅', error: '❌' };

export function showNotificationElement(doc, kind, title, message, duration = 5000) {
  for (const old of doc.querySelectorAll('.notification')) old.remove();
  const close = el('button', { class: 'notification-close', attrs: { type: 'button' }, title: 'Zamknij' }, [glyph('×')]);
  const note = el('div', { class: `notification ${kind}`, attrs: { role: kind === 'error' ? 'alert' : 'status' } }, [
    el('div', { class: 'notification-header' }, [
      el('span', { class: 'notification-icon', text: ICONS[kind] || 'ℹ️' }),
      el('span', { class: 'notification-title' }, messageNodes(title)),
      close,
    ]),
    el('div', { class: 'notification-message' }, messageNodes(message)),
  ]);
  close.addEventListener('click', () => note.remove());
  doc.body.append(note);
  setTimeout(() => note.classList.add('show'), 100);
  if (duration > 0) {
    setTimeout(() => {
      note.classList.remove('show');
      setTimeout(() => note.remove(), 300);
    }, duration);
  }
  return note;
}
