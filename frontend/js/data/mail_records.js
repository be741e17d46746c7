// Pure helpers over the store's records as the page holds them. No DOM and no bridge here.
import { parseStoreTime } from './store_time.js';

// The store's booleans arrive as true/false; older rows may carry 1 or "1"/"true".
export function normalizeFlag(value) {
  return value === true || value === 1 || value === '1' || value === 'true';
}

export function normalizeMail(mail) {
  return { ...mail, unread: normalizeFlag(mail?.unread), ai_sensitive: normalizeFlag(mail?.ai_sensitive) };
}

// Milliseconds since 1970 of the first of `date`, `updated_at`, `created_at` that parses; else 0.
export function getMailTimestamp(mail) {
  for (const key of ['date', 'updated_at', 'created_at']) {
    const v = mail?.[key];
    if (typeof v !== 'string') continue;
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  return 0;
}

// The time a mail is shown with, in milliseconds since 1970: its Date header as the page's date parser
// reads it; a header that does not parse gives way to the store's sortable time, which every row of a
// mailbox's list carries in front of the tab of its `sort_key`. NaN when neither tells a time.
export function mailShownTime(mail) {
  const date = mail?.date;
  const t = typeof date === 'string' && date ? Date.parse(date) : NaN;
  if (Number.isFinite(t)) return t;
  const key = mail?.sort_key;
  if (typeof key !== 'string' || !key.includes('\t')) return NaN;
  return parseStoreTime(key.slice(0, key.indexOf('\t'))).getTime();
}

// A mail's date as `format` writes a Date; a mail whose time is not known shows its Date header as it
// came, or `none` without one. Never the date parser's "Invalid Date".
export function formatMailDate(mail, format, none = '') {
  const t = mailShownTime(mail);
  if (Number.isFinite(t)) return format(new Date(t));
  const date = mail?.date;
  return date === undefined || date === null || date === '' ? none : String(date);
}

// The store's mailbox counters (get_mail_counters_from_db) as the tree counts with them: per mailbox id
// its total and unread mails, per "type::address" the number of stored mails one list request covers.
export function mailCountsFrom(reply) {
  const folders = new Map();
  const kinds = new Map();
  const number = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  for (const f of Array.isArray(reply?.folders) ? reply.folders : []) {
    folders.set(String(f.mailbox_id), { total: number(f.total), unread: number(f.unread) });
  }
  for (const k of Array.isArray(reply?.kinds) ? reply.kinds : []) {
    const key = `${k.mailbox_type ?? ''}::${k.account_email ?? ''}`;
    kinds.set(key, (kinds.get(key) || 0) + number(k.total));
  }
  return { folders, kinds };
}

// The record stored for a mail fetched from the server that the store does not hold: no verdict and no
// sensitivity flag yet, the read state the server gave.
export function storedRecordForFetchedMail(fetched, mailbox, account, now = new Date()) {
  const stamp = now.toISOString();
  return {
    id: fetched.id,
    subject: fetched.subject,
    from_email: fetched.from,
    to_email: fetched.to,
    date: fetched.date,
    content: fetched.content,
    preview: fetched.preview,
    unread: normalizeFlag(fetched.unread),
    mailbox_type: mailbox.type,
    account_email: account.email,
    original_mailbox: mailbox.name,
    ai_sensitive: false,
    created_at: stamp,
    updated_at: stamp,
  };
}

// The page's configuration from the store's account and mailbox records.
export function pageConfigFrom(accountRecords, mailboxRecords) {
  const accounts = (accountRecords || []).map((a) => ({
    id: a.id,
    email: a.email,
    password: a.password,
    server: a.server,
    port: a.port,
    ssl: a.ssl,
    enabled: a.enabled,
    smtp: a.smtp_server
      ? { server: a.smtp_server, port: a.smtp_port ? a.smtp_port : 465, ssl: a.smtp_ssl }
      : null,
  }));
  const mailboxes = (mailboxRecords || []).map((m) => ({
    id: m.id,
    name: m.name,
    type: m.mailbox_type,
    accountId: m.account_id,
    enabled: m.enabled,
  }));
  return { accounts, mailboxes };
}
