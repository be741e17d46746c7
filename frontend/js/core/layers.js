// The page's modal layers: the full-window areas, the dialogs in front of them, the contacts' export
// menu and the assistant's conversation manager. While one is open, what it covers is inert (no Tab
// stop, no click, nothing for assistive technology), Tab and Shift+Tab go round inside it, Escape closes
// the topmost one alone (as its own close control does), and closing it gives the focus back to the
// control that opened it. The areas show and hide their layers themselves (the class `hidden`); this
// module watches them.
import { byId } from './dom.js';

// `close`: the control that closes it; `focus`: what takes the focus when it opens holding none (else
// the layer itself); `within`: what it covers when not the whole window; `confirm`: the page's method
// that asks, before Escape closes it, whether what the user typed may go.
const LAYERS = [
  { id: 'compose-area', close: 'close-compose', confirm: 'confirmDiscardCompose' },
  { id: 'agents-area', close: 'close-agents' },
  { id: 'contacts-area', close: 'close-contacts' },
  { id: 'accounts-settings-area', close: 'close-accounts-settings' },
  { id: 'ai-settings-area', close: 'close-ai-settings' },
  { id: 'delete-prompt-modal', close: 'cancel-delete-prompt', focus: 'cancel-delete-prompt' },
  { id: 'delete-agent-modal', close: 'cancel-delete-agent', focus: 'cancel-delete-agent' },
  { id: 'import-menu', close: 'cancel-export-contacts' },
  { id: 'ai-conversation-manager', close: 'ai-close-manager', within: 'ai-assistant' },
];

// Announcements (notifications, progress) stay live while a layer is open.
const LIVE = '[role="status"], [role="alert"], [aria-live]';

const TABBABLE = 'a[href], button, input, select, textarea, iframe, [tabindex], [contenteditable="true"]';

const isOpen = (element) => Boolean(element && element.isConnected && !element.closest('.hidden'));

function canTakeFocus(element) {
  return Boolean(element && element.isConnected && !element.disabled && !element.closest('[inert], .hidden')
    && element.getClientRects().length > 0);
}

function tabStops(root) {
  return [...root.querySelectorAll(TABBABLE)].filter((e) => e.tabIndex >= 0 && !(e.tagName === 'INPUT' && e.type === 'hidden')
    && canTakeFocus(e) && getComputedStyle(e).visibility !== 'hidden');
}

