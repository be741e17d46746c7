// Mail HTML: the sanitiser, the decision whether a mail keeps its own colours, and the document of
// the sandboxed frame that shows it. Needs a DOMParser (an inert document: nothing in it runs or
// loads) but no page state and no bridge.

const parse = (html) => new DOMParser().parseFromString(String(html ?? ''), 'text/html');

const REMOVED = 'script, iframe, object, embed, form, input, button, link, meta, style';

export function sanitizeHtml(html) {
  if (!html) return '';
  const doc = parse(html);
  for (const node of doc.querySelectorAll(REMOVED)) node.remove();
  for (const node of doc.querySelectorAll('*')) {
    for (const attr of [...node.attributes]) {
      const name = attr.name.toLowerCase();
      const value = attr.value.toLowerCase();
      if (name.startsWith('on') ||
          ((name === 'href' || name === 'src') && value.startsWith('javascript:')) ||
          value.startsWith('data:text/html')) {
        node.removeAttribute(attr.name);
      }
    }
  }
  return doc.body ? doc.body.innerHTML : '';
}

// ---- colours ----

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/;
const COLOUR_TOKEN = /#[0-9a-f]{3,8}\b|rgba?\([^)]+\)|hsla?\([^)]+\)|\b[a-z]+\b/gi;

function hexChannels(hex) {
  const h = hex.slice(1);
  const full = h.length === 3 ? h.split('').map((c) => c + c).join('') : h;
  const n = (i) => parseInt(full.slice(i, i + 2), 16);
  return { r: n(0), g: n(2), b: n(4), a: full.length === 8 ? n(6) / 255 : 1 };
}

function functionalParts(v) {
  const m = /^rgba?\((.*)\)$/.exec(v);
  if (!m) return null;
  const parts = m[1].split(',').map((p) => p.trim());
  return parts.length >= 3 ? parts : null;
}

export function isWhiteOrTransparentColor(value) {
  if (value === undefined || value === null || value === '') return true;
  const v = String(value).trim().toLowerCase();
  if (['transparent', 'none', 'initial', 'inherit', 'white', '#fff', '#ffffff', '#ffffffff'].includes(v)) return true;
  if (HEX.test(v)) {
    const c = hexChannels(v);
    return c.a === 0 || (c.r >= 245 && c.g >= 245 && c.b >= 245);
  }
  const parts = functionalParts(v);
  if (parts) {
    const alpha = parts.length > 3 ? Number(parts[3]) : 1;
    if (alpha === 0) return true;
    const rgb = parts.slice(0, 3).map(Number);
    return rgb.every((n) => Number.isFinite(n) && n >= 245);
  }
  return false;
}

export function hasMeaningfulBackground(style) {
  if (!style) return false;
  const image = style.backgroundImage;
  if (image && image !== 'none') return true;
  if (style.backgroundColor && !isWhiteOrTransparentColor(style.backgroundColor)) return true;
  const shorthand = String(style.background || '').toLowerCase();
  if (shorthand) {
    if (shorthand.includes('gradient(') || shorthand.includes('url(')) return true;
    const first = shorthand.match(COLOUR_TOKEN);
    if (first && first.length && !isWhiteOrTransparentColor(first[0])) return true;
  }
  return false;
}

// The inert document of mail HTML, for the functions below that take one instead of the text.
export function parseMailHtml(html) {
  return parse(html);
}

export function shouldUseOriginalMailTheme(html) {
  if (!html) return false;
  return usesOriginalTheme(parse(html), html);
}

// As shouldUseOriginalMailTheme, on the parsed document of `html`.
export function usesOriginalTheme(doc, html) {
  if (!html) return false;
  for (const node of doc.querySelectorAll('*')) {
    if (node.style && hasMeaningfulBackground(node.style)) return true;
    const bg = node.getAttribute('bgcolor');
    if (bg !== null && !isWhiteOrTransparentColor(bg)) return true;
    const image = node.getAttribute('background');
    if (image !== null && image.trim() !== '') return true;
  }
  return false;
}

export function parseColorChannels(value) {
  const v = String(value ?? '').trim().toLowerCase();
  if (['', 'transparent', 'none', 'initial', 'inherit'].includes(v)) return { r: 255, g: 255, b: 255, a: 0 };
  if (v === 'white') return { r: 255, g: 255, b: 255, a: 1 };
  if (v === 'black') return { r: 0, g: 0, b: 0, a: 1 };
  if (HEX.test(v)) return hexChannels(v);
  const parts = functionalParts(v);
  if (parts) {
    const n = parts.slice(0, 4).map(Number);
    if (n.every(Number.isFinite)) return { r: n[0], g: n[1], b: n[2], a: n.length > 3 ? n[3] : 1 };
  }
  return null;
}

