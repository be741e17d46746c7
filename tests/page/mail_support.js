// Helpers of the mail view's page tests: messages as a server holds them, an account stored through
// the real commands, and reading the tree, the list and the preview's frame as the user sees them.
import assert from 'node:assert/strict';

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

export async function ok(app, name, args = {}) {
  const r = await app.invoke(name, args);
  assert.equal(r.ok, true, `${name}: ${r.error}`);
  return r.value;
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

// Clicks the frame of the open mail at a point of its own (a real pointer click inside the frame).
export async function clickInFrame(app, x, y) {
  const frame = await app.driver.findElement({ css: '#mail-preview-body iframe' });
  const rect = await frame.getRect();
  await app.driver.actions({ async: true })
    .move({ origin: frame, x: Math.round(x - rect.width / 2), y: Math.round(y - rect.height / 2) })
    .click().perform();
}

// Clicks the list row of that mail, first scrolled to the middle of the list as a person would (the
// sticky filter bar covers a row scrolled to the very top).
export async function clickMail(app, id) {
  const selector = `.mail-item[data-mail-id="${id}"]`;
  await app.script('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', selector);
  await (await app.driver.findElement({ css: selector })).click();
}
