// The mailbox tree and its counters, built from plain data. Pure: no DOM, no bridge.
import { countByFolder, folderIndex, folderSegments, folderSeparator, isPlaceholderMailbox } from './folders.js';
import { normalizeFlag } from '../data/mail_records.js';

const PRIORITY = [
  'inbox', 'odebrane', 'sent', 'wysłane', 'sent items', 'drafts', 'szkice', 'draft', 'trash', 'kosz',
  'deleted items', 'spam', 'junk', 'spam/junk', 'archive', 'archiwum', 'archived',
];

// The position of the first entry that occurs anywhere in the lower-cased name; 999 for none.
export function getMailboxPriority(name) {
  const lower = String(name ?? '').toLowerCase();
  const i = PRIORITY.findIndex((entry) => lower.includes(entry));
  return i < 0 ? 999 : i;
}

const byLocale = (a, b) => a.localeCompare(b);

// A mailbox's name as shown (decoded from the server's form).
const shownName = (m) => String(m.displayName ?? m.name ?? '');

export function sortMailboxes(mailboxes) {
  return mailboxes.slice().sort((a, b) =>
    getMailboxPriority(shownName(a)) - getMailboxPriority(shownName(b)) ||
    byLocale(shownName(a).toLowerCase(), shownName(b).toLowerCase()));
}

const DIGITS = /^\d+$/;

function compareNodes([keyA, a], [keyB, b]) {
  if (a.mailbox && b.mailbox) {
    const d = getMailboxPriority(shownName(a.mailbox)) - getMailboxPriority(shownName(b.mailbox));
    if (d !== 0) return d;
  }
  if (DIGITS.test(keyA) && DIGITS.test(keyB)) return Number(keyB) - Number(keyA);
  return byLocale(keyA.toLowerCase(), keyB.toLowerCase());
}

// Every level sorted, recursively; children become a Map in drawing order.
export function sortMailboxTree(level) {
  const sorted = new Map([...level.entries()].sort(compareNodes));
  for (const node of sorted.values()) node.children = sortMailboxTree(node.children);
  return sorted;
}

export function nodePath(node) {
  return node.fullPath || node.name;
}

// `expanded` maps a node path to the state the user gave it. A mailbox's `segments` (the decoded
// parts of its name under its server's separator, see pageMailboxes) place it; without them its name
// is split at "/".
export function buildMailboxTree(mailboxes, expanded = new Map()) {
  const top = new Map();
  for (const mailbox of sortMailboxes(mailboxes)) {
    const segments = Array.isArray(mailbox.segments) ? mailbox.segments : String(mailbox.name ?? '').split('/');
    if (segments.length <= 1) {
      const name = segments.length ? segments[0] : '';
      if (!top.has(name)) top.set(name, { name, fullPath: undefined, mailbox, children: new Map(), isExpanded: true });
      continue;
    }
    let level = top;
    let node = null;
    segments.forEach((segment, depth) => {
      node = level.get(segment);
      if (!node) {
        node = { name: segment, fullPath: segments.slice(0, depth + 1).join('/'), mailbox: null, children: new Map(), isExpanded: depth === 0 };
        level.set(segment, node);
      }
      level = node.children;
    });
    node.mailbox = mailbox;
  }
  const tree = sortMailboxTree(top);
  const applyStates = (level) => {
    for (const node of level.values()) {
      const path = nodePath(node);
      if (expanded.has(path)) node.isExpanded = expanded.get(path);
      applyStates(node.children);
    }
  };
  applyStates(tree);
  return tree;
}

export function findTreeNode(level, path) {
  for (const node of level.values()) {
    if (nodePath(node) === path) return node;
    const found = findTreeNode(node.children, path);
    if (found) return found;
  }
  return null;
}

export const counterKey = (type, email) => `${type ?? ''}::${email ?? ''}`;

// Total and unread mails per mailbox type and account address.
export function countMails(mails) {
  const counts = new Map();
  for (const m of mails) {
    const key = counterKey(m.mailbox_type, m.account_email);
    let c = counts.get(key);
    if (!c) counts.set(key, (c = { total: 0, unread: 0 }));
    c.total += 1;
    if (normalizeFlag(m.unread)) c.unread += 1;
  }
  return counts;
}

// The counters: given as the store counted them ({folders, kinds}, see mailCountsFrom), or counted here
// from a list of mails.
function countsOf(mailsOrCounts, mailboxes, accounts) {
  if (mailsOrCounts && !Array.isArray(mailsOrCounts) && mailsOrCounts.folders instanceof Map) return mailsOrCounts;
  return countByFolder(mailsOrCounts || [], folderIndex(mailboxes, accounts));
}

// The page's mailbox list: each configured mailbox with its account, its counters (each stored mail
// counted in the folder it came from), its decoded name and segments, and `kindTotal`, the stored
// mails of its type and account that one list request must cover. Placeholders of folders the server
// keeps under other names are left out (folders.js). `counts`: the store's counters, or the mails to
// count. `listedNames`: account id -> folder names the server listed in this session.
export function pageMailboxes(config, counts, listedNames = new Map()) {
  const accounts = config?.accounts || [];
  const all = config?.mailboxes || [];
  counts = countsOf(counts, all, accounts);
  const separators = new Map();
  for (const a of accounts) separators.set(a.id, folderSeparator(all.filter((m) => m.accountId === a.id).map((m) => String(m.name ?? ''))));
  return all
    .filter((m) => !isPlaceholderMailbox(m, all, counts, listedNames))
    .map((m) => {
      const account = accounts.find((a) => a.id === m.accountId) || null;
      const c = counts.folders.get(m.id) || { total: 0, unread: 0 };
      const segments = folderSegments(m.name, separators.get(m.accountId) || '/');
      return {
        ...m,
        unreadCount: c.unread,
        totalCount: c.total,
        account,
        displayName: segments.join('/'),
        segments,
        kindTotal: counts.kinds.get(counterKey(m.type, account ? account.email : '')) || 0,
      };
    });
}

// The counters of `mailboxes` set anew from `counts` (the store's counters, or the mails to count), in place.
export function recountMailboxes(mailboxes, config, counts) {
  counts = countsOf(counts, config?.mailboxes || [], config?.accounts || []);
  for (const box of mailboxes) {
    if (!box.account) continue;
    const c = counts.folders.get(box.id) || { total: 0, unread: 0 };
    box.totalCount = c.total;
    box.unreadCount = c.unread;
    box.kindTotal = counts.kinds.get(counterKey(box.type, box.account.email)) || 0;
  }
  return mailboxes;
}
