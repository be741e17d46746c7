// Helpers of the page tests of mail: the peers with one account stored for them, the mail as Dovecot keeps
// it in its Maildir, a small reader of the MIME messages that reach the servers, messages as a server holds
// them, an account stored through the real commands, and reading the tree, the list and the preview's frame
// as the user sees them.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { makeTestPki } from './peers/pki.js';
import { Dovecot } from './peers/dovecot.js';
import { Smtp } from './peers/smtp.js';

export const PASSWORD = 'Sekret-2024!';

// The account's mailboxes named as this Dovecot names its folders.
export const FOLDERS = { inbox: 'INBOX', sent: 'INBOX.Sent', drafts: 'INBOX.Drafts', trash: 'Trash', archive: 'INBOX.Archive', spam: 'Spam' };

export async function startPeers(dir, user, { refuseDomain = '' } = {}) {
  chmodSync(dir, 0o755);
  const pki = makeTestPki(dir);
  const imapDir = join(dir, 'imap');
  mkdirSync(imapDir);
  chmodSync(imapDir, 0o755);
  const imap = await Dovecot.start(imapDir, pki, { user, password: PASSWORD });
  // Any port but 465 means STARTTLS, which the back end requires.
  const smtp = await Smtp.start(dir, pki, { mode: 'starttls', user, password: PASSWORD, refuseDomain });
  return { pki, imap, smtp };
}

export async function ok(app, name, args = {}) {
  const r = await app.invoke(name, args);
  assert.equal(r.ok, true, `${name}: ${r.error}`);
  return r.value;
}

export function accountRecord(id, email, imap, smtp) {
  const now = new Date().toISOString();
  return {
    id, email, password: PASSWORD, auth_method: 'password', server: '127.0.0.1', port: imap.port, ssl: true,
    smtp_server: '127.0.0.1', smtp_port: smtp.port, smtp_ssl: false, enabled: true, created_at: now, updated_at: now,
  };
}

// Stores an account of the current user's database, with its six mailboxes unless `mailboxes` is false.
export async function storeAccount(app, record, { mailboxes = true } = {}) {
  await ok(app, 'save_account_to_db', { account: record });
  if (!mailboxes) return;
  const now = new Date().toISOString();
  for (const [type, name] of Object.entries(FOLDERS)) {
    await ok(app, 'save_mailbox_to_db', { mailbox: {
      id: `${record.id}-${type}`, name, mailbox_type: type, account_id: record.id, enabled: true, created_at: now, updated_at: now } });
  }
}

// The messages of one Maildir folder: file name, flags and text.
export function folderMessages(imap, folder) {
  const dir = imap.folderDir(folder);
  const out = [];
  for (const sub of ['new', 'cur']) {
    const d = join(dir, sub);
    if (!existsSync(d)) continue;
    for (const name of readdirSync(d).sort()) {
      const flags = name.includes(':2,') ? name.slice(name.indexOf(':2,') + 3) : '';
      const text = readFileSync(join(d, name), 'latin1');
      out.push({ name, flags, text, subject: decodeHeader(parseMessage(text).header('subject') ?? '') });
    }
  }
  return out;
}

export const subjects = (imap, folder) => folderMessages(imap, folder).map((m) => m.subject).sort();