export function installLayers(app) {
  const stack = [];          // open layers, oldest first: { layer, element, opener }
  const madeInert = new Set();
  const recent = [];         // the elements that last took the focus or were pressed, newest last

  const remember = (element) => {
    if (!(element instanceof Element)) return;
    const i = recent.indexOf(element);
    if (i >= 0) recent.splice(i, 1);
    recent.push(element);
    if (recent.length > 8) recent.shift();
  };
  document.addEventListener('focusin', (e) => remember(e.target), true);
  document.addEventListener('pointerdown', (e) => remember(e.target instanceof Element ? e.target.closest(TABBABLE) : null), true);

  const top = () => stack[stack.length - 1] || null;
  const scopeOf = (entry) => (entry.layer.within ? byId(entry.layer.within) : document.body);

  // Everything beside the path from the layer up to what it covers.
  function covered(entry) {
    const scope = scopeOf(entry);
    const out = [];
    for (let n = entry.element; n && n !== scope && n.parentElement; n = n.parentElement) {
      for (const sibling of n.parentElement.children) {
        if (sibling !== n && !sibling.matches(LIVE) && !['SCRIPT', 'STYLE'].includes(sibling.tagName)) out.push(sibling);
      }
    }
    return out;
  }

  function applyInert() {
    const wanted = new Set(top() ? covered(top()) : []);
    for (const e of madeInert) {
      if (!wanted.has(e)) {
        e.inert = false;
        madeInert.delete(e);
      }
    }
    for (const e of wanted) {
      if (!e.inert) {
        e.inert = true;
        madeInert.add(e);
      }
    }
  }

  // A layer that draws its content again (a list that arrives after it opened) can take away the
  // control that held the focus, which then falls to the body, outside every layer: it goes back to
  // the layer, where Tab goes on from.
  const content = new MutationObserver(() => {
    const entry = top();
    const active = document.activeElement;
    if (entry && isOpen(entry.element) && (!active || active === document.body)) entry.element.focus({ preventScroll: true });
  });
  let watchedContent = null;
  function watchContent() {
    const element = top()?.element || null;
    if (element === watchedContent) return;
    content.disconnect();
    watchedContent = element;
    if (element) content.observe(element, { childList: true, subtree: true });
  }

  function refresh() {
    let closedTop = null;
    for (let i = stack.length - 1; i >= 0; i--) {
      const entry = stack[i];
      if (isOpen(entry.element) && entry.element === byId(entry.layer.id)) continue;
      if (i === stack.length - 1) closedTop = entry;
      stack.splice(i, 1);
    }
    const opened = [];
    for (const layer of LAYERS) {
      const element = byId(layer.id);
      if (!isOpen(element) || stack.some((s) => s.element === element)) continue;
      const opener = [...recent].reverse().find((e) => e.isConnected && !element.contains(e)) || null;
      const entry = { layer, element, opener };
      stack.push(entry);
      opened.push(entry);
    }
    applyInert();
    watchContent();
    const now = top();
    if (opened.length && now && opened.includes(now)) {
      const { element, layer } = now;
      element.setAttribute('tabindex', '-1');
      if (!element.contains(document.activeElement)) {
        const first = layer.focus ? byId(layer.focus) : null;
        (canTakeFocus(first) ? first : element).focus({ preventScroll: true });
      }
    } else if (closedTop) {
      const lost = !document.activeElement || document.activeElement === document.body || closedTop.element.contains(document.activeElement)
        || !document.activeElement.isConnected;
      if (lost) {
        const back = canTakeFocus(closedTop.opener) ? closedTop.opener : (now && now.element) || null;
        back?.focus({ preventScroll: true });
      }
    }
  }

  // Each static layer and the elements around it tell when it shows or hides; the export menu comes
  // and goes as a child of the body.
  const observer = new MutationObserver(refresh);
  const watched = new Set();
  for (const layer of LAYERS) {
    for (let n = byId(layer.id); n && n !== document.documentElement; n = n.parentElement) watched.add(n);
  }
  for (const n of watched) observer.observe(n, { attributes: true, attributeFilter: ['class'] });
  observer.observe(document.body, { childList: true });

  document.addEventListener('keydown', (e) => {
    const entry = top();
    if (!entry || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const inside = entry.element.contains(document.activeElement);
    // Shift+Tab arrives in this web view with the key "Unidentified" (GTK's ISO_Left_Tab): its code tells.
    if (e.key === 'Tab' || e.code === 'Tab') {
      if (entry.layer.within && !inside) return;
      // The layer moves the focus itself, so that it never leaves for what stays live beside it; a focus
      // moved by Tab shows its ring, whatever was clicked before.
      e.preventDefault();
      const stops = tabStops(entry.element);
      if (!stops.length) {
        entry.element.focus();
        return;
      }
      const active = document.activeElement;
      // From a place that is no Tab stop (the layer itself, a drop-down's option) the stops after or
      // before it in the document come next.
      const at = stops.indexOf(active);
      const firstAfter = at >= 0 ? at + 1
        : stops.findIndex((s) => inside && Boolean(active.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING));
      const lastBefore = (at >= 0 ? at : firstAfter) - 1;
      const next = e.shiftKey ? stops[lastBefore] : stops[firstAfter];
      (next || stops[e.shiftKey ? stops.length - 1 : 0]).focus({ focusVisible: true });
    } else if (e.key === 'Escape') {
      if (entry.layer.within && !scopeOf(entry).contains(document.activeElement)) return;
      e.preventDefault();
      closeByEscape(entry);
    }
  });

  async function closeByEscape(entry) {
    const ask = entry.layer.confirm && typeof app[entry.layer.confirm] === 'function' ? app[entry.layer.confirm].bind(app) : null;
    if (ask && !(await ask())) return;
    if (top() === entry) byId(entry.layer.close)?.click();
  }

  refresh();
}
