// Text helpers of the mail preview that need no document: escaping, text as HTML, whether a stored
// content is a message, sizes, inline images by content id, and the order of a conversation thread.
// Pure: no DOM, no bridge.
import { backendPlaceholders } from '../i18n/backend_texts.js';

// What the back end gives for a mail's field that has no text: "Brak" for an empty header (and so for
// the preview made from it), "Brak podglądu" for a preview of a blank subject, "Brak treści" for the
// readable content of a message without text.
const { kNoHeader, kNoPreview, kNoContent, kNestedTooDeep } = backendPlaceholders;
const PLACEHOLDERS = { header: [kNoHeader], preview: [kNoHeader, kNoPreview], content: [kNoContent] };
// The line the back end puts under the readable content of a message nested deeper than it reads.
const NESTED_NOTE = (text) => `<p>${text}</p>`;

// A mail's field (`kind`: header, preview or content) as the page shows it: the back end's placeholder
// in the page's language, any other value as it is, the mail's own text. Values the store wrote into
// the record itself ("Brak tematu", "Nieznany nadawca") are the record's text and stay as they are.
export function shownField(value, english, kind = 'header') {
  const text = String(value ?? '');
  if (!english) return text;
  const placeholder = PLACEHOLDERS[kind].find(([pl]) => pl === text);
  if (placeholder) return placeholder[1];
  const note = NESTED_NOTE(kNestedTooDeep[0]);
  return kind === 'content' && text.endsWith(note) ? text.slice(0, -note.length) + NESTED_NOTE(kNestedTooDeep[1]) : text;
}

// A message's readable content as the mail's text: the back end's placeholder for a message without a
// text part stands in for the text in the preview, and is no text of the mail (a forward, a reply or an
// instruction to a model carries nothing in its place). A text whose whole readable content is exactly
// that placeholder cannot be told from it.
export function readableText(readable) {
  const text = String(readable ?? '');
  if (text === kNoContent[0]) return '';
  const note = NESTED_NOTE(kNestedTooDeep[0]);
  return text.endsWith(note) ? text.slice(0, -note.length) : text;
}

// Text as HTML text content: "&", "<" and ">" escaped, a no-break space as "&nbsp;"; quotes unchanged.
export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/\u00a0/g, '&nbsp;');
}

// Plain text as HTML: escaped, each line break a <br> (as the back end gives a message's text part).
export function textToHtml(text) {
  return escapeHtml(text).replace(/\r?\n/g, '<br>');
}

// Fields that only a message's header block holds: one of them tells a message from text that merely
// opens with "Word: value" lines.
const MESSAGE_FIELDS = new Set(['from', 'sender', 'reply-to', 'to', 'cc', 'bcc', 'subject', 'date', 'message-id',
  'in-reply-to', 'references', 'received', 'return-path', 'delivered-to', 'mime-version', 'content-type',
  'content-transfer-encoding', 'content-disposition']);

// "Name:" (blanks allowed before the colon), the name printable ASCII without the colon: a header line as
// the back end's MIME reader takes one.
const HEADER_LINE = /^([\x21-\x39\x3b-\x7e]+)[ \t]*:/;

// Whether a mail's stored content is a message (its readable part comes from the back end) rather than
// plain text (the local copy of a sent mail holds only what was typed). Every content holding
// "Content-Type:" is one; so is one that opens with a header block naming a message field and ending
// in a blank line, or naming two of them and running into the body without one (the back end's reader
// ends such a block at its first line that is no header). Text whose first line is "Note: x" is text.
export function isMailMessage(content) {
  const text = String(content ?? '');
  if (text.includes('Content-Type:')) return true;
  const fields = new Set();
  let header = false;  // a header line seen, so that a line opening with a blank continues it
  // Line by line up to the end of the header block only: a long body is never split.
  for (let start = 0; start < text.length;) {
    const end = text.indexOf('\n', start);
    let line = text.slice(start, end < 0 ? text.length : end);
    if (line.endsWith('\r')) line = line.slice(0, -1);
    if (!line) return fields.size >= 1;
    const name = HEADER_LINE.exec(line);
    if (name) {
      header = true;
      if (MESSAGE_FIELDS.has(name[1].toLowerCase())) fields.add(name[1].toLowerCase());
    } else if (!(header && /^[ \t]/.test(line)) && !(start === 0 && line.startsWith('From '))) {
      return fields.size >= 2;
    }
    if (end < 0) break;
    start = end + 1;
  }
  // Header lines and nothing after them, or nothing at all.
  return false;
}

// Text for an attribute value; the empty text for an empty or missing value (0 included).
export function escapeHtmlAttr(value) {
  if (!value) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

export function formatFileSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

// Every "cid:" + content id, in any letter case and compared literally, replaced by the image's data
// URI; images without a content id are appended as framed blocks with their caption as text.
export function embedMailImages(html, images) {
  let out = String(html ?? '');
  const loose = [];
  for (const image of Array.isArray(images) ? images : []) {
    if (!image || typeof image !== 'object') continue;
    const uri = String(image.base64_data_uri ?? '');
    if (image.content_id) {
      const needle = new RegExp(`cid:${String(image.content_id).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`, 'gi');
      out = out.replace(needle, () => uri);
    } else {
      loose.push(image);
    }
  }
  for (const image of loose) {
    const caption = image.filename ? String(image.filename) : `Obrazek ${image.content_type ?? ''}`;
    out += '<div style="margin: 20px 0; padding: 10px; border: 1px solid #ddd; border-radius: 4px; background: #f5f5f5;">' +
      `<div style="font-size: 12px; color: #666; margin-bottom: 8px;">${escapeHtml(caption)}</div>` +
      `<img src="${escapeHtmlAttr(image.base64_data_uri)}" alt="${escapeHtmlAttr(caption)}" loading="lazy" ` +
      'style="max-width: 100%; height: auto; display: block; border-radius: 4px;">' +
      '</div>';
  }
  return out;
}

// Thread items oldest first; items whose date does not parse follow the dated ones in their own order.
export function sortThreadItems(items) {
  return (Array.isArray(items) ? items : [])
    .map((item, i) => ({ item, i, t: Date.parse(item?.date ?? '') }))
    .sort((a, b) => {
      const da = Number.isFinite(a.t);
      const db = Number.isFinite(b.t);
      if (da && db) return a.t - b.t || a.i - b.i;
      if (da !== db) return da ? -1 : 1;
      return a.i - b.i;
    })
    .map((x) => x.item);
}

// The user's own addresses: the accounts' addresses and the current user id, trimmed and lower-cased.
export function ownAddresses(accounts, currentUserId) {
  const set = new Set();
  for (const a of Array.isArray(accounts) ? accounts : []) {
    const e = String(a?.email ?? '').trim().toLowerCase();
    if (e) set.add(e);
  }
  const id = String(currentUserId ?? '').trim().toLowerCase();
  if (id) set.add(id);
  return set;
}

// A mail is in the trash view when the open mailbox's type, name or id says trash ("trash", "kosz").
export function isTrashMailbox(box, id) {
  const words = [box?.type ?? box?.mailbox_type, box?.name, id].map((v) => String(v ?? '').toLowerCase());
  return words.some((w) => w.includes('trash') || w.includes('kosz'));
}
