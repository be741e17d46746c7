// English rewriting of the document: what scripts wrote in Polish into the page shows in English while
// English is the chosen language. Data never changes: mail content, and everything inside an element
// marked `data-verbatim` (mail fields, contacts, agents, model answers, names, addresses), and the values
// of form fields the user types into, are left exactly as they are.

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

function rewriteAttributes(element, rewrite) {
  for (const name of ATTRIBUTES) {
    if (name === 'value' && !valueIsLabel(element)) continue;
    const value = element.getAttribute(name);
    if (value === null) continue;
    const next = rewrite(value);
    if (next !== value) element.setAttribute(name, next);
  }
  if (element.tagName === 'INPUT' && valueIsLabel(element)) {
    const next = rewrite(element.value);
    if (next !== element.value) element.value = next;
  }
}

// Rewrites the text and the label attributes below `root` (the root included), skipping data.
export function localizeDom(root, rewrite) {
  if (!root) return;
  const doc = root.ownerDocument || root;
  if (root.nodeType === 1 && isVerbatim(root)) return;
  if (root.nodeType === 3) {
    if (!isVerbatim(root.parentElement) && root.parentElement?.tagName !== 'TEXTAREA') {
      const next = rewrite(root.nodeValue);
      if (next !== root.nodeValue) root.nodeValue = next;
    }
    return;
  }
  const walker = doc.createTreeWalker(root, 0x1 | 0x4, {
    acceptNode(node) {
      if (node.nodeType === 1) {
        if (node.matches(VERBATIM) || node.tagName === 'SCRIPT' || node.tagName === 'STYLE') return 2; // reject subtree
        return 1;
      }
      return node.parentElement && node.parentElement.tagName === 'TEXTAREA' ? 3 : 1;
    },
  });
  if (root.nodeType === 1) rewriteAttributes(root, rewrite);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.nodeType === 1) {
      rewriteAttributes(node, rewrite);
    } else {
      const next = rewrite(node.nodeValue);
      if (next !== node.nodeValue) node.nodeValue = next;
    }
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
