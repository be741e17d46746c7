// Keys that the page's own controls share. An element that stands for a button (a list entry with the
// role "button") acts on Enter and Space as a button does. A row of tabs (role "tablist") is one Tab
// stop: the arrows, Home and End move to a tab and choose it.

const NATIVE = new Set(['BUTTON', 'A', 'INPUT', 'SELECT', 'TEXTAREA', 'SUMMARY']);

export function installButtonKeys(doc) {
  doc.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || (e.key !== 'Enter' && e.key !== ' ')) return;
    const t = e.target;
    if (!(t instanceof HTMLElement) || t.getAttribute('role') !== 'button' || NATIVE.has(t.tagName)) return;
    if (t.getAttribute('aria-disabled') === 'true') return;
    e.preventDefault();
    t.click();
  });
}

// Marks the chosen tab of a tab row (`aria-selected`, the one Tab stop) and names its panel after it.
export function markTabs(tablist, isChosen) {
  let chosen = null;
  for (const tab of tablist.querySelectorAll('[role="tab"]')) {
    const on = Boolean(isChosen(tab));
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
    if (on) chosen = tab;
  }
  const panel = chosen && document.getElementById(chosen.getAttribute('aria-controls'));
  if (panel) panel.setAttribute('aria-labelledby', chosen.id);
}

// The arrows of a tab row: the tab they reach is clicked (chosen) and takes the focus.
export function tabKeys(e) {
  const tabs = [...e.currentTarget.querySelectorAll('[role="tab"]')];
  const at = tabs.indexOf(e.target);
  if (at < 0) return;
  const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
  if (next === undefined) return;
  e.preventDefault();
  const tab = tabs[(next + tabs.length) % tabs.length];
  tab.click();
  tab.focus();
}

// A frame that holds the focus (the open mail's, reached by Tab) matches no :focus in WebKit, so it
// would show no ring. Focus that a Tab moves into a frame marks it `frame-focus-visible` until the
// focus comes back to the page; a click into the frame marks nothing, as :focus-visible would not. A
// click inside a frame reaches the page only as the window's blur, so a Tab counts for the one blur
// that follows it at once.
const TAB_MOVE_MS = 500;

export function installFrameFocusRing(win, doc) {
  let tabAt = -Infinity;
  let marked = null;
  const forget = () => { tabAt = -Infinity; };
  doc.addEventListener('keydown', (e) => { if (e.key === 'Tab' || e.code === 'Tab') tabAt = performance.now(); }, true);
  doc.addEventListener('pointerdown', forget, true);
  const unmark = () => {
    marked?.classList.remove('frame-focus-visible');
    marked = null;
  };
  win.addEventListener('blur', () => {
    unmark();
    const frame = doc.activeElement;
    if (frame instanceof HTMLIFrameElement && performance.now() - tabAt < TAB_MOVE_MS) {
      frame.classList.add('frame-focus-visible');
      marked = frame;
    }
    forget();
  });
  win.addEventListener('focus', unmark);
}

// A control is disabled while its work runs (a refresh, a sending), and the focus it held falls to the
// page's body. When it is enabled again and the focus is still nowhere, it takes the focus back: a
// keyboard user goes on from where they were, not from the window's first control.
export function installFocusReturn(doc) {
  let last = null;
  doc.addEventListener('focusin', (e) => { last = e.target; });
  new MutationObserver((records) => {
    if (!last || last.disabled || !last.isConnected || !records.some((r) => r.target === last)) return;
    if (!doc.activeElement || doc.activeElement === doc.body) last.focus({ preventScroll: true });
  }).observe(doc.body, { attributes: true, attributeFilter: ['disabled'], subtree: true });
}