export function getColorLuminance(value) {
  const c = parseColorChannels(value);
  if (!c || c.a === 0) return null;
  return (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255;
}

export function collectMailBackgroundColors(html) {
  if (!html) return [];
  return backgroundColours(parse(html));
}

function backgroundColours(doc) {
  const colours = [];
  for (const node of doc.querySelectorAll('*')) {
    const style = node.style || {};
    if (style.backgroundColor) colours.push(style.backgroundColor);
    for (const token of String(style.background || '').match(COLOUR_TOKEN) || []) {
      if (parseColorChannels(token)) colours.push(token);
    }
    const bg = node.getAttribute('bgcolor');
    if (bg !== null) colours.push(bg);
  }
  return colours;
}

export function shouldForceDarkTextFallback(html) {
  if (!html) return false;
  return forcesDarkText(parse(html), html);
}

// As shouldForceDarkTextFallback, on the parsed document of `html`.
export function forcesDarkText(doc, html) {
  if (!html) return false;
  const colours = backgroundColours(doc);
  if (!colours.length) return false;
  const lum = colours.map(getColorLuminance).filter((l) => l !== null);
  return lum.some((l) => l >= 0.82) && !lum.some((l) => l <= 0.3);
}

// ---- the frame that shows a mail ----
//
// The sanitised HTML is shown from srcdoc in an iframe sandboxed with one permission only, popups
// (no scripts, no same origin, no top navigation, no forms), under a policy of its own that loads
// nothing but inline images. Every link to the outside asks for a new window; the shell never opens
// one and hands a link the user clicked to the desktop's default application instead, so neither the
// window nor the frame ever navigates. Links are reduced to what the desktop may open (http, https,
// mailto, tel) and base elements go (they would resolve and retarget every link).

// What the frame may do: open a window for a clicked link (which the shell turns into the desktop's
// default application), nothing else.
export const MAIL_FRAME_SANDBOX = 'allow-popups';
export const MAIL_FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'";
const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

function outsideLink(value) {
  const v = String(value ?? '').trim();
  if (v.startsWith('#')) return v;
  try {
    const url = new URL(v);
    return LINK_SCHEMES.has(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

const THEME_CSS = {
  base: 'html,body{margin:0;padding:0}body{padding:16px clamp(12px,3vw,26px) 24px;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:14px;line-height:1.6;word-break:break-word;overflow-wrap:anywhere}img{max-width:100%;height:auto}table{max-width:100%}pre{white-space:pre-wrap}',
  // The page's own colours: the mail has no background of its own, so it sits on the preview's dark
  // ground; text the mail wrote dark is shown in the page's text colour so that it stays readable.
  normalized: 'html{background:#1E1E1E;color:#FFFFFF}a{color:#60A5FA}',
  original: 'html{background:#FFFFFF;color:#111111}',
  forceDark: 'html,body{background:#FFFFFF;color:#111827}body{border:1px solid #dbe2ea}p,div,span,td,th,li,b,strong,font{color:#111827 !important}a{color:#1d4ed8 !important}',
};

function normalizeInlineColours(doc) {
  for (const node of doc.querySelectorAll('[style], [bgcolor], font[color]')) {
    const s = node.style;
    if (s && s.backgroundColor && isWhiteOrTransparentColor(s.backgroundColor)) s.backgroundColor = 'transparent';
    if (s && s.color) {
      const lum = getColorLuminance(s.color);
      if (lum !== null && lum < 0.5) s.color = 'inherit';
    }
    if (node.hasAttribute('bgcolor') && isWhiteOrTransparentColor(node.getAttribute('bgcolor'))) node.removeAttribute('bgcolor');
    if (node.tagName === 'FONT' && node.hasAttribute('color')) {
      const lum = getColorLuminance(node.getAttribute('color'));
      if (lum !== null && lum < 0.5) node.removeAttribute('color');
    }
  }
}

// The srcdoc text for already sanitised HTML (its text, or its parsed document, which this changes).
// `theme`: { original, forceDark } as decided.
export function buildMailFrameDocument(sanitized, theme = {}) {
  const doc = typeof sanitized === 'string' || sanitized == null ? parse(sanitized) : sanitized;
  for (const node of doc.querySelectorAll('base')) node.remove();
  for (const node of doc.querySelectorAll('*')) {
    for (const attr of [...node.attributes]) {
      const name = attr.name.toLowerCase();
      const local = name.includes(':') ? name.slice(name.indexOf(':') + 1) : name;
      if (name.startsWith('on') || name === 'target' || name === 'formaction' || name === 'action' || name === 'ping') {
        node.removeAttribute(attr.name);
      } else if (local === 'href' && (node.localName === 'a' || node.localName === 'area')) {
        const link = outsideLink(attr.value);
        if (link === null) node.removeAttribute(attr.name);
        else if (link !== attr.value) node.setAttribute(attr.name, link);
      }
    }
    if ((node.localName === 'a' || node.localName === 'area') && /^(https?|mailto|tel):/i.test(node.getAttribute('href') || '')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
  if (!theme.original) normalizeInlineColours(doc);
  const css = THEME_CSS.base + (theme.original ? THEME_CSS.original + (theme.forceDark ? THEME_CSS.forceDark : '') : THEME_CSS.normalized);
  const body = doc.body ? doc.body.innerHTML : '';
  return '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${MAIL_FRAME_POLICY}">` +
    `<style>${css}</style></head><body>${body}</body></html>`;
}
