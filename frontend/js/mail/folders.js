// Server folders as the store holds them: their names (modified UTF-7, the server's hierarchy
// separator), which folder a stored mail belongs to, and which stored mailboxes stand for no folder.
// Pure: no DOM, no bridge.
import { normalizeFlag } from '../data/mail_records.js';

// IMAP's modified UTF-7 (RFC 3501 5.1.3): "&" opens a run of UTF-16 in base64 with "," for "/",
// "-" closes it, "&-" is "&". A name that is not well-formed is shown as it is.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,';

function decodeRun(run) {
  let bits = 0;
  let value = 0;
  const units = [];
  for (const ch of run) {
    const v = B64.indexOf(ch);
    if (v < 0) return null;
    value = (value << 6) | v;
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      units.push((value >> bits) & 0xffff);
    }
  }
  // Leftover bits are padding and must be zero.
  if (bits >= 6 || (value & ((1 << bits) - 1)) !== 0 || !units.length) return null;
  return String.fromCharCode(...units);
}

export function decodeModifiedUtf7(name) {
  const text = String(name ?? '');
  if (!text.includes('&')) return text;
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch !== '&') {
      out += ch;
      continue;
    }
    const end = text.indexOf('-', i + 1);
    if (end < 0) return text;
    const run = text.slice(i + 1, end);
    if (run === '') out += '&';
    else {
      const decoded = decodeRun(run);
      if (decoded === null) return text;
      out += decoded;
    }
    i = end;
  }
  return out;
}

// The hierarchy separator of one account's folders. The store keeps only names, so it is read from
// them: "/" when some name continues another name of the account with "/", else "." when one
// continues another with "." (a server such as Dovecot or Courier: "INBOX.Archive"), else "/".
export function folderSeparator(names) {
  const set = new Set(names);
  const continues = (sep) => names.some((n) => {
    const at = n.lastIndexOf(sep);
    return at > 0 && set.has(n.slice(0, at));
  });
  if (continues('/')) return '/';
  if (continues('.')) return '.';
  return '/';
}

// The decoded segments of a folder name under the given separator; empty segments are kept out.
export function folderSegments(name, separator = '/') {
  const parts = String(name ?? '').split(separator).filter((s) => s !== '');
  return (parts.length ? parts : [String(name ?? '')]).map(decodeModifiedUtf7);
}

// ---- which folder a stored mail came from ----
// A fetched mail's id is "{address}-{scope}-{uid}": the scope is the mailbox type for the account's
// main folder of that type and "{type}-{folder name}" for any other folder of the type. The main
// folder is the one named as the back end files that type, else the mailbox "{account id}-{type}",
// else the only folder of the type. The back end decides the same way (its FolderMembership).

const MAPPED = { sent: 'INBOX.Sent', spam: 'Spam', trash: 'Trash', drafts: 'INBOX.Drafts', archive: 'INBOX.Archive' };

function isMappedFolder(m) {
  const mapped = MAPPED[m.type] || 'INBOX';
  return mapped === 'INBOX' ? String(m.name ?? '').toLowerCase() === 'inbox' : m.name === mapped;
}

function mainFolder(folders) {
  return folders.find(isMappedFolder) || folders.find((m) => m.id === `${m.accountId}-${m.type}`) ||
    (folders.length === 1 ? folders[0] : null);
}

const DIGITS = /^\d+$/;

// An index over the configured mailboxes; `ownerOf(mail)` gives the mailbox id the mail belongs to,
// or null (a mail of no configured folder, such as one moved elsewhere).
export function folderIndex(mailboxes, accounts) {
  const emailOf = new Map((accounts || []).map((a) => [a.id, a.email]));
  const groups = new Map();
  for (const m of mailboxes || []) {
    const email = emailOf.get(m.accountId);
    if (email === undefined) continue;
    const key = `${m.type ?? ''}::${email}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(m);
  }
  const owners = new Map();
  for (const [key, folders] of groups) {
    const email = key.slice(key.indexOf('::') + 2);
    const main = mainFolder(folders);
    const scoped = folders.filter((m) => m !== main).map((m) => [`${email}-${m.type}-${m.name}-`, m.id]);
    owners.set(key, { main: main ? main.id : null, scoped, size: folders.length });
  }
  return {
    ownerOf(mail) {
      const g = owners.get(`${mail?.mailbox_type ?? ''}::${mail?.account_email ?? ''}`);
      if (!g) return null;
      const id = String(mail.id ?? '');
      for (const [prefix, boxId] of g.scoped) {
        if (id.length > prefix.length && id.startsWith(prefix) && DIGITS.test(id.slice(prefix.length))) return boxId;
      }
      return g.main;
    },
    // How many configured folders share the mailbox type and account of `mailbox`.
    foldersOfKind(type, email) {
      return owners.get(`${type ?? ''}::${email ?? ''}`)?.size || 0;
    },
  };
}


// Counters per mailbox id, each mail counted in the folder it belongs to; `kinds` holds the number of
// stored mails per mailbox type and account ("type::address"), what one list request has to cover.
export function countByFolder(mails, index) {
  const folders = new Map();
  const kinds = new Map();
  for (const m of mails || []) {
    const kind = `${m.mailbox_type ?? ''}::${m.account_email ?? ''}`;
    kinds.set(kind, (kinds.get(kind) || 0) + 1);
    const owner = index.ownerOf(m);
    if (owner === null) continue;
    let c = folders.get(owner);
    if (!c) folders.set(owner, (c = { total: 0, unread: 0 }));
    c.total += 1;
    if (normalizeFlag(m.unread)) c.unread += 1;
  }
  return { folders, kinds };
}

// The six mailboxes made with an account stand for the usual folders until the server's own folders
// are known. One whose folder the server files under another name (a Dovecot server lists
// "INBOX.Sent", never "Sent") is only a placeholder: it is left out of the tree when a server folder
// of its account and type is stored, no stored mail belongs to it, and the server, when it listed its
// folders in this session, did not list its name.
const DEFAULT_NAMES = { inbox: 'Inbox', sent: 'Sent', drafts: 'Drafts', trash: 'Trash', archive: 'Archive', spam: 'Spam' };

export function isPlaceholderMailbox(mailbox, mailboxes, counts, listedNames) {
  if (mailbox.id !== `${mailbox.accountId}-${mailbox.type}` || mailbox.name !== DEFAULT_NAMES[mailbox.type]) return false;
  if (!mailboxes.some((m) => m !== mailbox && m.accountId === mailbox.accountId && m.type === mailbox.type)) return false;
  if ((counts.folders.get(mailbox.id)?.total || 0) > 0) return false;
  const listed = listedNames?.get(mailbox.accountId);
  return !(listed && listed.includes(mailbox.name));
}
