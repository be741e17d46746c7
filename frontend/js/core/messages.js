// Messages made of the page's own phrases and of data. A phrase may be rewritten for English; data
// (a mail subject, an address, a user id, a model's answer) is wrapped with `verbatim` and never is.
// A text that the back end (or a failure) reports is wrapped with `reported`: in English its fixed
// phrases are rewritten as whole phrases and the data inside them stays as it is.
//
//   app.showNotification('info', 'Przełączanie', ['Przełączanie na bazę: ', verbatim(userId), '...'])
//   app.showNotification('error', 'Błąd', ['Nie udało się zapisać: ', reported(errorText(e))])

const VERBATIM = Symbol('verbatim');
const REPORTED = Symbol('reported');

const asText = (value) => (value === undefined || value === null ? '' : String(value));

export function verbatim(value) {
  return { [VERBATIM]: true, text: asText(value) };
}

export function reported(value) {
  return { [REPORTED]: true, text: asText(value) };
}

export function isVerbatimPart(part) {
  return Boolean(part && typeof part === 'object' && part[VERBATIM]);
}

export function isReportedPart(part) {
  return Boolean(part && typeof part === 'object' && part[REPORTED]);
}

// The parts of a message as a list: a text is one phrase; a list is phrases and data in order.
export function messageParts(message) {
  if (message === undefined || message === null) return [];
  return Array.isArray(message) ? message : [message];
}

// Applies `rewrite` to the phrases only. A reported text becomes the parts `report` gives for it
// (phrases already rewritten and data), or stays data without `report`.
export function rewriteMessage(message, rewrite, report = null) {
  return messageParts(message).flatMap((p) => {
    if (isReportedPart(p)) return report ? report(p.text) : [verbatim(p.text)];
    return isVerbatimPart(p) ? [p] : [rewrite(String(p))];
  });
}

// The plain text of a message, data included (for logs and native dialogs).
export function messageText(message) {
  return messageParts(message).map((p) => (isVerbatimPart(p) || isReportedPart(p) ? p.text : String(p))).join('');
}
