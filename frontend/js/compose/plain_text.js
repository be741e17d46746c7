// HTML as the plain text a mail carries, for what goes out as text/plain (a forwarded mail's text, an
// HTML signature): the text a reader of the HTML sees, with its line and paragraph breaks, list items
// and link targets. Pictures and what is never shown (scripts, styles, form controls) are left out.
// Needs a DOMParser (an inert document: nothing in it runs or loads), no page state and no bridge.

// Each starts and ends a line; a paragraph block also keeps an empty line before and after it.
const LINE_BLOCKS = new Set(['address', 'article', 'aside', 'center', 'dd', 'details', 'div', 'dt', 'fieldset',
  'figcaption', 'figure', 'footer', 'form', 'header', 'li', 'main', 'nav', 'section', 'summary', 'tr']);
const PARAGRAPH_BLOCKS = new Set(['blockquote', 'dl', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ol', 'p', 'pre', 'table', 'ul']);
const UNSEEN = new Set(['head', 'title', 'script', 'style', 'template', 'noscript', 'img', 'picture', 'svg', 'video',
  'audio', 'canvas', 'iframe', 'object', 'embed', 'map', 'input', 'select', 'textarea', 'button']);
const LINKED = /^(https?:|mailto:)/i;

const sameTarget = (href, shown) => {
  const bare = (s) => s.replace(/^mailto:/i, '').replace(/\/$/, '');
  return bare(href) === bare(shown);
};

export function htmlToPlainText(html) {
  const doc = new DOMParser().parseFromString(String(html ?? ''), 'text/html');
  let out = '';
  // Line breaks `out` ends with, and those the next text must follow.
  let tail = 0;
  let wanted = 0;
  const append = (text) => {
    out += text;
    let n = 0;
    while (n < text.length && text[text.length - 1 - n] === '\n') n += 1;
    tail = n === text.length ? tail + n : n;
  };
  const atLineStart = () => !out || tail > 0 || wanted > 0;
  const write = (text) => {
    if (!text) return;
    if (out && wanted > tail) append('\n'.repeat(wanted - tail));
    wanted = 0;
    append(text);
  };

  const walk = (node, pre) => {
    if (node.nodeType === 3) {
      let text = node.data;
      if (!pre) {
        text = text.replace(/[ \t\n\r\f]+/g, ' ');
        // A blank at the start of a line, or after another, is not seen.
        if (text.startsWith(' ') && (atLineStart() || out.endsWith(' '))) text = text.slice(1);
      }
      // No-break spaces are seen as they stand, each one a blank.
      write(text.replace(/\u00a0/g, ' '));
      return;
    }
    if (node.nodeType !== 1) return;
    const tag = node.localName;
    if (UNSEEN.has(tag)) return;
    if (tag === 'br') {
      write('\n');
      return;
    }
    if (tag === 'hr') {
      wanted = Math.max(wanted, 1);
      write('----------');
      wanted = 1;
      return;
    }
    const breaks = PARAGRAPH_BLOCKS.has(tag) ? 2 : LINE_BLOCKS.has(tag) ? 1 : 0;
    wanted = Math.max(wanted, breaks);
    if (tag === 'li') {
      const list = node.parentElement;
      const items = list ? [...list.children].filter((c) => c.localName === 'li') : [];
      write(list && list.localName === 'ol' ? `${items.indexOf(node) + 1}. ` : '- ');
    }
    for (const child of node.childNodes) walk(child, pre || tag === 'pre');
    if ((tag === 'td' || tag === 'th') && node.nextElementSibling && !atLineStart() && !out.endsWith(' ')) write(' ');
    if (tag === 'a') {
      const href = String(node.getAttribute('href') ?? '').trim();
      const shown = node.textContent.replace(/\s+/g, ' ').trim();
      if (LINKED.test(href) && !sameTarget(href, shown)) write(shown ? ` <${href}>` : href);
    }
    wanted = Math.max(wanted, breaks);
  };
  for (const child of doc.body ? doc.body.childNodes : []) walk(child, false);
  return out.split('\n').map((line) => line.replace(/[ \t]+$/, '')).join('\n').replace(/^\n+|\n+$/g, '');
}