export function rawMessage({ from, to, subject, body, date = 'Tue, 05 Mar 2024 14:07:00 +0000', id }) {
  return [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${date}`, `Message-ID: <${id}@example.test>`,
    'MIME-Version: 1.0', 'Content-Type: text/plain; charset=utf-8', '', body, ''].join('\r\n');
}

// RFC 2047 encoded words, B and Q, in UTF-8.
export function decodeHeader(value) {
  return String(value).replace(/\?=\s+=\?/g, '?==?').replace(/=\?([^?]+)\?([bBqQ])\?([^?]*)\?=/g, (m, charset, kind, text) => {
    const bytes = kind.toUpperCase() === 'B'
      ? Buffer.from(text, 'base64')
      : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-Fa-f]{2})/g, (x, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
    return bytes.toString(/^utf-?8$/i.test(charset) ? 'utf8' : 'latin1');
  });
}

function decodeBody(text, encoding) {
  const e = String(encoding ?? '').trim().toLowerCase();
  if (e === 'base64') return Buffer.from(text.replace(/\s+/g, ''), 'base64');
  if (e === 'quoted-printable') {
    const soft = text.replace(/=\r?\n/g, '');
    return Buffer.from(soft.replace(/=([0-9A-Fa-f]{2})/g, (x, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
  }
  return Buffer.from(text, 'latin1');
}

// A MIME message (as latin1 text of its bytes): header look-up, the decoded body, and the parts of a multipart.
export function parseMessage(text) {
  const raw = String(text).replace(/\r\n/g, '\n');
  const cut = raw.indexOf('\n\n');
  const head = cut < 0 ? raw : raw.slice(0, cut);
  const body = cut < 0 ? '' : raw.slice(cut + 2);
  const fields = [];
  for (const line of head.split('\n')) {
    if (/^[ \t]/.test(line) && fields.length) fields[fields.length - 1][1] += ` ${line.trim()}`;
    else if (line.includes(':')) fields.push([line.slice(0, line.indexOf(':')).trim().toLowerCase(), line.slice(line.indexOf(':') + 1).trim()]);
  }
  const header = (name) => fields.find(([n]) => n === name.toLowerCase())?.[1];
  const type = header('content-type') ?? 'text/plain';
  const param = (value, key) => {
    const m = new RegExp(`${key}\\*?=\\s*(?:"([^"]*)"|([^;\\s]+))`, 'i').exec(value ?? '');
    if (!m) return undefined;
    const v = m[1] ?? m[2];
    return /^utf-8''/i.test(v) ? decodeURIComponent(v.slice(7)) : decodeHeader(v);
  };
  const message = {
    fields, header, type: type.split(';')[0].trim().toLowerCase(), param: (key) => param(type, key),
    filename: () => param(header('content-disposition'), 'filename') ?? param(type, 'name'),
    bytes: () => decodeBody(body, header('content-transfer-encoding')),
    text: () => decodeBody(body, header('content-transfer-encoding')).toString('utf8'),
    parts: [],
  };
  if (message.type.startsWith('multipart/')) {
    const boundary = param(type, 'boundary');
    const pieces = body.split(`--${boundary}`);
    // The preamble before the first boundary and the epilogue after the closing one are no parts.
    for (const piece of pieces.slice(1)) {
      if (piece.startsWith('--')) break;
      message.parts.push(parseMessage(piece.replace(/^\n/, '').replace(/\n$/, '')));
    }
  }
  return message;
}

export async function waitForFolder(waitFor, imap, folder, predicate, what) {
  return waitFor(what ?? `folder ${folder}`, () => {
    const list = folderMessages(imap, folder);
    return predicate(list) ? list : null;
  }, 40000);
}

// A message as raw RFC 5322 text (CRLF). `html` makes it text/html; `parts` makes it multipart/mixed
// (each part {type, body, headers}); `related` (html + images) makes multipart/related.
export function message({ from = 'Boss <boss@example.test>', to, subject, date = 'Tue, 05 Mar 2024 14:07:00 +0000',
  text = null, html = null, parts = null, headers = {} }) {
  const head = [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${date}`, 'MIME-Version: 1.0',
    `Message-ID: <${Math.random().toString(36).slice(2)}@example.test>`,
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`)];
  if (parts) {
    const boundary = `b-${Math.random().toString(36).slice(2)}`;
    const kind = parts.related ? 'related' : 'mixed';
    const list = parts.related ? parts.list : parts;
    const body = list.map((p) => [`--${boundary}`, `Content-Type: ${p.type}`,
      ...Object.entries(p.headers || {}).map(([k, v]) => `${k}: ${v}`), '', p.body].join('\r\n')).join('\r\n');
    return [...head, `Content-Type: multipart/${kind}; boundary="${boundary}"`, '', body, `--${boundary}--`, ''].join('\r\n');
  }
  if (html !== null) return [...head, 'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', html, ''].join('\r\n');
  return [...head, 'Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', text ?? '', ''].join('\r\n');
}

// A user database with one account and its six default mailboxes, as adding an account leaves them.
export async function seedAccount(app, { userId, email, server = '', port = 993, password = 'x' }) {
  await ok(app, 'set_current_user_id', { userId });
  await ok(app, 'save_account_to_db', { account: {
    id: 'account-1', email, password, auth_method: 'password', server, port, ssl: true,
    smtp_server: null, smtp_port: null, smtp_ssl: true, enabled: true, created_at: '', updated_at: '' } });
  for (const [type, name] of [['inbox', 'Inbox'], ['sent', 'Sent'], ['drafts', 'Drafts'], ['trash', 'Trash'], ['archive', 'Archive'], ['spam', 'Spam']]) {
    await ok(app, 'save_mailbox_to_db', { mailbox: { id: `account-1-${type}`, name, mailbox_type: type, account_id: 'account-1', enabled: true, created_at: '', updated_at: '' } });
  }
}

