// The composer's rules: address checks, attachment entries and records, the recipient entry under the
// caret and the contact put in its place, contact matching, the account a mail goes out from, and the
// fields of a reply or a forward. Pure: no DOM and no bridge here.

export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The entries of an address field (separated by "," or ";") that are not addresses.
export function getInvalidEmailTokens(text) {
  return String(text ?? '')
    .split(/[,;]/)
    .map((t) => t.trim())
    .filter((t) => t && !EMAIL_PATTERN.test(t));
}

// At most `max` characters: a longer name keeps its first max - 1 and "…".
export function truncateAttachmentName(name, max = 64) {
  const n = String(name ?? '');
  return n.length > max ? `${n.slice(0, max - 1)}…` : n;
}

export function isListedAttachment(entries, file) {
  return entries.some((a) => a.name === file.name && a.size === file.size);
}

export function attachmentEntry(file) {
  return { name: file.name, size: file.size, type: file.type || '', file };
}

// The Base64 text of a data URL: everything after its first comma.
export function base64OfDataUrl(url) {
  const s = String(url ?? '');
  const i = s.indexOf(',');
  return i < 0 ? '' : s.slice(i + 1);
}

export function attachmentData(entry, content) {
  return { filename: entry.name, content_type: entry.type || 'application/octet-stream', content };
}

const SEPARATORS = /[,;]/;

// The recipient entry the caret is in: from after the last separator before the caret to the next
// separator (or the end). `typed` is what stands between its start and the caret, trimmed.
export function recipientEntryAt(value, caret) {
  const v = String(value ?? '');
  const c = Math.max(0, Math.min(Number.isInteger(caret) ? caret : v.length, v.length));
  let start = c;
  while (start > 0 && !SEPARATORS.test(v[start - 1])) start -= 1;
  let end = c;
  while (end < v.length && !SEPARATORS.test(v[end])) end += 1;
  return { start, end, typed: v.slice(start, c).trim() };
}

// The field with the entry under the caret replaced by `address`; the other recipients stay.
// The caret goes right after the address.
export function insertRecipient(value, caret, address) {
  const v = String(value ?? '');
  const { start, end } = recipientEntryAt(v, caret);
  const before = v.slice(0, start);
  const lead = before ? `${before.replace(/\s+$/, '')} ` : '';
  const after = v.slice(end);
  return { value: lead + address + after, caret: lead.length + address.length };
}

// Contacts whose name, address or phone contains the query, ignoring case, in list order.
export function matchContacts(contacts, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q || !Array.isArray(contacts)) return [];
  const has = (v) => typeof v === 'string' && v.toLowerCase().includes(q);
  return contacts.filter((c) => c && (has(c.name) || has(c.email) || has(c.phone)));
}

export const NO_ACCOUNTS = 'Brak skonfigurowanych kont pocztowych';

export function missingMailAccountText(email) {
  return `Nie znaleziono konta dla tego maila (${email ?? ''})`;
}

// The account a stored mail belongs to, for an action on it: its own account or none, never another.
export function mailAccount(accounts, mail) {
  const list = Array.isArray(accounts) ? accounts : [];
  if (!list.length) return { error: NO_ACCOUNTS };
  const account = list.find((a) => a.email === mail?.account_email);
  return account ? { account } : { error: missingMailAccountText(mail?.account_email) };
}

// The account a mail goes out from: that of the mail being answered, else that of the open mailbox,
// else the only one. With several accounts and no mailbox open nothing is guessed for a mail that is
// sent: the answer names the accounts and asks for one of their mailboxes to be opened. A draft keeps
// to the first account there. `{account}` or `{error}`.
export function chooseAccount({ accounts, answeredAccountEmail = null, openMailbox = null, forDraft = false }) {
  const list = Array.isArray(accounts) ? accounts : [];
  if (answeredAccountEmail) {
    const account = list.find((a) => a.email === answeredAccountEmail);
    return account ? { account } : { error: missingMailAccountText(answeredAccountEmail) };
  }
  if (!list.length) return { error: NO_ACCOUNTS };
  if (openMailbox) {
    const account = list.find((a) => a.id === openMailbox.accountId);
    if (account) return { account };
    return forDraft ? { account: list[0] } : { error: 'Konto nie znalezione' };
  }
  if (list.length === 1 || forDraft) return { account: list[0] };
  return {
    error: `Masz kilka kont (${list.map((a) => a.email).join(', ')}). `
      + 'Otwórz skrzynkę konta, z którego chcesz wysłać maila.',
  };
}

// The bare address of a sender written as a name and the address in angle brackets.
export function addressOf(sender) {
  const s = String(sender ?? '').trim();
  const m = /<([^<>\s]+@[^<>\s]+)>\s*$/.exec(s);
  return m ? m[1] : s;
}

// A header value of the answered mail as one line, for the fields and the quoted header block: a control
// character (a line break would start a line of a header of its own) reads as U+FFFD, as the back end
// shows it; a tab stays.
const CONTROL_CHARACTERS = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f]/g;
function headerLine(value) {
  return String(value ?? '').replace(CONTROL_CHARACTERS, '\ufffd');
}

// The quoted header gives the answered mail's date the Polish way, whatever the page's language.
export const polishDateTime = (d) => d.toLocaleString('pl-PL');

// `formatDate(mail)`: the answered mail's date as the quoted header writes it.
export function replyFields(mail, formatDate) {
  const subject = headerLine(mail?.subject);
  return {
    to: headerLine(addressOf(mail?.from_email)),
    subject: /^re:/i.test(subject) ? subject : `Re: ${subject}`,
    body: ['', '', '--- Oryginalna wiadomość ---', `Od: ${headerLine(mail?.from_email)}`, `Data: ${formatDate(mail)}`,
      `Temat: ${subject}`, '', String(mail?.preview ?? '')].join('\n'),
  };
}

// `text`: the forwarded mail's readable text (its preview line is only the subject).
export function forwardFields(mail, recipient, text, formatDate) {
  const subject = headerLine(mail?.subject);
  const quoted = String(text ?? '').trim();
  return {
    to: recipient,
    subject: /^(fwd|fw):/i.test(subject) ? subject : `Fwd: ${subject}`,
    body: ['', '', '---------- Forwarded message ----------', `From: ${headerLine(mail?.from_email)}`,
      `Date: ${formatDate(mail)}`, `Subject: ${subject}`, `To: ${headerLine(mail?.to_email ?? mail?.to)}`, '',
      quoted].join('\n'),
  };
}
