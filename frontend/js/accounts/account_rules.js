// The rules of the account form. Pure: no DOM, no bridge. A new account's database name is the store's
// to give (get_user_id_for_email).

// Implicit TLS on 465; STARTTLS, which the back end requires, on every other port.
export function smtpSslForPort(port) {
  return Number(port) === 465;
}

export function parsePort(text) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  return Number.isFinite(n) ? n : null;
}

// The record sent to the store. `form` holds the form's texts; `now` the time of the save.
export function accountRecordFromForm(form, now = new Date()) {
  const id = String(form.id ?? '').trim() ? form.id : `account-${now.getTime()}`;
  const method = form.auth_method || 'password';
  const stamp = now.toISOString();
  const smtpPort = parsePort(form.smtp_port);
  return {
    id,
    email: form.email,
    password: method === 'oauth' ? '' : form.password ?? '',
    auth_method: method,
    server: form.server,
    port: parsePort(form.port),
    ssl: form.ssl === 'true',
    smtp_server: String(form.smtp_server ?? '').trim() ? form.smtp_server : null,
    smtp_port: smtpPort,
    // Sending follows the port: a saved account sends exactly as its SMTP test did.
    smtp_ssl: smtpPort === null ? true : smtpSslForPort(smtpPort),
    enabled: true,
    created_at: stamp,
    updated_at: stamp,
  };
}

export const DEFAULT_MAILBOXES = [
  ['inbox', 'Inbox'], ['sent', 'Sent'], ['drafts', 'Drafts'], ['trash', 'Trash'], ['archive', 'Archive'], ['spam', 'Spam'],
];

export function defaultMailboxRecords(accountId, now = new Date()) {
  const stamp = now.toISOString();
  return DEFAULT_MAILBOXES.map(([type, name]) => ({
    id: `${accountId}-${type}`,
    name,
    mailbox_type: type,
    account_id: accountId,
    enabled: true,
    created_at: stamp,
    updated_at: stamp,
  }));
}

// The arguments of the IMAP test, or null when a required field is missing.
export function imapTestArgs(form) {
  const port = parsePort(form.port);
  if (!form.email || !form.password || !form.server || !port) return null;
  return { email: form.email, password: form.password, server: form.server, port, ssl: form.ssl === 'true' };
}

// The arguments of the SMTP test, or the reason it cannot run.
export function smtpTestArgs(form) {
  if (!form.email || !form.password) return { missing: 'credentials' };
  const port = parsePort(form.smtp_port);
  if (!form.smtp_server || !port) return { missing: 'server' };
  return { args: { email: form.email, password: form.password, server: form.smtp_server, port, ssl: smtpSslForPort(port) } };
}

// In Polish, as the page's messages are; the confirmation shows it in English while English is chosen.
export function deleteDatabaseQuestion(userId) {
  return [
    `Czy na pewno chcesz usunąć bazę danych "${userId}"?`,
    '',
    'UWAGA: Ta operacja jest nieodwracalna i usunie:',
    '- Wszystkie konta w tej bazie danych',
    '- Wszystkie maile',
    '- Wszystkie kontakty',
    '- Wszystkich agentów',
    '- Wszystkie dane związane z tą bazą danych',
    '',
    'Kliknij "OK", aby kontynuować, lub "Anuluj", aby przerwać.',
  ].join('\n');
}