// A stored mail of the account's inbox (the store's own record, content given).
export function storedMail(email, n, fields) {
  return {
    id: `${email}-inbox-${n}`, subject: `Mail ${n}`, from_email: 'boss@example.test', to_email: email,
    date: 'Tue, 05 Mar 2024 14:07:00 +0000', content: '', preview: `Podgląd ${n}`, unread: false, mailbox_type: 'inbox',
    account_email: email, original_mailbox: null, sender_type: null, ai_sensitive: false, created_at: '', updated_at: '',
    ...fields,
  };
}

// The drawn tree, in drawing order: [label, depth, counter or 'folder'].
export function readTree(app) {
  return app.script(`return [...document.querySelectorAll('#mailbox-list .mailbox-item, #mailbox-list .mailbox-tree-folder')].map((e) => [
    (e.querySelector('.mailbox-name, .mailbox-folder-name') || {}).textContent,
    (parseInt(e.style.paddingLeft, 10) - 10) / 20,
    e.classList.contains('mailbox-item') ? e.querySelector('.mailbox-count').textContent : 'folder']);`);
}

// The mails the list shows, drawn or not (it draws only the rows near its view): id and sender type.
export function listedMails(app) {
  return app.script('return (window.app.mailListRows || []).map((m) => ({ id: m.id, type: m.sender_type || "" }))');
}

// The drawn rows whose sender badge disagrees with their mail's sender type (the list's rows are drawn
// from these mails).
export function rowsWithWrongBadge(app) {
  return app.script(`const types = new Map((window.app.mailListRows || []).map((m) => [m.id, m.sender_type || '']));
    return [...document.querySelectorAll('#mail-list .mail-item')].filter((e) => {
      const badge = e.querySelector('.sender-badge');
      const shown = badge ? (badge.classList.contains('sender-badge-human') ? 'human' : 'automated') : '';
      const type = types.get(e.dataset.mailId);
      return shown !== (type === 'human' || type === 'automated' ? type : '');
    }).map((e) => e.dataset.mailId);`);
}

export function listSubjects(app) {
  return app.script('return [...document.querySelectorAll("#mail-list .mail-item .mail-subject-text")].map((e) => e.textContent)');
}

// The preview's mail frame: its sandbox, its document text, and the body's theme classes; null when none.
export function previewFrame(app) {
  return app.script(`const f = document.querySelector('#mail-preview-body iframe');
    if (!f) return null;
    const b = document.getElementById('mail-preview-body');
    return { sandbox: f.getAttribute('sandbox'), srcdoc: f.srcdoc, theme: [...b.classList].filter((c) => c.startsWith('mail-theme')).sort(),
             mailId: window.app.currentMail && window.app.currentMail.id };`);
}

// The lines an HTML text shows: white space in its text runs together into one blank, each <br> breaks
// a line.
export function shownLines(app, html) {
  return app.script(`const doc = new DOMParser().parseFromString(arguments[0] ?? '', 'text/html');
    const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) t.data = t.data.replace(/\\s+/g, ' ');
    for (const br of doc.querySelectorAll('br')) br.replaceWith('\\n');
    return doc.body.textContent;`, html);
}

// Clicks the frame of the open mail at a point of its own (a real pointer click inside the frame).
export async function clickInFrame(app, x, y) {
  const frame = await app.driver.findElement({ css: '#mail-preview-body iframe' });
  const rect = await frame.getRect();
  await app.driver.actions({ async: true })
    .move({ origin: frame, x: Math.round(x - rect.width / 2), y: Math.round(y - rect.height / 2) })
    .click().perform();
}

// Clicks the list row of that mail, first scrolled to the middle of the list as a person would (the
// sticky filter bar covers a row scrolled to the very top). The list draws only the rows near its
// view, read from the store as it scrolls: a row not drawn is looked for from the list's top down,
// half a screen at a time, each time once the rows in view came.
export async function clickMail(app, id) {
  const selector = `.mail-item[data-mail-id="${id}"]`;
  // Whether the row is drawn; null while a row in view is still coming.
  const drawn = () => app.script(`if (document.querySelector(arguments[0])) return true;
    return document.querySelector('#mail-list .mail-item-pending') ? null : false;`, selector);
  const found = async () => {
    for (let i = 0; i < 200; i++) {
      const d = await drawn();
      if (d !== null) return d;
      await new Promise((r) => setTimeout(r, 20));
    }
    return false;
  };
  if (!(await found())) {
    await app.script('document.getElementById("mail-list").scrollTop = 0');
    for (let i = 0; i < 400 && !(await found()); i++) {
      const atEnd = await app.script(`const l = document.getElementById('mail-list');
        const before = l.scrollTop; l.scrollTop += l.clientHeight / 2; return l.scrollTop === before;`);
      if (atEnd) break;
    }
  }
  await app.script('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', selector);
  await (await app.driver.findElement({ css: selector })).click();
}
