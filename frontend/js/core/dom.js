// Building elements without markup: every outside value goes in as text, never as HTML.
//
//   el('div', { class: 'mail-item', dataset: { mailId: id }, verbatim: true }, [el('span', {}, subject)])
//
// Options: `class` (text), `dataset` (object), `attrs` (attribute map; values as text), `text`,
// `title`, `verbatim` (marks data that the English rewriting must leave alone), `on` (event map).

export function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  const { class: cls, dataset, attrs, text, title, verbatim, on } = options;
  if (cls) node.className = cls;
  if (dataset) for (const [k, v] of Object.entries(dataset)) if (v !== undefined && v !== null) node.dataset[k] = String(v);
  if (attrs) for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : String(v));
  if (title !== undefined && title !== null) node.title = String(title);
  if (verbatim) node.dataset.verbatim = '';
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (on) for (const [event, fn] of Object.entries(on)) node.addEventListener(event, fn);
  append(node, children);
  return node;
}

export function append(node, children) {
  const list = Array.isArray(children) ? children : [children];
  for (const c of list) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

export function byId(id) {
  return document.getElementById(id);
}

export function clear(node) {
  if (node) node.replaceChildren();
  return node;
}

// A sign on a button (×, ⋯, 🗑️), hidden from assistive technology: the button's title names it.
export function glyph(sign) {
  return el('span', { attrs: { 'aria-hidden': 'true' }, text: sign });
}

export function show(node, visible = true) {
  if (node) node.classList.toggle('hidden', !visible);
}

// An SVG line icon from path data, stroked in the text colour (the toolbar's style).
const SVG = 'http://www.w3.org/2000/svg';
export function svgIcon(paths, { size = 16, cls = 'icon', fill = false } = {}) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const p = document.createElementNS(SVG, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  if (fill) svg.setAttribute('fill', 'currentColor');
  return svg;
}
