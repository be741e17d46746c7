// Messages made of the page's own phrases and of data. A phrase may be rewritten for English; data
// (a mail subject, an address, a user id, a model's answer) is wrapped with `verbatim` and never is.
//
//   app.showNotification('info', 'Przełączanie', ['Przełączanie na bazę: ', verbatim(userId), '...'])

const VERBATIM = Symbol('verbatim');

export function verbatim(value) {
  return { [VERBATIM]: true, text: value === undefined || value === null ? '' : String(value) };
}

export function isVerbatimPart(part) {
  return Boolean(part && typeof part === 'object' && part[VERBATIM]);
}

// The parts of a message as a list: a text is one phrase; a list is phrases and data in order.
export function messageParts(message) {
  if (message === undefined || message === null) return [];
  return Array.isArray(message) ? message : [message];
}

// Applies `rewrite` to the phrases only.
export function rewriteMessage(message, rewrite) {
  return messageParts(message).map((p) => (isVerbatimPart(p) ? p : rewrite(String(p))));
}

// The plain text of a message, data included (for logs and native dialogs).
export function messageText(message) {
  return messageParts(message).map((p) => (isVerbatimPart(p) ? p.text : String(p))).join('');
}
