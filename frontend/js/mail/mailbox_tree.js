// The mailbox tree and its counters, built from plain data. Pure: no DOM, no bridge.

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

export function sortMailboxes(mailboxes) {
  return mailboxes.slice().sort((a, b) =>
    getMailboxPriority(a.name) - getMailboxPriority(b.name) ||
    byLocale(String(a.name ?? '').toLowerCase(), String(b.name ?? '').toLowerCase()));
}

const DIGITS = /^\d+$/;

function compareNodes([keyA, a], [keyB, b]) {
  if (a.mailbox && b.mailbox) {
    const d = getMailboxPriority(a.mailbox.name) - getMailboxPriority(b.mailbox.name);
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

// `expanded` maps a node path to the state the user gave it.
export function buildMailboxTree(mailboxes, expanded = new Map()) {
  const top = new Map();
  for (const mailbox of sortMailboxes(mailboxes)) {
    const name = String(mailbox.name ?? '');
    if (!name.includes('/')) {
      if (!top.has(name)) top.set(name, { name, fullPath: undefined, mailbox, children: new Map(), isExpanded: true });
      continue;
    }
    const segments = name.split('/');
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

const isUnread = (m) => m.unread === true || m.unread === 1 || m.unread === '1' || m.unread === 'true';
export const counterKey = (type, email) => `${type ?? ''}::${email ?? ''}`;

// Total and unread mails per mailbox type and account address.
export function countMails(mails) {
  const counts = new Map();
  for (const m of mails) {
    const key = counterKey(m.mailbox_type, m.account_email);
    let c = counts.get(key);
    if (!c) counts.set(key, (c = { total: 0, unread: 0 }));
    c.total += 1;
    if (isUnread(m)) c.unread += 1;
  }
  return counts;
}

// The page's mailbox list: each configured mailbox with its account and its counters.
export function pageMailboxes(config, counts) {
  const accounts = config?.accounts || [];
  return (config?.mailboxes || []).map((m) => {
    const account = accounts.find((a) => a.id === m.accountId) || null;
    const c = counts.get(counterKey(m.type, account ? account.email : '')) || { total: 0, unread: 0 };
    return { ...m, unreadCount: c.unread, totalCount: c.total, account };
  });
}
