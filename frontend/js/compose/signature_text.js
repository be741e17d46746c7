// The signature as text: where it sits in the composer's body field, the body sent with it, the paths
// of its local images and how they are turned into data URIs. Pure: no DOM and no bridge here.
import { textToHtml } from '../mail/mail_text.js';

// Between body and signature: two line breaks, "--" and one line break.
export const SIGNATURE_SEPARATOR = '\n\n--\n';

// The text split at its last separator; without one, all of it is body.
export function splitBodyAndSignature(text) {
  const t = String(text ?? '');
  const i = t.lastIndexOf(SIGNATURE_SEPARATOR);
  if (i < 0) return { body: t, signature: '', hasSeparator: false };
  return { body: t.slice(0, i), signature: t.slice(i + SIGNATURE_SEPARATOR.length), hasSeparator: true };
}

export function stripSignatureFromBody(text) {
  return splitBodyAndSignature(text).body;
}

// The body part of the field with the signature behind the separator, when there is one.
export function bodyWithSignature(fieldText, signature) {
  const body = stripSignatureFromBody(fieldText);
  const sig = String(signature ?? '').trim();
  return sig ? body + SIGNATURE_SEPARATOR + sig : body;
}

// The signature the user leaves in the field while editing body and signature as one text: the part
// after the last separator, or none once the separator itself is gone.
export function signatureTypedInField(fieldText) {
  const { signature, hasSeparator } = splitBodyAndSignature(fieldText);
  return hasSeparator ? signature.trim() : '';
}

// The elements of HTML: a signature holding one of them as a tag is markup. Anything else in angle
// brackets, such as "Anna Nowak <anna@example.pl>", is the text it shows.
const HTML_ELEMENTS = ['a', 'abbr', 'address', 'area', 'article', 'aside', 'audio', 'b', 'bdi', 'bdo', 'big', 'blockquote',
  'body', 'br', 'button', 'caption', 'center', 'cite', 'code', 'col', 'colgroup', 'data', 'dd', 'del', 'details', 'dfn',
  'div', 'dl', 'dt', 'em', 'embed', 'fieldset', 'figcaption', 'figure', 'font', 'footer', 'form', 'h1', 'h2', 'h3', 'h4',
  'h5', 'h6', 'head', 'header', 'hr', 'html', 'i', 'iframe', 'img', 'input', 'ins', 'kbd', 'label', 'li', 'link', 'main',
  'map', 'mark', 'meta', 'nav', 'noscript', 'object', 'ol', 'p', 'picture', 'pre', 'q', 's', 'samp', 'script', 'section',
  'small', 'source', 'span', 'strike', 'strong', 'style', 'sub', 'summary', 'sup', 'svg', 'table', 'tbody', 'td',
  'template', 'tfoot', 'th', 'thead', 'time', 'title', 'tr', 'tt', 'u', 'ul', 'var', 'video', 'wbr'];
const HTML_MARKUP = new RegExp(`<\\/?(?:${HTML_ELEMENTS.join('|')})(?=[\\s/>])[^>]*>|<!--|<!doctype\\s+html`
  + '|&(?:[a-z][a-z0-9]{1,31}|#\\d{1,7}|#x[0-9a-f]{1,6});', 'i');

// Whether a signature is HTML: a tag of an HTML element, a comment, a doctype or a character reference
// in it. Other text is shown and sent as written.
export function hasHtmlMarkup(text) {
  return HTML_MARKUP.test(String(text ?? ''));
}

// The signature as HTML, before the sanitiser: markup as it stands, text escaped with its line breaks.
// A text read from an HTML file is markup whatever it holds.
export function signatureAsHtml(text, { fromHtmlFile = false } = {}) {
  return fromHtmlFile || hasHtmlMarkup(text) ? String(text ?? '') : textToHtml(text);
}

// In every run of text between tags: blanks and tabs collapsed to one blank, blank-line runs to one line break.
export function collapseSignatureWhitespace(html) {
  return String(html ?? '').replace(/>([^<]*)</g, (m, run) => `>${run.replace(/[ \t]+/g, ' ').replace(/\n\s*\n/g, '\n')}<`);
}

export function normalizeLocalImagePath(src) {
  let p = String(src ?? '').trim();
  if (p.length && (p[0] === '"' || p[0] === "'")) p = p.slice(1);
  if (p.length && (p.endsWith('"') || p.endsWith("'"))) p = p.slice(0, -1);
  const file = /^file:\/*/i.exec(p);
  if (file) {
    const rest = p.slice(file[0].length);
    let decoded = rest;
    try {
      decoded = decodeURIComponent(rest);
    } catch {
      // A malformed escape stays as written.
    }
    p = `/${decoded}`;
  }
  if (/^\/[A-Za-z]:\//.test(p)) p = p.slice(1);
  return p;
}

export function isRemoteImageSource(path) {
  return /^(https?:\/\/|data:|\/\/)/i.test(path);
}

// Only a full path names a file: a relative one would be read against the program's working folder,
// never beside the signature file it came from.
export function isAbsoluteLocalPath(path) {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);
}

function base64OfUtf8(text) {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export const IMAGE_PLACEHOLDER_URI = `data:image/svg+xml;base64,${base64OfUtf8(
  '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" viewBox="0 0 100 100">'
  + '<rect width="100" height="100" fill="#ccc"/>'
  + '<text x="50" y="50" font-family="Arial" font-size="14" fill="#666" text-anchor="middle" dominant-baseline="middle">Bąd wczytania</text>'
  + '</svg>')}`;

const QUOTED_IMG = /<img\b[^>]*?\ssrc\s*=\s*("[^"]*"|'[^']*')[^>]*>/gi;
const UNQUOTED_IMG = /<img\b[^>]*?\ssrc\s*=\s*([^\s"'>][^\s>]*)[^>]*>/gi;
const SRC_ATTRIBUTE = /(\s)src\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)/i;

// The image tags of the signature with their src values: the quoted ones, or, only when there is none,
// the unquoted ones.
export function findSignatureImages(signature) {
  const text = String(signature ?? '');
  let found = [...text.matchAll(QUOTED_IMG)];
  if (!found.length) found = [...text.matchAll(UNQUOTED_IMG)];
  return found.map((m) => ({ tag: m[0], src: m[1] }));
}

function replaceFirst(text, old, replacement) {
  const i = text.indexOf(old);
  return i < 0 ? text : text.slice(0, i) + replacement + text.slice(i + old.length);
}

// Each local image path turned into a data URI by `readImage(path)` (resolving with the URI or
// rejecting); one that cannot be read becomes the placeholder image, or, with `keepUnread`, stays as it
// was written. Remote and data sources stay.
export async function inlineSignatureImages(signature, readImage, { keepUnread = false } = {}) {
  let out = String(signature ?? '');
  if (!out) return out;
  for (const { tag, src } of findSignatureImages(out)) {
    const path = normalizeLocalImagePath(src);
    if (isRemoteImageSource(path)) continue;
    let uri = null;
    if (isAbsoluteLocalPath(path)) {
      try {
        uri = String(await readImage(path));
      } catch {
        uri = null;
      }
    }
    if (uri === null) {
      if (keepUnread) continue;
      uri = IMAGE_PLACEHOLDER_URI;
    }
    const newTag = tag.replace(SRC_ATTRIBUTE, (m, lead) => `${lead}src="${uri}"`);
    out = replaceFirst(out, tag, newTag);
  }
  return out;
}
