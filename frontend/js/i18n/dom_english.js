// English rewriting of the document: what scripts wrote in Polish into the page shows in English while
// English is the chosen language. Data never changes: mail content, and everything inside an element
// marked `data-verbatim` (mail fields, contacts, agents, model answers, names, addresses), and the values
// of form fields the user types into, are left exactly as they are. Each rewrite remembers the Polish it
// replaced, so that a switch to Polish puts the Polish back where the English still stands.

const VERBATIM = '.mail-preview-content, .mail-body, #mail-preview-content, [data-verbatim]';
const ATTRIBUTES = ['title', 'placeholder', 'aria-label', 'value'];

export function isVerbatim(element) {
  return Boolean(element && element.closest && element.closest(VERBATIM));
}

// Only buttons carry a `value` that is a label; the value of a text field, a select or an option is data.
function valueIsLabel(element) {
  if (element.tagName === 'BUTTON') return true;
  if (element.tagName !== 'INPUT') return false;
  const type = (element.getAttribute('type') || '').toLowerCase();
  return type === 'button' || type === 'submit' || type === 'reset';
}

// What the rewriting wrote, with the Polish it replaced: text node -> {from, to}; element -> a map of
// attribute name (or 'value' for the property of a button input) -> {from, to}.
const rewrittenTexts = new WeakMap();
const rewrittenAttributes = new WeakMap();
// The input's current value, kept apart from its attribute.
const VALUE_PROPERTY = ':value';

function remember(element, name, from, to) {
  if (!rewrittenAttributes.has(element)) rewrittenAttributes.set(element, new Map());
  rewrittenAttributes.get(element).set(name, { from, to });
}

function rewriteText(node, rewrite) {
  const next = rewrite(node.nodeValue);
  if (next === node.nodeValue) return;
  rewrittenTexts.set(node, { from: node.nodeValue, to: next });
  node.nodeValue = next;
}

function rewriteAttributes(element, rewrite) {
  for (const name of ATTRIBUTES) {
    if (name === 'value' && !valueIsLabel(element)) continue;
    const value = element.getAttribute(name);
    if (value === null) continue;
    const next = rewrite(value);
    if (next === value) continue;
    remember(element, name, value, next);
    element.setAttribute(name, next);
  }
  if (element.tagName === 'INPUT' && valueIsLabel(element)) {
    const next = rewrite(element.value);
    if (next === element.value) return;
    remember(element, VALUE_PROPERTY, element.value, next);
    element.value = next;
  }
}

// Rewrites the text and the label attributes below `root` (the root included), skipping data.
export function localizeDom(root, rewrite) {
  if (!root) return;
  if (root.nodeType === 1 && isVerbatim(root)) return;
  if (root.nodeType === 3) {
    if (!isVerbatim(root.parentElement) && root.parentElement?.tagName !== 'TEXTAREA') rewriteText(root, rewrite);
    return;
  }
  if (root.nodeType === 1) rewriteAttributes(root, rewrite);
  for (const node of ownNodes(root)) {
    if (node.nodeType === 1) rewriteAttributes(node, rewrite);
    else rewriteText(node, rewrite);
  }
}

// The elements and text nodes below `root` that are the page's own: no data, no script or style, no
// text of a text area.
function* ownNodes(root) {
  const doc = root.ownerDocument || root;
  const walker = doc.createTreeWalker(root, 0x1 | 0x4, {
    acceptNode(node) {
      if (node.nodeType === 1) {
        if (node.matches(VERBATIM) || node.tagName === 'SCRIPT' || node.tagName === 'STYLE') return 2; // reject subtree
        return 1;
      }
      return node.parentElement && node.parentElement.tagName === 'TEXTAREA' ? 3 : 1;
    },
  });
  for (let node = walker.nextNode(); node; node = walker.nextNode()) yield node;
}

// Puts back the Polish of every rewrite below `root` whose English still stands there (a text or label
// that a script has changed since keeps what the script wrote).
export function restoreRewritten(root) {
  if (!root || (root.nodeType === 1 && isVerbatim(root))) return;
  const restoreElement = (element) => {
    const written = rewrittenAttributes.get(element);
    if (!written) return;
    for (const [name, { from, to }] of written) {
      if (name === VALUE_PROPERTY) {
        if (element.value === to) element.value = from;
      } else if (element.getAttribute(name) === to) {
        element.setAttribute(name, from);
      }
    }
    rewrittenAttributes.delete(element);
  };
  const restoreText = (node) => {
    const written = rewrittenTexts.get(node);
    if (!written) return;
    if (node.nodeValue === written.to) node.nodeValue = written.from;
    rewrittenTexts.delete(node);
  };
  if (root.nodeType === 1) restoreElement(root);
  for (const node of ownNodes(root)) {
    if (node.nodeType === 1) restoreElement(node);
    else restoreText(node);
  }
}

// Watches the body; while `isEnglish()` holds, every change is rewritten. Only changed values are
// written back and no English text contains a Polish one, so the observer's own writes settle at once.
export function observeForEnglish(body, isEnglish, rewrite) {
  const observer = new MutationObserver((records) => {
    if (!isEnglish()) return;
    for (const r of records) {
      if (r.type === 'childList') {
        for (const node of r.addedNodes) {
          if (node.nodeType === 1 || node.nodeType === 3) localizeDom(node, rewrite);
        }
      } else if (r.type === 'characterData') {
        localizeDom(r.target.parentElement || body, rewrite);
      } else if (r.type === 'attributes' && r.target.nodeType === 1 && !isVerbatim(r.target)) {
        rewriteAttributes(r.target, rewrite);
      }
    }
  });
  observer.observe(body, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ATTRIBUTES,
  });
  return observer;
}
